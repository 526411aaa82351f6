// The throughput benchmark: the simulator at full speed, then at the nominal
// rate, each time through the console bridge (vexa-rtltcp-bridge) and
// through the baseline relay to a fast sink in this process. Prints
// sustained samples per second, output MB/s, CPU cost, resident memory and
// the bridge/baseline ratios; at the nominal rate also the baseline in its
// batched form, the least a relay of the stream uses here. Then the bridge shared by 1, 2 and 4
// sinks in each output mode, with the CPU each added sink costs next to that of one more socket
// write of its bytes. When the SoapySDR module is built, also CS16 samples per second through its
// readStream in a minimal host, next to the bridge, and its CPU at the nominal rate next to the
// baseline's.

#include "common/childprocess.h"
#include "common/sink.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

using bench::Child;
using bench::cpuSecondsOf;
using bench::Filler;
using bench::OutputBytesPerSample;
using bench::Sink;
using bench::SinkBufferSize;

// A resampled output sample: one byte of I, one of Q.
constexpr int ResampledBytesPerSample = 2;
constexpr int FillerBytes = 10;
// CS16 from the SoapySDR module: the analyzer's 4-byte samples as sent.
constexpr int StreamBytesPerSample = 4;
constexpr int NominalSampleRate = 400000;
// A wide bandwidth chosen for a 2.4 MS/s client, and that client's rate.
constexpr int WideSampleRate = 2500000;
constexpr quint32 WideClientRate = 2400000;
// The simulator announces the nominal rate also when it sends at full speed.
constexpr int BlockSamples = NominalSampleRate / 20;
constexpr int SampleMs = 200;
constexpr double Mega = 1e6;
constexpr double KiBPerMiB = 1024.0;
// The goals the figures are printed next to.
constexpr double ThroughputRatioGoal = 1.3;
constexpr double CpuRatioGoal = 0.7;
constexpr double ResidentGoalMiB = 16.0;
constexpr double SoapyThroughputRatioGoal = 1.5;
// The resampled output at 400 kS/s against zero insertion (CPU ratio), and
// the medians (% of a core) of the resampling goal runs before the filter
// kernels were reworked, measured here in a RelWithDebInfo build.
constexpr double ResampledCpuRatioGoal = 2.0;
constexpr double ResampledToday400k = 3.03;
constexpr double ZeroInsertionToday400k = 0.38;
constexpr double ResampledTodayWide = 3.90;
constexpr double ZeroInsertionTodayWide = 1.45;
// The simulator's packets at full speed: sixteen times its default.
constexpr int FastPacketSamples = 16384;
// Sink counts of the sharing runs, and the rates sinks ask for when each
// has its own (a wide client, a mid one, a narrow decoder, the default).
constexpr int SharingClientCounts[] = { 1, 2, 4 };
constexpr quint32 OwnRates[] = { 2048000, 1024000, 250000, 2400000 };
// The reference write: this many bytes in 4092-byte chunks, as the bridge
// writes them.
constexpr size_t ReferenceWriteBytes = size_t(256) << 20;
constexpr size_t ReferenceChunkBytes = 4092;

struct ProcessSample {
    double cpuSeconds = 0;
    double rssMiB = 0;
    double hwmMiB = 0;
};

ProcessSample sampleProcess(qint64 pid)
{
    ProcessSample sample;
    sample.cpuSeconds = cpuSecondsOf(pid);
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts.at(0) == "VmRSS:")
                sample.rssMiB = parts.at(1).toDouble() / KiBPerMiB;
            else if (parts.at(0) == "VmHWM:")
                sample.hwmMiB = parts.at(1).toDouble() / KiBPerMiB;
        }
    }
    return sample;
}

struct Paths {
    QString simulator;
    QString bridge;
    QString baseline;
    QString soapyHost;
};

struct Timing {
    double warmupSeconds = 0;
    double measureSeconds = 0;
};

// A run's clock: the warm-up, then the measured stretch, each polling the
// child every SampleMs for as long as it runs.
class RunPhases {
public:
    explicit RunPhases(const Timing &timing)
        : warmupMs(qint64(timing.warmupSeconds * 1000))
        , endMs(warmupMs + qint64(timing.measureSeconds * 1000))
    {
        clock.start();
    }

    template <typename Poll> void warmUp(const Child &child, Poll poll)
    {
        pollUntil(warmupMs, child, poll);
    }
    template <typename Poll> void measure(const Child &child, Poll poll)
    {
        pollUntil(endMs, child, poll);
    }
    qint64 elapsedMs() const { return clock.elapsed(); }
    qint64 warmupEndMs() const { return warmupMs; }

private:
    template <typename Poll> void pollUntil(qint64 ms, const Child &child, Poll &poll)
    {
        while (clock.elapsed() < ms && child.running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(SampleMs));
            poll();
        }
    }

    const qint64 warmupMs;
    const qint64 endMs;
    QElapsedTimer clock;
};

