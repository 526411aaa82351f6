// The console bridge's log: one line per message on standard error, with a
// UTC time stamp and a level word, so that journald and grep read it well.
//
//   2026-12-14T11:22:33.456Z info: Running: Vexa streaming active.

#ifndef BRIDGELOG_H
#define BRIDGELOG_H

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

// Routes Qt's messages to the log; debug messages only when verbose.
void installBridgeLog(bool verbose);

// One log line, newline included. With a journal priority prefix ("<6>")
// journald files the line at that level.
QByteArray formatLogLine(
    QtMsgType type, const QDateTime &time, const QString &text, bool journalPriority);

#endif // BRIDGELOG_H
