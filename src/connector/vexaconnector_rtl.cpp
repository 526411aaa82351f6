// The RTL-TCP server: one client session and its 5-byte commands.

#include "rtlprotocol.h"
#include "vexaconnector.h"

#include <QTimer>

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
}

void VexaConnector::handleRTLConnectionState(QAbstractSocket::SocketState socketState)
{
    if (socketState == QAbstractSocket::UnconnectedState)
        endRTLSession();
}

void VexaConnector::handleRTLConnectionError(QAbstractSocket::SocketError) { endRTLSession(); }

void VexaConnector::handleRTLConnectionReadyRead()
{
    for (int pass = 0;; ++pass) {
        if (!rtlConnection || !rtlConnection->isReadable())
            return;
        if (rtlConnection->bytesAvailable() < RtlCommandSize)
            return;
        if (pass == RtlCommandsPerPass) {
            // The rest after other events; no new data may come to wake us
            // while the bounded buffer is full.
            QTimer::singleShot(0, rtlConnection, [this] { handleRTLConnectionReadyRead(); });
            return;
        }
        uchar bytes[RtlCommandSize];
        if (rtlConnection->read(reinterpret_cast<char *>(bytes), RtlCommandSize)
            != RtlCommandSize) {
            QTcpSocket *socket = rtlConnection;
            socket->abort();
            if (rtlConnection == socket)
                endRTLSession();
            return;
        }
        const RtlCommand command = decodeRtlCommand(bytes);
        if (command.code == RtlSetFrequency) {
            // The same as setFCenter: the latest frequency waits for the channel.
            fcentValue = command.parameter;
            fcentRequested = true;
            fcentPending = true;
            sendPendingTuning();
            continue;
        }
        char text[RtlLogTextSize];
        formatRtlCommandLog(command, text, sizeof text);
        rtlCommandLog.write(QByteArray(text));
    }
}
