// A simulated Vexa analyzer: the control port answers every command with a
// status line (or the device information line, or a list reply), and after
// "STREAM_STATE ON;" the stream port serves little-endian I/Q packets of a
// 32-byte header, a 52-byte context and 4-byte samples.

#ifndef VEXASIMULATOR_H
#define VEXASIMULATOR_H

#include "scene.h"
#include "simulatoroptions.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class VexaSimulator : public QObject {
    Q_OBJECT

public:
    explicit VexaSimulator(const SimulatorOptions &options, QObject *parent = nullptr);

    // Opens the control port and reserves the default stream port.
    bool start(QString *error);
    quint16 controlPort() const { return controlServer.serverPort(); }

private:
    enum class ReplyKind { Status, DeviceInfo, List };
    struct Reply {
        ReplyKind kind = ReplyKind::Status;
        int code = 0;
        const char *listName = nullptr;
    };

    void log(const QString &text);
    void handleControlConnection();
    void handleControlReadyRead();
    void handleControlDisconnected();
    Reply execute(const QByteArray &command);
    QByteArray formatReply(const Reply &reply, int commandNumber) const;
    QByteArray listReply(const char *name, int code) const;
    bool listenForStream(quint16 port);

    void handleStreamConnection();
    void startStreaming(QTcpSocket *socket);
    void stopStreaming(const QString &why);
    void pumpStream();
    void rebuildPacketPrefix();
    void sendPacket();
    void changeSampleRate();
    void setSampleRate(int rate, const QString &why);

    SimulatorOptions options;
    QFile logOutput;
    QTcpServer controlServer;
    QTcpServer streamServer;
    QPointer<QTcpSocket> control;
    QPointer<QTcpSocket> stream;
    int commandCount = 0;

    // Analyzer settings, as the commands leave them.
    bool remote = false;
    bool iqMode = false;
    bool newlineCrLf = false;
    quint16 announcedStreamPort = 0;
    bool streamOn = false;
    double centerFrequency = Scene::DefaultCenterFrequencyHz;
    double attenuation = Scene::DefaultAttenuationDb;
    double referenceLevel = Scene::DefaultReferenceLevelDbm;
    double rbw = 400000.0;

    // Stream state, reset for every stream connection.
    int sampleRate = 0;
    quint64 samplesSent = 0;
    quint64 samplesAtRateStart = 0;
    QElapsedTimer rateClock;
    QTimer paceTimer;
    QTimer rateChangeTimer;
    QTimer closeStreamTimer;
    QTimer closeControlTimer;
    Scene::Renderer scene;

    // Buffers built once: the header and context of every I/Q packet, the
    // packets interleaved as a fault, the deterministic sequence over one
    // period plus a packet (so any packet is one contiguous slice), and the
    // scratch space of one packet's samples.
    QByteArray packetPrefix;
    QByteArray interleavedPackets;
    QByteArray sequenceTable;
    QByteArray sampleScratch;
    QByteArray expandedScratch;
};

#endif // VEXASIMULATOR_H
