// The console bridge as a process, with the simulator as the analyzer and a
// plain socket as the RTL-TCP client: the samples and a retune end to end,
// the log, stopping on signals, bad options, failed runs and reconnecting.

#include "e2esupport.h"
#include "rtlprotocol.h"
#include "samplesequence.h"
#include "testhelpers.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <memory>

namespace {

// Runs the bridge program as a child process and judges it from outside: by its log on standard
// error, its exit code and the bytes a client socket receives. Where an analyzer is needed, a
// simulator process plays it, and its output shows which commands arrived and how they were
// answered. The simulator starts first, as its port goes into the bridge's options; the tests then
// wait for the streaming line before they read the listen port from the log and connect. No event
// loop runs in between, so the helpers poll the process and the sockets with short blocking waits.
constexpr int StartupMs = 15000;
// The longest single wait inside the polling loops, after which they look at the deadline and at
// the state of the process or socket again.
constexpr int PollMs = 20;
constexpr int ProcessStartMs = 5000;
// The goal is one second; the bound leaves room for a loaded machine.
constexpr int StopBoundMs = 5000;
// Default bound for a bridge that ends by itself, after a bad option or a failed run. The stop on
// a signal is held to the shorter StopBoundMs.
constexpr int ExitBoundMs = 10000;
// A configuration error: systemd does not restart on it.
constexpr int ExitBadOptions = 2;
// The run itself failed, for instance because the analyzer went away or its name did not resolve,
// and --reconnect was not given.
constexpr int ExitFailed = 1;
// A quarter of a second of output at 400000 analyzer samples per second.
constexpr int ClientBytes = 400000 / 4 * 12;
// The expected simulator and log lines spell this frequency out as 101500000, so they have to
// change together with it.
constexpr quint32 RetuneHz = 101500000;
// Logged once for each run that reaches streaming. After a reconnect the tests therefore wait for
// its second occurrence.
const QByteArray StreamingLine = "info: Running: Vexa streaming active.";

// The program with its log on standard error.
class BridgeProcess {
public:
    // Returns without waiting for the start. A program that cannot be started shows up later, when
    // waitForLog() finds the process not running and gives up.
    explicit BridgeProcess(const QStringList &arguments)
    {
        process.start(QStringLiteral(VEXA_BRIDGE_PATH), arguments);
    }
    // A failed check returns from the test at once, so this is what ends the child then. Waiting
    // after the kill lets the process finish before its QProcess is destroyed.
    ~BridgeProcess()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(StopBoundMs);
    }
    BridgeProcess(const BridgeProcess &) = delete;
    BridgeProcess &operator=(const BridgeProcess &) = delete;

