// The RTL-TCP server: the client sessions (one by default, the newest
// connection winning; several when allowed, the longest-connected one
// controlling the tuning), their 5-byte commands, and what the window and
// the console program see of them.

#include "rtlprotocol.h"
#include "vexaconnector.h"

#include <QTimer>

#include <algorithm>

#include <utility>

namespace {

// A client's commands are taken in bounded amounts: a flood of them waits in
// TCP flow control instead of memory, and the event loop keeps its pace.
constexpr qint64 RtlReadBufferSize = 4096;
constexpr int RtlCommandsPerPass = 64;

} // namespace

VexaConnector::RtlSession *VexaConnector::findRTLSession(const QIODevice *socket)
{
    const auto it = std::find_if(rtlSessions.begin(), rtlSessions.end(),
        [socket](const RtlSession &session) { return session.socket == socket; });
    return it == rtlSessions.end() ? nullptr : &*it;
}

void VexaConnector::endRTLSession() { endRTLSession(rtlConnection); }

void VexaConnector::endRTLSession(QTcpSocket *socket)
{
    RtlSession *session = socket ? findRTLSession(socket) : nullptr;
    if (!session)
        return;
    const RtlSession ended = *session;
    rtlSessions.erase(rtlSessions.begin() + (session - rtlSessions.data()));
    rtlCommandLog.reset();
    outputStage.removeSink(socket);
    // A socket on its way out must not end the session of a newer client
    // through a late signal.
    socket->disconnect(this);
    socket->deleteLater();
    emit rtlStatus.clientLeft(ended.peer);
    if (socket == rtlConnection)
        handOverControl();
    emit rtlStatus.changed();
}

void VexaConnector::handOverControl()
{
    // The sessions are kept in the order they arrived: the first one left
    // has been connected longest.
    if (rtlSessions.empty()) {
        rtlConnection = nullptr;
        return;
    }
    const RtlSession &next = rtlSessions.front();
    rtlConnection = next.socket;
    emit rtlStatus.controlTaken(next.peer);
    if (next.tuned) {
        fcentValue = next.frequency;
        fcentRequested = true;
        fcentPending = true;
        sendPendingTuning();
    }
}

void VexaConnector::setRTLClientLimit(int limit)
{
    rtlClientLimit = std::clamp(limit, 1, MaxRTLClients);
}

void VexaConnector::handleRTLServerNewConnection()
{
    QTcpSocket *socket = rtlServer.nextPendingConnection();
    if (!socket)
        return;
    if (rtlClientLimit > 1 && int(rtlSessions.size()) >= rtlClientLimit) {
        // The connected clients are not disturbed by one too many.
        const QString peer = formatEndpoint(socket->peerAddress(), socket->peerPort());
        rtlCommandLog.write("RTL: client " + peer.toUtf8() + " refused, "
            + QByteArray::number(rtlClientLimit) + " clients connected");
        emit rtlStatus.clientRefused(peer);
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (rtlClientLimit == 1) {
        // One client: the newest connection wins. abort() reports the
        // unconnected state at once, which may already end the session.
        while (!rtlSessions.empty()) {
            QTcpSocket *previous = rtlSessions.back().socket;
            previous->abort();
            endRTLSession(previous);
        }
    }

    socket->setParent(this);
    socket->setReadBufferSize(RtlReadBufferSize);
    RtlSession session;
    session.socket = socket;
    session.peer = formatEndpoint(socket->peerAddress(), socket->peerPort());
    rtlSessions.push_back(session);
    const bool controlling = !rtlConnection;
    if (controlling)
        rtlConnection = socket;
    if (rtlClientLimit == 1) {
        connect(
            socket, &QAbstractSocket::stateChanged, this, &VexaConnector::handleRTLConnectionState);
        connect(socket, SIGNAL(errorOccurred(QAbstractSocket::SocketError)), this,
            SLOT(handleRTLConnectionError(QAbstractSocket::SocketError)));
        connect(socket, &QIODevice::readyRead, this, &VexaConnector::handleRTLConnectionReadyRead);
    } else {
        connect(socket, &QAbstractSocket::stateChanged, this,
            [this, socket](QAbstractSocket::SocketState state) {
                if (state == QAbstractSocket::UnconnectedState)
                    endRTLSession(socket);
            });
        connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError) { endRTLSession(socket); });
        connect(socket, &QIODevice::readyRead, this, [this, socket] { readRTLClient(socket); });
    }
    socket->write(RtlDongleHeader, RtlDongleHeaderSize);
    outputStage.addSink(socket);
    emit rtlStatus.clientArrived(session.peer);
    if (controlling && rtlClientLimit > 1)
        emit rtlStatus.controlTaken(session.peer);
    emit rtlStatus.changed();
}

void VexaConnector::handleRTLConnectionState(QAbstractSocket::SocketState socketState)
{
    if (socketState == QAbstractSocket::UnconnectedState)
        endRTLSession();
}

void VexaConnector::handleRTLConnectionError(QAbstractSocket::SocketError) { endRTLSession(); }

void VexaConnector::handleRTLConnectionReadyRead() { readRTLClient(rtlConnection); }

void VexaConnector::readRTLClient(QTcpSocket *socket)
{
    if (!socket || !findRTLSession(socket))
        return;
    if (!readRTLCommands(socket, socket)) {
        socket->abort();
        endRTLSession(socket);
        return;
    }
    if (findRTLSession(socket) && socket->bytesAvailable() >= RtlCommandSize) {
        // The rest after other events; no new data may come to wake us
        // while the bounded buffer is full.
        QTimer::singleShot(0, socket, [this, socket] { readRTLClient(socket); });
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
    RtlSession *session = findRTLSession(sink);
    if (command.code == RtlSetFrequency) {
        if (session) {
            session->tuned = true;
            session->frequency = command.parameter;
        }
        emit rtlStatus.changed();
        // Only the controlling client retunes; the others' latest request
        // waits for the day they take control.
        if (sink && sink != rtlConnection) {
            rtlCommandLog.write("RTL: set freq " + QByteArray::number(command.parameter) + " from "
                + (session ? session->peer.toUtf8() : QByteArray())
                + " ignored, another client controls the tuning");
            return;
        }
        // The same as setFCenter: the latest frequency waits for the channel.
        fcentValue = command.parameter;
        fcentRequested = true;
        fcentPending = true;
        sendPendingTuning();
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
    for (const RtlSession &session : rtlSessions) {
        RtlClientInfo info;
        info.peer = session.peer;
        info.controlling = session.socket == rtlConnection;
        info.frequencyRequested = session.tuned;
        info.frequency = session.frequency;
        info.requestedRate = outputStage.requestedRate(session.socket);
        info.outputRate = sequenceState >= SeqReady ? outputStage.outputRate(session.socket) : 0;
        info.droppedBlocks = outputStage.droppedBlocks(session.socket);
        clients << info;
    }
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
