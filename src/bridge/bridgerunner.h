// Runs the connector for the console bridge: starts a run, logs what the
// connector reports, applies the tuning options, starts a new run after a
// failure when asked to, logs status lines, and stops on request.

#ifndef BRIDGERUNNER_H
#define BRIDGERUNNER_H

#include "bridgeoptions.h"
#include "bridgestats.h"
#include "bridgewarnings.h"
#include "vexaconnector.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostInfo>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class BridgeRunner : public QObject {
    Q_OBJECT

public:
    // A configuration error does not improve with another try, so a service
    // manager is told not to restart on it.
    enum ExitCode { ExitStopped = 0, ExitFailed = 1, ExitConfiguration = 2 };
    // A level verdict is warned about once it has held this many seconds:
    // the first second of a run or of a new level may still clip.
    static constexpr int LevelWarningSeconds = 2;

    explicit BridgeRunner(const BridgeOptions &options, QObject *parent = nullptr);

    VexaConnector *connector() { return &vexaConnector; }

    // Client sessions: to be connected to the connector's report of a
    // client arriving and leaving.
    void logClientArrived(const QString &peer);
    void logClientLeft(const QString &peer);

public slots:
    void start();
    // Stops the connector as the window's "Start!" toggle does and finishes
    // with 0.
    void stopOnSignal(int signalNumber);

signals:
    void finished(int exitCode);

private:
    void startRun(const QHostAddress &vexaAddress);
    void handleHostLookup(const QHostInfo &info);
    void handleStateReport(VexaConnector::ConnectorState state, const QString &text);
    void handleDeviceInfo(const QString &productName, const QString &serial);
    void handleReferenceLevelList(const VexaConnector::ReferenceLevelList &list);
    void handleBandwidthList(const VexaConnector::RBWList &list);
    // Logs a configuration error and ends the program with
    // ExitConfiguration once the connector has stopped.
    void failWithoutRetry(const QString &error);
    void applyTuningOnceStreaming();
    void endRun(bool retry);
    void logStats();
    // Warnings without -v, each kind once a minute per client.
    void warnUnfollowed(RtlSessionHub::Unfollowed kind, const QString &peer, const QString &text);
    void warnAboutLevels();

    const BridgeOptions options;
    VexaConnector vexaConnector;
    QTimer reconnectTimer;
    QTimer statsTimer;
    bool stopping = false;
    bool tuningApplied = false;
    // The reference level as the analyzer's list spells it, once checked.
    std::optional<float> listedReferenceLevel;

    // Status line state: each client's delivered bytes at the last line.
    int lastStreamRate = -1;
    QHash<QString, qint64> deliveredAtLastLine;
    QElapsedTimer sinceLastLine;

    WarningLimiter warnings;
    // The replaced client and who replaced it, until its departure is logged.
    QHash<QString, QString> replacedBy;
    // The analyzer's reference levels, and the level verdict of the last
    // second and how many seconds in a row it held.
    std::vector<float> listedReferenceLevels;
    SignalLevels::Verdict lastVerdict = SignalLevels::Verdict::NoSignal;
    int verdictSeconds = 0;
};

#endif // BRIDGERUNNER_H