// What a run serves: the relay, how many sinks, and for the bridge its
// output mode and the rates the sinks ask for (none: the default rate).
struct Setup {
    bool useBridge = true;
    int clients = 1;
    bool resample = false;
    std::vector<quint32> rates;
    // The baseline relay in its batched form.
    bool batched = false;
};

struct RunResult {
    bool ok = false;
    double seconds = 0;
    // Over all sinks: analyzer samples for zero insertion, output samples
    // when resampled.
    double samplesPerSecond = 0;
    double outputMBps = 0;
    // The slowest sink's share.
    double minClientMBps = 0;
    double cpuSeconds = 0;
    double simulatorCpuSeconds = 0;
    double sinkCpuSeconds = 0;
    double rssFirst = 0;
    double rssLast = 0;
    double rssMax = 0;
    double hwm = 0;
    qint64 droppedBlocks = 0;
};

// The simulator on a free port with its deterministic sequence, paced as given.
QStringList sequenceSimulatorArguments(const QStringList &pacing)
{
    return QStringList { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mode"),
        QStringLiteral("sequence") }
    + pacing;
}

// One run: simulator, relay (bridge or baseline) and sinks, measured after
// the warm-up for the given time.
RunResult runOnce(const Paths &paths, const Setup &setup, const QStringList &simulatorPacing,
    const Timing &timing)
{
    const bool useBridge = setup.useBridge;
    const int bytesPerSample = setup.resample ? ResampledBytesPerSample : OutputBytesPerSample;
    RunResult result;
    Child simulator(
        QStringLiteral("simulator"), paths.simulator, sequenceSimulatorArguments(simulatorPacing));
    QByteArray controlPort;
    if (!simulator.started() || !simulator.waitFor("control port ", controlPort))
        return result;

    const QString relayName = useBridge ? QStringLiteral("bridge") : QStringLiteral("baseline");
    QStringList relayArguments = useBridge
        ? QStringList { QStringLiteral("--vexa"),
              QStringLiteral("127.0.0.1:") + QString::fromLatin1(controlPort),
              QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--stats"),
              QStringLiteral("1"), QStringLiteral("--clients"), QString::number(setup.clients) }
        : QStringList { QStringLiteral("127.0.0.1"), QString::fromLatin1(controlPort),
              QStringLiteral("127.0.0.1"), QStringLiteral("0") };
    if (useBridge) {
        relayArguments << QStringLiteral("--output")
                       << (setup.resample ? QStringLiteral("resampled")
                                          : QStringLiteral("zero-insertion"));
    }
    if (!useBridge && setup.batched)
        relayArguments << QStringLiteral("--batched");
    Child relay(relayName, useBridge ? paths.bridge : paths.baseline, relayArguments);
    // The bridge logs "Listening for RTL-TCP clients on 127.0.0.1:<port>",
    // the baseline prints "listening <port>".
    QByteArray listenEndpoint;
    if (!relay.started()
        || !relay.waitFor(
            useBridge ? "Listening for RTL-TCP clients on " : "listening ", listenEndpoint))
        return result;
    const QByteArray listenPort = listenEndpoint.mid(listenEndpoint.lastIndexOf(':') + 1);

    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < setup.clients; ++i) {
        const quint32 rate = setup.rates.empty() ? 0 : setup.rates[size_t(i) % setup.rates.size()];
        sinks.push_back(std::make_unique<Sink>(!setup.resample, rate));
        if (!sinks.back()->connectTo(quint16(listenPort.toUInt()))) {
            std::fprintf(stderr, "sink: cannot connect to port %s\n", listenPort.constData());
            return result;
        }
    }
    auto sinkBytes = [&sinks]() {
        std::vector<quint64> bytes;
        for (const std::unique_ptr<Sink> &sink : sinks)
            bytes.push_back(sink->sampleBytes());
        return bytes;
    };
    QByteArray unused;
    if (!relay.waitFor(useBridge ? "Running: Vexa streaming active" : "streaming", unused))
        return result;

    // From the bridge's status lines: "Stats: ..., dropped <n> blocks".
    auto pollDropped = [&]() {
        constexpr char DroppedMarker[] = ", dropped ";
        for (const QByteArray &line : relay.takeLines()) {
            const int at = line.indexOf(DroppedMarker);
            if (line.contains("Stats: ") && at > 0)
                result.droppedBlocks =
                    line.mid(at + int(sizeof DroppedMarker) - 1).split(' ').value(0).toLongLong();
        }
    };
    const qint64 selfPid = QCoreApplication::applicationPid();
    RunPhases phases(timing);
    phases.warmUp(relay, pollDropped);
    const qint64 startMs = phases.elapsedMs();
    const std::vector<quint64> startBytes = sinkBytes();
    const ProcessSample relayStart = sampleProcess(relay.pid());
    const ProcessSample simulatorStart = sampleProcess(simulator.pid());
    const ProcessSample selfStart = sampleProcess(selfPid);
    const qint64 droppedStart = result.droppedBlocks;
    result.rssFirst = result.rssMax = relayStart.rssMiB;
    ProcessSample relayNow = relayStart;
    phases.measure(relay, [&] {
        pollDropped();
        relayNow = sampleProcess(relay.pid());
        result.rssMax = std::max(result.rssMax, relayNow.rssMiB);
    });
    const qint64 stopMs = phases.elapsedMs();
    const std::vector<quint64> stopBytes = sinkBytes();
    const ProcessSample simulatorStop = sampleProcess(simulator.pid());
    const ProcessSample selfStop = sampleProcess(selfPid);
    if (!relay.running()) {
        std::fprintf(stderr, "%s stopped early\n", qPrintable(relayName));
        return result;
    }
    for (const std::unique_ptr<Sink> &sink : sinks) {
        sink->stop();
        if (!sink->headerOk() || !sink->shapeOk()) {
            std::fprintf(stderr, "%s: a sink received %s\n", qPrintable(relayName),
                sink->headerOk() ? "misaligned samples" : "a wrong dongle header");
            return result;
        }
    }

    result.seconds = double(stopMs - startMs) / 1000.0;
    double totalBytes = 0;
    double minBytes = -1;
    for (size_t i = 0; i < sinks.size(); ++i) {
        const double bytes = double(stopBytes[i] - startBytes[i]);
        totalBytes += bytes;
        minBytes = minBytes < 0 ? bytes : std::min(minBytes, bytes);
    }
    const double samples = totalBytes / bytesPerSample;
    result.samplesPerSecond = samples / result.seconds;
    result.outputMBps = totalBytes / Mega / result.seconds;
    result.minClientMBps = minBytes / Mega / result.seconds;
    result.cpuSeconds = relayNow.cpuSeconds - relayStart.cpuSeconds;
    result.simulatorCpuSeconds = simulatorStop.cpuSeconds - simulatorStart.cpuSeconds;
    result.sinkCpuSeconds = selfStop.cpuSeconds - selfStart.cpuSeconds;
    result.rssLast = relayNow.rssMiB;
    result.hwm = relayNow.hwmMiB;
    result.droppedBlocks -= droppedStart;
    result.ok = samples > 0;
    if (!result.ok)
        std::fprintf(stderr, "%s: no samples arrived\n", qPrintable(relayName));
    return result;
}

