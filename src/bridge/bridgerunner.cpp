/*
 * Drives one VexaConnector through repeated runs and turns its signals into log lines, tuning
 * calls and an exit code. A run goes from start(), directly or through a host lookup, to
 * startRun(); the connector's reports then come back through the state, list and stream rate
 * handlers. An error report leads to endRun(), which either arms reconnectTimer to call start()
 * again or emits finished(). These paths share the stopping flag: once it is set, no new run
 * begins and state reports are logged but not acted on.
 */
#include "bridgerunner.h"

#include "autoreferencelevel.h"
#include "bridgelog.h"

#include <QCoreApplication>
#include <QStringList>

#include <cmath>
#include <csignal>

namespace {

constexpr int MillisecondsPerSecond = 1000;

// There is no default case, so a state without a name here leaves the switch and is logged by its
// number.
QString stateName(VexaConnector::ConnectorState state)
{
    switch (state) {
    case VexaConnector::StateIdle:
        return QStringLiteral("Idle");
    case VexaConnector::StateError:
        return QStringLiteral("Error");
    case VexaConnector::StateRunning:
        return QStringLiteral("Running");
    }
    return QString::number(int(state));
}

QString signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

} // namespace

BridgeRunner::BridgeRunner(const BridgeOptions &runOptions, QObject *parent)
    : QObject(parent)
    , options(runOptions)
{
    // Single shot, so one failed run leads to one new start().
    reconnectTimer.setSingleShot(true);
    connect(&reconnectTimer, &QTimer::timeout, this, &BridgeRunner::start);
    connect(&statsTimer, &QTimer::timeout, this, &BridgeRunner::logStats);
    connect(&vexaConnector, &VexaConnector::onStateReport, this, &BridgeRunner::handleStateReport);
    connect(&vexaConnector, &VexaConnector::onDeviceInfo, this, &BridgeRunner::handleDeviceInfo);
    connect(&vexaConnector, &VexaConnector::onReferenceLevelList, this,
        &BridgeRunner::handleReferenceLevelList);
    connect(&vexaConnector, &VexaConnector::onRBWList, this, &BridgeRunner::handleBandwidthList);
    // This report also clocks the level check: verdictSeconds counts these reports, not the ticks
    // of a timer. The rate itself is kept for the next status line.
    connect(&vexaConnector, &VexaConnector::onStreamRate, this, [this](int rate) {
        lastStreamRate = rate;
        warnAboutLevels();
    });
    RtlSessionHub *sessions = vexaConnector.rtlSessions();
    connect(sessions, &RtlSessionHub::clientArrived, this, &BridgeRunner::logClientArrived);
    connect(sessions, &RtlSessionHub::clientLeft, this, &BridgeRunner::logClientLeft);
    // Only remembered here. logClientLeft() names the replacement, so the hub has to report it
    // before the departure.
    connect(sessions, &RtlSessionHub::clientReplaced, this,
        [this](const QString &peer, const QString &byPeer) { replacedBy.insert(peer, byPeer); });
    connect(sessions, &RtlSessionHub::requestNotFollowed, this, &BridgeRunner::warnUnfollowed);
    connect(sessions, &RtlSessionHub::clientRefused, this, [](const QString &peer) {
        qInfo().noquote() << tr("Client refused, the limit is reached: %1").arg(peer);
    });
    connect(sessions, &RtlSessionHub::controlTaken, this, [](const QString &peer) {
        qInfo().noquote() << tr("Client controls the tuning: %1").arg(peer);
    });
    vexaConnector.rtlSessions()->setClientLimit(options.clients);
    if (!options.allowedClients.isEmpty() || !options.controllingClients.isEmpty())
        sessions->setAccess(options.allowedClients, options.controllingClients);
    vexaConnector.rtlSessions()->setOutputMode(
        options.resample ? RtlOutputMode::Resampled : RtlOutputMode::ZeroInsertion);
    // Only the automatic choice can be made this early; a fixed bandwidth waits for
    // handleBandwidthList() to find it in the analyzer's list.
    if (options.automaticBandwidth)
        vexaConnector.setBandwidthChoice(BandwidthChoice::automatic());
    vexaConnector.setAutomaticReferenceLevel(options.automaticReferenceLevel);
    // Sent when the stream starts, until a client asks for another.
    if (options.centerFrequency)
        vexaConnector.setFCenter(*options.centerFrequency);
}