    // Everything logged since the start, not just what is new: reading drains the QProcess buffer,
    // so the text is collected here. It does not wait for output.
    QByteArray log()
    {
        text += process.readAllStandardError();
        return text;
    }
    // Waits until the log holds the line at least count times, counted from the start of the
    // process and not from this call. A line that is already there satisfies it at once, so a
    // repeated event needs a higher count. It gives up early when the process has ended.
    bool waitForLog(const QByteArray &line, int count = 1, int timeoutMs = StartupMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (log().count(line) < count) {
            // The last output may have arrived after the loop condition was evaluated, so the log
            // is read once more before giving up.
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return log().count(line) >= count;
            // The read channel is standard output by default: text on standard error is taken in
            // during this wait but does not end it. The short PollMs keeps the loop responsive,
            // and the result is not needed.
            process.waitForReadyRead(PollMs);
        }
        return true;
    }
    // With -p 0 the log is the one place where the port appears. Gives 0 while the line has not
    // arrived, and the port of the first run when there were several, so call it after waiting for
    // the streaming line.
    quint16 listenPort()
    {
        const QRegularExpression line(
            QStringLiteral("Listening for RTL-TCP clients on 127\\.0\\.0\\.1:(\\d+)"));
        return quint16(line.match(QString::fromUtf8(log())).captured(1).toUInt());
    }
    // Exit code, or -1 when it crashed or still runs after the bound.
    int waitForExit(int timeoutMs = ExitBoundMs)
    {
        // waitForFinished() also returns false for a process that has already ended, so the state
        // tells that case from a timeout.
        if (!process.waitForFinished(timeoutMs) && process.state() != QProcess::NotRunning)
            return -1;
        // Takes in what the process wrote just before it ended.
        log();
        // After a crash exitCode() has no meaning, so -1 stands for it, which matches none of the
        // expected codes.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Open to the tests, which need the process ID to send signals and the state to see that the
    // bridge still runs.
    QProcess process;

private:
    // Grows through log() and is never cleared, which is what makes the counts in waitForLog()
    // cumulative.
    QByteArray text;
};

// The sample-exact checks read zero insertion; a test that resamples says so.
QStringList bridgeArguments(quint16 vexaPort, const QStringList &more = {})
{
    // Port 0 lets the system pick the listen port, so runs do not collide on a fixed one.
    QStringList arguments { QStringLiteral("--vexa"), QStringLiteral("127.0.0.1:%1").arg(vexaPort),
        QStringLiteral("-p"), QStringLiteral("0") };
    // The two options choose the same thing, so the default output is left out when the caller
    // asks for resampling.
    if (!more.contains(QStringLiteral("--resample")))
        arguments << QStringLiteral("--output") << QStringLiteral("zero-insertion");
    // The caller's options go last. The reconnect test gives a second -p this way and relies on
    // the later one taking effect.
    return arguments + more;
}

// The simulator mode whose samples sequenceFault() can check byte by byte.
QStringList sequenceSimulator() { return { QStringLiteral("--mode"), QStringLiteral("sequence") }; }

// Reads the dongle header and then at least count bytes of samples.
QByteArray readClient(QTcpSocket &client, int count)
{
    // The result can be longer than asked for, since whatever is there is taken, or shorter after
    // a timeout or a closed connection, so callers check its size or content. On a connection
    // whose header has already been read, the header's share of the count is simply filled with
    // samples.
    QByteArray data;
    QDeadlineTimer deadline(StartupMs);
    while (data.size() < RtlDongleHeaderSize + count && !deadline.hasExpired()) {
        // Buffered bytes are looked at first, because waitForReadyRead() waits for new ones.
        if (client.bytesAvailable() > 0 || client.waitForReadyRead(PollMs))
            data += client.readAll();
        // A closed connection ends the loop only once its buffer is empty. A refused client thus
        // gives an empty result at once instead of after the whole StartupMs.
        if (client.state() != QAbstractSocket::ConnectedState && client.bytesAvailable() == 0)
            break;
    }
    return data;
}

// The output must be the sequence's exact conversion from some sample on.
QString sequenceFault(const QByteArray &received)
{
    // Returns the first fault as text, or an empty string when the output is right, which the
    // callers test with isEmpty().
    if (!received.startsWith("RTL0"))
        return QStringLiteral("no dongle header");
    const QByteArray samples = received.mid(RtlDongleHeaderSize);
    const SequenceAlignment alignment = alignOnSequence(samples, 0);
    // A negative offset means that no place was found where the bytes fit the sequence, so there
    // is nothing to compare from.
    if (alignment.offset < 0)
        return QStringLiteral("no sample of the sequence in %1 bytes").arg(samples.size());
    // From the alignment on every byte must fit, so a lost or repeated block shows as a mismatch.
    // A negative result means there is none.
    const qint64 mismatch = firstSequenceMismatch(samples, alignment);
    if (mismatch >= 0)
        return QStringLiteral("byte %1 of %2 differs").arg(mismatch).arg(samples.size());
    return QString();
}

} // namespace

// The class has no fields: every test keeps its processes and sockets as locals, so a test can be
// run alone.
class tst_E2eBridge : public QObject {
    Q_OBJECT

private slots:
    void streamsTheSequenceAndRetunes();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void badOptionExitsTwo_data();
    void badOptionExitsTwo();
    void failedRunExitsOne_data();
    void failedRunExitsOne();
    void unlistedReferenceLevelExitsTwo();
    void reconnectResumesStreaming();
    void resampledOutputAtClientRate();
    void automaticBandwidthShowsWideTone();
    void unlistedBandwidthExitsTwo();
    void refusesClientNotAllowed();
    void listenOnlyClientStreamsButCannotRetune();
    void automaticReferenceLevelInStats();
    void clientLimitRefusesAndPassesControl();
    void listedBandwidthStreamsAtIt();
    void analyzerHostName_data();
    void analyzerHostName();
    void journalLinesWithoutDebug();
};

