// The RTL-TCP clients in the window: the texts for any list of clients, and
// the panel followed live while a raw client on loopback connects, asks for
// a frequency and rates, and leaves, with a scripted analyzer streaming.

#include "fakeanalyzer.h"
#include "mainwindow.h"
#include "metatypes.h"
#include "rtlclientpanel.h"
#include "rtlprotocol.h"
#include "vexaconnector.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

namespace {

// Checks how the connected RTL-TCP clients are shown, first as plain text and then in the running
// window. The table-driven tests hand made-up values straight to the static text functions of
// RtlClientPanel. The live tests build a Running, whose start() must succeed before a command is
// sent: it brings up a scripted analyzer, the window and a raw client on loopback. From there a
// request travels from the client's socket through the connector's session hub to the label, with
// the test playing both the client and the analyzer.
constexpr int QuietMs = 100;
// One million samples per second, so zero insertion, which puts out six times as many, shows as
// 6.000 MS/s in the live tests.
constexpr float AnalyzerRate = 1e6f;
constexpr quint32 BlockSamples = 1000;

// Builds one command as it goes over the wire: the code in the first byte, then the parameter with
// its highest byte first. Code 1 with 433920000 (0x19DD1800) becomes 01 19 dd 18 00.
QByteArray rtlCommand(quint8 code, quint32 parameter)
{
    QByteArray bytes(RtlCommandSize, Qt::Uninitialized);
    bytes[0] = char(code);
    qToBigEndian<quint32>(parameter, bytes.data() + 1);
    return bytes;
}

// Listens on port 0 so that the system picks an unused port. The probe closes when it goes out of
// scope, which leaves the port free for the window to take. A failed listen gives an empty string.
QString freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return QString();
    return QString::number(probe.serverPort());
}

// A frequency of 0 stands for a client that has not asked for one. The gain fields keep their
// defaults, so a test that needs a gain sets it afterwards.
RtlClientInfo client(const char *peer, bool controlling, quint32 frequency, quint32 requested,
    int output, qint64 dropped)
{
    RtlClientInfo info;
    info.peer = QString::fromLatin1(peer);
    info.controlling = controlling;
    info.frequencyRequested = frequency != 0;
    info.frequency = frequency;
    info.requestedRate = requested;
    info.outputRate = output;
    info.droppedBlocks = dropped;
    return info;
}

// The window started against a scripted analyzer that streams, and a raw
// client that the test connects.
struct Running {
    // Members are built in this order and destroyed in reverse: the window is there before
    // findChild searches it, and the analyzer outlives the window that connects to it. The window
    // owns the widgets behind the pointers.
    FakeAnalyzer analyzer;
    MainWindow window;
    VexaConnector *connector = window.findChild<VexaConnector *>();
    QComboBox *mode = window.findChild<QComboBox *>(QStringLiteral("rtlOutputMode"));
    QLabel *clients = window.findChild<QLabel *>(QStringLiteral("rtlClients"));
    QTcpSocket rtlClient;