// The SoapySDR module in bench-soapy-host, reading CS16 from the simulator:
// samples per second by the host's own count and clock, CPU of the host
// process (the module's reader thread and readStream).
RunResult runSoapy(const Paths &paths, const QStringList &simulatorPacing, const Timing &timing)
{
    RunResult result;
    Child simulator(
        QStringLiteral("simulator"), paths.simulator, sequenceSimulatorArguments(simulatorPacing));
    QByteArray controlPort;
    if (!simulator.started() || !simulator.waitFor("control port ", controlPort))
        return result;
    Child host(QStringLiteral("soapy host"), paths.soapyHost,
        QStringList { QStringLiteral("127.0.0.1"), QString::fromLatin1(controlPort) });
    QByteArray unused;
    if (!host.started() || !host.waitFor("streaming", unused))
        return result;

    // "samples <count> at <seconds> overflows <count>": the latest report.
    struct Report {
        double samples = 0;
        double seconds = 0;
        double overflows = 0;
    } latest;
    auto poll = [&]() {
        for (const QByteArray &line : host.takeLines()) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 6 && words.at(0) == "samples")
                latest = { words.at(1).toDouble(), words.at(3).toDouble(), words.at(5).toDouble() };
        }
    };
    RunPhases phases(timing);
    phases.warmUp(host, poll);
    const Report first = latest;
    const ProcessSample hostStart = sampleProcess(host.pid());
    const ProcessSample simulatorStart = sampleProcess(simulator.pid());
    result.rssFirst = result.rssMax = hostStart.rssMiB;
    ProcessSample hostNow = hostStart;
    phases.measure(host, [&] {
        poll();
        hostNow = sampleProcess(host.pid());
        result.rssMax = std::max(result.rssMax, hostNow.rssMiB);
    });
    const ProcessSample simulatorStop = sampleProcess(simulator.pid());
    const double wallSeconds = double(phases.elapsedMs() - phases.warmupEndMs()) / 1000.0;
    if (!host.running()) {
        std::fprintf(stderr, "soapy host stopped early\n");
        for (const QByteArray &line : host.history)
            std::fprintf(stderr, "  %s\n", line.constData());
        return result;
    }
    result.seconds = latest.seconds - first.seconds;
    if (result.seconds <= 0)
        return result;
    result.samplesPerSecond = (latest.samples - first.samples) / result.seconds;
    result.outputMBps = result.samplesPerSecond * StreamBytesPerSample / Mega;
    // CPU over the wall-clock stretch, scaled to the host's measured one.
    result.cpuSeconds = (hostNow.cpuSeconds - hostStart.cpuSeconds) * result.seconds / wallSeconds;
    result.simulatorCpuSeconds =
        (simulatorStop.cpuSeconds - simulatorStart.cpuSeconds) * result.seconds / wallSeconds;
    result.rssLast = hostNow.rssMiB;
    result.hwm = hostNow.hwmMiB;
    result.droppedBlocks = qint64(latest.overflows - first.overflows);
    result.ok = result.samplesPerSecond > 0;
    return result;
}