void tst_E2eBridge::streamsTheSequenceAndRetunes()
{
    SimulatorProcess simulator(sequenceSimulator()
        + QStringList { QStringLiteral("--model"), QStringLiteral("E2E Model"),
            QStringLiteral("--serial"), QStringLiteral("E2E-42") });
    QVERIFY2(simulator.start(), simulator.output().constData());
    // -v is needed for the debug line checked after the retune, and --stats 1 for the status
    // lines.
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("-v"), QStringLiteral("-f"), QStringLiteral("433.92M"),
            QStringLiteral("--attenuation"), QStringLiteral("20"),
            QStringLiteral("--reference-level"), QStringLiteral("-30"), QStringLiteral("--stats"),
            QStringLiteral("1") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
    // Model and serial number are the simulator's options above, so this shows that they came
    // through the analyzer's replies into the log.
    QVERIFY(bridge.log().contains("info: Device: Model E2E Model, S/N E2E-42\n"));
    // The frequency asked for on the command line is the first tuning, and
    // both levels wait for the stream, then reach the analyzer.
    QVERIFY2(simulator.waitForOutput("IQSTREAM_FCENT 433920000; -> 0", StartupMs),
        simulator.output().constData());
    QVERIFY2(simulator.waitForOutput("IQSTREAM_ATT 20.000000; -> 0", StartupMs),
        simulator.output().constData());
    QVERIFY(simulator.waitForOutput("IQSTREAM_RL -30.000000; -> 0", StartupMs));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, bridge.listenPort());
    QVERIFY(client.waitForConnected(StartupMs));
    // ClientBytes is 400000 / 4 * 12 = 1200000. Each analyzer sample becomes six I/Q pairs of two
    // bytes at the client, hence the 12.
    const QByteArray received = readClient(client, ClientBytes);
    QVERIFY2(received.size() >= RtlDongleHeaderSize + ClientBytes,
        qPrintable(QString::number(received.size())));
    const QString fault = sequenceFault(received);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // The command number comes first, then its value in big-endian order: 101500000 goes out as
    // the bytes 06 0C C4 60.
    uchar command[RtlCommandSize] = { RtlSetFrequency };
    qToBigEndian<quint32>(RetuneHz, command + 1);
    client.write(reinterpret_cast<const char *>(command), sizeof command);
    QVERIFY(client.waitForBytesWritten(StartupMs));
    QVERIFY2(simulator.waitForOutput("IQSTREAM_FCENT 101500000; -> 0", StartupMs),
        simulator.output().constData());
    // -v shows the tuning commands; a status line names the client.
    QVERIFY(bridge.waitForLog("debug: [IQSTREAM_FCENT 101500000;"));
    // The client's own port makes the text unique, so a status line without this client cannot
    // match.
    const QByteArray clientStats = "client 127.0.0.1:" + QByteArray::number(client.localPort());
    QVERIFY2(bridge.waitForLog(clientStats), bridge.log().constData());
    QVERIFY(bridge.waitForLog(", dropped 0 blocks"));
    // With the input levels of the last second and the level in force.
    const QRegularExpression levels(
        QStringLiteral(", peak -?\\d+\\.\\d dBFS, rms -?\\d+\\.\\d dBFS, clipped \\d+\\.\\d\\d %, "
                       "reference level -30 dBm, clients 1, "));
    QVERIFY2(levels.match(QString::fromUtf8(bridge.log())).hasMatch(), bridge.log().constData());
    // Its arrival and departure are logged.
    const QByteArray peer = "127.0.0.1:" + QByteArray::number(client.localPort());
    // No wait is needed: the status line that names the client has already been seen, and it comes
    // after the arrival.
    QVERIFY(bridge.log().contains("info: Client connected: " + peer + '\n'));
    // The address text was built before this, because a closed socket no longer knows its local
    // port.
    client.abort();
    QVERIFY2(bridge.waitForLog("info: Client left: " + peer), bridge.log().constData());

    // Applied to the whole log: every line starts with a UTC time in milliseconds and a level, and
    // has some text after it.
    const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (debug|info|warning|error): \\S"));
    // Without trimmed() the final newline would give an empty last element, which the pattern
    // rejects.
    const QList<QByteArray> lines = bridge.log().trimmed().split('\n');
    for (const QByteArray &text : lines)
        QVERIFY2(line.match(QString::fromUtf8(text)).hasMatch(), text.constData());
}

void tst_E2eBridge::stopsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QByteArray("SIGINT");
}

void tst_E2eBridge::stopsOnSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(QByteArray, name);
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(bridgeArguments(simulator.controlPort()));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, bridge.listenPort());
    QVERIFY(client.waitForConnected(StartupMs));
    // Samples are flowing to a client when the signal arrives, so the stop has to deal with an
    // open connection and a running stream.
    QVERIFY(!readClient(client, ClientBytes).isEmpty());

    QElapsedTimer clock;
    clock.start();
    // kill() returns 0 when the signal was sent. Whether the bridge acts on it is seen from its
    // exit code below.
    QCOMPARE(::kill(pid_t(bridge.process.processId()), signalNumber), 0);
    // A stop on request is a success: exit code 0, neither the code of a failed run nor death by
    // the signal, which would give -1.
    QCOMPARE(bridge.waitForExit(StopBoundMs), 0);
    // Prints the time actually taken, since the bound checked above is much wider than the goal.
    qInfo("stopped %lld ms after %s", clock.elapsed(), name.constData());
    QVERIFY(bridge.log().contains("info: Stopping on " + name + '\n'));
    // Idle must be the very last line, so nothing is logged after the stop is complete.
    QVERIFY(bridge.log().endsWith("info: Idle\n"));
    // Stopped as Stop does: the analyzer sees its control connection close.
    QVERIFY(simulator.waitForOutput("control connection closed", StartupMs));
}