    // Brings everything up in the order the connection needs: fields filled in, start clicked, the
    // analyzer's start-up played through, one block streamed, then the client connected. It
    // returns false at the first step that fails, so callers wrap it in QVERIFY.
    bool start()
    {
        if (!connector || !mode || !clients || !analyzer.listen())
            return false;
        window.findChild<QLineEdit *>(QStringLiteral("vexaIP"))
            ->setText(QStringLiteral("127.0.0.1"));
        window.findChild<QLineEdit *>(QStringLiteral("vexaPort"))
            ->setText(QString::number(analyzer.controlPort()));
        window.findChild<QLineEdit *>(QStringLiteral("rtlListenPort"))->setText(freePort());
        window.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        if (!analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), 3))
            return false;
        analyzer.sendStream(FakeAnalyzer::packet(BlockSamples, AnalyzerRate));
        // Both spies exist before the connection is made, so a signal sent early is still counted.
        QSignalSpy arrived(connector->rtlSessions(), &RtlSessionHub::clientArrived);
        QSignalSpy header(&rtlClient, &QIODevice::readyRead);
        rtlClient.connectToHost(QHostAddress::LocalHost, connector->listeningPort());
        // The hub must announce this very client: the first argument of its signal is compared
        // with the socket's own address and port. A timeout ends the check before the empty spy is
        // read.
        if (!arrived.wait() || arrived.constFirst().constFirst().toString() != peer())
            return false;
        // Waits at most 50 times 100 ms, about five seconds, for the whole dongle header, which
        // may come in pieces. The byte count is looked at first, so a header that is already there
        // costs no wait. It stays unread in the socket.
        for (int i = 0; i < 50 && rtlClient.bytesAvailable() < RtlDongleHeaderSize; ++i)
            header.wait(100);
        return rtlClient.bytesAvailable() >= RtlDongleHeaderSize;
    }

    // Seen from the server, the client's local port is the peer port, so this gives the same text
    // as the panel's first line for the client.
    QString peer() const { return QStringLiteral("127.0.0.1:%1").arg(rtlClient.localPort()); }

    // The flush hands the bytes to the system at once instead of leaving them for the next pass of
    // the event loop.
    void send(quint8 code, quint32 parameter)
    {
        rtlClient.write(rtlCommand(code, parameter));
        rtlClient.flush();
    }

    // A rate request takes effect with the next block.
    bool streamUntilShown(const QString &text)
    {
        // Sends a new block each round, because one block may be handled before the request has
        // arrived. Fifty rounds of 20 ms give it about a second.
        for (int i = 0; i < 50 && !clients->text().contains(text); ++i) {
            analyzer.sendStream(FakeAnalyzer::packet(BlockSamples, AnalyzerRate));
            QTest::qWait(20);
        }
        return clients->text().contains(text);
    }
};

} // namespace

// Lets a QList of these travel through a test table as a column. The macro has to stand outside
// the unnamed namespace and before the first use.
Q_DECLARE_METATYPE(RtlClientInfo)

class tst_RtlClientPanel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void numbers_data();
    void numbers();
    void clientsText_data();
    void clientsText();
    void inTheWindow();
    void followsTheClient();
    void refusedRateKeepsThePrevious_data();
    void refusedRateKeepsThePrevious();
};

// One table serves both text functions, and the flag picks which one is called. Values from one
// million up are written in mega units with at least three decimals, and six where whole kilohertz
// are not enough.
void tst_RtlClientPanel::numbers_data()
{
    QTest::addColumn<bool>("frequency");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QString>("text");

    const auto row = [](const char *name, bool frequency, quint32 value, const char *text) {
        QTest::newRow(name) << frequency << value << QString::fromLatin1(text);
    };
    row("ISM band", true, 433920000, "433.920 MHz");
    row("whole megahertz", true, 100000000, "100.000 MHz");
    row("to the hertz", true, 433921501, "433.921501 MHz");
    // The largest value 32 bits can hold. Passing it through a signed int would turn it negative.
    row("above 4 GHz", true, 4294967295u, "4294.967295 MHz");
    row("kilohertz", true, 500000, "500 kHz");
    // The last value before the text changes to kilohertz.
    row("hertz", true, 999, "999 Hz");
    row("common rate", false, 2048000, "2.048 MS/s");
    row("six times 400 kS/s", false, 2400000, "2.400 MS/s");
    row("narrow rate", false, 250000, "250 kS/s");
    row("odd rate", false, 225001, "225.001 kS/s");
    // Exactly one million already counts as mega, so the limit itself belongs to the larger unit.
    row("just one mega", false, 1000000, "1.000 MS/s");
}

