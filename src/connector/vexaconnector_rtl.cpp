// The RTL-TCP server: one client session, its 5-byte commands and what
// the window and the console program see of it.

#include "rtlprotocol.h"
#include "vexaconnector.h"

#include <QTimer>

#include <utility>

namespace {

// A client's commands are taken in bounded amounts: a flood of them waits in
// TCP flow control instead of memory, and the event loop keeps its pace.
constexpr qint64 RtlReadBufferSize = 4096;
constexpr int RtlCommandsPerPass = 64;

} // namespace

void VexaConnector::endRTLSession()
{
    QTcpSocket *socket = rtlConnection;
    if (!socket)
        return;
    rtlConnection = nullptr;
    rtlCommandLog.flush();
    outputStage.removeSink(socket);
    const QString peer = std::exchange(rtlPeer, QString());
    rtlClientTuned = false;
    emit rtlStatus.clientLeft(peer);
    emit rtlStatus.changed();
    // A socket on its way out must not end the session of a newer client
    // through a late signal.
    socket->disconnect(this);
    socket->deleteLater();
}

void VexaConnector::handleRTLServerNewConnection()
{
    if (QTcpSocket *previous = rtlConnection) {
        // abort() reports the unconnected state at once, which may already
        // end the session through handleRTLConnectionState.
        previous->abort();
        if (rtlConnection == previous)
            endRTLSession();
    }

    rtlConnection = rtlServer.nextPendingConnection();
    if (!rtlConnection)
        return;
    rtlConnection->setParent(this);
    rtlConnection->setReadBufferSize(RtlReadBufferSize);
    connect(rtlConnection, &QAbstractSocket::stateChanged, this,
        &VexaConnector::handleRTLConnectionState);
    connect(rtlConnection, SIGNAL(errorOccurred(QAbstractSocket::SocketError)), this,
        SLOT(handleRTLConnectionError(QAbstractSocket::SocketError)));
    connect(
        rtlConnection, &QIODevice::readyRead, this, &VexaConnector::handleRTLConnectionReadyRead);
    rtlConnection->write(RtlDongleHeader, RtlDongleHeaderSize);
    outputStage.addSink(rtlConnection);
    rtlPeer = RtlSessionStatus::peerText(rtlConnection->peerAddress(), rtlConnection->peerPort());
    emit rtlStatus.clientArrived(rtlPeer);
    emit rtlStatus.changed();
}

void VexaConnector::handleRTLConnectionState(QAbstractSocket::SocketState socketState)
{
    if (socketState == QAbstractSocket::UnconnectedState)
        endRTLSession();
}

void VexaConnector::handleRTLConnectionError(QAbstractSocket::SocketError) { endRTLSession(); }

void VexaConnector::handleRTLConnectionReadyRead()
{
    if (!rtlConnection)
        return;
    QTcpSocket *socket = rtlConnection;
    if (!readRTLCommands(socket, socket)) {
        socket->abort();
        if (rtlConnection == socket)
            endRTLSession();
        return;
    }
    if (rtlConnection == socket && socket->bytesAvailable() >= RtlCommandSize) {
        // The rest after other events; no new data may come to wake us
        // while the bounded buffer is full.
        QTimer::singleShot(0, socket, [this] { handleRTLConnectionReadyRead(); });
    }
}

bool VexaConnector::readRTLCommands(QIODevice *device, QIODevice *sink)
{
    for (int pass = 0; pass < RtlCommandsPerPass; ++pass) {
        if (!device->isReadable() || device->bytesAvailable() < RtlCommandSize)
            return true;
        uchar bytes[RtlCommandSize];
        if (device->read(reinterpret_cast<char *>(bytes), RtlCommandSize) != RtlCommandSize)
            return false;
        handleRTLCommand(decodeRtlCommand(bytes), sink);
    }
    return true;
}

void VexaConnector::handleRTLCommand(const RtlCommand &command, QIODevice *sink)
{
    if (command.code == RtlSetFrequency) {
        // The same as setFCenter: the latest frequency waits for the channel.
        fcentValue = command.parameter;
        fcentRequested = true;
        fcentPending = true;
        rtlClientTuned = true;
        sendPendingTuning();
        emit rtlStatus.changed();
        return;
    }
    char text[RtlLogTextSize];
    formatRtlCommandLog(command, text, sizeof text);
    rtlCommandLog.write(QByteArray(text));
    if (command.code == RtlSetSampleRate && sink) {
        const int before = outputStage.outputRate(sink);
        if (!outputStage.requestRate(sink, command.parameter)) {
            rtlCommandLog.write("RTL: sample rate " + QByteArray::number(command.parameter)
                + " refused, output stays at " + QByteArray::number(before));
        }
        emit rtlStatus.changed();
    }
}

QList<RtlClientInfo> VexaConnector::rtlClients() const
{
    QList<RtlClientInfo> clients;
    if (!rtlConnection)
        return clients;
    RtlClientInfo info;
    info.peer = rtlPeer;
    info.controlling = true;
    info.frequencyRequested = rtlClientTuned;
    info.frequency = fcentValue;
    info.requestedRate = outputStage.requestedRate(rtlConnection);
    info.outputRate = sequenceState >= SeqReady ? outputStage.outputRate(rtlConnection) : 0;
    info.droppedBlocks = outputStage.droppedBlocks(rtlConnection);
    clients << info;
    return clients;
}

void VexaConnector::setOutputMode(RtlOutputMode mode)
{
    outputStage.setMode(mode);
    emit rtlStatus.changed();
}

void VexaConnector::feedRTLCommandsForTesting(QIODevice *device)
{
    while (device->bytesAvailable() >= RtlCommandSize) {
        if (!readRTLCommands(device, nullptr))
            return;
    }
}
