// The signal in the window: the levels and their hint as the user reads
// them, the plot painted at odd sizes, and no transform while the window
// cannot be seen.

#include "mainwindow.h"
#include "metatypes.h"
#include "signalmonitor.h"
#include "signalpanel.h"
#include "bandplot.h"
#include "tonelevels.h"
#include "vexaconnector.h"

#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QTimer>
#include <QtEndian>

namespace {

constexpr int Rate = 400000;
constexpr double ToneOffsetHz = 25000.0;
constexpr int BlockSamples = Rate / 20;
constexpr int BlockMs = 50;
// Several refreshes of the plot.
constexpr int QuietMs = 400;

// Starts at sample 0 on each call, yet blocks fed one after another join without a jump in phase:
// 20000 samples at 400000 per second hold exactly 1250 periods of 25000 Hz.
QByteArray tone(double amplitude, int count = BlockSamples)
{
    return Spectrum::analyzerTones({ ToneOffsetHz }, amplitude, Rate, 0, count);
}

QByteArray square(int count = BlockSamples)
{
    QByteArray bytes(count * StreamSampleSize, '\0');
    uchar *out = reinterpret_cast<uchar *>(bytes.data());
    for (int n = 0; n < count; ++n) {
        const qint16 value = n % 2 ? -32768 : 32767;
        qToLittleEndian<qint16>(value, out + StreamSampleSize * n);
        qToLittleEndian<qint16>(value, out + StreamSampleSize * n + 2);
    }
    return bytes;
}

// Hands samples straight to the monitor, with no analyzer or stream connection involved. The
// monitor counts samples, not bytes; an empty array is passed on as a block of none.
void feed(SignalMonitor &monitor, const QByteArray &samples)
{
    monitor.addBlock(
        reinterpret_cast<const uchar *>(samples.constData()), samples.size() / StreamSampleSize);
}

// Fails the test on any warning Qt prints while it lives.
class WarningGuard {
public:
    WarningGuard()
        : previous(qInstallMessageHandler(&WarningGuard::handle))
    {
        // The list is static because the handler has no object to write to. It outlives the guard,
        // so it is emptied here to keep one test row's warnings out of the next.
        warnings.clear();
    }
    ~WarningGuard() { qInstallMessageHandler(previous); }
    static inline QStringList warnings;

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        // Warnings and worse are collected and not printed. The guard itself fails nothing: the
        // test must check the list.
        if (type != QtDebugMsg && type != QtInfoMsg)
            warnings << text;
    }
    QtMessageHandler previous;
};

} // namespace

class tst_BandPlot : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void levelTexts_data();
    void levelTexts();
    void megahertzText_data();
    void megahertzText();
    void paintsAtOddSizes_data();
    void paintsAtOddSizes();
    void traceRisesAtTheTone();
    void windowShowsTheSignal();
    void noTransformWhileHidden();
};

void tst_BandPlot::levelTexts_data()
{
    QTest::addColumn<QByteArray>("samples");
    QTest::addColumn<QString>("levels");
    QTest::addColumn<QString>("hint");
    const QString higher = QStringLiteral(
        "Clipping: choose a higher reference level or more attenuation.");
    const QString lower = QStringLiteral(
        "Weak signal: the output uses fewer than three bits; choose a lower reference level.");
    // A tone has the constant power I² + Q² = A², so peak and RMS agree: amplitude 0.1 gives -20
    // dBFS for both.
    QTest::newRow("good") << tone(0.1) << QStringLiteral("Peak -20.0 dBFS, RMS -20.0 dBFS, clipped 0.00 %")
                          << QString();
    QTest::newRow("clipping") << square()
                              << QStringLiteral("Peak 0.0 dBFS, RMS 3.0 dBFS, clipped 100.00 %")
                              << higher;
    QTest::newRow("weak") << tone(0.01) << QStringLiteral("Peak -40.0 dBFS, RMS -40.0 dBFS, clipped 0.00 %")
                          << lower;
    // Samples that are all zero must read the same as no samples at all, and must not bring up the
    // hint for a weak signal.
    QTest::newRow("silence") << QByteArray(BlockSamples * StreamSampleSize, '\0')
                             << QStringLiteral("No signal") << QString();
    QTest::newRow("nothing yet") << QByteArray() << QStringLiteral("No signal") << QString();
}

