// The window's cost of showing the signal and of serving a client. The
// window streams from the simulator at the nominal rate while this process
// measures its own CPU time, in turns with the signal panel shown and
// hidden. Then, in alternating turns of the same length, the window with one
// RTL-TCP client in this process (its CPU less the client thread's) and the
// baseline relay serving the same client from a simulator of its own (its
// CPU from /proc); the window is stopped while the relay runs. Prints
// figures and the window/relay ratio of the medians.

#include "common/childprocess.h"
#include "common/sink.h"
#include "mainwindow.h"
#include "signalmonitor.h"
#include "vexaconnector.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using bench::Child;
using bench::OutputBytesPerSample;
using bench::Sink;

constexpr int NominalSampleRate = 400000;
constexpr int StartupMs = 15000;
constexpr int PollMs = 100;
constexpr int WindowWidth = 600;
constexpr int WindowHeight = 900;
constexpr double MillisecondsPerSecond = 1000.0;
constexpr double MicrosecondsPerSecond = 1e6;
constexpr double Percent = 100.0;
// The window serving a client should cost no more than the baseline relay.
constexpr double RelayRatioGoal = 1.0;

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
    bool ok = true;
    double cpuPercent = 0;
    double transformsPerSecond = 0;
    // Analyzer samples a second that reached the client, as 12-byte groups.
    double clientSamplesPerSecond = 0;
};

// This process's CPU over the turn; with a client, less what the client's
// reading thread spent, so that the figure is the window's own.
Figures measure(SignalMonitor *monitor, double seconds, Sink *client = nullptr)
{
    const qint64 transforms = monitor->transformCount();
    const double cpu = cpuSeconds();
    const double clientCpu = client ? client->readerCpuSeconds() : 0;
    const quint64 clientBytes = client ? client->sampleBytes() : 0;
    QElapsedTimer clock;
    clock.start();
    runEventLoop(int(seconds * MillisecondsPerSecond));
    const double elapsed = double(clock.elapsed()) / MillisecondsPerSecond;
    Figures figures;
    double spent = cpuSeconds() - cpu;
    if (client) {
        const double clientCpuNow = client->readerCpuSeconds();
        figures.ok = clientCpu >= 0 && clientCpuNow >= 0;
        spent -= clientCpuNow - clientCpu;
        figures.clientSamplesPerSecond =
            double(client->sampleBytes() - clientBytes) / OutputBytesPerSample / elapsed;
    }
    figures.cpuPercent = Percent * spent / elapsed;
    figures.transformsPerSecond = double(monitor->transformCount() - transforms) / elapsed;
    return figures;
}

// Turns disturbed by the machine's other work pull a mean; a median less.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A simulator at the nominal rate on a free port; controlPort is where it
// takes its analyzer's commands.
bool startSimulator(Child &simulator, QByteArray &controlPort)
{
    return simulator.started() && simulator.waitFor("control port ", controlPort);
}

QStringList simulatorArguments()
{
    return { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--rate"),
        QString::number(NominalSampleRate) };
}

// About a second of samples has come through the window.
bool waitForStreaming(SignalMonitor *monitor)
{
    QElapsedTimer waiting;
    waiting.start();
    while (monitor->levels().sampleCount < NominalSampleRate && waiting.elapsed() < StartupMs)
        runEventLoop(PollMs);
    if (monitor->levels().sampleCount >= NominalSampleRate)
        return true;
    std::fprintf(stderr, "The window did not stream.\n");
    return false;
}

// A client received the dongle header and, while measured, samples.
bool clientServed(const char *server, const Sink &client, const Figures &figures)
{
    if (client.headerOk() && figures.clientSamplesPerSecond > 0)
        return true;
    std::fprintf(stderr, "%s: the client %s\n", server,
        client.headerOk() ? "received no samples" : "received a wrong dongle header");
    return false;
}

// The baseline relay serving one client from a simulator of its own, its
// CPU measured after the warm-up; both children stop when the turn ends.
Figures measureRelay(const QString &relayPath, double warmupSeconds, double seconds)
{
    Figures figures;
    figures.ok = false;
    Child simulator(
        QStringLiteral("simulator"), QStringLiteral(SIMULATOR_PATH), simulatorArguments());
    QByteArray controlPort;
    if (!startSimulator(simulator, controlPort))
        return figures;
    Child relay(QStringLiteral("baseline"), relayPath,
        { QStringLiteral("127.0.0.1"), QString::fromLatin1(controlPort),
            QStringLiteral("127.0.0.1"), QStringLiteral("0") });
    QByteArray listenPort;
    if (!relay.started() || !relay.waitFor("listening ", listenPort))
        return figures;
    Sink client(false);
    QByteArray unused;
    if (!client.connectTo(quint16(listenPort.toUInt())) || !relay.waitFor("streaming", unused))
        return figures;
    runEventLoop(int(warmupSeconds * MillisecondsPerSecond));
    const double cpu = bench::cpuSecondsOf(relay.pid());
    const quint64 bytes = client.sampleBytes();
    QElapsedTimer clock;
    clock.start();
    runEventLoop(int(seconds * MillisecondsPerSecond));
    const double spent = bench::cpuSecondsOf(relay.pid()) - cpu;
    const double elapsed = double(clock.elapsed()) / MillisecondsPerSecond;
    figures.clientSamplesPerSecond =
        double(client.sampleBytes() - bytes) / OutputBytesPerSample / elapsed;
    figures.cpuPercent = Percent * spent / elapsed;
    if (!relay.running()) {
        std::fprintf(stderr, "The baseline relay stopped early.\n");
        return figures;
    }
    figures.ok = clientServed("baseline relay", client, figures);
    return figures;
}

