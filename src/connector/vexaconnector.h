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

#include "autoreferencelevel.h"
#include "bandwidthchoice.h"
#include "bandwidthfollow.h"
#include "failurehint.h"
#include "frontendrules.h"
#include "replywatchdog.h"
#include "rtlsessionhub.h"
#include "signalmonitor.h"
#include "streamframer.h"
#include "streamlowwater.h"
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

#include <cstddef>
#include <optional>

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
    // The automatic bandwidth changes at most this often.
    static constexpr int BandwidthFollowIntervalMs = BandwidthFollow::IntervalMs;

    explicit VexaConnector(QObject *parent = nullptr);

    // Beyond the window's calls: what the console program and the clients
    // panel need to know and set.
    bool isStreaming() const { return sequenceState == SeqReady || sequenceState == SeqTuningSent; }
    bool isListening() const { return rtlServer.isListening(); }
    quint16 listeningPort() const { return rtlServer.serverPort(); }
    // The RTL-TCP clients, their limit and the output mode. Not a slot, so
    // the connector's meta-object keeps its methods.
    RtlSessionHub *rtlSessions() { return &rtlHub; }
    const RtlSessionHub *rtlSessions() const { return &rtlHub; }
    // The stream's levels and spectrum, fed by every block of samples.
    SignalMonitor *signalMonitor() { return &monitor; }
    // The stream's sample rate as its packets report it; -1 before the
    // first packet of a run.
    int streamSampleRate() const { return activeSampleRate; }
    // Where the last failure happened and its likely cause, for the line
    // below an error report; empty until a run fails, and again once a new
    // run starts.
    const QString &lastFailureHint() const { return failureHintText; }

    // vexaconnector_bandwidth.cpp
    // The analyzer's I/Q bandwidth: sent at start-up, and at once while
    // streaming. A listed value is sent as given; the caller takes it from
    // the analyzer's list (bandwidthList()).
    void setBandwidthChoice(const BandwidthChoice &choice);
    BandwidthChoice bandwidthChoice() const { return bandwidthFollow.choice(); }
    // The list the analyzer replied in this run, empty before it.
    const RBWList &bandwidthList() const { return rbwList; }
    // The bandwidth last sent to the analyzer, 0 before any in this run.
    quint32 bandwidthInForce() const { return bandwidthFollow.inForce(); }

    // vexaconnector_levels.cpp
    // While on, the connector chooses the reference level from the
    // analyzer's list by the stream's levels, through the same pending
    // tuning as setReferenceLevel; a run starts it at the highest level.
    void setAutomaticReferenceLevel(bool on);
    bool automaticReferenceLevel() const { return autoReferenceLevel.isEnabled(); }
    // The reference level the analyzer confirmed in this run; none before.
    std::optional<float> referenceLevelInForce() const { return autoReferenceLevel.levelInForce(); }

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
    // The design's slots for the one client's socket, kept in the meta-object
    // its callers know; each session now connects its own socket in the hub.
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
    friend class VexaConnectorProbe;

    // vexaconnector_lifecycle.cpp
    // The channel and cause feed the hint beside the report.
    void stopWithError(const QString &text,
        FailureSituation::Channel channel = FailureSituation::Channel::Control,
        FailureSituation::Cause cause = FailureSituation::Cause::Protocol);
    void stopWithStreamError(const QString &text)
    {
        stopWithError(text, FailureSituation::Channel::Stream);
    }
    void tearDownRun();
    FailureSituation failureSituation(
        FailureSituation::Channel channel, FailureSituation::Cause cause) const;
    void handleWatchdogExpired(
        FailureSituation::Channel channel, ReplyWatchdog::Awaited what, const QString &command);

    // vexaconnector_control.cpp
    void writeVexaCommand(const char *command);
    // Writes the start-up step's command and waits for its reply.
    void writeStartupStep(std::size_t index);
    int readReplyCode();
    int parseDeviceInfoReply();
    int parseRBWListReply(bool &more);
    int parseReferenceLevelListReply(bool &more);
    template <typename List> int parseListReply(bool &more, bool &complete, List &list);
    void sendPendingTuning();
    void discardLine();

    // vexaconnector_bandwidth.cpp
    quint32 automaticBandwidthFor(quint32 clientRate) const;

    // vexaconnector_levels.cpp
    void startAutomaticReferenceLevel();
    void confirmReferenceLevel();
    void followStreamLevels();

    // vexaconnector_stream.cpp
    void countStreamBytes(qint64 count);
    bool setUpSampleBlock();
    bool readSamples();
    void forwardSampleBlock(const char *samples, int sampleCount);
    void readStream();
    // Reports a header or context the framer has read; false ends the run.
    bool takeStreamRecord(const StreamFramer::Frame &frame);
    // The reader's state is the framer's record.
    StreamReadState streamReadState() const { return StreamReadState(streamFramer.record()); }

    // vexaconnector_stream.cpp, for fuzzers and benchmarks: runs the stream
    // reader on another device as if the stream connection had just come up.
    void attachStreamDevice(QIODevice *device);
    // vexaconnector_control.cpp, for fuzzers: runs the reply loop on another
    // device in the given sequence state.
    void attachControlDevice(QIODevice *device, SequenceState state);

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
    // Where the reader is in the stream's packets: the record it reads, the
    // bytes that record still needs, the header and context last read.
    StreamFramer streamFramer;
    int activeSampleRate = -1;
    int sampleBlockSize = 0;
    QByteArray sampleBuffer;
    int sampleBufferFill = 0;
    StreamLowWater streamLowWater;
    bool fcentPending = false;
    // The default until a client (or setFCenter) asks for a frequency; the
    // request is kept across runs.
    quint32 fcentValue = DefaultCenterFrequency;
    // The centre frequency of the tuning command awaiting its reply.
    std::optional<quint32> fcentSent;
    bool rlPending = false;
    float rlValue = 0.0f;
    // Whether the level follows the stream, the level sent and awaiting
    // its reply, and the last one the analyzer confirmed in this run.
    AutoReferenceLevel autoReferenceLevel;
    bool attPending = false;
    float attValue = 0.0f;
    // The bandwidth: the user's choice or the client's rate, sent as a
    // fourth pending kind after the levels.
    BandwidthFollow bandwidthFollow;
    // The clients' sessions and their output; rtlConnection mirrors the
    // controlling one.
    RtlSessionHub rtlHub { this };
    // Levels and spectrum of the stream, whether or not a client listens.
    SignalMonitor monitor;
    // Where the stream reader and the reply loop read: vexaStream and
    // vexaConnection, except under a fuzzer.
    struct ReadDevices {
        QIODevice *stream;
        QIODevice *control;
    } readFrom { &vexaStream, &vexaConnection };
    // How long the analyzer may keep the connector waiting: for a control
    // connection or reply, and for the stream's connection or data.
    ReplyWatchdog controlWatchdog { VexaControl::ControlReplyTimeoutMs };
    ReplyWatchdog streamWatchdog { VexaControl::StreamStallTimeoutMs };
    // Whether the analyzer has sent anything on the control connection in
    // this run, and the hint of the last failure.
    bool controlBytesSeen = false;
    QString failureHintText;
};

#endif // VEXACONNECTOR_H
