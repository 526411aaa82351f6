// The bridge without its window, for benchmarks: starts a VexaConnector from
// the command line, prints its reports on standard output one per line, and
// exits on an error report or after a time limit.
//
//   listening <port>
//   state <0|1|2> <text>
//   rate <stream bytes in the last second> dropped <blocks dropped so far>

#include "metatypes.h"
#include "vexaconnector.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int DefaultVexaPort = 55555;
constexpr int DefaultListenPort = 1234;
constexpr int ExitOnError = 1;
constexpr int ExitOnBadArguments = 2;
constexpr int MillisecondsPerSecond = 1000;

// Standard output goes to a pipe; each line must reach the reader at once.
void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool parsePort(const QString &text, quint16 &port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    constexpr uint HighestPort = 65535;
    if (!ok || value > HighestPort)
        return false;
    port = quint16(value);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    registerMetaTypes();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs the bridge without its window."));
    parser.addHelpOption();
    const QCommandLineOption vexaAddressOption(QStringLiteral("vexa-address"),
        QStringLiteral("Analyzer address."), QStringLiteral("address"),
        QStringLiteral("127.0.0.1"));
    const QCommandLineOption vexaPortOption(QStringLiteral("vexa-port"),
        QStringLiteral("Analyzer control port."), QStringLiteral("port"),
        QString::number(DefaultVexaPort));
    const QCommandLineOption listenAddressOption(QStringLiteral("listen-address"),
        QStringLiteral("RTL-TCP listen address."), QStringLiteral("address"),
        QStringLiteral("127.0.0.1"));
    const QCommandLineOption listenPortOption(QStringLiteral("listen-port"),
        QStringLiteral("RTL-TCP listen port; 0 picks a free one."), QStringLiteral("port"),
        QString::number(DefaultListenPort));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("Exit after this long; 0 runs on."), QStringLiteral("seconds"),
        QStringLiteral("0"));
    parser.addOptions({ vexaAddressOption, vexaPortOption, listenAddressOption, listenPortOption,
        secondsOption });
    parser.process(application);

    const QHostAddress vexaAddress(parser.value(vexaAddressOption));
    const QHostAddress listenAddress(parser.value(listenAddressOption));
    quint16 vexaPort = 0;
    quint16 listenPort = 0;
    bool secondsOk = false;
    const double seconds = parser.value(secondsOption).toDouble(&secondsOk);
    if (vexaAddress.isNull() || listenAddress.isNull()
        || !parsePort(parser.value(vexaPortOption), vexaPort)
        || !parsePort(parser.value(listenPortOption), listenPort) || !secondsOk || seconds < 0) {
        std::fprintf(stderr, "invalid arguments; see --help\n");
        return ExitOnBadArguments;
    }

    VexaConnector connector;
    QObject::connect(&connector, &VexaConnector::onStateReport, &application,
        [&application](VexaConnector::ConnectorState state, const QString &text) {
            printLine("state " + QByteArray::number(int(state)) + ' ' + text.toUtf8());
            if (state == VexaConnector::StateError)
                application.exit(ExitOnError);
        });
    QObject::connect(&connector, &VexaConnector::onDeviceInfo, &application,
        [](const QString &productName, const QString &serial) {
            printLine("device " + productName.toUtf8() + ' ' + serial.toUtf8());
        });
    QObject::connect(
        &connector, &VexaConnector::onStreamRate, &application, [&connector](int rate) {
            printLine("rate " + QByteArray::number(rate) + " dropped "
                + QByteArray::number(connector.droppedBlockCount()));
        });

    if (seconds > 0)
        QTimer::singleShot(
            int(seconds * MillisecondsPerSecond), &application, &QCoreApplication::quit);

    // Started from the event loop, so that an error report during start-up
    // ends the loop instead of being lost before it runs.
    QTimer::singleShot(0, &connector, [&]() {
        connector.start(vexaAddress, vexaPort, listenAddress, listenPort);
        if (connector.isListening())
            printLine("listening " + QByteArray::number(connector.listeningPort()));
    });
    return application.exec();
}