void BridgeRunner::start()
{
    // Keeps a reconnect timeout from opening a new run while the program is ending.
    if (stopping)
        return;
    // Nothing of the previous run may carry over: the tuning has to be sent again and the level
    // matched against the new list. With verdictSeconds at 0, the first verdict counts as 1 even
    // if it equals lastVerdict.
    tuningApplied = false;
    listedReferenceLevel.reset();
    lastStreamRate = -1;
    verdictSeconds = 0;
    // QHostAddress is null for anything but an address literal, so a literal starts the run at
    // once and a name takes the asynchronous lookup, which continues in handleHostLookup().
    const QHostAddress literal(options.vexaHost);
    if (!literal.isNull()) {
        startRun(literal);
        return;
    }
    qInfo().noquote() << tr("Looking up %1").arg(options.vexaHost);
    QHostInfo::lookupHost(options.vexaHost, this, &BridgeRunner::handleHostLookup);
}

void BridgeRunner::handleHostLookup(const QHostInfo &info)
{
    // The stop may have come while the lookup was pending. Nothing cancels the lookup, so its late
    // result is dropped here.
    if (stopping)
        return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        qCritical().noquote()
            << tr("Could not look up %1: %2").arg(options.vexaHost, info.errorString());
        // A failed lookup counts as a failed run and is tried again under the same reconnect
        // option.
        endRun(true);
        return;
    }
    // Only the first address is tried, even when the name resolves to several.
    startRun(info.addresses().constFirst());
}

void BridgeRunner::startRun(const QHostAddress &vexaAddress)
{
    vexaConnector.start(vexaAddress, options.vexaPort, options.listenAddress, options.listenPort);
    if (!vexaConnector.isListening())
        return;
    qInfo().noquote() << tr("Listening for RTL-TCP clients on %1")
                             .arg(formatEndpoint(
                                 options.listenAddress, vexaConnector.listeningPort()));
    // The timer outlives a run: endRun() leaves it going when it schedules a retry, so status
    // lines continue during the wait and the next run finds it active and keeps its rhythm.
    if (options.statsSeconds > 0 && !statsTimer.isActive())
        statsTimer.start(options.statsSeconds * MillisecondsPerSecond);
}

void BridgeRunner::handleStateReport(VexaConnector::ConnectorState state, const QString &text)
{
    if (state == VexaConnector::StateError) {
        // The log's level word already says "error"; the hint names the
        // place and the likely cause on a line of its own, at the same level.
        qCritical().noquote() << text;
        const QString &hint = vexaConnector.lastFailureHint();
        if (!hint.isEmpty())
            qCritical().noquote() << hint;
    } else {
        qInfo().noquote() << (text.isEmpty() ? stateName(state)
                                             : stateName(state) + QStringLiteral(": ") + text);
    }

    // Reports made during a requested stop are still logged above, but must not schedule a retry
    // or queue the tuning.
    if (stopping)
        return;
    if (state == VexaConnector::StateError) {
        endRun(true);
    } else if (state == VexaConnector::StateRunning && !tuningApplied) {
        // The connector enters its ready state only after this report
        // returns, and tuning commands wait for that state.
        QMetaObject::invokeMethod(
            this, &BridgeRunner::applyTuningOnceStreaming, Qt::QueuedConnection);
    }
}

void BridgeRunner::applyTuningOnceStreaming()
{
    // Checked again because the call was queued: the stream may have ended since, and several
    // running reports may each have queued a call before the first one set tuningApplied.
    if (stopping || tuningApplied || !vexaConnector.isStreaming())
        return;
    tuningApplied = true;
    if (options.attenuation)
        vexaConnector.setAttenuation(*options.attenuation);
    // Sends the value taken from the analyzer's list, not the number typed on the command line.
    if (listedReferenceLevel)
        vexaConnector.setReferenceLevel(*listedReferenceLevel);
}

void BridgeRunner::handleDeviceInfo(const QString &productName, const QString &serial)
{
    qInfo().noquote() << tr("Device: Model %1, S/N %2").arg(productName, serial);
}

// Keeps the offered levels for warnAboutLevels() and looks up the requested one. findListedLevel()
// gives an index, negative when nothing matches; a match is stored for applyTuningOnceStreaming()
// to send.
void BridgeRunner::handleReferenceLevelList(const VexaConnector::ReferenceLevelList &list)
{
    QStringList values;
    listedReferenceLevels.clear();
    for (const VexaConnector::ReferenceLevelEntry &entry : list) {
        values.append(entry.text);
        listedReferenceLevels.push_back(entry.value);
    }
    if (options.referenceLevel) {
        if (const int listed = VexaControl::findListedLevel(list, *options.referenceLevel);
            listed >= 0)
            listedReferenceLevel = list.at(listed).value;
    }
    qDebug().noquote() << tr("Reference levels offered: %1").arg(values.join(QStringLiteral(", ")));
    if (!options.referenceLevel || listedReferenceLevel)
        return;

    // Another run would get the same list: this ends the program.
    failWithoutRetry(tr("Reference level %1 dBm is not one the analyzer offers: %2")
                         .arg(double(*options.referenceLevel))
                         .arg(values.isEmpty() ? tr("(none)") : values.join(QStringLiteral(", "))));
}