void printFullSpeed(const char *name, const RunResult &r)
{
    const double millions = r.samplesPerSecond * r.seconds / Mega;
    std::printf("  %-9s %7.2f M samples/s  %7.1f MB/s out  %6.4f CPU s per M samples out"
                "  (relay %3.0f%%, simulator %3.0f%%, sink %3.0f%% of a core)\n",
        name, r.samplesPerSecond / Mega, r.outputMBps, r.cpuSeconds / millions,
        100 * r.cpuSeconds / r.seconds, 100 * r.simulatorCpuSeconds / r.seconds,
        100 * r.sinkCpuSeconds / r.seconds);
}

void printMemory(const char *name, const RunResult &r)
{
    std::printf("  %-9s resident after warm-up: first %.1f MiB, last %.1f MiB, max %.1f MiB;"
                " peak (VmHWM) %.1f MiB\n",
        name, r.rssFirst, r.rssLast, r.rssMax, r.hwm);
}

// CPU seconds one thread spends per megabyte written to a loopback TCP
// socket in the bridge's chunk size, while another thread drains it: what
// one more client costs at least, with nothing converted again.
double referenceWriteCpuPerMB()
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || listen(listener, 1) != 0
        || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    if (writer < 0 || ::connect(writer, reinterpret_cast<sockaddr *>(&address), length) != 0)
        return 0;
    const int reader = accept(listener, nullptr, nullptr);
    close(listener);
    if (reader < 0)
        return 0;
    std::thread drain([reader] {
        std::vector<char> buffer(SinkBufferSize);
        while (recv(reader, buffer.data(), buffer.size(), 0) > 0) { }
    });
    const std::vector<char> chunk(ReferenceChunkBytes, char(Filler));
    timespec start {};
    timespec stop {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (size_t sent = 0; sent < ReferenceWriteBytes;) {
        const ssize_t written = send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (written <= 0)
            break;
        sent += size_t(written);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stop);
    shutdown(writer, SHUT_WR);
    drain.join();
    close(writer);
    close(reader);
    const double seconds =
        double(stop.tv_sec - start.tv_sec) + double(stop.tv_nsec - start.tv_nsec) / 1e9;
    return seconds / (double(ReferenceWriteBytes) / Mega);
}

double coreShare(const RunResult &r) { return r.cpuSeconds / r.seconds; }

// The run of median CPU share (the upper one of an even count).
RunResult medianByCpu(std::vector<RunResult> runs)
{
    std::sort(runs.begin(), runs.end(),
        [](const RunResult &a, const RunResult &b) { return coreShare(a) < coreShare(b); });
    return runs[runs.size() / 2];
}

