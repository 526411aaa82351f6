// The RTL-TCP server: accepted connections go to the session hub, and the
// controlling client's set-frequency command retunes the analyzer.

#include "vexaconnector.h"

void VexaConnector::handleRTLServerNewConnection()
{
    if (QTcpSocket *socket = rtlServer.nextPendingConnection())
        rtlHub.addClient(socket);
}

void VexaConnector::handleRTLConnectionState(QAbstractSocket::SocketState socketState)
{
    if (socketState == QAbstractSocket::UnconnectedState)
        rtlHub.endControllingSession();
}

void VexaConnector::handleRTLConnectionError(QAbstractSocket::SocketError)
{
    rtlHub.endControllingSession();
}

void VexaConnector::handleRTLConnectionReadyRead() { rtlHub.readControllingSession(); }