void tst_E2eBridge::badOptionExitsTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("no analyzer") << QStringList() << QByteArray("--vexa HOST[:PORT]");
    // One letter more than the real option --resample: it must be refused by name, not taken for
    // the shorter one.
    QTest::newRow("unknown option") << QStringList { QStringLiteral("--vexa"),
        QStringLiteral("127.0.0.1"), QStringLiteral("--resampled") }
                                    << QByteArray("resampled");
    QTest::newRow("attenuation") << QStringList { QStringLiteral("--vexa"),
        QStringLiteral("127.0.0.1"), QStringLiteral("--attenuation"), QStringLiteral("25") }
                                 << QByteArray("Invalid value \"25\" for --attenuation");
    // The brackets keep the colons of the IPv6 address apart from the one before the port. 99999
    // is above 65535, the highest port, and the message quotes the whole value.
    QTest::newRow("analyzer port")
        << QStringList { QStringLiteral("--vexa"), QStringLiteral("[::1]:99999") }
        << QByteArray("Invalid value \"[::1]:99999\" for --vexa");
    // The first entry is valid and the second is not, as an IPv4 prefix has at most 32 bits. The
    // message names just the entry at fault.
    QTest::newRow("allowed clients")
        << QStringList { QStringLiteral("--vexa"), QStringLiteral("127.0.0.1"),
               QStringLiteral("--allow"), QStringLiteral("127.0.0.1, 10.0.0.0/33") }
        << QByteArray("Invalid value \"10.0.0.0/33\" for --allow");
    // The list takes addresses, so a host name is an invalid value.
    QTest::newRow("controlling clients") << QStringList { QStringLiteral("--vexa"),
        QStringLiteral("127.0.0.1"), QStringLiteral("--control"), QStringLiteral("lab-pc") }
                                         << QByteArray("Invalid value \"lab-pc\" for --control");
}

void tst_E2eBridge::badOptionExitsTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    BridgeProcess bridge(arguments);
    // No simulator is started in this test: the options have to be rejected without an analyzer.
    QCOMPARE(bridge.waitForExit(), ExitBadOptions);
    QVERIFY2(bridge.log().contains(message), bridge.log().constData());
    // Nothing started: no log line, only the message and the hint.
    QVERIFY(!bridge.log().contains("Running"));
    QVERIFY(bridge.log().contains("--help"));
}

void tst_E2eBridge::failedRunExitsOne_data()
{
    QTest::addColumn<bool>("whileStreaming");
    QTest::newRow("analyzer gone before the run") << false;
    QTest::newRow("analyzer gone while streaming") << true;
}

void tst_E2eBridge::failedRunExitsOne()
{
    QFETCH(bool, whileStreaming);
    // Held by pointer so that the analyzer can be taken away in the middle of the test.
    auto simulator = std::make_unique<SimulatorProcess>(sequenceSimulator());
    QVERIFY2(simulator->start(), simulator->output().constData());
    // Read while the simulator still exists; in the first row the bridge is then pointed at a port
    // where it no longer listens.
    const quint16 vexaPort = simulator->controlPort();
    if (!whileStreaming)
        simulator.reset();
    BridgeProcess bridge(bridgeArguments(vexaPort));
    if (whileStreaming) {
        QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
        // Ends the analyzer only after the streaming line, so that a running stream is what
        // breaks.
        simulator.reset();
    }
    // Both rows end alike, with exit code 1, whether the connection was never made or was lost
    // later.
    QCOMPARE(bridge.waitForExit(), ExitFailed);
    QVERIFY2(bridge.log().contains("error: Vexa "), bridge.log().constData());
    // Without --reconnect the bridge must not announce another run.
    QVERIFY(!bridge.log().contains("new run"));
}

void tst_E2eBridge::unlistedReferenceLevelExitsTwo()
{
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    // Not retried: another run would get the same list.
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("--reference-level"), QStringLiteral("-15"), QStringLiteral("--reconnect"),
            QStringLiteral("1") }));
    // Exit code 2 in spite of --reconnect 1: the level counts as a configuration error, although
    // it shows only after the analyzer has sent its list.
    QCOMPARE(bridge.waitForExit(), ExitBadOptions);
    // -15 lies between two listed levels and is refused, not rounded to one of them.
    QVERIFY2(bridge.log().contains("error: Reference level -15 dBm is not one the analyzer "
                                   "offers: 0 dBm, -10 dBm, -20 dBm, -30 dBm, -40 dBm\n"),
        bridge.log().constData());
    // The level is checked against the list before it is sent, so no such command reaches the
    // analyzer.
    QVERIFY(!simulator.output().contains("IQSTREAM_RL"));
}