// The parts of the window the turns work: checking the start button starts
// a run, unchecking it stops the run and closes its clients.
struct WindowUnderTest {
    QPushButton *startButton;
    SignalMonitor *monitor;
    QWidget *panel;
    quint16 rtlPort;
};

// Alternating turns: the window serving one client with the signal panel
// hidden and shown, then, with the window stopped, the baseline relay.
// Returns whether every turn streamed.
bool compareWithRelay(const WindowUnderTest &under, const QString &relayPath, int turns,
    double warmupSeconds, double seconds)
{
    std::printf("Serving one client at %d samples/s, %d turns of %.0f s each after %.0f s "
                "warm-up:\n",
        NominalSampleRate, turns, seconds, warmupSeconds);
    std::printf("%-30s %10s %18s\n", "server", "CPU %", "samples/s relayed");
    std::vector<double> hiddenTurns;
    std::vector<double> shownTurns;
    std::vector<double> relayTurns;
    const auto print = [](const char *server, const Figures &figures) {
        std::printf(
            "%-30s %10.2f %18.0f\n", server, figures.cpuPercent, figures.clientSamplesPerSecond);
    };
    for (int turn = 0; turn < turns; ++turn) {
        if (turn > 0) {
            under.startButton->setChecked(true);
            if (!waitForStreaming(under.monitor))
                return false;
        }
        Sink client(false);
        if (!client.connectTo(under.rtlPort)) {
            std::fprintf(stderr, "The client could not connect to the window.\n");
            return false;
        }
        runEventLoop(int(warmupSeconds * MillisecondsPerSecond));
        under.panel->hide();
        const Figures hidden = measure(under.monitor, seconds, &client);
        under.panel->show();
        const Figures shown = measure(under.monitor, seconds, &client);
        under.panel->hide();
        if (!hidden.ok || !shown.ok) {
            std::fprintf(stderr, "The window closed the client's connection.\n");
            return false;
        }
        if (!clientServed("window", client, hidden) || !clientServed("window", client, shown))
            return false;
        client.stop();
        under.startButton->setChecked(false);
        print("window, signal panel hidden", hidden);
        print("window, signal panel shown", shown);

        const Figures relay = measureRelay(relayPath, warmupSeconds, seconds);
        if (!relay.ok)
            return false;
        print("baseline relay", relay);
        hiddenTurns.push_back(hidden.cpuPercent);
        shownTurns.push_back(shown.cpuPercent);
        relayTurns.push_back(relay.cpuPercent);
    }
    const double relayMedian = median(relayTurns);
    std::printf("Median: window %.2f %% (signal panel hidden), %.2f %% (shown), baseline relay "
                "%.2f %% of a core\n",
        median(hiddenTurns), median(shownTurns), relayMedian);
    if (relayMedian <= 0) {
        std::printf("Window with a client / relay: the relay used no measurable CPU\n");
        return true;
    }
    std::printf("Window with a client / relay: %.2f (goal: at most %.2f) with the signal panel "
                "hidden\n",
        median(hiddenTurns) / relayMedian, RelayRatioGoal);
    std::printf("Window with a client / relay: %.2f (goal: at most %.2f) with the signal panel "
                "shown\n",
        median(shownTurns) / relayMedian, RelayRatioGoal);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the window's CPU while it streams from the simulator at the nominal rate, "
        "with the signal panel shown and hidden in turns, then while it serves one client "
        "next to the baseline relay serving one."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("Seconds measured per turn (default 10)."), QStringLiteral("seconds"),
        QStringLiteral("10"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
        QStringLiteral("Turns of each (default 3)."), QStringLiteral("count"), QStringLiteral("3"));
    const QCommandLineOption relayTurnsOption(QStringLiteral("relay-turns"),
        QStringLiteral("Turns of the window serving a client and of the baseline relay "
                       "(default 3; 0 skips them)."),
        QStringLiteral("count"), QStringLiteral("3"));
    const QCommandLineOption warmupOption(QStringLiteral("warmup"),
        QStringLiteral("Seconds a client is served before its turn is measured (default 3)."),
        QStringLiteral("seconds"), QStringLiteral("3"));
#ifdef BASELINE_PATH
    const QString baselineDefault = QStringLiteral(BASELINE_PATH);
#else
    const QString baselineDefault;
#endif
    const QCommandLineOption baselineOption(QStringLiteral("baseline"),
        QStringLiteral("The baseline relay (bench-baseline-relay); empty skips its turns."),
        QStringLiteral("path"), baselineDefault);
    const QCommandLineOption screenshotOption(QStringLiteral("screenshot"),
        QStringLiteral("Also save a picture of the window streaming to this PNG file."),
        QStringLiteral("path"));
    parser.addOptions({ secondsOption, roundsOption, relayTurnsOption, warmupOption, baselineOption,
        screenshotOption });
    parser.process(app);
    const double seconds = parser.value(secondsOption).toDouble();
    const int rounds = parser.value(roundsOption).toInt();
    const int relayTurns = parser.value(relayTurnsOption).toInt();
    const double warmup = parser.value(warmupOption).toDouble();
    const QString relayPath = parser.value(baselineOption);

    Child simulator(
        QStringLiteral("simulator"), QStringLiteral(SIMULATOR_PATH), simulatorArguments());
    QByteArray controlPort;
    if (!startSimulator(simulator, controlPort)) {
        std::fprintf(stderr, "The simulator did not start.\n");
        return 1;
    }

    MainWindow window;
    window.resize(WindowWidth, WindowHeight);
    const quint16 rtlPort = freePort();
    window.findChild<QLineEdit *>(QStringLiteral("vexaIP"))->setText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("vexaPort"))
        ->setText(QString::fromLatin1(controlPort));
    window.findChild<QLineEdit *>(QStringLiteral("rtlListenPort"))
        ->setText(QString::number(rtlPort));
    // The baseline relay passes the samples on as zero insertion does.
    auto *mode = window.findChild<QComboBox *>(QStringLiteral("rtlOutputMode"));
    mode->setCurrentIndex(mode->findData(int(RtlOutputMode::ZeroInsertion)));
    window.show();
    auto *connector = window.findChild<VexaConnector *>();
    const WindowUnderTest under { window.findChild<QPushButton *>(QStringLiteral("startButton")),
        connector->signalMonitor(), window.findChild<QWidget *>(QStringLiteral("signalPanel")),
        rtlPort };
    under.startButton->setChecked(true);
    SignalMonitor *monitor = under.monitor;
    QWidget *panel = under.panel;
    if (!waitForStreaming(monitor))
        return 1;
    if (parser.isSet(screenshotOption)) {
        const QString path = parser.value(screenshotOption);
        if (!window.grab().save(path))
            std::fprintf(stderr, "Could not save %s\n", qPrintable(path));
    }

    std::printf("Window at %d samples/s on %s, %d turns of %.0f s each:\n", NominalSampleRate,
        qPrintable(QGuiApplication::platformName()), rounds, seconds);
    std::printf("%-18s %10s %14s\n", "signal panel", "CPU %", "transforms/s");
    double shownSum = 0;
    double hiddenSum = 0;
    std::vector<double> shownTurns;
    std::vector<double> hiddenTurns;
    std::vector<double> costs;
    for (int round = 0; round < rounds; ++round) {
        panel->show();
        const Figures shown = measure(monitor, seconds);
        panel->hide();
        const Figures hidden = measure(monitor, seconds);
        std::printf("%-18s %10.2f %14.1f\n", "shown", shown.cpuPercent, shown.transformsPerSecond);
        std::printf(
            "%-18s %10.2f %14.1f\n", "hidden", hidden.cpuPercent, hidden.transformsPerSecond);
        shownSum += shown.cpuPercent;
        hiddenSum += hidden.cpuPercent;
        shownTurns.push_back(shown.cpuPercent);
        hiddenTurns.push_back(hidden.cpuPercent);
        costs.push_back(shown.cpuPercent - hidden.cpuPercent);
    }
    if (rounds > 0) {
        std::printf("Mean: shown %.2f %%, hidden %.2f %%, the spectrum costs %.2f %% of a core\n",
            shownSum / rounds, hiddenSum / rounds, (shownSum - hiddenSum) / rounds);
        std::printf("Median: shown %.2f %%, hidden %.2f %%, the spectrum costs %.2f %% of a core "
                    "(median of the turns' differences)\n",
            median(shownTurns), median(hiddenTurns), median(costs));
    }
    std::fflush(stdout);

    bool compared = true;
    if (relayTurns > 0 && relayPath.isEmpty())
        std::printf("No baseline relay: the turns serving a client are skipped.\n");
    else if (relayTurns > 0)
        compared = compareWithRelay(under, relayPath, relayTurns, warmup, seconds);
    std::fflush(stdout);

    under.startButton->setChecked(false);
    return compared ? 0 : 1;
}
