/*
 * Collapses runs of identical lines: write() emits the first and counts the others, and flush()
 * turns the count into one summary line.
 */
#include "repeatedlinelog.h"

#include <QMessageLogger>

#include <utility>

RepeatedLineLog::RepeatedLineLog(Writer lineWriter)
    : writer(std::move(lineWriter))
{
}

void RepeatedLineLog::emitLine(const QByteArray &line)
{
    if (writer)
        writer(line);
    else
        QMessageLogger(nullptr, 0, nullptr).debug("%s", line.constData());
}

void RepeatedLineLog::write(const QByteArray &line)
{
    if (!lastLine.isNull() && line == lastLine) {
        ++repeats;
        if (sinceSummary.hasExpired(SummaryIntervalMs))
            flush();
        return;
    }
    // Goes before lastLine changes, so the summary directly follows the line it counts.
    flush();
    lastLine = line;
    emitLine(line);
}

void RepeatedLineLog::flush()
{
    // Restarted even with nothing to report, so a run's first interval begins with its first line.
    sinceSummary.start();
    if (repeats == 0)
        return;
    emitLine("[last message repeated " + QByteArray::number(repeats) + " times]");
    repeats = 0;
}

void RepeatedLineLog::reset()
{
    flush();
    lastLine = QByteArray();
}