void tst_E2eBridge::reconnectResumesStreaming()
{
    auto simulator = std::make_unique<SimulatorProcess>(sequenceSimulator());
    QVERIFY2(simulator->start(), simulator->output().constData());
    // Kept for the second simulator, which has to listen where the bridge keeps trying.
    const quint16 vexaPort = simulator->controlPort();
    // A fixed listen port: with 0 every run would pick another one.
    BridgeProcess bridge(bridgeArguments(vexaPort,
        { QStringLiteral("--reconnect"), QStringLiteral("1"), QStringLiteral("-p"),
            QString::number(freePort()) }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());

    simulator.reset();
    // The first announcement follows the loss of the stream. A second one can come only after a
    // further run has ended too.
    QVERIFY2(bridge.waitForLog("info: Starting a new run in 1 s\n"), bridge.log().constData());
    // A run or two fails while the analyzer is away.
    QVERIFY(bridge.waitForLog("info: Starting a new run in 1 s\n", 2));
    simulator = std::make_unique<SimulatorProcess>(
        sequenceSimulator() + QStringList { QStringLiteral("--port"), QString::number(vexaPort) });
    QVERIFY2(simulator->start(), simulator->output().constData());
    // The count is 2 because the line of the first run is still in the collected log.
    QVERIFY2(bridge.waitForLog(StreamingLine, 2), bridge.log().constData());

    QTcpSocket client;
    // listenPort() gives the port of the first run, which is right here because the port is fixed.
    client.connectToHost(QHostAddress::LocalHost, bridge.listenPort());
    QVERIFY(client.waitForConnected(StartupMs));
    const QByteArray received = readClient(client, ClientBytes);
    const QString fault = sequenceFault(received);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The same process has lived through the loss and the failed runs, and it resumed without
    // being started again.
    QCOMPARE(bridge.process.state(), QProcess::Running);
}

void tst_E2eBridge::resampledOutputAtClientRate()
{
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("--resample"), QStringLiteral("--stats"), QStringLiteral("1") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, bridge.listenPort());
    QVERIFY(client.waitForConnected(StartupMs));
    // Until the client asks, six times the analyzer's rate; then its own.
    QVERIFY2(bridge.waitForLog("output 2400000 S/s resampled"), bridge.log().constData());
    // The value is the rate in samples per second, and the next status lines must show it in place
    // of 2400000.
    uchar command[RtlCommandSize] = { RtlSetSampleRate };
    qToBigEndian<quint32>(2048000, command + 1);
    client.write(reinterpret_cast<const char *>(command), sizeof command);
    QVERIFY(client.waitForBytesWritten(StartupMs));
    QVERIFY2(bridge.waitForLog("output 2048000 S/s resampled"), bridge.log().constData());
    // Bytes from before the change may still be queued, and resampled output is not the plain
    // conversion of the sequence. The amount is therefore checked, not the content.
    const QByteArray received = readClient(client, ClientBytes);
    QVERIFY(received.size() >= ClientBytes);
}

