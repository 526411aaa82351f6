/*
 * Pairs a single-shot timer with a note of what is awaited, so that each wait expires at most
 * once.
 */
#include "replywatchdog.h"

ReplyWatchdog::ReplyWatchdog(int timeoutMs, QObject *parent)
    : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setInterval(timeoutMs);
    connect(&timer, &QTimer::timeout, this, [this] {
        // Copied because clear() wipes them. Clearing comes before the signal, so that a slot may
        // call await() at once and keep its new wait.
        const Awaited expiredWhat = what;
        const QString expiredCommand = awaitedCommand;
        clear();
        emit expired(expiredWhat, expiredCommand);
    });
}

void ReplyWatchdog::await(Awaited newWhat, const QString &command)
{
    what = newWhat;
    awaitedCommand = command;
    timer.start();
}

void ReplyWatchdog::progress()
{
    if (what != Awaited::Nothing)
        timer.start();
}

void ReplyWatchdog::clear()
{
    what = Awaited::Nothing;
    awaitedCommand.clear();
    timer.stop();
}
