#include "bridgelog.h"

#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>

namespace {

// Set when standard error is connected to the journal (systemd sets it).
bool toJournal = false;

struct Level {
    const char *word;
    char syslogPriority;
};

Level levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return { "debug", '7' };
    case QtInfoMsg:
        return { "info", '6' };
    case QtWarningMsg:
        return { "warning", '4' };
    case QtCriticalMsg:
        return { "error", '3' };
    case QtFatalMsg:
        return { "fatal", '2' };
    }
    return { "info", '6' };
}

void writeLogLine(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    const QByteArray line = formatLogLine(type, QDateTime::currentDateTimeUtc(), text, toJournal);
    // One write per line, so that lines of several threads do not mix.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void installBridgeLog(bool verbose)
{
    toJournal = qEnvironmentVariableIsSet("JOURNAL_STREAM");
    qInstallMessageHandler(writeLogLine);
    // The connector logs client and tuning commands as debug messages of
    // the default category; Qt's own categories keep their debug off.
    QLoggingCategory::setFilterRules(
        verbose ? QStringLiteral("default.debug=true") : QStringLiteral("*.debug=false"));
}

QByteArray formatLogLine(
    QtMsgType type, const QDateTime &time, const QString &text, bool journalPriority)
{
    const Level level = levelOf(type);
    QByteArray line;
    if (journalPriority)
        line += QByteArray("<") + level.syslogPriority + '>';
    line += time.toUTC().toString(Qt::ISODateWithMs).toUtf8();
    line += ' ';
    line += level.word;
    line += ": ";
    // A message of several lines stays one line of the log.
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\r'), QLatin1Char(' '))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
    line += oneLine.toUtf8();
    line += '\n';
    return line;
}
