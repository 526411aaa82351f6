#include "rtlsessionhub.h"

#include "iqsamples.h"
#include "rtlsession.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

RtlSessionHub::RtlSessionHub(QObject *parent)
    : QObject(parent)
{
}

// The sessions are children; the output stage keeps pointers to their
// sockets only until then.
RtlSessionHub::~RtlSessionHub() = default;

void RtlSessionHub::setClientLimit(int newLimit) { limit = std::clamp(newLimit, 1, MaxClients); }

void RtlSessionHub::setOutputMode(RtlOutputMode mode)
{
    const bool modeChanges = mode != output.mode();
    output.setMode(mode);
    emit changed();
    if (modeChanges)
        emit outputModeChanged(mode);
}

bool RtlSessionHub::setInputRate(int rate)
{
    const bool ok = output.setInputRate(rate);
    // A zero-insertion client cannot learn the new rate from the stream:
    // the user sets it by hand.
    if (output.mode() == RtlOutputMode::ZeroInsertion && rate > 0 && rate != announcedRate) {
        announcedRate = rate;
        qInfo().noquote() << tr("Stream sample rate %1 S/s: set the client's sample rate to %2")
                                 .arg(rate)
                                 .arg(qint64(rate) * ZeroInsertionFactor);
    }
    emit changed();
    return ok;
}

quint32 RtlSessionHub::controllingRequestedRate() const
{
    return sessions.empty() ? 0 : output.requestedRate(sessions.front()->output());
}

void RtlSessionHub::setStreaming(bool isStreaming)
{
    if (streaming == isStreaming)
        return;
    streaming = isStreaming;
    emit changed();
}

QTcpSocket *RtlSessionHub::controllingSocket() const
{
    return sessions.empty() ? nullptr : sessions.front()->socket();
}

void RtlSessionHub::addClient(QTcpSocket *socket)
{
    if (limit > 1 && int(sessions.size()) >= limit) {
        // The connected clients are not disturbed by one too many.
        const QString peer = formatEndpoint(socket->peerAddress(), socket->peerPort());
        commandLog.write("RTL: client " + peer.toUtf8() + " refused, "
            + QByteArray::number(limit) + " clients connected");
        emit clientRefused(peer);
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (limit == 1) {
        // One client: the newest connection wins. abort() reports the
        // unconnected state at once, which may already end the session.
        while (!sessions.empty()) {
            RtlSession *previous = sessions.back();
            previous->socket()->abort();
            endSession(previous);
        }
    }

    auto *session = new RtlSession(socket, this);
    sessions.push_back(session);
    connect(session, &RtlSession::commandReceived, this,
        [this, session](const RtlCommand &command) { handleCommand(session, command); });
    connect(session, &RtlSession::ended, this, [this, session] { endSession(session); });
    const bool controlling = sessions.size() == 1;
    if (controlling)
        emit controlChanged(socket);
    socket->write(RtlDongleHeader, RtlDongleHeaderSize);
    output.addSink(session->output());
    emit clientArrived(session->peer());
    if (controlling && limit > 1)
        emit controlTaken(session->peer());
    emit changed();
}

void RtlSessionHub::endSession(RtlSession *session)
{
    const auto it = std::find(sessions.begin(), sessions.end(), session);
    if (it == sessions.end())
        return;
    const bool controlling = it == sessions.begin();
    sessions.erase(it);
    commandLog.reset();
    output.removeSink(session->output());
    session->disconnect(this);
    session->deleteLater();
    emit clientLeft(session->peer());
    if (controlling)
        handOverControl();
    emit changed();
}

void RtlSessionHub::endControllingSession()
{
    if (!sessions.empty())
        endSession(sessions.front());
}

void RtlSessionHub::readControllingSession()
{
    if (!sessions.empty())
        sessions.front()->readCommands();
}

void RtlSessionHub::handOverControl()
{
    // The sessions are kept in the order they arrived: the first one left
    // has been connected longest.
    if (sessions.empty()) {
        emit controlChanged(nullptr);
        return;
    }
    const RtlSession *next = sessions.front();
    emit controlChanged(next->socket());
    emit controlTaken(next->peer());
    if (next->hasAskedFrequency())
        emit frequencyRequested(next->askedFrequency());
}

void RtlSessionHub::handleCommand(RtlSession *session, const RtlCommand &command)
{
    const bool controlling = !session || (!sessions.empty() && session == sessions.front());
    if (command.code == RtlSetFrequency) {
        if (session)
            session->recordFrequency(command.parameter);
        emit changed();
        // Only the controlling client retunes; the others' latest request
        // waits for the day they take control.
        if (!controlling) {
            commandLog.write("RTL: set freq " + QByteArray::number(command.parameter) + " from "
                + session->peer().toUtf8() + " ignored, another client controls the tuning");
            return;
        }
        emit frequencyRequested(command.parameter);
        return;
    }
    char text[RtlLogTextSize];
    formatRtlCommandLog(command, text, sizeof text);
    commandLog.write(QByteArray(text));
    if (command.code == RtlSetSampleRate && session) {
        const int before = output.outputRate(session->output());
        if (!output.requestRate(session->output(), command.parameter)) {
            commandLog.write("RTL: sample rate " + QByteArray::number(command.parameter)
                + " refused, output stays at " + QByteArray::number(before));
        }
        emit changed();
    }
    if (command.code == RtlSetSampleRate && controlling)
        emit rateRequested(command.parameter);
}

void RtlSessionHub::readCommandsWithoutSession(QIODevice *device)
{
    while (device->bytesAvailable() >= RtlCommandSize) {
        if (!readRtlCommands(
                device, [this](const RtlCommand &command) { handleCommand(nullptr, command); }))
            return;
    }
}

QList<RtlClientInfo> RtlSessionHub::clients() const
{
    QList<RtlClientInfo> list;
    for (const RtlSession *session : sessions) {
        RtlClientInfo info;
        info.peer = session->peer();
        info.controlling = session == sessions.front();
        info.frequencyRequested = session->hasAskedFrequency();
        info.frequency = session->askedFrequency();
        info.requestedRate = output.requestedRate(session->output());
        info.outputRate = streaming ? output.outputRate(session->output()) : 0;
        info.droppedBlocks = output.droppedBlocks(session->output());
        info.deliveredBytes = session->deliveredBytes();
        list << info;
    }
    return list;
}

void RtlSessionHub::writeBlock(const uchar *samples, int sampleCount)
{
    if (sessions.empty() || sampleCount == 0)
        return;
    if (output.writeBlock(samples, sampleCount))
        emit changed();
    // Left to the event loop, a socket hands the kernel one buffer segment
    // per loop turn, so a fast stream piles up output and loses blocks to
    // the backlog cap; hand over what the kernel takes now.
    // A flush that fails ends its session at once, so the list may shrink.
    for (std::size_t i = 0; i < sessions.size();) {
        RtlSession *session = sessions[i];
        session->sendOutput();
        if (i < sessions.size() && sessions[i] == session)
            ++i;
    }
}
