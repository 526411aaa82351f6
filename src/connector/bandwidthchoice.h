// The analyzer's I/Q bandwidth as the user chooses it: the analyzer's usual
// 400 kHz until a choice is made, one of the bandwidths the analyzer lists,
// or the one that follows the controlling client's sample rate.

#ifndef BANDWIDTHCHOICE_H
#define BANDWIDTHCHOICE_H

#include "controlprotocol.h"
#include "frontendrules.h"

#include <QList>
#include <QtGlobal>

using VexaControl::bandwidthHertz;

struct BandwidthChoice {
    enum Kind { Default, Listed, Automatic };

    Kind kind = Default;
    // The listed bandwidth in hertz; only for Listed.
    float value = 0.0f;

    static BandwidthChoice listed(float hz) { return { Listed, hz }; }
    static BandwidthChoice automatic() { return { Automatic, 0.0f }; }
    bool operator==(const BandwidthChoice &other) const
    {
        return kind == other.kind && (kind != Listed || value == other.value);
    }
    bool operator!=(const BandwidthChoice &other) const { return !(*this == other); }
};

// The automatic rule: the smallest listed bandwidth at least as wide as the
// client's rate, or the widest when none is. A bandwidth whose stream the
// resampler cannot take down to that rate is never chosen. 0 when no listed
// bandwidth serves the rate. Assumes the analyzer streams at the rate of the
// bandwidth it is given, as the streams seen so far do.
quint32 automaticBandwidth(quint32 clientRate, const QList<float> &listed);

// The choice an output mode can follow. Zero insertion cannot follow the
// client, so there the automatic choice becomes the listed bandwidth in
// force (the analyzer's usual one when that is not listed); every other
// choice stands. list holds entries with a float value.
template <typename List>
BandwidthChoice effectiveBandwidthChoice(
    const BandwidthChoice &choice, bool resampled, const List &list, quint32 inForce)
{
    if (choice.kind != BandwidthChoice::Automatic || resampled)
        return choice;
    const int listed = VexaControl::findListedBandwidth(list, inForce);
    return listed >= 0 ? BandwidthChoice::listed(list[listed].value) : BandwidthChoice();
}

#endif // BANDWIDTHCHOICE_H