// Checks the requested bandwidth and hands the list's own value to the connector. Format 'f'
// without decimals keeps large values readable in the log: 3000000 would otherwise appear as
// 3e+06.
void BridgeRunner::handleBandwidthList(const VexaConnector::RBWList &list)
{
    QStringList offered;
    std::optional<float> listed;
    for (const VexaConnector::RBWEntry &entry : list)
        offered.append(QStringLiteral("%1 (%2)").arg(
            QString::number(double(entry.value), 'f', 0), entry.text));
    if (options.bandwidth) {
        if (const int index =
                VexaControl::findListedBandwidth(list, bandwidthHertz(*options.bandwidth));
            index >= 0)
            listed = list.at(index).value;
    }
    qDebug().noquote() << tr("Bandwidths offered: %1").arg(offered.join(QStringLiteral(", ")));
    if (!options.bandwidth)
        return;
    // Set before the start-up sequence sends its bandwidth, right after the
    // list.
    if (listed) {
        vexaConnector.setBandwidthChoice(BandwidthChoice::listed(*listed));
        return;
    }
    failWithoutRetry(
        tr("Bandwidth %1 Hz is not one the analyzer offers: %2")
            .arg(QString::number(double(*options.bandwidth), 'f', 0))
            .arg(offered.isEmpty() ? tr("(none)") : offered.join(QStringLiteral(", "))));
}

void BridgeRunner::failWithoutRetry(const QString &error)
{
    // The first reason stands.
    if (stopping)
        return;
    qCritical().noquote() << error;
    // Set at once rather than in the queued call, so that an error report arriving in between
    // cannot reach endRun() and finish with ExitFailed first.
    stopping = true;
    // Stopped from the event loop: the connector is still reading the reply.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            vexaConnector.stop();
            statsTimer.stop();
            emit finished(ExitConfiguration);
        },
        Qt::QueuedConnection);
}

// With retry set and reconnectSeconds at 5, the timer is armed for 5000 ms and finished() is not
// emitted. With reconnectSeconds at 0 the program ends with ExitFailed.
void BridgeRunner::endRun(bool retry)
{
    if (retry && options.reconnectSeconds > 0 && !stopping) {
        qInfo().noquote() << tr("Starting a new run in %1 s").arg(options.reconnectSeconds);
        reconnectTimer.start(options.reconnectSeconds * MillisecondsPerSecond);
        return;
    }
    statsTimer.stop();
    emit finished(ExitFailed);
}

void BridgeRunner::stopOnSignal(int signalNumber)
{
    qInfo().noquote() << tr("Stopping on %1").arg(signalName(signalNumber));
    // Set before stop(), so that an error reported while stopping cannot arm reconnectTimer again
    // or emit finished() ahead of ExitStopped.
    stopping = true;
    reconnectTimer.stop();
    statsTimer.stop();
    vexaConnector.stop();
    emit finished(ExitStopped);
}

void BridgeRunner::logClientArrived(const QString &peer)
{
    // The signal carries only the peer's text, so its right to control is looked up in the hub's
    // list. A peer not found there gets the plain line.
    for (const RtlClientInfo &info : vexaConnector.rtlSessions()->clients()) {
        if (info.peer == peer && !info.mayControl) {
            qInfo().noquote()
                << tr("Client connected: %1 (listens only: not on the --control list)").arg(peer);
            return;
        }
    }
    qInfo().noquote() << tr("Client connected: %1").arg(peer);
}

void BridgeRunner::logClientLeft(const QString &peer)
{
    // take() removes the entry even when the limiter holds the warning back, so a later client
    // with the same peer text is not taken for a replaced one. A held-back warning falls through
    // to the plain line, so the departure is still logged.
    const QString byPeer = replacedBy.take(peer);
    if (!byPeer.isEmpty() && warnings.allow(BridgeWarning::ReplacedClient, clientAddressOf(peer))) {
        qWarning().noquote() << tr("Client left: %1, replaced by %2").arg(peer, byPeer);
        return;
    }
    qInfo().noquote() << tr("Client left: %1").arg(peer);
}

