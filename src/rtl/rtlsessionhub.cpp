/*
 * Keeps the connected clients, decides which of them controls the tuning, and carries their
 * commands and the sample blocks between them and the output stage. addClient() admits a socket
 * and wires up its session, whose commands arrive in handleCommand(); writeBlock() sends the
 * samples the other way. A session leaves through endSession(), which passes control on if it held
 * it. Calls such as abort() can re-enter the hub through signals and shrink the session list, so a
 * loop that makes them must not hold an iterator into it.
 */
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
    sinceStart.start();
}

// The sessions are children; the output stage keeps pointers to their
// sockets only until then.
RtlSessionHub::~RtlSessionHub() = default;

// Takes effect at the next addClient(): clients already connected stay, even when there are more
// of them than the new limit.
void RtlSessionHub::setClientLimit(int newLimit) { limit = std::clamp(newLimit, 1, MaxClients); }

void RtlSessionHub::setOutputMode(RtlOutputMode mode)
{
    // Compared before setMode() overwrites the old mode; changed() goes out either way,
    // outputModeChanged() only for a real change.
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
        // Remembered so that setting the same rate again does not repeat the message. The
        // resampled mode leaves it alone, so a rate set there is still announced when it is set
        // again under zero insertion.
        announcedRate = rate;
        qInfo().noquote() << tr("Stream sample rate %1 S/s: set the client's sample rate to %2")
                                 .arg(rate)
                                 .arg(qint64(rate) * ZeroInsertionFactor);
        for (const RtlSession *session : sessions)
            checkZeroInsertionRate(session, output.requestedRate(session->output()));
    }
    emit changed();
    return ok;
}

quint32 RtlSessionHub::controllingRequestedRate() const
{
    return controller ? output.requestedRate(controller->output()) : 0;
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
    return controller ? controller->socket() : nullptr;
}

void RtlSessionHub::setAccess(
    const ClientAddressRule &allowed, const ClientAddressRule &controlling)
{
    clientAccess.setAllowed(allowed);
    clientAccess.setControlling(controlling);
    // Gathered first and closed after the loop, since endSession() erases from the list being
    // walked.
    std::vector<RtlSession *> closing;
    for (RtlSession *session : sessions) {
        const QHostAddress peer = session->socket()->peerAddress();
        if (!clientAccess.mayConnect(peer))
            closing.push_back(session);
        // Brought up to date for the whole list before any session ends, because endSession() may
        // hand over control and handOverControl() goes by this flag.
        session->setMayControl(clientAccess.mayControl(peer));
    }
    for (RtlSession *session : closing) {
        qInfo().noquote()
            << tr("Client closed, its address is no longer allowed: %1").arg(session->peer());
        session->socket()->abort();
        // abort() may have ended the session through its signals already; this call then finds it
        // gone from the list and returns. The pointer stays valid meanwhile because the session is
        // deleted later.
        endSession(session);
    }
    // The holder keeps control while it may tune; otherwise, or when
    // nobody held it, the first client that may tune takes it.
    const bool holderLost = controller && !controller->mayControl();
    const bool someoneMay = std::any_of(sessions.begin(), sessions.end(),
        [](const RtlSession *session) { return session->mayControl(); });
    // Not done unconditionally: handOverControl() takes the earliest client that may tune and
    // would pull control away from a later one that still may hold it.
    if (holderLost || (!controller && someoneMay))
        handOverControl();
    emit changed();
}

void RtlSessionHub::refuse(QTcpSocket *socket)
{
    // Read before abort(), after which the socket no longer knows its peer.
    const QHostAddress peer = socket->peerAddress();
    if (clientAccess.recordRefusal(peer, sinceStart.elapsed())) {
        bool mapped = false;
        // An IPv4 peer on an IPv6 socket would print as ::ffff:a.b.c.d; the log shows the plain
        // IPv4 form instead.
        const QHostAddress ipv4(peer.toIPv4Address(&mapped));
        qInfo().noquote() << tr(
            "Client refused, its address is not allowed: %1 (further refusals of it "
            "within a minute are only counted)")
                                 .arg(mapped ? ipv4.toString() : peer.toString());
    }
    socket->abort();
    socket->deleteLater();
}

