// The console's warnings: once a minute per kind and client, and the level
// warning's text with the reference level that would help.

#include "bridgewarnings.h"

#include <QTest>

namespace {

// Taken from the limiter, so the steps follow its interval. The 30000 ms used in one row must stay
// below it.
constexpr qint64 Minute = WarningLimiter::IntervalMs;

// The verdict is set by hand, not worked out from the figures, so a row can pair any verdict with
// any peak. The rms is a filler, as no expected text quotes it.
SignalLevels levels(SignalLevels::Verdict verdict, double peakDbfs, double clippedPercent)
{
    SignalLevels result;
    result.sampleCount = 400000;
    result.peakDbfs = peakDbfs;
    result.rmsDbfs = peakDbfs - 3;
    result.clippedPercent = clippedPercent;
    result.verdict = verdict;
    return result;
}

} // namespace

// Needed for the data column of this type.
Q_DECLARE_METATYPE(SignalLevels)

class tst_BridgeWarnings : public QObject {
    Q_OBJECT

private slots:
    void oncePerMinute_data();
    void oncePerMinute();
    void manyClientsStayBounded();
    void clientAddress_data();
    void clientAddress();
    void levelTexts_data();
    void levelTexts();
};

// Each step: at a time, a kind and a client, whether it is logged.
struct Step {
    // The time the test's clock is set to before the call, not a delay after the step before.
    qint64 atMs;
    BridgeWarning kind;
    // Empty for warnings about the stream itself, which belong to no client.
    const char *client;
    bool logged;
};
Q_DECLARE_METATYPE(QList<Step>)

void tst_BridgeWarnings::oncePerMinute_data()
{
    QTest::addColumn<QList<Step>>("steps");
    const auto rate = BridgeWarning::RefusedRate;
    const auto tuning = BridgeWarning::IgnoredTuning;
    // The wait runs from the last warning that was logged. The refused tries at 1 and Minute - 1
    // do not extend it, so the one at exactly Minute passes, and it starts a new wait that holds
    // back Minute + 1.
    QTest::newRow("repeat within the minute") << QList<Step> {
        { 0, rate, "10.0.0.1", true },
        { 1, rate, "10.0.0.1", false },
        { Minute - 1, rate, "10.0.0.1", false },
        { Minute, rate, "10.0.0.1", true },
        { Minute + 1, rate, "10.0.0.1", false },
    };
    // One client may have a warning of each kind at the same moment; the repeated tuning at 10 ms
    // meets its own kind's wait.
    QTest::newRow("kinds apart") << QList<Step> {
        { 0, rate, "10.0.0.1", true },
        { 0, tuning, "10.0.0.1", true },
        { 0, BridgeWarning::ZeroInsertionRate, "10.0.0.1", true },
        { 0, BridgeWarning::ReplacedClient, "10.0.0.1", true },
        { 10, tuning, "10.0.0.1", false },
    };
    QTest::newRow("clients apart") << QList<Step> {
        { 0, tuning, "10.0.0.1", true },
        { 5, tuning, "10.0.0.2", true },
        { 6, tuning, "::1", true },
        { 7, tuning, "10.0.0.2", false },
    };
    // Weak signal at 30000 ms passes although clipping is still waiting, since the two are limited
    // apart.
    QTest::newRow("the stream's levels") << QList<Step> {
        { 0, BridgeWarning::Clipping, "", true },
        { 30000, BridgeWarning::Clipping, "", false },
        { 30000, BridgeWarning::WeakSignal, "", true },
        { Minute + 1, BridgeWarning::Clipping, "", true },
    };
}

void tst_BridgeWarnings::oncePerMinute()
{
    QFETCH(QList<Step>, steps);
    qint64 now = 0;
    // The limiter asks this function for the time. It captures `now` by reference, so setting the
    // variable moves the clock and the test need not wait.
    WarningLimiter limiter([&now] { return now; });
    for (const Step &step : steps) {
        now = step.atMs;
        // The message names the client and the time, which tells the failing step among those of
        // the row.
        QVERIFY2(limiter.allow(step.kind, QString::fromLatin1(step.client)) == step.logged,
            qPrintable(QStringLiteral("%1 at %2").arg(QLatin1String(step.client)).arg(step.atMs)));
    }
}

