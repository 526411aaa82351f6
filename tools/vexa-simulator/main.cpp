#include "simulatoroptions.h"
#include "vexasimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

constexpr int UsageError = 2;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexa-simulator"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    SimulatorOptions options;
    QString error;
    if (!parseSimulatorOptions(parser, QCoreApplication::arguments(), &options, &error)) {
        std::fprintf(stderr, "vexa-simulator: %s\n", qPrintable(error));
        return UsageError;
    }

    VexaSimulator simulator(options);
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "vexa-simulator: %s\n", qPrintable(error));
        return 1;
    }
    return application.exec();
}