void tst_RtlClientPanel::numbers()
{
    QFETCH(bool, frequency);
    QFETCH(quint32, value);
    QFETCH(QString, text);
    QCOMPARE(
        frequency ? RtlClientPanel::frequencyText(value) : RtlClientPanel::rateText(value), text);
}

// Each row gives a list of clients, the output mode and the complete text expected, so a changed
// line order or line break fails as well.
void tst_RtlClientPanel::clientsText_data()
{
    QTest::addColumn<QList<RtlClientInfo>>("clients");
    QTest::addColumn<bool>("resampled");
    QTest::addColumn<QString>("text");

    QTest::newRow("none") << QList<RtlClientInfo>() << false
                          << QStringLiteral("No client connected.");
    // An output rate of 0 reads as "no stream". Zero insertion has no gain line.
    QTest::newRow("fresh client, no stream")
        << QList<RtlClientInfo>({ client("127.0.0.1:40000", true, 0, 0, 0, 0) }) << false
        << QStringLiteral("127.0.0.1:40000, controls the tuning\n"
                          "Frequency asked: none yet\n"
                          "Sample rate asked: none yet\n"
                          "Output: no stream, zero insertion\n"
                          "Blocks dropped: 0");
    QTest::newRow("resampled, slow client")
        << QList<RtlClientInfo>({ client("[::1]:40001", true, 433920000, 2048000, 2048000, 17) })
        << true
        << QStringLiteral("[::1]:40001, controls the tuning\n"
                          "Frequency asked: 433.920 MHz\n"
                          "Sample rate asked: 2.048 MS/s\n"
                          "Output: 2.048 MS/s, resampled\n"
                          "Gain: 0.0 dB\n"
                          "Blocks dropped: 17");
    // The gain only shows where it applies, whole dB while automatic.
    RtlClientInfo automatic = client("127.0.0.1:40002", true, 0, 0, 2400000, 0);
    automatic.gainAutomatic = true;
    // 34.4 is shown as 34 because the gain is automatic. The manual client below keeps its decimal
    // with 20.7.
    automatic.gainDb = 34.4f;
    RtlClientInfo manual = client("127.0.0.1:40003", false, 0, 0, 2400000, 0);
    manual.gainDb = 20.7f;
    QTest::newRow("resampled, gains")
        << QList<RtlClientInfo>({ automatic, manual }) << true
        << QStringLiteral("127.0.0.1:40002, controls the tuning\n"
                          "Frequency asked: none yet\n"
                          "Sample rate asked: none yet\n"
                          "Output: 2.400 MS/s, resampled\n"
                          "Gain: auto, 34 dB\n"
                          "Blocks dropped: 0\n"
                          "\n"
                          "127.0.0.1:40003\n"
                          "Frequency asked: none yet\n"
                          "Sample rate asked: none yet\n"
                          "Output: 2.400 MS/s, resampled\n"
                          "Gain: 20.7 dB\n"
                          "Blocks dropped: 0");
    // One entry each, only the controlling one marked; markup from outside
    // stays as it is.
    QTest::newRow("two clients") << QList<RtlClientInfo>(
        { client("10.0.0.2:5000", true, 100000000, 0, 2400000, 0),
            client("<b>10.0.0.3</b>:5001", false, 0, 250000, 2400000, 3) })
                                 << false
                                 << QStringLiteral("10.0.0.2:5000, controls the tuning\n"
                                                   "Frequency asked: 100.000 MHz\n"
                                                   "Sample rate asked: none yet\n"
                                                   "Output: 2.400 MS/s, zero insertion\n"
                                                   "Blocks dropped: 0\n"
                                                   "\n"
                                                   "<b>10.0.0.3</b>:5001\n"
                                                   "Frequency asked: none yet\n"
                                                   "Sample rate asked: 250 kS/s\n"
                                                   "Output: 2.400 MS/s, zero insertion\n"
                                                   "Blocks dropped: 3");
}

