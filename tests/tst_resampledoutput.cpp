// The resampled output through the connector: the analyzer streams tones,
// a client on loopback asks for its rate, and the spectrum of what it
// receives shows each tone where it belongs and nothing else of note.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "logcatcher.h"
#include "metatypes.h"
#include "rtlprotocol.h"
#include "tonelevels.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace Spectrum;

namespace {

constexpr int AnalyzerRate = 400000;
constexpr int BlockSamples = AnalyzerRate / 20;
constexpr int MeasuredSamples = 1 << 15;
// Images and aliases must be this far below the tone.
constexpr double RequiredRejectionDb = 50.0;
constexpr double ToneAmplitude = 0.4;
constexpr int WaitMs = 5000;

class Rig {
public:
    Rig()
    {
        connector.rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
        analyzer.listen();
        startAgainst(connector, analyzer);
    }

    bool connectClient()
    {
        if (!analyzer.runStartup())
            return false;
        client.connectToHost(QHostAddress::LocalHost, connector.listeningPort());
        return client.waitForConnected(WaitMs) && QTest::qWaitFor([this] {
            return probe(connector).rtlConnection() && client.bytesAvailable() >= RtlDongleHeaderSize;
        });
    }

    void askRate(quint32 rate)
    {
        uchar command[5] = { 0x02 };
        qToBigEndian<quint32>(rate, command + 1);
        client.write(reinterpret_cast<const char *>(command), sizeof command);
        client.flush();
    }

    // A request takes effect with the next block: streams until it has.
    // What arrived at the earlier rate is dropped: on a busy machine more
    // than one block may go out before the request is read.
    bool streamUntilRate(int rate, double toneHz = 10000.0)
    {
        for (int i = 0; i < 50 && deliveredRate() != rate; ++i) {
            sendBlock({ toneHz });
            QTest::qWait(20);
            taken += client.readAll().size();
        }
        QTest::qWait(20);
        taken += client.readAll().size();
        // Whole I/Q pairs only, so that what follows starts with an I.
        if (taken % 2 != 0) {
            if (!QTest::qWaitFor([this] { return client.bytesAvailable() > 0; }, WaitMs))
                return false;
            taken += client.read(1).size();
        }
        return deliveredRate() == rate;
    }

    void sendBlock(const std::vector<double> &tonesHz)
    {
        analyzer.sendStream(FakeAnalyzer::packet(BlockSamples, float(AnalyzerRate),
            analyzerTones(tonesHz, ToneAmplitude, AnalyzerRate, sent, BlockSamples)));
        sent += BlockSamples;
    }

    int deliveredRate() const
    {
        const QList<RtlClientInfo> clients = connector.rtlSessions()->clients();
        return clients.isEmpty() ? 0 : clients.first().outputRate;
    }

    // Streams blocks of the tones until count output bytes have arrived
    // after the header; returns them.
    QByteArray stream(const std::vector<double> &tonesHz, int count)
    {
        QByteArray received = client.readAll();
        taken += received.size();
        received = received.mid(RtlDongleHeaderSize);
        for (int tries = 0; received.size() < count && tries < 200; ++tries) {
            sendBlock(tonesHz);
            // The connector shares this thread: wait in the event loop.
            (void)QTest::qWaitFor([this] { return client.bytesAvailable() > 0; }, 200);
            const QByteArray more = client.readAll();
            taken += more.size();
            received += more;
        }
        return received;
    }

    FakeAnalyzer analyzer;
    VexaConnector connector;
    QTcpSocket client;
    qint64 sent = 0;
    // Bytes read from the client socket, the dongle header included.
    qint64 taken = 0;
};

} // namespace

class tst_ResampledOutput : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void toneAtClientRate_data();
    void toneAtClientRate();
    void rateRequestChangesDeliveredRate();
};

