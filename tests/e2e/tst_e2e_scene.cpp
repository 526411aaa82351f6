// The simulator's radio scene through the bridge to rtl_433: the carrier
// sits where the simulator put it relative to the frequency rtl_433 tunes
// to, and the window's level choices change its level.

#include "e2esupport.h"
#include "metatypes.h"
#include "rtlsessionhub.h"
#include "scene.h"
#include "tonelevels.h"

#include <QCheckBox>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

constexpr int StartupMs = 15000;
constexpr int ClientMs = 30000;
// A second and a half of output; the spectrum is taken from its end, well
// after the retune has reached the analyzer even on a loaded machine (half a
// second was too short for a sanitizer build beside other builds).
constexpr qint64 ClientSamples = 3600000;
constexpr double AnalyzerRate = 400000.0;
constexpr int SpectrumPoints = 16384;
// Two bins of the spectrum.
constexpr double FrequencyToleranceHz = 2 * AnalyzerRate / SpectrumPoints;
constexpr double LevelToleranceDb = 2.0;
// The automatic reference level takes a second or a little more per step.
constexpr int AutoLevelSettleMs = 20000;

} // namespace

class tst_E2eScene : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        registerMetaTypes();
        QVERIFY(tempDir.isValid());
        QVERIFY2(simulator.start(), simulator.output().constData());
        bridge.useZeroInsertion();
        bridge.start(simulator.controlPort());
        QTRY_COMPARE_WITH_TIMEOUT(bridge.status(), StreamingStatus, StartupMs);
    }
    void carrierFollowsTuning();
    void levelsChangeTheCarrier();
    void automaticReferenceLevelStopsClipping();
    // Last: it leaves the bridge in the resampled mode.
    void resampledAtTheClientsRate();

private:
    SpectrumPeak capture(const QString &frequency);

    QTemporaryDir tempDir;
    SimulatorProcess simulator { { QStringLiteral("--mode"), QStringLiteral("scene") } };
    BridgeWindow bridge;
    int runs = 0;
};

SpectrumPeak tst_E2eScene::capture(const QString &frequency)
{
    Rtl433Run client(bridge.listenPort, frequency, ClientSamples,
        tempDir.filePath(QStringLiteral("scene%1.cu8").arg(++runs)));
    if (!client.start() || !client.waitForFinished(ClientMs))
        return {};
    QString why;
    if (!client.succeeded(&why)) {
        qWarning("%s", qPrintable(why));
        return {};
    }
    return dominantFrequency(client.samples(), AnalyzerRate, SpectrumPoints);
}

void tst_E2eScene::carrierFollowsTuning()
{
    // Each run is a new client whose frequency retunes the analyzer.
    const struct {
        const char *frequency;
        double hz;
    } tunings[] = { { "100M", 100e6 }, { "100.05M", 100.05e6 }, { "100.1M", 100.1e6 } };
    for (const auto &tuning : tunings) {
        const SpectrumPeak peak = capture(QLatin1String(tuning.frequency));
        const double expected = Scene::UnmodulatedCarrier.frequencyHz - tuning.hz;
        QVERIFY2(qAbs(peak.frequencyHz - expected) <= FrequencyToleranceHz,
            qPrintable(QStringLiteral("tuned to %1: peak at %2 Hz, carrier expected at %3 Hz")
                           .arg(QLatin1String(tuning.frequency))
                           .arg(peak.frequencyHz)
                           .arg(expected)));
    }
}

void tst_E2eScene::levelsChangeTheCarrier()
{
    const SpectrumPeak reference = capture(QStringLiteral("100M"));
    QVERIFY(reference.levelDb > 0.0);

    // A reference level 10 dB lower raises the carrier by 10 dB in the samples.
    QComboBox *levels = bridge.combo("vexaRefLvl");
    const int lower = levels->findText(QStringLiteral("-10 dBm"));
    QVERIFY(lower > 0);
    levels->setCurrentIndex(lower);
    QVERIFY(simulator.waitForOutput("IQSTREAM_RL -10.000000; -> 0", StartupMs));
    const SpectrumPeak raised = capture(QStringLiteral("100M"));
    QVERIFY2(qAbs(raised.levelDb - reference.levelDb - 10.0) <= LevelToleranceDb,
        qPrintable(QStringLiteral("%1 dB, then %2 dB").arg(reference.levelDb).arg(raised.levelDb)));

    // 20 dB of attenuation lowers it again.
    bridge.combo("vexaAttenuation")->setCurrentIndex(2);
    QVERIFY(simulator.waitForOutput("IQSTREAM_ATT 20.000000; -> 0", StartupMs));
    const SpectrumPeak attenuated = capture(QStringLiteral("100M"));
    QVERIFY2(qAbs(attenuated.levelDb - raised.levelDb + 20.0) <= LevelToleranceDb,
        qPrintable(
            QStringLiteral("%1 dB, then %2 dB").arg(raised.levelDb).arg(attenuated.levelDb)));
    QCOMPARE(attenuated.frequencyHz, reference.frequencyHz);
}