void tst_E2eBridge::automaticBandwidthShowsWideTone()
{
    // A tone 800 kHz from the centre: inside the resampled passband of a
    // 2.4 MS/s client (80 % of it), outside the usual 400 kHz bandwidth.
    constexpr int ToneOffsetHz = 800000;
    // 80 % of this rate reaches 960 kHz to either side of the centre, so the tone at 800 kHz fits.
    // A bandwidth of 400 kHz reaches only 200 kHz to either side.
    constexpr int ClientRate = 2400000;
    // 32768 I/Q pairs for the spectrum, at two bytes a pair: at least 65536 bytes are needed
    // below.
    constexpr int Points = 1 << 15;
    // A second of output once the analyzer streams at the new bandwidth.
    constexpr int WideBytes = ClientRate * 2;
    // The simulator's tone is used here instead of the sequence, as the check looks at a spectrum
    // and not at exact bytes.
    SimulatorProcess simulator({ QStringLiteral("--tone-offset"), QString::number(ToneOffsetHz) });
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("--resample"), QStringLiteral("--bandwidth"), QStringLiteral("auto"),
            QStringLiteral("--stats"), QStringLiteral("1") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
    // With no client yet there is no rate to follow, so the automatic choice starts at the usual
    // bandwidth.
    QVERIFY(simulator.waitForOutput("IQSTREAM_RBW 400000; -> 0", StartupMs));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, bridge.listenPort());
    QVERIFY(client.waitForConnected(StartupMs));
    uchar command[RtlCommandSize] = { RtlSetSampleRate };
    qToBigEndian<quint32>(ClientRate, command + 1);
    client.write(reinterpret_cast<const char *>(command), sizeof command);
    QVERIFY(client.waitForBytesWritten(StartupMs));
    // The smallest listed bandwidth at least as wide as the client's rate.
    QVERIFY2(simulator.waitForOutput("IQSTREAM_RBW 2500000; -> 0", StartupMs),
        simulator.output().constData());
    // This line shows the change. The output rate in the next one is 2400000 both before and after
    // it, since six times 400000 gives the same number.
    QVERIFY2(bridge.waitForLog("at 2500000 S/s"), bridge.log().constData());
    QVERIFY2(bridge.waitForLog("output 2400000 S/s resampled"), bridge.log().constData());
    // Drops what arrived so far, which may stem from the narrow bandwidth. Its size is kept
    // because it decides where the pairs fall in the bytes read next.
    const qint64 before = client.readAll().size();
    QByteArray received = readClient(client, WideBytes);
    // Whole I/Q pairs after the dongle header, however the reads split them.
    if ((before + received.size() - RtlDongleHeaderSize) % 2 != 0)
        received.chop(1);
    QVERIFY(received.size() >= 2 * Points);

    // The check gets the samples without the header, which went with the bytes dropped above.
    const QString fault = wideToneFault(received, Points, ClientRate, ToneOffsetHz);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void tst_E2eBridge::unlistedBandwidthExitsTwo()
{
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(bridgeArguments(
        simulator.controlPort(), { QStringLiteral("--bandwidth"), QStringLiteral("3000000") }));
    // 3000000 lies between two listed bandwidths. An explicit value has to be on the list, while
    // the automatic choice would look for the next wider one.
    QCOMPARE(bridge.waitForExit(), ExitBadOptions);
    QVERIFY2(bridge.log().contains("error: Bandwidth 3000000 Hz is not one the analyzer "
                                   "offers: 100000 (100 kHz), 200000 (200 kHz), 400000 (400 kHz), "
                                   "1000000 (1 MHz), 2500000 (2.5 MHz), 5000000 (5 MHz), "
                                   "10000000 (10 MHz)\n"),
        bridge.log().constData());
    // The run ends before the stream is switched on.
    QVERIFY(!simulator.output().contains("STREAM_STATE ON"));
}
// Two attempts from an address outside the list are both counted in the status line but logged
// once, and the allowed client is served afterwards. Different loopback addresses stand for
// different hosts.
void tst_E2eBridge::refusesClientNotAllowed()
{
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("--allow"), QStringLiteral("127.0.0.1"), QStringLiteral("--control"),
            QStringLiteral("127.0.0.1"), QStringLiteral("--stats"), QStringLiteral("1") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());

    for (int attempt = 0; attempt < 2; ++attempt) {
        QTcpSocket outsider;
        // Accepted by the kernel, then closed at once without a byte.
        QVERIFY(connectFrom(outsider, QStringLiteral("127.0.0.2"), bridge.listenPort()));
        // Asking for a single byte is enough: the result is empty because the bridge closes the
        // connection without sending the header.
        QVERIFY(readClient(outsider, 1).isEmpty());
        QCOMPARE(outsider.state(), QAbstractSocket::UnconnectedState);
    }
    QVERIFY2(bridge.waitForLog(", refused 2, "), bridge.log().constData());
    // The space after the address keeps a longer address with the same beginning from matching.
    QCOMPARE(bridge.log().count("info: Client refused, its address is not allowed: 127.0.0.2 "), 1);
    // Has to come before the allowed client connects, as that one is logged as connected.
    QVERIFY(!bridge.log().contains("Client connected"));

    QTcpSocket client;
    QVERIFY(connectFrom(client, QStringLiteral("127.0.0.1"), bridge.listenPort()));
    const QString fault = sequenceFault(readClient(client, ClientBytes));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void tst_E2eBridge::listenOnlyClientStreamsButCannotRetune()
{
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    // The wide --allow range admits both addresses, while --control names just one of them. Two
    // clients must be allowed at once.
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("--allow"), QStringLiteral("127.0.0.0/8"), QStringLiteral("--control"),
            QStringLiteral("127.0.0.1"), QStringLiteral("--clients"), QStringLiteral("2") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());

    QTcpSocket listener;
    // The listener connects first on purpose: being first must not give it control when its
    // address is not on the --control list.
    QVERIFY(connectFrom(listener, QStringLiteral("127.0.0.2"), bridge.listenPort()));
    const QString fault = sequenceFault(readClient(listener, ClientBytes));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY2(bridge.waitForLog(
                 "info: Client connected: 127.0.0.2:" + QByteArray::number(listener.localPort())
                 + " (listens only: not on the --control list)\n"),
        bridge.log().constData());
    // This retune has to be ignored. It uses a frequency of its own so that it can be told apart
    // in the simulator's output.
    listener.write(rtlCommandBytes(RtlSetFrequency, 99000000));
    QVERIFY(listener.waitForBytesWritten(StartupMs));

    QTcpSocket tuner;
    QVERIFY(connectFrom(tuner, QStringLiteral("127.0.0.1"), bridge.listenPort()));
    // The tuner sends its command only after control is logged as its own.
    QVERIFY2(bridge.waitForLog("info: Client controls the tuning: 127.0.0.1:"),
        bridge.log().constData());
    tuner.write(rtlCommandBytes(RtlSetFrequency, RetuneHz));
    QVERIFY(tuner.waitForBytesWritten(StartupMs));
    QVERIFY2(simulator.waitForOutput("IQSTREAM_FCENT 101500000; -> 0", StartupMs),
        simulator.output().constData());
    // The listener's command was sent first, and is handled first if at all.
    QVERIFY2(
        !simulator.output().contains("IQSTREAM_FCENT 99000000;"), simulator.output().constData());
    // An ignored command does not cost the listener its connection.
    QCOMPARE(listener.state(), QAbstractSocket::ConnectedState);
}