void RtlSessionHub::addClient(QTcpSocket *socket)
{
    // Before anything else: a refused address neither receives the dongle
    // header nor displaces the connected client.
    if (!clientAccess.mayConnect(socket->peerAddress())) {
        refuse(socket);
        return;
    }
    // With a limit of 3 and three clients, the fourth is turned away. A limit of 1 is left out
    // because there the newcomer replaces the old client.
    if (limit > 1 && int(sessions.size()) >= limit) {
        // The connected clients are not disturbed by one too many.
        const QString peer = formatEndpoint(socket->peerAddress(), socket->peerPort());
        commandLog.write("RTL: client " + peer.toUtf8() + " refused, " + QByteArray::number(limit)
            + " clients connected");
        emit clientRefused(peer);
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (limit == 1) {
        // One client: the newest connection wins. abort() reports the
        // unconnected state at once, which may already end the session.
        const QString newPeer = formatEndpoint(socket->peerAddress(), socket->peerPort());
        // Looks at the back of the list anew each round, since abort() may already have removed
        // the entry. endSession() makes sure it is gone, so each round shrinks the list, also when
        // a lowered limit left several clients.
        while (!sessions.empty()) {
            RtlSession *previous = sessions.back();
            emit clientReplaced(previous->peer(), newPeer);
            previous->socket()->abort();
            endSession(previous);
        }
    }

    auto *session = new RtlSession(socket, this);
    session->setMayControl(clientAccess.mayControl(socket->peerAddress()));
    // Listed before its signals are connected: endSession() ignores a session it cannot find here.
    sessions.push_back(session);
    connect(session, &RtlSession::commandReceived, this,
        [this, session](const RtlCommand &command) { handleCommand(session, command); });
    connect(session, &RtlSession::ended, this, [this, session] { endSession(session); });
    // A newcomer gets control only when nobody holds it; a client that may only listen leaves the
    // place free for a later one.
    const bool controlling = !controller && session->mayControl();
    if (controlling) {
        controller = session;
        emit controlChanged(socket);
    }
    // The resampled output announces a gain table, so that clients offer
    // their gain control; zero insertion keeps its header without one.
    socket->write(
        output.mode() == RtlOutputMode::Resampled ? RtlDongleHeaderWithGains : RtlDongleHeader,
        RtlDongleHeaderSize);
    // Only after the header is written, as samples may reach the sink from here on and the client
    // expects the header first.
    output.addSink(session->output());
    emit clientArrived(session->peer());
    if (controlling && limit > 1)
        emit controlTaken(session->peer());
    emit changed();
}

void RtlSessionHub::endSession(RtlSession *session)
{
    // A session can be reported twice, by its own ended signal and by the caller that aborted its
    // socket; the second call stops here.
    const auto it = std::find(sessions.begin(), sessions.end(), session);
    if (it == sessions.end())
        return;
    const bool controlling = session == controller;
    if (controlling)
        controller = nullptr;
    // Out of the list before anything is emitted or handed over, so handOverControl() cannot
    // choose the session that is leaving.
    sessions.erase(it);
    // Writes any pending repeat count and forgets the last line, so another client's identical
    // line is written out again.
    commandLog.reset();
    output.removeSink(session->output());
    session->disconnect(this);
    // Deferred because this may run inside one of the session's own signals, and its peer text is
    // still needed below.
    session->deleteLater();
    emit clientLeft(session->peer());
    if (controlling)
        handOverControl();
    emit changed();
}

void RtlSessionHub::endControllingSession()
{
    if (controller)
        endSession(controller);
}

void RtlSessionHub::readControllingSession()
{
    if (controller)
        controller->readCommands();
}

void RtlSessionHub::handOverControl()
{
    // The sessions are kept in the order they arrived: the first one left
    // that may tune has been connected longest.
    const auto next = std::find_if(sessions.begin(), sessions.end(),
        [](const RtlSession *session) { return session->mayControl(); });
    // Null when no client left may tune; the place then stays free until addClient() or
    // setAccess() finds one.
    controller = next == sessions.end() ? nullptr : *next;
    if (!controller) {
        emit controlChanged(nullptr);
        return;
    }
    emit controlChanged(controller->socket());
    emit controlTaken(controller->peer());
    // Replays the latest frequency the new holder asked for, recorded while its tuning was not
    // being followed.
    if (controller->hasAskedFrequency())
        emit frequencyRequested(controller->askedFrequency());
}

void RtlSessionHub::handleCommand(RtlSession *session, const RtlCommand &command)
{
    // A null session means the commands come from readCommandsWithoutSession() and counts as
    // controlling. Wherever controlling is false, session is therefore not null.
    const bool controlling = !session || session == controller;
    if (command.code == RtlSetFrequency) {
        // Recorded before the control check, so a request that is ignored now is there for
        // handOverControl() to replay.
        if (session)
            session->recordFrequency(command.parameter);
        emit changed();
        // Only the controlling client retunes; the others' latest request
        // waits for the day they take control.
        if (!controlling && !session->mayControl()) {
            commandLog.write("RTL: set freq " + QByteArray::number(command.parameter) + " from "
                + session->peer().toUtf8() + " ignored, this client may only listen");
            emit requestNotFollowed(Unfollowed::IgnoredTuning, session->peer(),
                tr("Tuning to %1 Hz from %2 ignored: this client may only listen")
                    .arg(QString::number(command.parameter), session->peer()));
            return;
        }
        if (!controlling) {
            commandLog.write("RTL: set freq " + QByteArray::number(command.parameter) + " from "
                + session->peer().toUtf8() + " ignored, another client controls the tuning");
            emit requestNotFollowed(Unfollowed::IgnoredTuning, session->peer(),
                tr("Tuning to %1 Hz from %2 ignored: %3 controls the tuning")
                    .arg(QString::number(command.parameter), session->peer(),
                        controller ? controller->peer() : tr("another client")));
            return;
        }
        emit frequencyRequested(command.parameter);
        return;
    }
    char text[RtlLogTextSize];
    formatRtlCommandLog(command, text, sizeof text);
    commandLog.write(QByteArray(text));
    if (command.code == RtlSetSampleRate && session) {
        // Taken before the request, so a refusal can name the rate the client keeps.
        const int before = output.outputRate(session->output());
        const bool resampled = output.mode() == RtlOutputMode::Resampled;
        if (!output.requestRate(session->output(), command.parameter)) {
            commandLog.write("RTL: sample rate " + QByteArray::number(command.parameter)
                + " refused, output stays at " + QByteArray::number(before));
            // Zero insertion ignores the rate asked; the mismatch tells.
            if (resampled) {
                const QString reason = output.inputRate() > 0
                    ? tr("the resampler cannot make it from the analyzer's %1 S/s")
                          .arg(output.inputRate())
                    : tr("the resampler cannot serve it");
                emit requestNotFollowed(Unfollowed::RefusedRate, session->peer(),
                    tr("Sample rate %1 S/s from %2 refused: %3; the output stays at %4 S/s")
                        .arg(QString::number(command.parameter), session->peer(), reason,
                            QString::number(before)));
            }
        }
        if (!resampled)
            checkZeroInsertionRate(session, command.parameter);
        emit changed();
    }
    // apply() is false for commands that do not concern the gain. The output gets the combined
    // state, not the single command: a set-gain during automatic mode stores the step, but
    // automatic() stays true.
    if (session && session->gainSetting().apply(command)) {
        const RtlGainSetting &gain = session->gainSetting();
        output.setGain(session->output(), gain.automatic(), gain.manualDb());
        emit changed();
    }
    // Any client's rate request reaches its own output above; only the controlling client's is
    // passed on to the rest of the program.
    if (command.code == RtlSetSampleRate && controlling)
        emit rateRequested(command.parameter);
    else if (command.code == RtlSetSampleRate && !session->mayControl())
        commandLog.write("RTL: sample rate from " + session->peer().toUtf8()
            + " sets its own output only, this client may only listen");
}

// Tells the user when a client's rate differs from what zero insertion delivers. It only reports
// and changes no rate; a rate of 0, meaning none was asked for, and an unknown input rate are
// passed over.
void RtlSessionHub::checkZeroInsertionRate(const RtlSession *session, quint32 rate)
{
    const int inputRate = output.inputRate();
    if (output.mode() != RtlOutputMode::ZeroInsertion || rate == 0 || inputRate <= 0)
        return;
    // Widened before multiplying so a high input rate cannot overflow an int. With the factor of
    // six that the text below names, 400000 S/s in gives 2400000 S/s out, the one rate that draws
    // no message.
    const qint64 delivered = qint64(inputRate) * ZeroInsertionFactor;
    if (qint64(rate) == delivered)
        return;
    emit requestNotFollowed(Unfollowed::ZeroInsertionRate, session->peer(),
        tr("Sample rate %1 S/s from %2 not followed: zero insertion delivers %3 S/s, six times "
           "the analyzer's %4 S/s; set the client to %3 S/s or use the resampled output")
            .arg(QString::number(rate), session->peer(), QString::number(delivered),
                QString::number(inputRate)));
}

void RtlSessionHub::readCommandsWithoutSession(QIODevice *device)
{
    // One readRtlCommands() call stops after a bounded pass, so it is repeated until less than a
    // whole command is left; a partial command stays in the device for the next call. A failed
    // read ends the loop.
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
        info.controlling = session == controller;
        info.mayControl = session->mayControl();
        info.frequencyRequested = session->hasAskedFrequency();
        info.frequency = session->askedFrequency();
        info.requestedRate = output.requestedRate(session->output());
        // The output stage can have a rate set while nothing is streaming; the client receives
        // nothing then, so 0 is shown.
        info.outputRate = streaming ? output.outputRate(session->output()) : 0;
        info.droppedBlocks = output.droppedBlocks(session->output());
        info.deliveredBytes = session->deliveredBytes();
        const DigitalGain gain = output.gain(session->output());
        info.gainAutomatic = gain.isAutomatic();
        info.gainDb = gain.gainDb();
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
        // Moves on only if the session still has its place. When the second of three ends during
        // its flush, the third slides into slot 1 and is served next with i unchanged.
        if (i < sessions.size() && sessions[i] == session)
            ++i;
    }
}