// The bridge with 1, 2 and 4 sinks at the nominal rate in each output mode,
// then with zero insertion at full speed next to the baseline's one sink.
int runSharing(const Paths &paths, const Timing &timing, const QStringList &fastPacing,
    const QStringList &nominalPacing, double baselineMBps)
{
    if (timing.measureSeconds <= 0)
        return 0;
    const double writeCpuPerMB = referenceWriteCpuPerMB();
    struct Mode {
        const char *name;
        bool resample;
        std::vector<quint32> rates;
    };
    const std::vector<Mode> modes = { { "zero insertion", false, {} },
        { "resampled, one rate", true, {} },
        { "resampled, own rates", true, { std::begin(OwnRates), std::end(OwnRates) } } };
    std::printf("Shared at the nominal rate (%d samples/s), %.0f s after %.0f s warm-up:\n",
        NominalSampleRate, timing.measureSeconds, timing.warmupSeconds);
    std::printf("  %-21s %7s %12s %14s %10s %16s %16s\n", "mode", "clients", "MB/s total",
        "slowest MB/s", "CPU", "added per client", "one more write");
    for (const Mode &mode : modes) {
        double oneClientShare = 0;
        for (int clients : SharingClientCounts) {
            const RunResult r = runOnce(
                paths, Setup { true, clients, mode.resample, mode.rates }, nominalPacing, timing);
            if (!r.ok)
                return 1;
            std::printf("  %-21s %7d %12.2f %14.2f %9.2f%%", mode.name, clients, r.outputMBps,
                r.minClientMBps, 100 * coreShare(r));
            if (clients == 1) {
                oneClientShare = coreShare(r);
                std::printf("\n");
                continue;
            }
            // The reference: writing the added clients' bytes once more.
            const double addedMBps = (r.outputMBps - r.minClientMBps) / (clients - 1);
            std::printf(" %15.2f%% %15.2f%%\n",
                100 * (coreShare(r) - oneClientShare) / (clients - 1),
                100 * writeCpuPerMB * addedMBps);
        }
    }
    std::printf("  one more write: %.5f CPU s per MB written in %zu-byte chunks to loopback\n",
        writeCpuPerMB, ReferenceChunkBytes);

    std::printf("Shared at full speed (zero insertion), %.0f s after %.0f s warm-up:\n",
        timing.measureSeconds, timing.warmupSeconds);
    RunResult widest;
    double oneClientCostPerMB = 0;
    for (int clients : SharingClientCounts) {
        const RunResult r = runOnce(paths, Setup { true, clients, false, {} }, fastPacing, timing);
        if (!r.ok)
            return 1;
        std::printf("  %d client(s)  %7.1f MB/s total  %7.1f MB/s slowest  relay %3.0f%% of a core"
                    "  dropped %lld block(s)\n",
            clients, r.outputMBps, r.minClientMBps, 100 * coreShare(r),
            static_cast<long long>(r.droppedBlocks));
        // CPU per MB of the stream every client receives; what it grows by
        // per added client compares with writing that MB once more.
        const double costPerMB = coreShare(r) / r.minClientMBps;
        if (clients == 1)
            oneClientCostPerMB = costPerMB;
        else
            std::printf("    added per client: %.5f CPU s per MB of the stream  (one more write:"
                        " %.5f)\n",
                (costPerMB - oneClientCostPerMB) / (clients - 1), writeCpuPerMB);
        widest = r;
    }
    std::printf("  %d clients' total / baseline's one client  %.2f  (goal: at least 1.00)\n",
        SharingClientCounts[std::size(SharingClientCounts) - 1], widest.outputMBps / baselineMBps);
    return 0;
}

