// The benchmarks' child processes: started with their output read line by
// line, and their CPU time read from /proc while they run.

#ifndef BENCH_CHILDPROCESS_H
#define BENCH_CHILDPROCESS_H

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

#include <cstdio>

namespace bench {

constexpr int ChildStartTimeoutMs = 10000;
constexpr int ChildStopTimeoutMs = 3000;
constexpr int ChildPollMs = 200;

// CPU time of every thread of the process, in nanoseconds from schedstat;
// the clock ticks of stat are too coarse for a relay that is idle most of
// the time at the nominal rate.
inline double cpuSecondsOf(qint64 pid)
{
    const QString taskRoot = QStringLiteral("/proc/%1/task").arg(pid);
    double nanoseconds = 0;
    bool found = false;
    for (const QString &task : QDir(taskRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(taskRoot + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        if (!schedstat.open(QIODevice::ReadOnly))
            continue;
        nanoseconds += schedstat.readAll().split(' ').value(0).toDouble();
        found = true;
    }
    if (found)
        return nanoseconds / 1e9;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // utime and stime are the 14th and 15th fields; counting starts after the
    // parenthesised command name, which may contain spaces.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    constexpr int UtimeIndex = 11;
    constexpr int StimeIndex = 12;
    if (fields.size() <= StimeIndex)
        return 0;
    return double(fields.at(UtimeIndex).toLongLong() + fields.at(StimeIndex).toLongLong())
        / double(sysconf(_SC_CLK_TCK));
}

// A child process whose output is read line by line: the baseline prints
// on standard output, the bridge logs on standard error. It is stopped when
// this object goes.
class Child {
public:
    Child(const QString &name, const QString &program, const QStringList &arguments)
        : label(name)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
    }

    ~Child()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(ChildStopTimeoutMs))
            process.kill();
        process.waitForFinished(ChildStopTimeoutMs);
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() { return process.waitForStarted(ChildStartTimeoutMs); }
    qint64 pid() const { return process.processId(); }
    bool running() const { return process.state() == QProcess::Running; }

    // Lines that arrived and were not yet taken, without blocking.
    QList<QByteArray> takeLines()
    {
        readArrived();
        QList<QByteArray> lines;
        lines.swap(unread);
        return lines;
    }

    // Waits for a line that contains marker and returns the word after it;
    // the lines after that one stay for the next call.
    bool waitFor(const QByteArray &marker, QByteArray &word, int timeoutMs = ChildStartTimeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            readArrived();
            while (!unread.isEmpty()) {
                const QByteArray line = unread.takeFirst();
                const int at = line.indexOf(marker);
                if (at >= 0) {
                    word = line.mid(at + marker.size()).split(',').value(0).trimmed();
                    return true;
                }
            }
            if (!running())
                break;
            process.waitForReadyRead(ChildPollMs);
        }
        std::fprintf(stderr, "%s: no \"%s\" line\n", qPrintable(label), marker.constData());
        for (const QByteArray &line : history)
            std::fprintf(stderr, "  %s\n", line.constData());
        return false;
    }

    const QString label;
    QList<QByteArray> history;

private:
    void readArrived()
    {
        process.waitForReadyRead(0);
        pending += process.readAllStandardOutput();
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            unread.append(line);
            history.append(line);
        }
    }

    QProcess process;
    QByteArray pending;
    QList<QByteArray> unread;
};

} // namespace bench

#endif // BENCH_CHILDPROCESS_H
