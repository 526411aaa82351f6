// Construction, start, stop and the error-report step.

#include "controlprotocol.h"
#include "vexaconnector.h"

namespace {

// The stream is read in slices of this size at most: a fast analyzer then
// waits in TCP flow control instead of handing the bridge tens of megabytes
// at once, whose output would outrun the client's backlog allowance.
constexpr qint64 StreamReadBufferSize = 256 * 1024;

} // namespace

VexaConnector::VexaConnector(QObject *parent)
    : QObject(parent)
    , bandwidthFollow([this](quint32 rate) { return automaticBandwidthFor(rate); })
{
    vexaStream.setReadBufferSize(StreamReadBufferSize);
    vexaConnection.setReadBufferSize(ControlReadBufferSize);
    connect(
        &rtlServer, &QTcpServer::newConnection, this, &VexaConnector::handleRTLServerNewConnection);
    connect(&vexaConnection, &QAbstractSocket::stateChanged, this,
        &VexaConnector::handleVexaConnectionState);
    // errorOccurred is the socket error signal in Qt 5.15 and Qt 6 alike.
    connect(&vexaConnection, SIGNAL(errorOccurred(QAbstractSocket::SocketError)), this,
        SLOT(handleVexaConnectionError(QAbstractSocket::SocketError)));
    connect(&vexaConnection, &QIODevice::readyRead, this,
        &VexaConnector::handleVexaConnectionReadyRead);
    connect(
        &vexaStream, &QAbstractSocket::stateChanged, this, &VexaConnector::handleVexaStreamState);
    connect(&vexaStream, SIGNAL(errorOccurred(QAbstractSocket::SocketError)), this,
        SLOT(handleVexaStreamError(QAbstractSocket::SocketError)));
    connect(&vexaStream, &QIODevice::readyRead, this, &VexaConnector::handleVexaStreamReadyRead);
    connect(&streamRateTimer, &QTimer::timeout, this, &VexaConnector::handleStreamRateTimer);
    connect(
        &bandwidthFollow, &BandwidthFollow::changePending, this, &VexaConnector::sendPendingTuning);

    // The sessions live in the hub; the connector keeps the controlling
    // client's socket and retunes for it, as setFCenter does.
    connect(&rtlHub, &RtlSessionHub::controlChanged, this,
        [this](QTcpSocket *socket) { rtlConnection = socket; });
    connect(&rtlHub, &RtlSessionHub::frequencyRequested, this, &VexaConnector::setFCenter);
    // The automatic bandwidth follows the controlling client's rate.
    // The rate as asked, even one the output cannot serve at the bandwidth
    // in force: another bandwidth may serve it.
    connect(
        &rtlHub, &RtlSessionHub::rateRequested, &bandwidthFollow, &BandwidthFollow::setClientRate);
    connect(&rtlHub, &RtlSessionHub::controlTaken, this,
        [this] { bandwidthFollow.setClientRate(rtlHub.controllingRequestedRate()); });
    connect(&rtlHub, &RtlSessionHub::outputModeChanged, &bandwidthFollow, &BandwidthFollow::follow);

    // A silent analyzer ends the run like any other failure.
    connect(&controlWatchdog, &ReplyWatchdog::expired, this,
        [this](ReplyWatchdog::Awaited what, const QString &command) {
            handleWatchdogExpired(FailureSituation::Channel::Control, what, command);
        });
    connect(&streamWatchdog, &ReplyWatchdog::expired, this,
        [this](ReplyWatchdog::Awaited what, const QString &command) {
            handleWatchdogExpired(FailureSituation::Channel::Stream, what, command);
        });
}

// The parameters carry the design's names in the header; here they are
// spelled apart from the members they are stored in.
void VexaConnector::start(QHostAddress newVexaAddress, ushort newVexaPort,
    QHostAddress newRtlListenAddress, ushort newRtlListenPort)
{
    tearDownRun();
    // The window tells the levels it shows for this run; an earlier run's
    // requests are not the analyzer's business any more.
    rlPending = false;
    attPending = false;
    // The start-up sequence sends the bandwidth chosen by then.
    bandwidthFollow.startRun();

    vexaAddress = newVexaAddress;
    vexaPort = newVexaPort;
    rtlListenAddress = newRtlListenAddress;
    rtlListenPort = newRtlListenPort;
    vexaStreamPort = VexaControl::streamPortFor(vexaPort);
    controlBytesSeen = false;
    failureHintText.clear();

    if (!rtlServer.listen(rtlListenAddress, rtlListenPort)) {
        // One substitution: an address with a scope id ("fe80::1%1") or an
        // error text must not take the place of a later placeholder.
        emit onStateReport(StateError,
            tr("Could not listen on TCP %1:%2: %3")
                .arg(rtlListenAddress.toString(), QString::number(rtlListenPort),
                    rtlServer.errorString()));
        return;
    }

    // The request can fail at once (an unreachable address): the run must be
    // under way and reported by then, or that error would be ignored as one
    // of an idle connector and its report would precede "Connecting".
    sequenceState = SeqConnecting;
    emit onStateReport(StateRunning,
        tr("Connecting to Vexa at %1:%2").arg(vexaAddress.toString(), QString::number(vexaPort)));
    controlWatchdog.await(ReplyWatchdog::Awaited::Connection);
    vexaConnection.connectToHost(vexaAddress, vexaPort, QIODevice::ReadWrite);
}