void tst_RtlClientPanel::clientsText()
{
    QFETCH(QList<RtlClientInfo>, clients);
    QFETCH(bool, resampled);
    QFETCH(QString, text);
    QCOMPARE(RtlClientPanel::clientsText(
                 clients, resampled ? RtlOutputMode::Resampled : RtlOutputMode::ZeroInsertion),
        text);
}

// Looks at the window without starting it: where the panel sits, what it shows first, and that its
// two selectors reach the session hub while idle.
void tst_RtlClientPanel::inTheWindow()
{
    MainWindow window;
    auto *panel = window.findChild<RtlClientPanel *>(QStringLiteral("rtlClientPanel"));
    QVERIFY(panel);
    QCOMPARE(panel->title(), QStringLiteral("RTL-TCP Clients"));
    // Below the Processing Status group, across the window.
    auto *mainGrid = window.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    // The starting values of -1 match none of the expected numbers, so a position that was not
    // filled in cannot pass. The comparison asks for row 2, column 0, one row high and three
    // columns wide.
    int r = -1, c = -1, rs = -1, cs = -1;
    mainGrid->getItemPosition(mainGrid->indexOf(panel), &r, &c, &rs, &cs);
    QCOMPARE(QList<int>({ r, c, rs, cs }), QList<int>({ 2, 0, 1, 3 }));
    auto *grid = qobject_cast<QGridLayout *>(panel->layout());
    QVERIFY(grid);
    QCOMPARE(grid->contentsMargins(), QMargins(11, 11, 11, 11));
    QCOMPARE(grid->horizontalSpacing(), 6);
    QCOMPARE(grid->verticalSpacing(), 6);

    // Searched for under the panel rather than the window, which also proves that the widgets
    // belong to it.
    auto *mode = panel->findChild<QComboBox *>(QStringLiteral("rtlOutputMode"));
    auto *clients = panel->findChild<QLabel *>(QStringLiteral("rtlClients"));
    QVERIFY(mode && clients);
    QCOMPARE(mode->count(), 2);
    // A first run resamples.
    QCOMPARE(mode->currentText(), QStringLiteral("Resampled to the client's rate"));
    QCOMPARE(mode->itemText(0), QStringLiteral("Zero insertion"));
    QVERIFY(mode->isEnabled());
    QCOMPARE(clients->text(), QStringLiteral("No client connected."));
    // Plain text keeps markup in a peer's name from being rendered, to match the row above with
    // <b> in the address.
    QCOMPARE(clients->textFormat(), Qt::PlainText);
    QVERIFY(clients->wordWrap());

    // The mode is the connector's, chosen while idle too.
    auto *connector = window.findChild<VexaConnector *>();
    QCOMPARE(connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);
    // Index 0 is zero insertion and index 1 is resampled. The live tests below rely on this order
    // when they switch by index.
    mode->setCurrentIndex(0);
    QCOMPARE(connector->rtlSessions()->outputMode(), RtlOutputMode::ZeroInsertion);
    mode->setCurrentIndex(1);
    QCOMPARE(connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);

    // One client by default; a larger limit reaches the connector.
    auto *limit = panel->findChild<QComboBox *>(QStringLiteral("rtlClientLimit"));
    QVERIFY(limit);
    QCOMPARE(limit->currentData().toInt(), 1);
    QCOMPARE(connector->rtlSessions()->clientLimit(), 1);
    // Looks the entry up by the limit it carries, not by its place in the list.
    limit->setCurrentIndex(limit->findData(4));
    QCOMPARE(connector->rtlSessions()->clientLimit(), 4);
    limit->setCurrentIndex(0);
    QCOMPARE(connector->rtlSessions()->clientLimit(), 1);
}

