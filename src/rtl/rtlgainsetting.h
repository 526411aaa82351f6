// A client's gain as its commands set it: the gain mode, the AGC mode and
// the manual gain, which falls on a step of the announced gain table.

#ifndef RTLGAINSETTING_H
#define RTLGAINSETTING_H

#include "rtlprotocol.h"

class RtlGainSetting {
public:
    // Takes a gain command (gain mode, gain, AGC mode, gain by index);
    // false, and nothing changes, for any other command.
    bool apply(const RtlCommand &command);

    // Automatic when the gain mode is automatic or the AGC is on. A client
    // that sent no gain command has a manual gain of 0 dB: its samples
    // stay as they are.
    bool automatic() const { return !manualMode || agc; }
    // The manual gain in dB, the table step nearest to what was asked.
    float manualDb() const;

    // The table step nearest to a gain in tenths of a dB.
    static int nearestStep(qint32 tenths);

private:
    bool manualMode = true;
    bool agc = false;
    int step = 0;
};

#endif // RTLGAINSETTING_H
