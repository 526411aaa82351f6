// The console bridge's status line: its figures and their text, apart
// from the run that gathers them, so that tests format lines directly.

#ifndef BRIDGESTATS_H
#define BRIDGESTATS_H

#include "signalmonitor.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// The figures of one status line; a field is added here and in
// formatStatsLine.
struct BridgeClientStats {
    QString peer;
    // Samples per second the client receives, 0 without a stream.
    int outputRate = 0;
    // Bytes per second handed to the client; -1 when not yet measured.
    qint64 deliveredRate = -1;
    qint64 droppedBlocks = 0;
    // The digital gain on its resampled output.
    bool gainAutomatic = false;
    float gainDb = 0.0f;
};

struct BridgeStats {
    // Bytes per second from the analyzer; -1 before the first second.
    int streamRate = -1;
    // Samples per second the stream's packets report; -1 before the first.
    int sampleRate = -1;
    bool resampled = false;
    // Over every client since the start, for the line without clients.
    qint64 droppedBlocks = 0;
    // In the order they connected.
    QList<BridgeClientStats> clients;
    // Connections refused for their address; -1 when every address is
    // allowed, and the line leaves the field out.
    qint64 refusedClients = -1;
    // The analyzer's input levels over the last second.
    SignalLevels levels;
    // The reference level the analyzer confirmed in this run, if any, and
    // whether the automatic level chose it.
    std::optional<float> referenceLevel;
    bool automaticReferenceLevel = false;
};

QString formatStatsLine(const BridgeStats &stats);

#endif // BRIDGESTATS_H
