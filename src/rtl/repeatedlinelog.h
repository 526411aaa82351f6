// Debug lines that a peer can cause, written so that a flood of identical
// lines costs one line and a count instead of one line each.

#ifndef REPEATEDLINELOG_H
#define REPEATEDLINELOG_H

#include <QByteArray>
#include <QElapsedTimer>

#include <functional>

class RepeatedLineLog {
public:
    using Writer = std::function<void(const QByteArray &line)>;

    // Lines go to the debug message stream unless a writer is given.
    explicit RepeatedLineLog(Writer writer = {});

    // Writes the line, or only counts it when it repeats the previous one;
    // the count is written at the next other line, at flush(), and at most
    // once per interval while the repetition lasts.
    void write(const QByteArray &line);
    void flush();
    // Flushes and forgets the last line: a new peer's first line is written
    // even when it repeats the previous peer's last one.
    void reset();

    static constexpr qint64 SummaryIntervalMs = 1000;

private:
    void emitLine(const QByteArray &line);

    Writer writer;
    QByteArray lastLine;
    qint64 repeats = 0;
    QElapsedTimer sinceSummary;
};

#endif // REPEATEDLINELOG_H
