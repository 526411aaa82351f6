// Rules every front end (the window, the console bridge, the SoapySDR
// module) applies to what the user types and what the analyzer lists, in
// one place so that the three agree.

#ifndef FRONTENDRULES_H
#define FRONTENDRULES_H

#include "controlprotocol.h"

#include <QString>
#include <QtGlobal>

#include <cmath>

namespace VexaControl {

// The analyzer's control port unless the user names another; it streams on
// the port above (streamPortFor).
constexpr quint16 DefaultControlPort = 55555;
// Where RTL-TCP clients look for a dongle server.
constexpr quint16 DefaultRtlListenPort = 1234;
constexpr int HighestPort = 65535;

enum class PortCheck { Valid, NotANumber, OutOfRange };
// A port as decimal text: a number from lowest (0 lets the system pick,
// where a listener allows it) to HighestPort; *port is set when Valid.
PortCheck checkPort(const QString &text, int lowest, quint16 *port);

// How long every front end waits for the analyzer: a reply to one control
// command, and the next stream packet while streaming. Past either the run
// ends with an error, so a restart or reconnect can recover it.
constexpr int ControlReplyTimeoutMs = 5000;
constexpr int StreamStallTimeoutMs = 5000;

// A level the analyzer lists matches a wanted one within this many dB.
constexpr float LevelTolerance = 0.01f;

// The index of the last entry (anything with a float value) whose level
// matches level, -1 when none does.
template <typename List> int findListedLevel(const List &list, float level)
{
    int found = -1;
    for (int i = 0; i < int(list.size()); ++i) {
        if (std::fabs(list[i].value - level) < LevelTolerance)
            found = i;
    }
    return found;
}

// The index of the first entry whose bandwidth is hz in whole hertz, -1
// when none is.
template <typename List> int findListedBandwidth(const List &list, quint32 hz)
{
    for (int i = 0; i < int(list.size()); ++i) {
        if (bandwidthHertz(list[i].value) == hz)
            return i;
    }
    return -1;
}

} // namespace VexaControl

#endif // FRONTENDRULES_H
