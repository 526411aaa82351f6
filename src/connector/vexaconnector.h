// The bridge between a Vexa spectrum analyzer and one RTL-TCP client.
//
// Control channel (to the analyzer's control port): ASCII commands ending in
// ";\n", answered by one line each: a status line "<code>;", the device
// information line of nine fields, or a list reply (count line, entry lines,
// status line). One command is outstanding at any time.
//
// Stream channel (control port + 1): little-endian packets of a 32-byte
// header, a 52-byte context block and 4-byte I/Q samples.
//
// RTL-TCP side: a 12-byte dongle header, then unsigned 8-bit I/Q pairs; the
// client sends 5-byte commands (code, big-endian parameter).

#ifndef VEXACONNECTOR_H
#define VEXACONNECTOR_H

#include "repeatedlinelog.h"
#include "rtloutputstage.h"
#include "rtlprotocol.h"
#include "rtlsessionstatus.h"
#include "signalmonitor.h"
#include "streamprotocol.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>
#include <vector>

class VexaConnector : public QObject {
    Q_OBJECT

public:
    enum ConnectorState : int { StateIdle = 0, StateError = 1, StateRunning = 2 };

    struct RBWEntry {
        QString text;
        float value = 0.0f;
    };
    using RBWList = QList<RBWEntry>;

    struct ReferenceLevelEntry {
        QString text;
        float value = 0.0f;
    };
    using ReferenceLevelList = QList<ReferenceLevelEntry>;

    enum SequenceState : int {
        SeqIdle = 0,
        SeqConnecting = 1,
        SeqNewlineSent = 2,
        SeqRemoteSent = 3,
        SeqDevInfoSent = 4,
        SeqModeSent = 5,
        SeqStreamSetupSent = 6,
        SeqRbwListSent = 7,
        SeqRlListSent = 8,
        SeqRbwSent = 9,
        SeqStreamStateSent = 10,
        SeqStreamConnecting = 11,
        SeqReady = 12,
        SeqTuningSent = 13
    };

    enum StreamReadState : int { ReadHeader = 0, ReadSkip = 1, ReadContext = 2, ReadSamples = 3 };

    // Where the analyzer is tuned at the start of streaming until a client
    // asks for another frequency.
    static constexpr quint32 DefaultCenterFrequency = 100000000;
    // Bytes held from the control connection; a reply line is far shorter.
    static constexpr int ControlReadBufferSize = 64 * 1024;

    explicit VexaConnector(QObject *parent = nullptr);

    // Not part of the design's interface: read-only views for tests,
    // fuzzers and benchmarks.
    SequenceState currentSequenceState() const { return sequenceState; }
    quint16 currentVexaStreamPort() const { return vexaStreamPort; }
    bool isFCenterPending() const { return fcentPending; }
    quint32 pendingFCenter() const { return fcentValue; }
    bool isReferenceLevelPending() const { return rlPending; }
    bool isAttenuationPending() const { return attPending; }
    QTcpSocket *currentRTLConnection() const { return rtlConnection; }
    bool isListening() const { return rtlServer.isListening(); }
    quint16 listeningPort() const { return rtlServer.serverPort(); }
    int currentStreamByteCount() const { return streamByteCount; }
    int currentSampleBlockSize() const { return sampleBlockSize; }
    qint64 droppedBlockCount() const { return outputStage.totalDroppedBlocks(); }

    // The RTL-TCP side as it is now; rtlSessionStatus() signals changes.
    // Not slots, so the connector's meta-object keeps its methods.
    QList<RtlClientInfo> rtlClients() const;
    RtlSessionStatus *rtlSessionStatus() { return &rtlStatus; }
    // The stream's levels and spectrum, fed by every block of samples.
    SignalMonitor *signalMonitor() { return &monitor; }
    // Zero insertion (the default) or resampling to each client's rate;
    // takes effect at the next block.
    void setOutputMode(RtlOutputMode mode);
    RtlOutputMode outputMode() const { return outputStage.mode(); }
    // How many clients may connect at once. 1, the default, keeps one
    // session that the newest connection takes over; with more, a connection
    // beyond the limit is closed at once and the longest-connected client
    // controls the tuning. Applies to the next connection.
    void setRTLClientLimit(int limit);
    int rtlClientLimitValue() const { return rtlClientLimit; }
    static constexpr int MaxRTLClients = 64;
    // Runs the stream reader on another device as if the stream connection
    // had just come up; fuzzers and benchmarks feed it without a socket.
    void attachStreamDeviceForTesting(QIODevice *device);
    // Runs the reply loop on another device in the given sequence state, and
    // the client-command path on a device of client bytes.
    void attachControlDeviceForTesting(QIODevice *device, SequenceState state);
    void feedRTLCommandsForTesting(QIODevice *device);

signals:
    void onStateReport(ConnectorState state, QString text);
    void onDeviceInfo(QString productName, QString serial);
    void onRBWList(RBWList rbwList);
    void onReferenceLevelList(ReferenceLevelList rlList);
    void onStreamRate(int rate);

public slots:
    // vexaconnector_lifecycle.cpp
    void start(QHostAddress vexaAddress, ushort vexaPort, QHostAddress rtlListenAddress,
        ushort rtlListenPort);
    void stop();
    // vexaconnector_control.cpp
    void setFCenter(uint fcent);
    void setReferenceLevel(float rl);
    void setAttenuation(float att);

protected slots:
    // vexaconnector_rtl.cpp
    void handleRTLServerNewConnection();
    void handleRTLConnectionState(QAbstractSocket::SocketState socketState);
    void handleRTLConnectionError(QAbstractSocket::SocketError);
    void handleRTLConnectionReadyRead();
    // vexaconnector_control.cpp
    void handleVexaConnectionState(QAbstractSocket::SocketState socketState);
    // vexaconnector_lifecycle.cpp
    void handleVexaConnectionError(QAbstractSocket::SocketError);
    // vexaconnector_control.cpp
    void handleVexaConnectionReadyRead();
    // vexaconnector_stream.cpp
    void handleVexaStreamState(QAbstractSocket::SocketState socketState);
    // vexaconnector_lifecycle.cpp
    void handleVexaStreamError(QAbstractSocket::SocketError);
    // vexaconnector_stream.cpp
    void handleVexaStreamReadyRead();
    void handleStreamRateTimer();

private:
    // vexaconnector_lifecycle.cpp
    void stopWithError(const QString &text);
    void tearDownRun();

