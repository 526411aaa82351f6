/*
 * Turns the command line into either a short answer or a running simulator. Help and version go to
 * stdout with status 0, while errors go to stderr with a status of their own. Otherwise the
 * simulator is started and serves from the event loop until the application quits.
 */
#include "simulatoroptions.h"
#include "vexasimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// As the bridge: 2 for a command line that cannot run, 1 for a failure.
constexpr int UsageError = 2;
constexpr int StartFailed = 1;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexa-simulator"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXA_VERSION));

    QCommandLineParser parser;
    SimulatorOptions options;
    QString error;
    switch (parseSimulatorOptions(parser, QCoreApplication::arguments(), &options, &error)) {
    case SimulatorCommand::ShowHelp:
        // The help text is complete only because parseSimulatorOptions was handed this parser
        // first.
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    case SimulatorCommand::ShowVersion:
        std::printf("vexa-simulator %s\n", VEXA_VERSION);
        return 0;
    case SimulatorCommand::Invalid:
        std::fprintf(
            stderr, "vexa-simulator: %s\nTry --help for the options.\n", qPrintable(error));
        return UsageError;
    case SimulatorCommand::Run:
        break;
    }

    // Created after the application object and therefore destroyed before it.
    VexaSimulator simulator(options);
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "vexa-simulator: %s\n", qPrintable(error));
        return StartFailed;
    }
    return application.exec();
}
