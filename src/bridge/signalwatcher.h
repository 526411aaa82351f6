// Turns SIGINT and SIGTERM into a Qt signal: the handler only writes the
// signal number into a pipe, whose reading end a socket notifier watches,
// so the work happens in the event loop.

#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QList>
#include <QObject>
#include <QSocketNotifier>

#include <memory>

class SignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    // At most one watcher per process: the handler writes to its pipe.
    bool watch(const QList<int> &signalNumbers);

signals:
    void signalReceived(int signalNumber);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> notifier;
    QList<int> watched;
};

#endif // SIGNALWATCHER_H