void VexaConnector::tearDownRun()
{
    // Idle first: the resets below may raise socket signals, which must find
    // a connector that no longer runs.
    sequenceState = SeqIdle;
    rtlServer.close();
    vexaConnection.abort();
    vexaStream.abort();
    streamRateTimer.stop();
    controlWatchdog.clear();
    streamWatchdog.clear();
    bandwidthFollow.stopRun();
    // A reference level unanswered when the run ended is not in force.
    autoReferenceLevel.forgetLevelSent();
    rtlHub.setStreaming(false);
    monitor.reset();
}

void VexaConnector::stop()
{
    tearDownRun();
    emit onStateReport(StateIdle, QString());
}

void VexaConnector::stopWithError(
    const QString &text, FailureSituation::Channel channel, FailureSituation::Cause cause)
{
    // The run ends before the report: the window holds the report in a modal
    // box whose event loop would otherwise let the failed run go on (connect
    // the stream, report, write tuning commands) and fail a second time.
    // Once a run has failed it reports nothing more: the first cause stands.
    if (sequenceState == SeqIdle)
        return;
    // Judged before the teardown forgets how far the run had come.
    failureHintText = failureHint(failureSituation(channel, cause));
    tearDownRun();
    emit onStateReport(StateError, text);
}

FailureSituation VexaConnector::failureSituation(
    FailureSituation::Channel channel, FailureSituation::Cause cause) const
{
    FailureSituation situation;
    situation.address = vexaAddress;
    situation.controlPort = vexaPort;
    situation.streamPort = vexaStreamPort;
    situation.channel = channel;
    situation.cause = cause;
    situation.repliesSeen = controlBytesSeen;
    if (sequenceState == SeqConnecting)
        situation.phase = FailureSituation::Phase::Connecting;
    else if (sequenceState == SeqStreamConnecting)
        situation.phase = FailureSituation::Phase::StreamConnecting;
    else if (isStreaming())
        situation.phase = FailureSituation::Phase::Streaming;
    else
        situation.phase = FailureSituation::Phase::StartingUp;
    return situation;
}

namespace {

FailureSituation::Cause causeOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return FailureSituation::Cause::Refused;
    case QAbstractSocket::RemoteHostClosedError:
        return FailureSituation::Cause::Closed;
    case QAbstractSocket::SocketTimeoutError:
        return FailureSituation::Cause::ConnectTimeout;
    default:
        return FailureSituation::Cause::SocketError;
    }
}

QString secondsText(int ms) { return QString::number(ms / 1000); }

} // namespace

void VexaConnector::handleWatchdogExpired(
    FailureSituation::Channel channel, ReplyWatchdog::Awaited what, const QString &command)
{
    const bool onControl = channel == FailureSituation::Channel::Control;
    const ReplyWatchdog &watchdog = onControl ? controlWatchdog : streamWatchdog;
    const QString seconds = secondsText(watchdog.timeoutMs());
    switch (what) {
    case ReplyWatchdog::Awaited::Connection:
        stopWithError(onControl
                ? tr("Vexa did not accept the control connection within %1 s").arg(seconds)
                : tr("Vexa did not accept the stream connection within %1 s").arg(seconds),
            channel, FailureSituation::Cause::ConnectTimeout);
        return;
    case ReplyWatchdog::Awaited::Reply:
        stopWithError(tr("Vexa did not reply to \"%1\" within %2 s").arg(command, seconds), channel,
            FailureSituation::Cause::ReplyTimeout);
        return;
    case ReplyWatchdog::Awaited::StreamData:
        stopWithError(tr("Vexa stream stalled: no stream packet within %1 s").arg(seconds), channel,
            FailureSituation::Cause::StreamStalled);
        return;
    case ReplyWatchdog::Awaited::Nothing:
        return;
    }
}

void VexaConnector::handleVexaConnectionError(QAbstractSocket::SocketError)
{
    if (sequenceState == SeqIdle)
        return;
    stopWithError(tr("Vexa connection error: %1").arg(vexaConnection.errorString()),
        FailureSituation::Channel::Control, causeOf(vexaConnection.error()));
}

void VexaConnector::handleVexaStreamError(QAbstractSocket::SocketError error)
{
    if (sequenceState == SeqIdle)
        return;
    stopWithError(
        tr("Vexa stream error: (%1) %2").arg(QString::number(int(error)), vexaStream.errorString()),
        FailureSituation::Channel::Stream, causeOf(error));
}
