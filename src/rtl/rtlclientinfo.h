// What the RTL-TCP side looks like now, for the window and the console
// program: the connected clients, what they asked for and what they get.

#ifndef RTLCLIENTINFO_H
#define RTLCLIENTINFO_H

#include <QString>
#include <QtGlobal>

class QHostAddress;

// "address:port", an IPv6 address in brackets.
QString formatEndpoint(const QHostAddress &address, quint16 port);

// A client's digital gain as the window and the stats show it: "auto, 34 dB"
// (whole dB, as it moves) or "20.7 dB".
QString formatGain(bool automatic, float db);

struct RtlClientInfo {
    // "address:port", an IPv6 address in brackets.
    QString peer;
    // Its set-frequency commands retune the analyzer.
    bool controlling = false;
    bool frequencyRequested = false;
    quint32 frequency = 0;
    // 0 while the client has not asked for a rate.
    quint32 requestedRate = 0;
    // Samples per second it receives; 0 while no stream runs.
    int outputRate = 0;
    qint64 droppedBlocks = 0;
    // Bytes the client's socket has handed to the system since it connected.
    qint64 deliveredBytes = 0;
    // The digital gain on its resampled output.
    bool gainAutomatic = false;
    float gainDb = 0.0f;
};

#endif // RTLCLIENTINFO_H