// Follows one client through its life: arrival, a frequency, a rate, two switches of the output
// mode and the disconnect, with the whole label compared wherever the requests change it.
void tst_RtlClientPanel::followsTheClient()
{
    Running run;
    // From zero insertion at the usual bandwidth, the former defaults.
    run.connector->rtlSessions()->setOutputMode(RtlOutputMode::ZeroInsertion);
    run.connector->setBandwidthChoice(BandwidthChoice());
    QVERIFY(run.start());
    const QString peer = run.peer();
    // Before it asks: six times the analyzer's rate.
    QTRY_COMPARE(run.clients->text(),
        peer
            + QStringLiteral(", controls the tuning\n"
                             "Frequency asked: none yet\n"
                             "Sample rate asked: none yet\n"
                             "Output: 6.000 MS/s, zero insertion\n"
                             "Blocks dropped: 0"));

    run.send(RtlSetFrequency, 433920000);
    // The frequency is passed on to the analyzer in hertz. The test then writes the analyzer's
    // answer itself.
    QCOMPARE(run.analyzer.nextCommand(), QByteArray("IQSTREAM_FCENT 433920000;\n"));
    run.analyzer.reply(QByteArrayLiteral("0;\n"));
    run.send(RtlSetSampleRate, 2048000);
    // The zero-insertion output stays at six times the analyzer's rate.
    QTRY_COMPARE(run.clients->text(),
        peer
            + QStringLiteral(", controls the tuning\n"
                             "Frequency asked: 433.920 MHz\n"
                             "Sample rate asked: 2.048 MS/s\n"
                             "Output: 6.000 MS/s, zero insertion\n"
                             "Blocks dropped: 0"));

    // A live switch: the client gets the rate it asked for.
    QVERIFY(run.mode->isEnabled());
    run.mode->setCurrentIndex(1);
    QCOMPARE(run.connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);
    // Checked without a retry, so the label must already be up to date when setCurrentIndex
    // returns. The gain line comes with resampling and goes again on the switch back.
    QVERIFY(run.clients->text().endsWith(
        QStringLiteral("Output: 2.048 MS/s, resampled\nGain: 0.0 dB\nBlocks dropped: 0")));
    run.mode->setCurrentIndex(0);
    QVERIFY(run.clients->text().endsWith(
        QStringLiteral("Output: 6.000 MS/s, zero insertion\nBlocks dropped: 0")));

    run.rtlClient.disconnectFromHost();
    QTRY_COMPARE(run.clients->text(), QStringLiteral("No client connected."));
}

// Both rates have to be turned down: one is no rate at all, the other is far above the analyzer's
// 1 MS/s.
void tst_RtlClientPanel::refusedRateKeepsThePrevious_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::newRow("zero") << 0u;
    QTest::newRow("beyond one core") << 50000000u;
}

// First brings a good rate into effect, then sends the refused one and expects the label to read
// exactly as before, the rate asked for included.
void tst_RtlClientPanel::refusedRateKeepsThePrevious()
{
    QFETCH(quint32, rate);
    Running run;
    QVERIFY(run.start());
    run.mode->setCurrentIndex(1);
    run.send(RtlSetSampleRate, 250000);
    QVERIFY2(run.streamUntilShown(QStringLiteral("Output: 250 kS/s, resampled")), qPrintable(run.clients->text()));
    const QString before = run.clients->text();
    QVERIFY(before.contains(QStringLiteral("Sample rate asked: 250 kS/s")));

    // Watching starts before the command is sent, so its signal cannot be missed.
    QSignalSpy changed(run.connector->rtlSessions(), &RtlSessionHub::changed);
    run.send(RtlSetSampleRate, rate);
    // This signal shows that the hub has handled the request, so the block sent next is the first
    // one after it. That block must bring no further change within 100 ms.
    QVERIFY(changed.wait());
    run.analyzer.sendStream(FakeAnalyzer::packet(BlockSamples, AnalyzerRate));
    QVERIFY(!changed.wait(100));
    QCOMPARE(run.clients->text(), before);
}

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(tst_RtlClientPanel)
#include "tst_rtlclientpanel.moc"