    // vexaconnector_control.cpp
    void writeVexaCommand(const char *command);
    int readReplyCode();
    int parseDeviceInfoReply();
    int parseRBWListReply(bool &more);
    int parseReferenceLevelListReply(bool &more);
    template <typename List> int parseListReply(bool &more, bool &complete, List &list);
    void sendPendingTuning();
    void discardLine();

    // vexaconnector_stream.cpp
    void countStreamBytes(qint64 count);
    bool setUpSampleBlock();
    bool readSamples();
    void forwardSampleBlock(const char *samples, int sampleCount);

    // vexaconnector_rtl.cpp
    struct RtlSession {
        QTcpSocket *socket = nullptr;
        QString peer;
        bool tuned = false;
        quint32 frequency = 0;
    };
    RtlSession *findRTLSession(const QIODevice *socket);
    void endRTLSession();
    void endRTLSession(QTcpSocket *socket);
    void handOverControl();
    void readRTLClient(QTcpSocket *socket);
    bool readRTLCommands(QIODevice *device, QIODevice *sink);
    void handleRTLCommand(const RtlCommand &command, QIODevice *sink);

    QTcpServer rtlServer;
    QHostAddress rtlListenAddress;
    quint16 rtlListenPort = 0;
    QTcpSocket *rtlConnection = nullptr;
    QTcpSocket vexaConnection;
    QTcpSocket vexaStream;
    QHostAddress vexaAddress;
    quint16 vexaPort = 0;
    quint16 vexaStreamPort = 0;
    SequenceState sequenceState = SeqIdle;
    RBWList rbwList;
    ReferenceLevelList rlList;
    int listEntriesExpected = 0;
    int listEntriesReceived = 0;
    QTimer streamRateTimer;
    int streamByteCount = 0;
    StreamReadState streamReadState = ReadHeader;
    // 64 bits: a packet's body length is a product of two 32-bit fields.
    qint64 streamBytesNeeded = 0;
    StreamPacketHeader streamHeader;
    StreamContext streamContext;
    int activeSampleRate = -1;
    int sampleBlockSize = 0;
    QByteArray sampleBuffer;
    int sampleBufferFill = 0;
    bool fcentPending = false;
    quint32 fcentValue = 0;
    // The centre frequency of the tuning command awaiting its reply.
    std::optional<quint32> fcentSent;
    // A client (or setFCenter) has asked for a frequency, kept across runs.
    bool fcentRequested = false;
    bool rlPending = false;
    float rlValue = 0.0f;
    bool attPending = false;
    float attValue = 0.0f;
    // The client's logged commands, a flood of one summarised.
    RepeatedLineLog rtlCommandLog;
    // Set by a reply step whose reply broke a bound: the error to report.
    QString replyBoundError;
    // Conversion, the client's rate, chunked writes and its backlog.
    RtlOutputStage outputStage;
    SignalMonitor monitor;
    RtlSessionStatus rtlStatus;
    // In the order they connected; rtlConnection is the controlling one.
    std::vector<RtlSession> rtlSessions;
    int rtlClientLimit = 1;
    // Where the stream reader reads: vexaStream, except under a fuzzer.
    QIODevice *streamDevice = &vexaStream;
    // Where the reply loop reads: vexaConnection, except under a fuzzer.
    QIODevice *controlDevice = &vexaConnection;
};

#endif // VEXACONNECTOR_H
