// The automatic reference level: the rule as a table (level in force, the
// last second's peak and clipping -> next level), and its pace over blocks
// of samples: at most one change a second, clipping judged at once, nothing
// decided while a change is unconfirmed.

#include "autoreferencelevel.h"

#include <QTest>

#include <cmath>

namespace {

constexpr int Rate = 400000;
constexpr int BlockSamples = Rate / 20;
// Not a listed level: what a comparison sees for no level.
constexpr float NoLevel = 1.0f;
const std::vector<float> Listed = { 0.0f, -10.0f, -20.0f, -30.0f, -40.0f };

int peakOfDbfs(double dbfs) { return int(std::lround(32768.0 * std::pow(10.0, dbfs / 20.0))); }

LevelSums block(double peakDbfs, qint64 clipped = 0, qint64 count = BlockSamples)
{
    LevelSums sums;
    sums.sampleCount = count;
    sums.peak = std::min(peakOfDbfs(peakDbfs), 32768);
    sums.power = double(sums.peak) * sums.peak * double(count) / 4;
    sums.clipped = clipped;
    return sums;
}

} // namespace

class tst_AutoReferenceLevel : public QObject {
    Q_OBJECT

private slots:
    void nextLevel_data();
    void nextLevel();
    void startsAtTheHighestLevel();
    void oneChangeASecond();
    void clippingStepsUpAtOnce();
    void waitsForTheConfirmation();
    void settlesAfterAChange();
};

void tst_AutoReferenceLevel::nextLevel_data()
{
    QTest::addColumn<float>("current");
    QTest::addColumn<double>("peakDbfs"); // NaN: silence, no peak
    QTest::addColumn<double>("clippedPercent");
    QTest::addColumn<double>("next"); // NaN: no change

    const double none = std::nan("");
    QTest::newRow("good peak stays") << -20.0f << -6.0 << 0.0 << none;
    QTest::newRow("clipping steps up one") << -20.0f << 0.0 << 5.0 << -10.0;
    QTest::newRow("clipping at the top stays") << 0.0f << 0.0 << 5.0 << none;
    QTest::newRow("little clipping stays") << -20.0f << -0.01 << 0.1 << none;
    QTest::newRow("just above the limit") << -20.0f << -0.01 << 0.11 << -10.0;
    QTest::newRow("clipping wins over a low peak") << -20.0f << -40.0 << 1.0 << -10.0;
    QTest::newRow("10 dB below is not enough") << -10.0f << -10.0 << 0.0 << none;
    QTest::newRow("one step keeps headroom") << -10.0f << -13.5 << 0.0 << -20.0;
    QTest::newRow("one step would crowd full scale") << -10.0f << -12.0 << 0.0 << none;
    QTest::newRow("down as far as fits") << 0.0f << -35.0 << 0.0 << -30.0;
    QTest::newRow("down to the bottom") << 0.0f << -60.0 << 0.0 << -40.0;
    QTest::newRow("at the bottom stays") << -40.0f << -60.0 << 0.0 << none;
    QTest::newRow("silence goes to the bottom") << 0.0f << none << 0.0 << -40.0;
    QTest::newRow("unlisted level steps up") << -15.0f << 0.0 << 1.0 << -10.0;
    QTest::newRow("unlisted level steps down") << -15.0f << -40.0 << 0.0 << -40.0;
}

void tst_AutoReferenceLevel::nextLevel()
{
    QFETCH(float, current);
    QFETCH(double, peakDbfs);
    QFETCH(double, clippedPercent);
    QFETCH(double, next);

    SignalLevels levels;
    levels.sampleCount = Rate;
    if (!std::isnan(peakDbfs))
        levels.peakDbfs = peakDbfs;
    levels.clippedPercent = clippedPercent;
    // The list in the analyzer's order, which need not be sorted.
    const std::optional<float> got = AutoReferenceLevel::nextLevel(Listed, current, levels);
    if (std::isnan(next)) {
        QVERIFY2(!got, qPrintable(QString::number(double(got.value_or(0)))));
    } else {
        QVERIFY(got);
        QCOMPARE(double(*got), next);
    }
}

void tst_AutoReferenceLevel::startsAtTheHighestLevel()
{
    QCOMPARE(AutoReferenceLevel::startingLevel({ -30.0f, 5.0f, -10.0f }).value_or(NoLevel), 5.0f);
    QVERIFY(!AutoReferenceLevel::startingLevel({}));
}