void tst_BandPlot::levelTexts()
{
    QFETCH(QByteArray, samples);
    QFETCH(QString, levels);
    QFETCH(QString, hint);
    SignalMonitor monitor;
    monitor.setSampleRate(Rate);
    feed(monitor, samples);
    QCOMPARE(SignalPanel::levelsText(monitor.levels()), levels);
    QCOMPARE(SignalPanel::hintText(monitor.levels()), hint);
}

void tst_BandPlot::megahertzText_data()
{
    // The step between labels sets the number of decimals: 100000 Hz is 0.1 MHz and needs one,
    // 50000 Hz needs two, 500 Hz needs four, and 1 MHz needs none.
    QTest::addColumn<double>("hertz");
    QTest::addColumn<double>("step");
    QTest::addColumn<QString>("text");
    QTest::newRow("FM band") << 99900000.0 << 100000.0 << QStringLiteral("99.9");
    QTest::newRow("fine step") << 100050000.0 << 50000.0 << QStringLiteral("100.05");
    QTest::newRow("ISM") << 433920000.0 << 20000.0 << QStringLiteral("433.92");
    QTest::newRow("whole") << 1000000000.0 << 1000000.0 << QStringLiteral("1000");
    QTest::newRow("narrow") << 100000500.0 << 500.0 << QStringLiteral("100.0005");
}

void tst_BandPlot::megahertzText()
{
    QFETCH(double, hertz);
    QFETCH(double, step);
    QFETCH(QString, text);
    QCOMPARE(BandPlot::megahertzText(hertz, step), text);
}

void tst_BandPlot::paintsAtOddSizes_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("withSignal");
    const QSize sizes[] = { { 1, 1 }, { 7, 5 }, { 40, 25 }, { 3000, 30 }, { 3000, 900 },
        { 60, 1200 }, { 500, 170 } };
    for (const QSize &size : sizes) {
        const QByteArray name =
            QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
        QTest::newRow(name + " empty") << size << false;
        QTest::newRow(name + " streaming") << size << true;
    }
}

void tst_BandPlot::paintsAtOddSizes()
{
    QFETCH(QSize, size);
    QFETCH(bool, withSignal);
    SignalMonitor monitor;
    monitor.setSampleRate(Rate);
    monitor.setCenterFrequency(100000000);
    BandPlot plot(&monitor);
    // Set up before the plot is shown, so warnings from showing, resizing and painting are caught.
    WarningGuard guard;
    // A widget cannot be resized below its minimum size, so the minimum comes down first for the 1
    // by 1 row.
    plot.setMinimumSize(1, 1);
    plot.resize(size);
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    for (int frame = 0; frame < 3 && withSignal; ++frame) {
        feed(monitor, tone(0.5));
        plot.refresh();
    }
    const QImage image = plot.grab().toImage();
    QCOMPARE(image.size(), size);
    // One transform for each refresh with new samples, and none from showing or grabbing the plot.
    QCOMPARE(monitor.transformCount(), withSignal ? qint64(3) : qint64(0));
    QVERIFY2(WarningGuard::warnings.isEmpty(), qPrintable(WarningGuard::warnings.join(u'\n')));
}

// The trace is the plot's only yellow; the plot is kept too low for a
// waterfall, whose colours pass through yellow too.
bool isTrace(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) > 150 && qBlue(pixel) < 150; }

void tst_BandPlot::traceRisesAtTheTone()
{
    SignalMonitor monitor;
    monitor.setSampleRate(Rate);
    monitor.setCenterFrequency(100000000);
    BandPlot plot(&monitor);
    plot.resize(500, 100);
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    feed(monitor, tone(0.5));
    plot.refresh();
    const QImage image = plot.grab().toImage();

    // The starting values lie outside the image, so with no trace pixel found last stays below
    // first and the check after the loop fails.
    int first = image.width();
    int last = -1;
    QPoint highest(-1, image.height());
    int lowest = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!isTrace(image.pixel(x, y)))
                continue;
            first = std::min(first, x);
            last = std::max(last, x);
            // Strictly less, so of several pixels in the topmost row the leftmost is kept.
            if (y < highest.y())
                highest = QPoint(x, y);
            lowest = std::max(lowest, y);
        }
    }
    QVERIFY2(last > first, "no trace");
    // The band runs from -Rate/2 to +Rate/2 across the trace, so the tone sits at (25000 + 200000)
    // / 400000 = 0.5625 of its width. On a trace 500 pixels wide that is 281 pixels from its left
    // edge.
    const double share = (ToneOffsetHz + Rate / 2.0) / Rate;
    const int expected = first + int(share * (last - first + 1));
    QVERIFY2(std::abs(highest.x() - expected) <= 2,
        qPrintable(QStringLiteral("peak at %1, tone at %2").arg(highest.x()).arg(expected)));
    // The tone stands well above the rest of the band.
    QVERIFY(lowest - highest.y() > image.height() / 4);
}