void tst_ResampledOutput::toneAtClientRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("toneHz");
    // Where a zero-inserted or poorly filtered output would show energy:
    // images at multiples of the analyzer's rate, or aliases of a tone
    // beyond a narrower client band.
    QTest::addColumn<QList<double>>("quietHz");
    QTest::addColumn<double>("outsideToneHz");

    QTest::newRow("2.4 MS/s") << 2400000 << 50000.0
                              << QList<double> { 450000, -350000, 850000, -750000 } << 0.0;
    QTest::newRow("2.048 MS/s") << 2048000 << -120000.0 << QList<double> { 280000, -520000, 680000 }
                                << 0.0;
    // 150 kHz lies outside a 250 kS/s band and would alias to -100 kHz. The
    // wanted tone is not 50 kHz: rounding that tone to bytes repeats every
    // five samples and puts its third harmonic at -100 kHz, up to 46.5 dB
    // down depending on the tone's phase at the filter's delay.
    QTest::newRow("250 kS/s") << 250000 << 51000.0 << QList<double> { -100000 } << 150000.0;
}

void tst_ResampledOutput::toneAtClientRate()
{
    QFETCH(int, rate);
    QFETCH(double, toneHz);
    QFETCH(QList<double>, quietHz);
    QFETCH(double, outsideToneHz);
    Rig rig;
    QVERIFY(rig.connectClient());
    rig.stream({ toneHz }, 1);
    rig.askRate(quint32(rate));
    QVERIFY(rig.streamUntilRate(rate, toneHz));

    std::vector<double> tones = { toneHz };
    if (outsideToneHz != 0)
        tones.push_back(outsideToneHz);
    // Skip what was converted before the request (at most a block at six
    // times the analyzer's rate) and while the filter fills.
    const int settleBytes = 4 * rate / 20 * 2 + 6 * BlockSamples * 2;
    const QByteArray bytes = rig.stream(tones, settleBytes + MeasuredSamples * 2);
    QVERIFY(bytes.size() >= settleBytes + MeasuredSamples * 2);
    // Counted from the start, where I/Q pairs begin: the end may hold half
    // a pair still in flight.
    const auto samples = fromRtlBytes(bytes.mid(settleBytes, MeasuredSamples * 2));

    // Two tones share the amplitude; the filter must pass the wanted one.
    const double wanted = amplitudeAt(samples, toneHz, rate);
    QVERIFY2(std::abs(decibels(wanted / ToneAmplitude)) < 1.0, qPrintable(QString::number(wanted)));
    for (double quiet : quietHz) {
        const double level = decibels(amplitudeAt(samples, quiet, rate) / wanted);
        QVERIFY2(level < -RequiredRejectionDb,
            qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(quiet).arg(level)));
    }
    if (outsideToneHz != 0) {
        const double level = decibels(amplitudeAt(samples, outsideToneHz - rate, rate) / wanted);
        QVERIFY2(level < -RequiredRejectionDb, qPrintable(QString::number(level)));
    }
}

void tst_ResampledOutput::rateRequestChangesDeliveredRate()
{
    Rig rig;
    QVERIFY(rig.connectClient());
    // Until the client asks: six times the analyzer's rate.
    QByteArray bytes = rig.stream({ 10000.0 }, 1);
    QTRY_COMPARE(rig.deliveredRate(), 6 * AnalyzerRate);
    rig.askRate(1024000);
    QVERIFY(rig.streamUntilRate(1024000));
    QTest::qWait(100);
    rig.client.readAll();
    // Whole blocks after the request: exactly 1024000 / 400000 per sample.
    constexpr int Blocks = 5;
    const int expected = int(qint64(Blocks) * BlockSamples * 1024000 / AnalyzerRate * 2);
    for (int block = 0; block < Blocks; ++block)
        rig.sendBlock({ 10000.0 });
    bytes.clear();
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            bytes += rig.client.readAll();
            return bytes.size();
        }(),
        expected, WaitMs);
    // A refused request keeps the rate. A change applies at a later block,
    // at most once a second: blocks go on until well past that, and the
    // request must have been read by then.
    LogCatcher log;
    rig.askRate(0);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2 * RtlOutputStage::MinRateChangeIntervalMs) {
        rig.sendBlock({ 10000.0 });
        QTest::qWait(50);
        rig.client.readAll();
    }
    QVERIFY2(
        log.lines.contains(QStringLiteral("RTL: sample rate 0 refused, output stays at 1024000")),
        qPrintable(log.lines.join(QLatin1Char('\n'))));
    QCOMPARE(rig.deliveredRate(), 1024000);
}

QTEST_GUILESS_MAIN(tst_ResampledOutput)
#include "tst_resampledoutput.moc"
