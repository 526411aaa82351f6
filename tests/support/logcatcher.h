// Captures the debug lines the connector writes, with their category and
// location, while an instance lives.

#ifndef LOGCATCHER_H
#define LOGCATCHER_H

#include <QByteArrayList>
#include <QObject>
#include <QStringList>
#include <QtGlobal>

// Qt's message handler is a plain function without an object, so handle() finds its catcher
// through the static current. One instance at a time, therefore.
class LogCatcher : public QObject {
    Q_OBJECT

public:
    LogCatcher()
        : previous(qInstallMessageHandler(&LogCatcher::handle))
    {
        current = this;
    }
    ~LogCatcher() override
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }

    QStringList lines;
    QByteArrayList categories;
    bool locationEmpty = true;

signals:
    void logged();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        // Debug lines are kept here and not passed on; other messages go to the handler that was
        // installed before.
        if (current && type == QtDebugMsg) {
            current->lines << text;
            current->categories << QByteArray(context.category);
            // A single line with a file, line or function turns this false for good.
            current->locationEmpty =
                current->locationEmpty && !context.file && context.line == 0 && !context.function;
            // Emitted last, so a slot already finds the line in the lists.
            emit current->logged();
            return;
        }
        if (current && current->previous)
            current->previous(type, context, text);
    }

    static inline LogCatcher *current = nullptr;
    QtMessageHandler previous;
};

#endif // LOGCATCHER_H