void tst_BandPlot::windowShowsTheSignal()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *connector = window.findChild<VexaConnector *>();
    auto *levels = window.findChild<QLabel *>(QStringLiteral("inputLevels"));
    auto *hint = window.findChild<QLabel *>(QStringLiteral("levelHint"));
    auto *plot = window.findChild<BandPlot *>(QStringLiteral("spectrumPlot"));
    QVERIFY(connector && levels && hint && plot);
    QCOMPARE(levels->text(), QStringLiteral("No signal"));
    QVERIFY(hint->text().isEmpty());

    SignalMonitor &monitor = *connector->signalMonitor();
    monitor.setSampleRate(Rate);
    feed(monitor, square());
    // Waits for the window to pick up the new levels by itself. The levels label is then compared
    // without a wait, so it must have changed by the time the hint does.
    QTRY_VERIFY(hint->text().contains(QStringLiteral("higher reference level")));
    QCOMPARE(levels->text(), QStringLiteral("Peak 0.0 dBFS, RMS 3.0 dBFS, clipped 100.00 %"));

    // The height the window gains goes to the plot.
    window.resize(window.width(), window.sizeHint().height() + 300);
    // The layout has to settle before the height is measured; otherwise part of the next 200
    // pixels could go into reaching the plot's minimum.
    QTRY_VERIFY(plot->height() >= plot->minimumSizeHint().height());
    const int before = plot->height();
    window.resize(window.width(), window.height() + 200);
    QTRY_COMPARE(plot->height(), before + 200);

    // The window's smallest size is the one it had without the panel, but
    // for the spacing of the panel's row.
    auto *panel = window.findChild<QWidget *>(QStringLiteral("signalPanel"));
    const QSize smallest = window.minimumSizeHint();
    // A hidden widget takes no room in its layout, so the size hint now is that of the window
    // without the panel.
    panel->hide();
    const QSize without = window.minimumSizeHint();
    panel->show();
    QCOMPARE(smallest.width(), without.width());
    QVERIFY(smallest.height() <= without.height() + window.layout()->spacing());
}

void tst_BandPlot::noTransformWhileHidden()
{
    MainWindow window;
    auto *connector = window.findChild<VexaConnector *>();
    QVERIFY(connector);
    SignalMonitor &monitor = *connector->signalMonitor();
    monitor.setSampleRate(Rate);
    // A stream of blocks as the reader would bring them.
    const QByteArray block = tone(0.1);
    QTimer stream;
    QObject::connect(&stream, &QTimer::timeout, [&] { feed(monitor, block); });
    // Blocks keep coming through all the window states below, about eight in each quiet wait, so
    // an unchanged count means that the transform was held back and not that samples were lacking.
    stream.start(BlockMs);

    QTest::qWait(QuietMs);
    QCOMPARE(monitor.transformCount(), qint64(0));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // More than one, so that the refresh is seen to repeat and not just to run once on showing.
    QTRY_VERIFY(monitor.transformCount() > 1);

    window.hide();
    qint64 count = monitor.transformCount();
    QTest::qWait(QuietMs);
    QCOMPARE(monitor.transformCount(), count);

    // A minimized window counts as shown to Qt although nobody can see it, so this case is tested
    // apart from hide().
    window.showMinimized();
    count = monitor.transformCount();
    QTest::qWait(QuietMs);
    QCOMPARE(monitor.transformCount(), count);

    window.showNormal();
    QTRY_VERIFY(monitor.transformCount() > count);

    // Shown, but without new samples there is nothing to transform.
    stream.stop();
    // Lets the last blocks be transformed before the count is taken; the longer wait after it must
    // then add nothing.
    QTest::qWait(QuietMs / 2);
    count = monitor.transformCount();
    QTest::qWait(QuietMs);
    QCOMPARE(monitor.transformCount(), count);
}

// The tests create widgets, which need a full application object and not the guiless one.
QTEST_MAIN(tst_BandPlot)
#include "tst_bandplot.moc"
