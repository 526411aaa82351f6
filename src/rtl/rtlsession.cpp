#include "rtlsession.h"

#include "rtlclientinfo.h"
#include "rtlclientwriter.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

RtlSession::RtlSession(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , clientSocket(socket)
    , writer(new RtlClientWriter(socket, this))
    , peerText(formatEndpoint(socket->peerAddress(), socket->peerPort()))
{
    socket->setParent(this);
    socket->setReadBufferSize(RtlReadBufferSize);
    connect(socket, &QAbstractSocket::stateChanged, this,
        [this](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState)
                end();
        });
    connect(socket, &QAbstractSocket::errorOccurred, this, &RtlSession::end);
    connect(socket, &QIODevice::readyRead, this, &RtlSession::readCommands);
    connect(socket, &QIODevice::bytesWritten, this, [this](qint64 bytes) { delivered += bytes; });
}

QIODevice *RtlSession::output() const { return writer; }

void RtlSession::sendOutput()
{
    writer->send();
    clientSocket->flush();
}

qint64 RtlSession::deliveredBytes() const { return delivered + writer->sentDirectly(); }

void RtlSession::recordFrequency(quint32 value)
{
    frequencyAsked = true;
    frequency = value;
}

void RtlSession::readCommands()
{
    if (hasEnded)
        return;
    // A command may end this session (through the hub), which deletes it later.
    QPointer<RtlSession> alive(this);
    const bool ok = readRtlCommands(
        clientSocket, [this](const RtlCommand &command) { emit commandReceived(command); });
    if (!alive || hasEnded)
        return;
    if (!ok) {
        clientSocket->abort();
        end();
        return;
    }
    if (clientSocket->bytesAvailable() >= RtlCommandSize) {
        // The rest after other events; no new data may come to wake us
        // while the bounded buffer is full.
        QTimer::singleShot(0, this, &RtlSession::readCommands);
    }
}

void RtlSession::end()
{
    if (hasEnded)
        return;
    hasEnded = true;
    // Late signals of a socket on its way out are nobody's business.
    clientSocket->disconnect(this);
    emit ended();
}