// The table of remembered warnings has a fixed size, so a flood of addresses cannot make it grow;
// the price is that an evicted client may be warned about early.
void tst_BridgeWarnings::manyClientsStayBounded()
{
    qint64 now = 0;
    WarningLimiter limiter([&now] { return now; });
    // Gives a different address for each index up to 65535: 300 becomes 10.1.1.44.
    const auto address = [](int i) {
        return QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256);
    };
    // Fills the table to its last place, with each entry at time 0.
    for (int i = 0; i < WarningLimiter::MaxEntries; ++i)
        QVERIFY(limiter.allow(BridgeWarning::IgnoredTuning, address(i)));
    // One more: the oldest is forgotten, the others still wait.
    now = 1;
    // After 1 ms no entry has run out, so this one gets in by pushing another out.
    QVERIFY(limiter.allow(BridgeWarning::IgnoredTuning, address(WarningLimiter::MaxEntries)));
    // The last entry of the first filling must have survived, and the next line shows that the
    // newcomer was stored as well.
    QVERIFY(!limiter.allow(BridgeWarning::IgnoredTuning, address(WarningLimiter::MaxEntries - 1)));
    QVERIFY(!limiter.allow(BridgeWarning::IgnoredTuning, address(WarningLimiter::MaxEntries)));
}

// Dropping the port lets a client that reconnects from a new port count as the same one. An IPv6
// address also loses its brackets.
void tst_BridgeWarnings::clientAddress_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1:40312") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << QStringLiteral("[2001:db8::1]:40312") << QStringLiteral("2001:db8::1");
}

void tst_BridgeWarnings::clientAddress()
{
    QFETCH(QString, peer);
    QFETCH(QString, address);
    QCOMPARE(clientAddressOf(peer), address);
}

// The rows assume the levels listed in the test, from 0 down to -40 dBm in steps of 10; the
// "highest" and "lowest" cases sit at the ends of that list.
void tst_BridgeWarnings::levelTexts_data()
{
    using Verdict = SignalLevels::Verdict;
    QTest::addColumn<SignalLevels>("levels");
    QTest::addColumn<bool>("levelKnown");
    QTest::addColumn<float>("current");
    QTest::addColumn<QString>("text");
    const QString clipping =
        QStringLiteral("Clipping: choose a higher reference level or more attenuation. ");
    const QString weak = QStringLiteral(
        "Weak signal: the output uses fewer than three bits; choose a lower reference level. ");
    QTest::newRow("good") << levels(Verdict::Good, -6, 0) << true << -20.0f << QString();
    QTest::newRow("clipping, one step up") << levels(Verdict::Clipping, 0, 2.5) << true << -20.0f
                                           << clipping
            + QStringLiteral("Peak 0.0 dBFS, 2.50 % clipped at reference level -20 dBm: "
                             "try --reference-level -10.");
    // No higher level is left to propose, so the advice turns to attenuation.
    QTest::newRow("clipping at the highest") << levels(Verdict::Clipping, 0, 2.5) << true << 0.0f
                                             << clipping
            + QStringLiteral("Peak 0.0 dBFS, 2.50 % clipped at reference level 0 dBm, "
                             "the highest listed: add attenuation (--attenuation).");
    // 20 dB lower raises a peak of -35 dBFS to -15.
    QTest::newRow("weak, the lowest that fits") << levels(Verdict::Weak, -35, 0) << true << 0.0f
                                                << weak
            + QStringLiteral("Peak -35.0 dBFS at reference level 0 dBm: try "
                             "--reference-level -30.");
    // No lower level is left, so the text ends without a proposal.
    QTest::newRow("weak at the lowest") << levels(Verdict::Weak, -45, 0) << true << -40.0f
                                        << weak
            + QStringLiteral("Peak -45.0 dBFS at reference level -40 dBm, the lowest "
                             "listed.");
    // The 0.0 is a filler: the test passes no level at all, and the text then leaves out both the
    // level and the proposal.
    QTest::newRow("level unknown") << levels(Verdict::Clipping, 0, 1) << false << 0.0f
                                   << clipping + QStringLiteral("Peak 0.0 dBFS, 1.00 % clipped.");
}

void tst_BridgeWarnings::levelTexts()
{
    QFETCH(SignalLevels, levels);
    QFETCH(bool, levelKnown);
    QFETCH(float, current);
    QFETCH(QString, text);
    // A level lower by 10 dB raises the peak by 10 dB. From 0 dBm with a peak of -35 dBFS, -30 dBm
    // brings it to -5, while -40 dBm would take it to +5, beyond full scale.
    const std::vector<float> listed { 0, -10, -20, -30, -40 };
    QCOMPARE(
        levelWarning(levels, listed, levelKnown ? std::optional<float>(current) : std::nullopt),
        text);
}

QTEST_GUILESS_MAIN(tst_BridgeWarnings)
#include "tst_bridgewarnings.moc"
