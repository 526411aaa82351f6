// Construction, start, stop and the error-report step.

#include "vexaconnector.h"

namespace {

// The stream is read in slices of this size at most: a fast analyzer then
// waits in TCP flow control instead of handing the bridge tens of megabytes
// at once, whose output would outrun the client's backlog allowance.
constexpr qint64 StreamReadBufferSize = 256 * 1024;

} // namespace

VexaConnector::VexaConnector(QObject *parent)
    : QObject(parent)
{
    vexaStream.setReadBufferSize(StreamReadBufferSize);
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
}

// The parameters carry the design's names in the header; here they are
// spelled apart from the members they are stored in.
void VexaConnector::start(QHostAddress newVexaAddress, ushort newVexaPort,
    QHostAddress newRtlListenAddress, ushort newRtlListenPort)
{
    rtlServer.close();
    vexaConnection.abort();
    vexaStream.abort();
    streamRateTimer.stop();

    vexaAddress = newVexaAddress;
    vexaPort = newVexaPort;
    rtlListenAddress = newRtlListenAddress;
    rtlListenPort = newRtlListenPort;
    // 65536 does not fit in 16 bits, so the top port streams one below.
    constexpr quint16 HighestPort = 65535;
    vexaStreamPort = vexaPort == HighestPort ? quint16(vexaPort - 1) : quint16(vexaPort + 1);

    if (!rtlServer.listen(rtlListenAddress, rtlListenPort)) {
        emit onStateReport(StateError,
            tr("Could not listen on TCP %1:%2: %3")
                .arg(rtlListenAddress.toString())
                .arg(rtlListenPort)
                .arg(rtlServer.errorString()));
        return;
    }

    // The request can fail at once (an unreachable address): the run must be
    // under way and reported by then, or that error would be ignored as one
    // of an idle connector and its report would precede "Connecting".
    sequenceState = SeqConnecting;
    emit onStateReport(
        StateRunning, tr("Connecting to Vexa at %1:%2").arg(vexaAddress.toString()).arg(vexaPort));
    vexaConnection.connectToHost(vexaAddress, vexaPort, QIODevice::ReadWrite);
}

void VexaConnector::stop()
{
    rtlServer.close();
    vexaConnection.abort();
    vexaStream.abort();
    streamRateTimer.stop();
    sequenceState = SeqIdle;
    emit onStateReport(StateIdle, QString());
}

void VexaConnector::stopWithError(const QString &text)
{
    // The report comes first: the window may hold it in a modal box while
    // the run is still up.
    emit onStateReport(StateError, text);
    rtlServer.close();
    vexaConnection.abort();
    vexaStream.abort();
    streamRateTimer.stop();
    sequenceState = SeqIdle;
}

void VexaConnector::handleVexaConnectionError(QAbstractSocket::SocketError)
{
    if (sequenceState == SeqIdle)
        return;
    stopWithError(tr("Vexa connection error: %1").arg(vexaConnection.errorString()));
}

void VexaConnector::handleVexaStreamError(QAbstractSocket::SocketError error)
{
    if (sequenceState == SeqIdle)
        return;
    stopWithError(tr("Vexa stream error: (%1) %2").arg(int(error)).arg(vexaStream.errorString()));
}