void tst_E2eScene::automaticReferenceLevelStopsClipping()
{
    // At -40 dBm the scene's carriers are 20 dB above full scale and clip.
    bridge.combo("vexaAttenuation")->setCurrentIndex(0);
    QComboBox *levels = bridge.combo("vexaRefLvl");
    levels->setCurrentIndex(levels->findText(QStringLiteral("-40 dBm")));
    QVERIFY(simulator.waitForOutput("IQSTREAM_RL -40.000000; -> 0", StartupMs));
    VexaConnector *connector = bridge.connector();
    QTRY_VERIFY_WITH_TIMEOUT(
        connector->signalMonitor()->levels().verdict == SignalLevels::Verdict::Clipping, StartupMs);

    // The automatic level steps up a listed level at a time until nothing
    // clips, and the list shows the level in force.
    auto *automatic = bridge.window.findChild<QCheckBox *>(QStringLiteral("vexaRefLvlAuto"));
    QVERIFY(automatic);
    automatic->setChecked(true);
    QVERIFY(!levels->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(
        connector->referenceLevelInForce().value_or(-40.0f) > -20.0f, AutoLevelSettleMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        connector->signalMonitor()->levels().verdict == SignalLevels::Verdict::Good,
        AutoLevelSettleMs);
    const float settled = *connector->referenceLevelInForce();
    QTRY_COMPARE_WITH_TIMEOUT(levels->currentData().toFloat(), settled, StartupMs);
    // From the manual -40 dBm up, one listed level per change.
    QList<float> steps;
    for (const QByteArray &command : simulator.commands()) {
        if (command.startsWith("IQSTREAM_RL "))
            steps << command.mid(int(qstrlen("IQSTREAM_RL "))).chopped(1).toFloat();
    }
    steps = steps.mid(steps.lastIndexOf(-40.0f));
    QVERIFY(steps.size() >= 3);
    for (int i = 1; i < steps.size(); ++i)
        QCOMPARE(steps.at(i), steps.at(i - 1) + 10.0f);
    QCOMPARE(steps.last(), settled);

    // Manual again: the list is the user's choice once more.
    automatic->setChecked(false);
    QVERIFY(levels->isEnabled());
    QCOMPARE(connector->referenceLevelInForce(), std::optional<float>(settled));
}

void tst_E2eScene::resampledAtTheClientsRate()
{
    // rtl_433 asks for 1.024 MS/s, which the resampled mode delivers: the
    // carrier at its offset, and none of the images that zero insertion
    // puts at multiples of the analyzer's rate.
    QComboBox *mode = bridge.combo("rtlOutputMode");
    mode->setCurrentIndex(mode->findData(int(RtlOutputMode::Resampled)));
    constexpr int ClientRate = 1024000;
    constexpr int Points = 1 << 15;
    Rtl433Run client(bridge.listenPort, QStringLiteral("100M"), ClientRate / 2,
        tempDir.filePath(QStringLiteral("resampled.cu8")), QStringLiteral("1024k"));
    // What the bridge made of rtl_433's request, seen while it is connected.
    RtlSessionHub *sessions = bridge.connector()->rtlSessions();
    QList<RtlClientInfo> seen;
    const QMetaObject::Connection watch =
        connect(sessions, &RtlSessionHub::changed, this, [&] { seen += sessions->clients(); });
    QVERIFY(client.start());
    QVERIFY(client.waitForFinished(ClientMs));
    QString why;
    QVERIFY2(client.succeeded(&why), qPrintable(why));
    const QByteArray bytes = client.samples();
    QVERIFY(bytes.size() >= 2 * Points);
    const auto samples = Spectrum::fromRtlBytes(bytes.right(2 * Points));
    const double carrierHz = Scene::UnmodulatedCarrier.frequencyHz - 100e6;
    const double carrier = Spectrum::amplitudeAt(samples, carrierHz, ClientRate);
    for (double image : { carrierHz + AnalyzerRate, carrierHz - AnalyzerRate }) {
        const double level =
            Spectrum::decibels(Spectrum::amplitudeAt(samples, image, ClientRate) / carrier);
        QVERIFY2(level < -50.0, qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(image).arg(level)));
    }
    disconnect(watch);
    const bool served = std::any_of(seen.cbegin(), seen.cend(), [](const RtlClientInfo &info) {
        return info.requestedRate == ClientRate && info.outputRate == ClientRate;
    });
    QVERIFY2(served, qPrintable(QStringLiteral("%1 client states seen").arg(seen.size())));
}

QTEST_MAIN(tst_E2eScene)
#include "tst_e2e_scene.moc"