void tst_E2eBridge::automaticReferenceLevelInStats()
{
    // The scene's carriers peak some 16 dB below full scale at 0 dBm: the
    // automatic level starts at the highest listed level and goes down as
    // far as keeps them a few dB below full scale.
    SimulatorProcess simulator { QStringList() };
    QVERIFY2(simulator.start(), simulator.output().constData());
    // --stats 1 is needed because the level in force is read from the status line.
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("--reference-level"), QStringLiteral("auto"), QStringLiteral("--stats"),
            QStringLiteral("1") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
    QVERIFY(simulator.waitForOutput("IQSTREAM_RL 0.000000; -> 0", StartupMs));
    // At 0 dBm the peaks are some 16 dB below full scale, so one step of 10 dB leaves about 6 dB.
    // Another step would put them some 4 dB above it, so the level stays at -10 dBm.
    QVERIFY2(simulator.waitForOutput("IQSTREAM_RL -10.000000; -> 0", StartupMs),
        simulator.output().constData());
    // "clients 0" shows that the level is adjusted even while nobody is connected.
    QVERIFY2(bridge.waitForLog("clipped 0.00 %, reference level -10 dBm (auto), clients 0"),
        bridge.log().constData());
}

void tst_E2eBridge::clientLimitRefusesAndPassesControl()
{
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(bridgeArguments(
        simulator.controlPort(), { QStringLiteral("--clients"), QStringLiteral("2") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
    // The address as the log writes it. The port tells the three clients apart, as they share one
    // address; it has to be taken while the socket is still connected.
    const auto peer = [](const QTcpSocket &socket) {
        return "127.0.0.1:" + QByteArray::number(socket.localPort());
    };

    QTcpSocket first;
    QVERIFY(connectFrom(first, QStringLiteral("127.0.0.1"), bridge.listenPort()));
    // Without a --control list the first client gets control. Waiting for each log line before the
    // next connection fixes the order in which the bridge sees them.
    QVERIFY2(bridge.waitForLog("info: Client controls the tuning: " + peer(first) + '\n'),
        bridge.log().constData());
    QTcpSocket second;
    QVERIFY(connectFrom(second, QStringLiteral("127.0.0.1"), bridge.listenPort()));
    QVERIFY2(bridge.waitForLog("info: Client connected: " + peer(second) + '\n'),
        bridge.log().constData());
    // Beyond the limit: closed at once, without the dongle header.
    QTcpSocket third;
    QVERIFY(connectFrom(third, QStringLiteral("127.0.0.1"), bridge.listenPort()));
    QVERIFY2(bridge.waitForLog("info: Client refused, the limit is reached: " + peer(third) + '\n'),
        bridge.log().constData());
    QVERIFY(readClient(third, 1).isEmpty());
    QCOMPARE(third.state(), QAbstractSocket::UnconnectedState);

    // The first leaving passes control on, and the second one retunes.
    first.abort();
    // Waits for the handover, because a command from the second client before it would not count.
    QVERIFY2(bridge.waitForLog("info: Client controls the tuning: " + peer(second) + '\n'),
        bridge.log().constData());
    second.write(rtlCommandBytes(RtlSetFrequency, RetuneHz));
    QVERIFY(second.waitForBytesWritten(StartupMs));
    QVERIFY2(simulator.waitForOutput("IQSTREAM_FCENT 101500000; -> 0", StartupMs),
        simulator.output().constData());
    QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
}

void tst_E2eBridge::listedBandwidthStreamsAtIt()
{
    SimulatorProcess simulator(sequenceSimulator());
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(bridgeArguments(simulator.controlPort(),
        { QStringLiteral("--bandwidth"), QStringLiteral("1000000"), QStringLiteral("--stats"),
            QStringLiteral("1") }));
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
    // Asked for by the start-up itself, and the stream comes at its rate.
    QVERIFY2(simulator.waitForOutput("IQSTREAM_RBW 1000000; -> 0", StartupMs),
        simulator.output().constData());
    // The stream's sample rate equals the bandwidth here: 1000000 Hz gives 1000000 S/s.
    QVERIFY2(bridge.waitForLog("at 1000000 S/s"), bridge.log().constData());
    const QList<QByteArray> commands = simulator.commands();
    // Sent exactly once, so the usual bandwidth was not set first and then corrected.
    QCOMPARE(commands.count("IQSTREAM_RBW 1000000;"), 1);
    // The order matters as well: bandwidth first, then the stream. A missing STREAM_STATE command
    // would give index -1 and fail the comparison.
    QVERIFY(commands.indexOf("IQSTREAM_RBW 1000000;") < commands.indexOf("STREAM_STATE ON;"));
    QVERIFY(!simulator.output().contains("IQSTREAM_RBW 400000;"));
    QCOMPARE(bridge.process.state(), QProcess::Running);
}

void tst_E2eBridge::analyzerHostName_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("resolves");
    QTest::newRow("resolves") << QStringLiteral("localhost") << true;
    // The reserved top-level domain that never resolves.
    QTest::newRow("does not resolve") << QStringLiteral("vexa.invalid") << false;
}

void tst_E2eBridge::analyzerHostName()
{
    QFETCH(QString, host);
    QFETCH(bool, resolves);
    // The bridge connects to the first address the name gives: the
    // simulator listens there (127.0.0.1 or ::1, as the system has it).
    QString address = QStringLiteral("127.0.0.1");
    if (resolves) {
        const QHostInfo info = QHostInfo::fromName(host);
        QVERIFY2(!info.addresses().isEmpty(), qPrintable(info.errorString()));
        address = info.addresses().constFirst().toString();
    }
    SimulatorProcess simulator(
        sequenceSimulator() + QStringList { QStringLiteral("--address"), address });
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeProcess bridge(
        { QStringLiteral("--vexa"), QStringLiteral("%1:%2").arg(host).arg(simulator.controlPort()),
            QStringLiteral("-p"), QStringLiteral("0") });
    QVERIFY2(
        bridge.waitForLog("info: Looking up " + host.toUtf8() + '\n'), bridge.log().constData());
    if (resolves) {
        QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
        return;
    }
    // A failed lookup counts as a failed run, code 1, and not as a bad option, since the same name
    // may resolve another time.
    QCOMPARE(bridge.waitForExit(), ExitFailed);
    QVERIFY2(bridge.log().contains("error: Could not look up vexa.invalid: "),
        bridge.log().constData());
    QVERIFY(!bridge.log().contains("Running"));
    // The simulator has received no command, so the bridge did not fall back to some other
    // address.
    QVERIFY(!simulator.output().contains("REMOTE"));
}

void tst_E2eBridge::journalLinesWithoutDebug()
{
    // A model name with a carriage return: one log line all the same.
    SimulatorProcess simulator(sequenceSimulator()
        + QStringList { QStringLiteral("--model"), QStringLiteral("E2E\rModel") });
    QVERIFY2(simulator.start(), simulator.output().constData());
    // Standard error goes to the journal: systemd says so in the
    // environment, which the bridge inherits at its start.
    qputenv("JOURNAL_STREAM", "8:4242");
    BridgeProcess bridge(bridgeArguments(simulator.controlPort()));
    // The child was started with its own copy of the environment in the constructor. Clearing the
    // variable right away keeps it from the bridges of later tests.
    qunsetenv("JOURNAL_STREAM");
    QVERIFY2(bridge.waitForLog(StreamingLine), bridge.log().constData());
    // The carriage return in the model name comes out as a space.
    QVERIFY2(
        bridge.log().contains("Z info: Device: Model E2E Model, S/N "), bridge.log().constData());

    // A client and a retune, which -v would log as debug lines.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, bridge.listenPort());
    QVERIFY(client.waitForConnected(StartupMs));
    client.write(rtlCommandBytes(RtlSetFrequency, RetuneHz));
    QVERIFY(client.waitForBytesWritten(StartupMs));
    // The retune has really been carried out, so the absence of debug lines below is not for want
    // of something to log.
    QVERIFY2(simulator.waitForOutput("IQSTREAM_FCENT 101500000; -> 0", StartupMs),
        simulator.output().constData());
    client.abort();
    QVERIFY2(bridge.waitForLog("info: Client left: "), bridge.log().constData());
    QCOMPARE(::kill(pid_t(bridge.process.processId()), SIGTERM), 0);
    // Once the process has ended the log is complete, so the checks below see whole lines.
    QCOMPARE(bridge.waitForExit(StopBoundMs), 0);

    // Each line with the priority of its level in front, and none of debug.
    const QRegularExpression line(QStringLiteral(
        "^<(\\d)>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (\\w+): \\S[^\\r]*$"));
    // The syslog priorities that belong to the levels. Debug is left out on purpose: value() then
    // gives an empty string, which equals no captured digit, so a debug line fails the comparison.
    const QMap<QString, QString> priorities = { { QStringLiteral("info"), QStringLiteral("6") },
        { QStringLiteral("warning"), QStringLiteral("4") },
        { QStringLiteral("error"), QStringLiteral("3") } };
    // The log ends with a newline, so the last element must be empty. It is checked, then left out
    // of the loop, as the pattern would reject it.
    const QList<QByteArray> lines = bridge.log().split('\n');
    QVERIFY(lines.last().isEmpty());
    for (const QByteArray &text : lines.mid(0, lines.size() - 1)) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        QVERIFY2(match.hasMatch(), text.constData());
        QVERIFY2(priorities.value(match.captured(2)) == match.captured(1), text.constData());
    }
}

// Processes and sockets need an application object but no windows, so the test runs without a
// display.
QTEST_GUILESS_MAIN(tst_E2eBridge)
#include "tst_e2e_bridge.moc"