void BridgeRunner::warnUnfollowed(
    RtlSessionHub::Unfollowed kind, const QString &peer, const QString &text)
{
    // Each kind has its own limit per client, so a warning about a refused rate does not silence
    // one about ignored tuning from the same client.
    BridgeWarning warning = BridgeWarning::RefusedRate;
    switch (kind) {
    case RtlSessionHub::Unfollowed::RefusedRate:
        warning = BridgeWarning::RefusedRate;
        break;
    case RtlSessionHub::Unfollowed::ZeroInsertionRate:
        warning = BridgeWarning::ZeroInsertionRate;
        break;
    case RtlSessionHub::Unfollowed::IgnoredTuning:
        warning = BridgeWarning::IgnoredTuning;
        break;
    }
    if (warnings.allow(warning, clientAddressOf(peer)))
        qWarning().noquote() << text;
}

void BridgeRunner::warnAboutLevels()
{
    if (!vexaConnector.isStreaming())
        return;
    const SignalLevels levels = vexaConnector.signalMonitor()->levels();
    // Counts equal verdicts in a row. Clipping twice gives 1, then 2, and reaches
    // LevelWarningSeconds; Clipping, Weak, Clipping gives 1 each time and stays below it.
    verdictSeconds = levels.verdict == lastVerdict ? verdictSeconds + 1 : 1;
    lastVerdict = levels.verdict;
    if (verdictSeconds < LevelWarningSeconds)
        return;
    const bool clipping = levels.verdict == SignalLevels::Verdict::Clipping;
    if (!clipping && levels.verdict != SignalLevels::Verdict::Weak)
        return;
    // While this is empty, the automatic level is no reason to hold the warning back.
    const std::optional<float> current = vexaConnector.referenceLevelInForce();
    // The automatic level moves on its own while a listed level can help.
    if (vexaConnector.automaticReferenceLevel() && current
        && AutoReferenceLevel::nextLevel(listedReferenceLevels, *current, levels))
        return;
    // Asked last, so that a verdict dropped by the checks above does not use up the warning
    // allowed for this minute.
    if (!warnings.allow(clipping ? BridgeWarning::Clipping : BridgeWarning::WeakSignal, QString()))
        return;
    qWarning().noquote() << levelWarning(levels, listedReferenceLevels, current);
}

void BridgeRunner::logStats()
{
    BridgeStats stats;
    stats.streamRate = lastStreamRate;
    // Without a stream the field is -1, which keeps an earlier stream's rate out of the line.
    stats.sampleRate = vexaConnector.isStreaming() ? vexaConnector.streamSampleRate() : -1;
    const RtlSessionHub *sessions = vexaConnector.rtlSessions();
    stats.droppedBlocks = sessions->droppedBlocks();
    stats.resampled = sessions->outputMode() == RtlOutputMode::Resampled;
    if (!sessions->access().allowed().isEmpty())
        stats.refusedClients = sessions->refusedAddresses();
    stats.levels = vexaConnector.signalMonitor()->levels();
    if (vexaConnector.isStreaming())
        stats.referenceLevel = vexaConnector.referenceLevelInForce();
    stats.automaticReferenceLevel = vexaConnector.automaticReferenceLevel();
    // A client that is new since the last line has no measured rate yet.
    qint64 elapsedMs = 0;
    // restart() returns the milliseconds since the last line and begins the next span in one step.
    // The first line only starts the clock; elapsedMs stays 0 and each client's rate stays
    // unmeasured.
    if (sinceLastLine.isValid())
        elapsedMs = sinceLastLine.restart();
    else
        sinceLastLine.start();
    QHash<QString, qint64> delivered;
    for (const RtlClientInfo &info : sessions->clients()) {
        BridgeClientStats client;
        client.peer = info.peer;
        client.outputRate = info.outputRate;
        client.droppedBlocks = info.droppedBlocks;
        client.gainAutomatic = info.gainAutomatic;
        client.gainDb = info.gainDb;
        // Needs a count from the last line and a nonzero span to divide by. Multiplying first
        // keeps the precision: 24000000 more bytes over 5000 ms give 4800000 B/s.
        const auto before = deliveredAtLastLine.constFind(info.peer);
        if (before != deliveredAtLastLine.constEnd() && elapsedMs > 0)
            client.deliveredRate =
                (info.deliveredBytes - *before) * MillisecondsPerSecond / elapsedMs;
        delivered.insert(info.peer, info.deliveredBytes);
        stats.clients << client;
    }
    // Replaced as a whole, so clients that have left drop out and do not pile up.
    deliveredAtLastLine = delivered;
    qInfo().noquote() << formatStatsLine(stats);
}