void tst_AutoReferenceLevel::oneChangeASecond()
{
    AutoReferenceLevel rule;
    rule.setListed(Listed);
    rule.setSampleRate(Rate);
    // Nothing is known before a level is in force.
    QVERIFY(!rule.addBlock(block(-40.0)));
    rule.setLevelInForce(0.0f);
    // A weak signal: the level goes down only after a second of it, after
    // the samples that may still be from before the change.
    const int blocksPerSecond = Rate / BlockSamples;
    const int settleBlocks = blocksPerSecond / AutoReferenceLevel::SettleDivisor;
    int blocks = 0;
    std::optional<float> next;
    while (!next && blocks < 10 * blocksPerSecond) {
        next = rule.addBlock(block(-40.0));
        ++blocks;
    }
    QCOMPARE(next.value_or(NoLevel), -30.0f);
    QCOMPARE(blocks, blocksPerSecond + settleBlocks);

    // A good level stays, however long.
    rule.setLevelInForce(-30.0f);
    for (int n = 0; n < 5 * blocksPerSecond; ++n)
        QVERIFY(!rule.addBlock(block(-10.0)));
    // One strong moment keeps the level for that second only.
    QVERIFY(!rule.addBlock(block(-5.0)));
    for (int n = 1; n < blocksPerSecond; ++n)
        QVERIFY(!rule.addBlock(block(-50.0)));
    next.reset();
    for (int n = 0; n < blocksPerSecond && !next; ++n)
        next = rule.addBlock(block(-50.0));
    QCOMPARE(next.value_or(NoLevel), -40.0f);
}

void tst_AutoReferenceLevel::clippingStepsUpAtOnce()
{
    AutoReferenceLevel rule;
    rule.setListed(Listed);
    rule.setSampleRate(Rate);
    rule.setLevelInForce(-40.0f);
    const int blocksPerSecond = Rate / BlockSamples;
    // Clipping in the first second after a change waits for its end.
    const qint64 clipped = Rate / 100;
    int blocks = 0;
    std::optional<float> next;
    while (!next && blocks < 10 * blocksPerSecond) {
        next = rule.addBlock(block(0.0, clipped));
        ++blocks;
    }
    QCOMPARE(next.value_or(NoLevel), -30.0f);
    QVERIFY(blocks <= blocksPerSecond + blocksPerSecond / AutoReferenceLevel::SettleDivisor);

    // Later, a burst that clips is answered in its first block.
    rule.setLevelInForce(-30.0f);
    for (int n = 0; n < 3 * blocksPerSecond; ++n)
        QVERIFY(!rule.addBlock(block(-8.0)));
    QVERIFY(!rule.addBlock(block(-0.01, Rate / 1000)));
    QCOMPARE(rule.addBlock(block(0.0, clipped)).value_or(NoLevel), -20.0f);
}

void tst_AutoReferenceLevel::waitsForTheConfirmation()
{
    AutoReferenceLevel rule;
    rule.setListed(Listed);
    rule.setSampleRate(Rate);
    rule.setLevelInForce(0.0f);
    std::optional<float> next;
    for (int n = 0; n < 2 * Rate / BlockSamples && !next; ++n)
        next = rule.addBlock(block(-60.0));
    QCOMPARE(next.value_or(NoLevel), -40.0f);
    // Until the analyzer has confirmed it, the samples say nothing.
    for (int n = 0; n < 3 * Rate / BlockSamples; ++n)
        QVERIFY(!rule.addBlock(block(0.0, BlockSamples)));
    QCOMPARE(rule.levelInForce().value_or(NoLevel), 0.0f);
    rule.setLevelInForce(-40.0f);
    QCOMPARE(rule.levelInForce().value_or(NoLevel), -40.0f);
    rule.reset();
    QVERIFY(!rule.levelInForce());
}

void tst_AutoReferenceLevel::settlesAfterAChange()
{
    AutoReferenceLevel rule;
    rule.setListed(Listed);
    rule.setSampleRate(Rate);
    rule.setLevelInForce(-30.0f);
    // The samples right after the change still clip from the level before;
    // they do not count.
    const int settleBlocks = Rate / BlockSamples / AutoReferenceLevel::SettleDivisor;
    for (int n = 0; n < settleBlocks; ++n)
        QVERIFY(!rule.addBlock(block(0.0, BlockSamples)));
    for (int n = 0; n < 3 * Rate / BlockSamples; ++n)
        QVERIFY(!rule.addBlock(block(-8.0)));
}

QTEST_GUILESS_MAIN(tst_AutoReferenceLevel)
#include "tst_autoreferencelevel.moc"
