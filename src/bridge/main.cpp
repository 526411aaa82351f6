// The bridge without a window: options, log and signals around one
// BridgeRunner.

#include "bridgelog.h"
#include "bridgeoptions.h"
#include "bridgerunner.h"
#include "metatypes.h"
#include "signalwatcher.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

int main(int argc, char *argv[])
{
    // A console program needs no GLib main loop, and Qt's own one costs
    // less per turn of the loop, which the stream takes hundreds of times a
    // second.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexa-rtltcp-bridge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXA_VERSION));

    const BridgeOptions options = parseBridgeOptions(QCoreApplication::arguments());
    switch (options.outcome) {
    case BridgeOptions::ShowHelp:
    case BridgeOptions::ShowVersion:
        print(stdout, options.message);
        return 0;
    case BridgeOptions::Invalid:
        print(stderr,
            QCoreApplication::applicationName() + QStringLiteral(": ") + options.message
                + QStringLiteral("\n")
                + QCoreApplication::translate("BridgeOptions", "Try --help for the options.")
                + QStringLiteral("\n"));
        return BridgeRunner::ExitConfiguration;
    case BridgeOptions::Run:
        break;
    }

    registerMetaTypes();
    installBridgeLog(options.verbose);

    SignalWatcher signalWatcher;
    if (!signalWatcher.watch({ SIGINT, SIGTERM })) {
        qCritical("Could not set up the signal handlers");
        return BridgeRunner::ExitFailed;
    }
    BridgeRunner runner(options);
    QObject::connect(
        &signalWatcher, &SignalWatcher::signalReceived, &runner, &BridgeRunner::stopOnSignal);
    QObject::connect(&runner, &BridgeRunner::finished, &application, &QCoreApplication::exit);
    // Started from the event loop, so that a failure during start-up can
    // end the loop.
    QTimer::singleShot(0, &runner, &BridgeRunner::start);
    return application.exec();
}