// The resampled output's cost against zero insertion, one client at
// 2.4 MS/s, at the nominal rate and at the wide bandwidth chosen for that
// client; alternating runs, medians. Printed next to the figures measured
// before the filter kernels were reworked (same benchmark, same machine).
int runResamplingGoals(const Paths &paths, const Timing &timing, int rounds)
{
    if (timing.measureSeconds <= 0)
        return 0;
    struct Case {
        int analyzerRate;
        double todayResampled; // % of a core, before the rework
        double todayZeroInsertion;
        std::vector<RunResult> zeroInsertion;
        std::vector<RunResult> resampled;
    };
    Case cases[] = { { NominalSampleRate, ResampledToday400k, ZeroInsertionToday400k, {}, {} },
        { WideSampleRate, ResampledTodayWide, ZeroInsertionTodayWide, {}, {} } };
    std::printf("Resampled to 2.4 MS/s against zero insertion, one client, %d round(s) of %.0f s"
                " after %.0f s warm-up:\n",
        rounds, timing.measureSeconds, timing.warmupSeconds);
    for (int round = 0; round < rounds; ++round) {
        for (Case &c : cases) {
            const QStringList pacing { QStringLiteral("--rate"), QString::number(c.analyzerRate) };
            for (const bool resample : { false, true }) {
                const RunResult r = runOnce(paths,
                    Setup { true, 1, resample, { resample ? WideClientRate : 0 } }, pacing, timing);
                if (!r.ok)
                    return 1;
                std::printf("  %7d samples/s %-15s %6.2f MB/s to the client  %5.2f%% of a core\n",
                    c.analyzerRate, resample ? "resampled" : "zero insertion", r.outputMBps,
                    100 * coreShare(r));
                (resample ? c.resampled : c.zeroInsertion).push_back(r);
            }
        }
    }
    const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    for (const Case &c : cases) {
        const double resampled = 100 * coreShare(medianByCpu(c.resampled));
        const double zeroInsertion = 100 * coreShare(medianByCpu(c.zeroInsertion));
        // Each round's two runs lie seconds apart: their ratio shows less of
        // the machine's changing load than the ratio of the medians does.
        std::vector<double> paired;
        for (std::size_t i = 0; i < c.resampled.size(); ++i)
            paired.push_back(coreShare(c.resampled[i]) / coreShare(c.zeroInsertion[i]));
        std::sort(paired.begin(), paired.end());
        std::printf("  %7d samples/s medians: resampled %5.2f%%, zero insertion %5.2f%% of a core,"
                    " ratio %.2f, each round's ratio %.2f to %.2f, median %.2f"
                    "  (before: %.2f%% / %.2f%% = %.2f)\n",
            c.analyzerRate, resampled, zeroInsertion, resampled / zeroInsertion, paired.front(),
            paired.back(), paired[paired.size() / 2], c.todayResampled, c.todayZeroInsertion,
            c.todayResampled / c.todayZeroInsertion);
    }
    const double ratio400k =
        coreShare(medianByCpu(cases[0].resampled)) / coreShare(medianByCpu(cases[0].zeroInsertion));
    const double ratioWide =
        coreShare(medianByCpu(cases[1].resampled)) / coreShare(medianByCpu(cases[1].zeroInsertion));
    std::printf("  goal 1, 400 kHz to 2.4 MS/s: resampled CPU at most %.0f times zero insertion's:"
                " %.2f, %s\n",
        ResampledCpuRatioGoal, ratio400k, verdict(ratio400k <= ResampledCpuRatioGoal));
    std::printf("  goal 2, 2.5 MHz to 2.4 MS/s: resampled CPU at most zero insertion's: %.2f, %s\n",
        ratioWide, verdict(ratioWide <= 1.0));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Measures the bridge against a minimal relay, at full speed and at "
                       "the nominal rate of 400000 samples/s."));
    parser.addHelpOption();
    auto option = [&parser](const char *name, const char *help, const char *valueName,
                      const QString &defaultValue) {
        QCommandLineOption result(
            QLatin1String(name), QLatin1String(help), QLatin1String(valueName), defaultValue);
        parser.addOption(result);
        return result;
    };
    const QCommandLineOption simulatorOption =
        option("simulator", "The simulator executable.", "path", QStringLiteral(SIMULATOR_PATH));
    const QCommandLineOption bridgeOption =
        option("bridge", "The console bridge.", "path", QStringLiteral(BRIDGE_PATH));
    const QCommandLineOption baselineOption =
        option("baseline", "The baseline relay.", "path", QStringLiteral(BASELINE_PATH));
    const QCommandLineOption warmupOption =
        option("warmup", "Seconds before measuring.", "seconds", QStringLiteral("3"));
    const QCommandLineOption fastOption = option(
        "fast-seconds", "Seconds measured per full-speed run.", "seconds", QStringLiteral("10"));
    const QCommandLineOption nominalOption = option("nominal-seconds",
        "Seconds measured per nominal-rate run; 0 skips them.", "seconds", QStringLiteral("10"));
    const QCommandLineOption roundsOption = option("rounds",
        "Full-speed runs per relay, alternating; the best counts.", "count", QStringLiteral("2"));
    const QCommandLineOption fastPacketOption = option("fast-packet-samples",
        "Samples per simulator packet at full speed.", "count", QString::number(FastPacketSamples));
    const QCommandLineOption nominalRoundsOption =
        option("nominal-rounds", "Nominal-rate runs per relay, alternating; the medians count.",
            "count", QStringLiteral("3"));
    const QCommandLineOption sharingOption =
        option("sharing-seconds", "Seconds measured per run with several sinks; 0 skips them.",
            "seconds", QStringLiteral("5"));
#ifdef SOAPY_HOST_PATH
    const QString soapyHostDefault = QStringLiteral(SOAPY_HOST_PATH);
    const QString soapyModuleDefault = QStringLiteral(SOAPY_MODULE_DIR);
#else
    const QString soapyHostDefault;
    const QString soapyModuleDefault;
