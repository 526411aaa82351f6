// The window's cost of showing the signal: the window streams from the
// simulator at the nominal rate while this process measures its own CPU
// time, in turns with the signal panel shown and hidden. Prints figures.

#include "mainwindow.h"
#include "signalmonitor.h"
#include "vexaconnector.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int NominalSampleRate = 400000;
constexpr int StartupMs = 15000;
constexpr int WindowWidth = 600;
constexpr int WindowHeight = 900;
constexpr double MillisecondsPerSecond = 1000.0;
constexpr double MicrosecondsPerSecond = 1e6;
constexpr double Percent = 100.0;

void runEventLoop(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / MicrosecondsPerSecond;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
    double cpuPercent = 0;
    double transformsPerSecond = 0;
};

Figures measure(SignalMonitor *monitor, double seconds)
{
    const qint64 transforms = monitor->transformCount();
    const double cpu = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    runEventLoop(int(seconds * MillisecondsPerSecond));
    const double elapsed = double(clock.elapsed()) / MillisecondsPerSecond;
    return { Percent * (cpuSeconds() - cpu) / elapsed,
        double(monitor->transformCount() - transforms) / elapsed };
}

// The upper median of an even count.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the window's CPU while it streams from the simulator at the nominal rate, "
        "with the signal panel shown and hidden in turns."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("Seconds measured per turn (default 10)."), QStringLiteral("seconds"),
        QStringLiteral("10"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
        QStringLiteral("Turns of each (default 3)."), QStringLiteral("count"),
        QStringLiteral("3"));
    const QCommandLineOption screenshotOption(QStringLiteral("screenshot"),
        QStringLiteral("Also save a picture of the window streaming to this PNG file."),
        QStringLiteral("path"));
    parser.addOptions({ secondsOption, roundsOption, screenshotOption });
    parser.process(app);
    const double seconds = parser.value(secondsOption).toDouble();
    const int rounds = parser.value(roundsOption).toInt();

    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::MergedChannels);
    simulator.start(QStringLiteral(SIMULATOR_PATH),
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--rate"),
            QString::number(NominalSampleRate) });
    const QRegularExpression portLine(QStringLiteral("control port (\\d+)"));
    QByteArray output;
    QRegularExpressionMatch match;
    QElapsedTimer startup;
    startup.start();
    while (!(match = portLine.match(QString::fromUtf8(output))).hasMatch()) {
        if (startup.elapsed() > StartupMs || !simulator.waitForReadyRead(StartupMs)) {
            std::fprintf(stderr, "The simulator did not start: %s\n", output.constData());
            return 1;
        }
        output += simulator.readAll();
    }

    MainWindow window;
    window.resize(WindowWidth, WindowHeight);
    window.findChild<QLineEdit *>(QStringLiteral("vexaIP"))->setText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("vexaPort"))->setText(match.captured(1));
    window.findChild<QLineEdit *>(QStringLiteral("rtlListenPort"))
        ->setText(QString::number(freePort()));
    window.show();
    window.findChild<QPushButton *>(QStringLiteral("startButton"))->setChecked(true);
    auto *connector = window.findChild<VexaConnector *>();
    SignalMonitor *monitor = connector->signalMonitor();
    QWidget *panel = window.findChild<QWidget *>(QStringLiteral("signalPanel"));

    QElapsedTimer waiting;
    waiting.start();
    while (monitor->levels().sampleCount < NominalSampleRate && waiting.elapsed() < StartupMs)
        runEventLoop(100);
    if (monitor->levels().sampleCount < NominalSampleRate) {
        std::fprintf(stderr, "The window did not stream.\n");
        return 1;
    }
    if (parser.isSet(screenshotOption)) {
        const QString path = parser.value(screenshotOption);
        if (!window.grab().save(path))
            std::fprintf(stderr, "Could not save %s\n", qPrintable(path));
    }

    std::printf("Window at %d samples/s on %s, %d turns of %.0f s each:\n", NominalSampleRate,
        qPrintable(QGuiApplication::platformName()), rounds, seconds);
    std::printf("%-18s %10s %14s\n", "signal panel", "CPU %", "transforms/s");
    std::vector<double> shownRuns;
    std::vector<double> hiddenRuns;
    for (int round = 0; round < rounds; ++round) {
        panel->show();
        const Figures shown = measure(monitor, seconds);
        panel->hide();
        const Figures hidden = measure(monitor, seconds);
        std::printf("%-18s %10.2f %14.1f\n", "shown", shown.cpuPercent, shown.transformsPerSecond);
        std::printf(
            "%-18s %10.2f %14.1f\n", "hidden", hidden.cpuPercent, hidden.transformsPerSecond);
        shownRuns.push_back(shown.cpuPercent);
        hiddenRuns.push_back(hidden.cpuPercent);
    }
    // Medians: a busy moment of a shared machine falls on single turns.
    const double shownMedian = median(shownRuns);
    const double hiddenMedian = median(hiddenRuns);
    std::printf("Median: shown %.2f %%, hidden %.2f %%, the spectrum costs %.2f %% of a core\n",
        shownMedian, hiddenMedian, shownMedian - hiddenMedian);
    std::fflush(stdout);

    window.findChild<QPushButton *>(QStringLiteral("startButton"))->setChecked(false);
    simulator.terminate();
    simulator.waitForFinished();
    return 0;
}
