// The RTL-TCP server: one client session and its 5-byte commands.

#include "rtlprotocol.h"
#include "vexaconnector.h"

#include <QMessageLogger>

void VexaConnector::endRTLSession()
{
    QTcpSocket *socket = rtlConnection;
    if (!socket)
        return;
    rtlConnection = nullptr;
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
    for (;;) {
        if (!rtlConnection || !rtlConnection->isReadable())
            return;
        if (rtlConnection->bytesAvailable() < RtlCommandSize)
            return;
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
            fcentPending = true;
            sendPendingTuning();
            continue;
        }
        char text[RtlLogTextSize];
        formatRtlCommandLog(command, text, sizeof text);
        QMessageLogger(nullptr, 0, nullptr).debug("%s", text);
    }
}