#endif
    const QCommandLineOption soapyHostOption = option("soapy-host",
        "The SoapySDR host (bench-soapy-host); empty skips the module.", "path", soapyHostDefault);
    const QCommandLineOption soapyModuleOption = option(
        "soapy-module-dir", "The folder of the SoapySDR module.", "path", soapyModuleDefault);
    const QCommandLineOption wideOption = option("wide-seconds",
        "Seconds measured per resampling goal run (400 kS/s and 2.5 MS/s); 0 skips them.",
        "seconds", QStringLiteral("5"));
    const QCommandLineOption wideRoundsOption = option("wide-rounds",
        "Resampling goal runs per mode and rate, alternating; the medians count.", "count",
        QStringLiteral("3"));
    const QCommandLineOption goalsOnlyOption(QStringLiteral("resampling-goals-only"),
        QStringLiteral("Runs only the resampling goal runs."));
    parser.addOption(goalsOnlyOption);
    parser.process(application);

    const Paths paths { parser.value(simulatorOption), parser.value(bridgeOption),
        parser.value(baselineOption), parser.value(soapyHostOption) };
    if (!paths.soapyHost.isEmpty())
        qputenv("SOAPY_SDR_PLUGIN_PATH", parser.value(soapyModuleOption).toLocal8Bit());
    const double warmup = parser.value(warmupOption).toDouble();
    const Timing fast { warmup, parser.value(fastOption).toDouble() };
    const Timing nominal { warmup, parser.value(nominalOption).toDouble() };
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    const int nominalRounds = std::max(1, parser.value(nominalRoundsOption).toInt());
    const Timing sharing { warmup, parser.value(sharingOption).toDouble() };
    const Timing wide { warmup, parser.value(wideOption).toDouble() };
    const int wideRounds = std::max(1, parser.value(wideRoundsOption).toInt());
    if (parser.isSet(goalsOnlyOption))
        return runResamplingGoals(paths, wide, wideRounds);
    // Large packets at full speed: with the default ones the simulator, not
    // the relays, sets the pace.
    const QStringList fastPacing { QStringLiteral("--fast"), QStringLiteral("--packet-samples"),
        parser.value(fastPacketOption) };
    const QStringList nominalPacing { QStringLiteral("--rate"),
        QString::number(NominalSampleRate) };

    std::printf("Full speed (simulator --fast, %s samples per packet), %d round(s) of %.0f s after"
                " %.0f s warm-up:\n",
        qPrintable(parser.value(fastPacketOption)), rounds, fast.measureSeconds,
        fast.warmupSeconds);
    RunResult bestBridge;
    RunResult bestBaseline;
    for (int round = 0; round < rounds; ++round) {
        const RunResult bridge = runOnce(paths, Setup {}, fastPacing, fast);
        if (!bridge.ok)
            return 1;
        printFullSpeed("bridge", bridge);
        const RunResult baseline = runOnce(paths, Setup { false, 1, false, {} }, fastPacing, fast);
        if (!baseline.ok)
            return 1;
        printFullSpeed("baseline", baseline);
        if (bridge.samplesPerSecond > bestBridge.samplesPerSecond)
            bestBridge = bridge;
        if (baseline.samplesPerSecond > bestBaseline.samplesPerSecond)
            bestBaseline = baseline;
    }
    RunResult bestSoapy;
    for (int round = 0; round < rounds && !paths.soapyHost.isEmpty(); ++round) {
        const RunResult soapy = runSoapy(paths, fastPacing, fast);
        if (!soapy.ok)
            return 1;
        std::printf("  %-9s %7.2f M samples/s  %7.1f MB/s CS16  %6.4f CPU s per M samples"
                    "  (host %3.0f%%, simulator %3.0f%% of a core), %lld overflow(s)\n",
            "soapy", soapy.samplesPerSecond / Mega, soapy.outputMBps,
            soapy.cpuSeconds / (soapy.samplesPerSecond * soapy.seconds / Mega),
            100 * soapy.cpuSeconds / soapy.seconds, 100 * soapy.simulatorCpuSeconds / soapy.seconds,
            static_cast<long long>(soapy.droppedBlocks));
        if (soapy.samplesPerSecond > bestSoapy.samplesPerSecond)
            bestSoapy = soapy;
    }
    if (bestSoapy.ok)
        std::printf("  SoapySDR module CS16 / bridge analyzer samples per second  %.2f  (goal: at"
                    " least %.2f)\n",
            bestSoapy.samplesPerSecond / bestBridge.samplesPerSecond, SoapyThroughputRatioGoal);
    printMemory("bridge", bestBridge);
    printMemory("baseline", bestBaseline);
    if (bestSoapy.ok)
        printMemory("soapy", bestSoapy);
    // Blocks the backlog cap dropped were read but not forwarded.
    const double droppedPerSecond =
        double(bestBridge.droppedBlocks) * BlockSamples / bestBridge.seconds;
    std::printf("  bridge dropped %lld block(s) while measured: %.2f M samples/s read on top"
                " of those forwarded\n",
        static_cast<long long>(bestBridge.droppedBlocks), droppedPerSecond / Mega);

    const double throughputRatio = bestBridge.samplesPerSecond / bestBaseline.samplesPerSecond;
    if (nominal.measureSeconds <= 0) {
        std::printf("Bridge / baseline throughput  %.2f  (goal: at least %.2f)\n", throughputRatio,
            ThroughputRatioGoal);
        const int shared =
            runSharing(paths, sharing, fastPacing, nominalPacing, bestBaseline.outputMBps);
        return shared != 0 ? shared : runResamplingGoals(paths, wide, wideRounds);
    }

    std::printf("Nominal rate (%d samples/s), %.0f s after %.0f s warm-up:\n", NominalSampleRate,
        nominal.measureSeconds, nominal.warmupSeconds);
    // Alternating runs; the medians count, since a shared machine's noise
    // falls on single runs.
    // The batched relay shows how low any relay of the stream gets here.
    std::vector<RunResult> bridgeRuns;
    std::vector<RunResult> baselineRuns;
    std::vector<RunResult> batchedRuns;
    const struct {
        const char *name;
        Setup setup;
        std::vector<RunResult> *runs;
    } nominalRelays[] = { { "bridge", Setup {}, &bridgeRuns },
        { "baseline", Setup { false, 1, false, {}, false }, &baselineRuns },
        { "batched", Setup { false, 1, false, {}, true }, &batchedRuns } };
    for (int round = 0; round < nominalRounds; ++round) {
        for (const auto &relay : nominalRelays) {
            const RunResult r = runOnce(paths, relay.setup, nominalPacing, nominal);
            if (!r.ok)
                return 1;
            std::printf("  %-9s %8.0f samples/s  %5.2f%% of a core  (%.3f CPU s over %.1f s)\n",
                relay.name, r.samplesPerSecond, 100 * coreShare(r), r.cpuSeconds, r.seconds);
            relay.runs->push_back(r);
        }
    }
    const RunResult bridgeNominal = medianByCpu(bridgeRuns);
    const RunResult baselineNominal = medianByCpu(baselineRuns);
    const RunResult batchedNominal = medianByCpu(batchedRuns);
    std::printf(
        "  median of %d: bridge %5.2f%%, baseline %5.2f%%, batched relay %5.2f%% of a core\n",
        nominalRounds, 100 * coreShare(bridgeNominal), 100 * coreShare(baselineNominal),
        100 * coreShare(batchedNominal));
    printMemory("bridge", bridgeNominal);
    if (!paths.soapyHost.isEmpty()) {
        const RunResult soapyNominal = runSoapy(paths, nominalPacing, nominal);
        if (!soapyNominal.ok)
            return 1;
        std::printf("  %-9s %8.0f samples/s  %5.2f%% of a core  (%.3f CPU s over %.1f s),"
                    " %lld overflow(s)\n",
            "soapy", soapyNominal.samplesPerSecond, 100 * coreShare(soapyNominal),
            soapyNominal.cpuSeconds, soapyNominal.seconds,
            static_cast<long long>(soapyNominal.droppedBlocks));
        if (baselineNominal.cpuSeconds > 0)
            std::printf("  SoapySDR module / baseline CPU at the nominal rate  %.2f\n",
                coreShare(soapyNominal) / coreShare(baselineNominal));
    }
    // At full speed the client's backlog allowance (two seconds of output)
    // fills up and counts as well; the goal is for streaming at the rate.
    std::printf(
        "  bridge resident while streaming at the nominal rate: max %.1f MiB  (goal: at most"
        " %.0f MiB); at full speed max %.1f MiB\n",
        bridgeNominal.rssMax, ResidentGoalMiB, bestBridge.rssMax);

    const double cpuRatio = baselineNominal.cpuSeconds > 0
        ? (bridgeNominal.cpuSeconds / bridgeNominal.seconds)
            / (baselineNominal.cpuSeconds / baselineNominal.seconds)
        : 0;
    std::printf("Bridge / baseline:\n");
    std::printf(
        "  throughput  %.2f  (goal: at least %.2f)\n", throughputRatio, ThroughputRatioGoal);
    if (cpuRatio > 0) {
        std::printf(
            "  CPU at the nominal rate  %.2f  (goal: at most %.2f)\n", cpuRatio, CpuRatioGoal);
        std::printf("  batched relay / baseline CPU at the nominal rate  %.2f  (the least a relay"
                    " of the stream reaches here)\n",
            coreShare(batchedNominal) / coreShare(baselineNominal));
    } else
        std::printf("  CPU at the nominal rate  baseline used no measurable CPU\n");
    const int shared =
        runSharing(paths, sharing, fastPacing, nominalPacing, bestBaseline.outputMBps);
    return shared != 0 ? shared : runResamplingGoals(paths, wide, wideRounds);
}
