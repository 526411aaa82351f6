// The simulator's settings, from its command line.

#ifndef SIMULATOROPTIONS_H
#define SIMULATOROPTIONS_H

#include <QHostAddress>
#include <QString>
#include <QStringList>

class QCommandLineParser;

struct SimulatorOptions {
    enum class SignalMode { Sequence, Scene };

    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    // 0: any free port whose successor is free as well.
    quint16 controlPort = 55555;
    // 0: the stream's rate is the bandwidth last set by IQSTREAM_RBW.
    int sampleRate = 0;
    int packetSamples = 1024;
    SignalMode mode = SignalMode::Scene;
    QString model = QStringLiteral("Vexa 6G");
    QString serial = QStringLiteral("SIM000001");
    bool fast = false;
    int replyDelayMs = 0;
    QString logFile;
    // An extra unmodulated tone this far from the default centre frequency.
    bool hasToneOffset = false;
    int toneOffsetHz = 0;
    // An OOK packet burst every second at this level.
    bool hasBurst = false;
    int burstLevelDb = 0;

    // Fault scenarios; commands are counted from 1 over the simulator's life.
    int failCommand = 0;
    int failCode = 3;
    int malformedCommand = 0;
    bool brokenDeviceInfo = false;
    bool shortList = false;
    bool swapByteOrder = false;
    int headerVersion = 1;
    int contextSize = 52;
    int sampleSize = 4;
    bool interleave = false;
    int rateChangeAfterMs = -1;
    int changedRate = 200000;
    int closeStreamAfterMs = -1;
    int closeControlAfterMs = -1;
};

enum class SimulatorCommand { Run, ShowHelp, ShowVersion, Invalid };

// Sets up parser, reads arguments and fills options. Invalid comes with a
// message for an unknown option or an unusable value; ShowHelp and
// ShowVersion leave the printing to the caller (parser.helpText()).
SimulatorCommand parseSimulatorOptions(QCommandLineParser &parser, const QStringList &arguments,
    SimulatorOptions *options, QString *error);

#endif // SIMULATOROPTIONS_H
