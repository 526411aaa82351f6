// Watches one thing the connector waits for from the analyzer (a connection,
// the reply to a command, the stream's data) and reports once when it has
// not come within the timeout. Armed by await(), kept alive by progress(),
// disarmed by clear().

#ifndef REPLYWATCHDOG_H
#define REPLYWATCHDOG_H

#include <QObject>
#include <QString>
#include <QTimer>

class ReplyWatchdog : public QObject {
    Q_OBJECT

public:
    enum class Awaited { Nothing, Connection, Reply, StreamData };

    explicit ReplyWatchdog(int timeoutMs, QObject *parent = nullptr);

    // Starts the wait afresh; command names the command a reply answers.
    void await(Awaited what, const QString &command = QString());
    // Something came: the wait starts over, if one is on.
    void progress();
    void clear();

    Awaited awaited() const { return what; }
    const QString &command() const { return awaitedCommand; }
    int timeoutMs() const { return timer.interval(); }
    void setTimeoutMs(int ms) { timer.setInterval(ms); }

signals:
    void expired(ReplyWatchdog::Awaited what, const QString &command);

private:
    QTimer timer;
    Awaited what = Awaited::Nothing;
    QString awaitedCommand;
};

#endif // REPLYWATCHDOG_H
