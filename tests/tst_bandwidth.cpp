// The analyzer's I/Q bandwidth: the automatic rule, the chosen value in the
// start-up sequence, changes while streaming and their refusal, and the
// bandwidth following the controlling client's rate.

#include "bandwidthchoice.h"
#include "fakeanalyzer.h"
#include "metatypes.h"
#include "rtlprotocol.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <limits>
#include <memory>

namespace {

const QByteArray Ok = QByteArrayLiteral("0;\n");
// Wider than the fake analyzer's usual list, as the simulator's.
const QByteArray WideRbwList = QByteArrayLiteral("5,\n\"100 kHz\",100000,\n\"400 kHz\",400000,\n"
                                                 "\"1 MHz\",1000000,\n\"2.5 MHz\",2500000,\n"
                                                 "\"20 MHz\",20000000,\n0;\n");

QByteArray rbw(quint32 hz) { return "IQSTREAM_RBW " + QByteArray::number(hz) + ";\n"; }

QByteArray setSampleRate(quint32 rate)
{
    uchar command[RtlCommandSize] = { RtlSetSampleRate };
    qToBigEndian<quint32>(rate, command + 1);
    return QByteArray(reinterpret_cast<const char *>(command), RtlCommandSize);
}

} // namespace

class tst_Bandwidth : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void init();
    void cleanup();

    void automaticRule_data();
    void automaticRule();
    void startupSendsChoice_data();
    void startupSendsChoice();
    void changeWhileStreaming();
    void refusedChange();
    void followsClientRate();
    void streamFollowsNewRate();
    void followsOnlyTheControllingClient();
    void startupSendsTheKnownRate();

private:
    // Answers the start-up sequence with rbwList as the bandwidth list;
    // returns the bandwidth command it was sent, empty on a failure.
    QByteArray runStartup(const QByteArray &rbwList = WideRbwList);
    bool connectClient();

    std::unique_ptr<FakeAnalyzer> analyzer;
    std::unique_ptr<VexaConnector> connector;
    std::unique_ptr<QTcpSocket> client;
};

void tst_Bandwidth::init()
{
    analyzer = std::make_unique<FakeAnalyzer>();
    QVERIFY(analyzer->listen());
    connector = std::make_unique<VexaConnector>();
}

void tst_Bandwidth::cleanup()
{
    client.reset();
    connector.reset();
    analyzer.reset();
}

QByteArray tst_Bandwidth::runStartup(const QByteArray &rbwList)
{
    connector->start(
        analyzer->address(), analyzer->controlPort(), QHostAddress(QHostAddress::LocalHost), 0);
    if (!analyzer->waitForControl())
        return {};
    QByteArray bandwidthCommand;
    for (;;) {
        const QByteArray command = analyzer->nextCommand();
        if (command.isEmpty())
            return {};
        if (command.startsWith("DEV_INFO"))
            analyzer->reply(FakeAnalyzer::defaultDeviceInfo());
        else if (command.startsWith("IQSTREAM_RBW_LIST"))
            analyzer->reply(rbwList);
        else if (command.startsWith("RL_LIST"))
            analyzer->reply(FakeAnalyzer::defaultReferenceLevelList());
        else
            analyzer->reply(Ok);
        if (command.startsWith("IQSTREAM_RBW "))
            bandwidthCommand = command;
        if (command.startsWith("STREAM_STATE"))
            break;
    }
    // Streaming starts with the centre frequency.
    if (!analyzer->waitForStream() || !analyzer->nextCommand().startsWith("IQSTREAM_FCENT"))
        return {};
    analyzer->reply(Ok);
    if (!QTest::qWaitFor(
            [this] { return probe(*connector).sequenceState() == VexaConnector::SeqReady; }))
        return {};
    return bandwidthCommand;
}

bool tst_Bandwidth::connectClient()
{
    client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, connector->listeningPort());
    return client->waitForConnected(5000)
        && QTest::qWaitFor([this] { return connector->rtlSessions()->hasClients(); });
}

void tst_Bandwidth::automaticRule_data()
{
    QTest::addColumn<quint32>("clientRate");
    QTest::addColumn<QList<float>>("listed");
    QTest::addColumn<quint32>("chosen");

    const QList<float> simulator = { 100e3f, 200e3f, 400e3f, 1e6f, 2.5e6f, 5e6f, 10e6f };
    QTest::newRow("2.4 MS/s takes 2.5 MHz") << 2400000u << simulator << 2500000u;
    QTest::newRow("exact match") << 1000000u << simulator << 1000000u;
    QTest::newRow("250 kS/s takes 400 kHz") << 250000u << simulator << 400000u;
    QTest::newRow("slow client") << 2000u << simulator << 100000u;
    QTest::newRow("list order does not matter")
        << 2400000u << QList<float> { 10e6f, 1e6f, 2.5e6f, 400e3f } << 2500000u;
    QTest::newRow("none wide enough: the widest")
        << 3200000u << QList<float> { 400e3f, 1e6f } << 1000000u;
    // The resampler takes at most 10 MS/s and a ratio of 64.
    QTest::newRow("too wide to resample is never chosen")
        << 3200000u << QList<float> { 400e3f, 20e6f } << 400000u;
    QTest::newRow("only too wide") << 2400000u << QList<float> { 20e6f } << 0u;
    QTest::newRow("ratio too large") << 1000u << QList<float> { 400e3f, 1e6f } << 0u;
    QTest::newRow("unusable values skipped")
        << 2400000u << QList<float> { -1.0f, 0.0f, std::numeric_limits<float>::infinity(), 2.5e6f }
        << 2500000u;
    QTest::newRow("no rate asked") << 0u << simulator << 0u;
    QTest::newRow("empty list") << 2400000u << QList<float> {} << 0u;
}

void tst_Bandwidth::automaticRule()
{
    QFETCH(quint32, clientRate);
    QFETCH(QList<float>, listed);
    QFETCH(quint32, chosen);
    QCOMPARE(automaticBandwidth(clientRate, listed), chosen);
}

void tst_Bandwidth::startupSendsChoice_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<float>("value");
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("until chosen") << int(BandwidthChoice::Default) << 0.0f
                                  << QByteArray("IQSTREAM_RBW 400000;\n");
    QTest::newRow("listed") << int(BandwidthChoice::Listed) << 2.5e6f << rbw(2500000);
    // No client has asked for a rate yet.
    QTest::newRow("automatic") << int(BandwidthChoice::Automatic) << 0.0f << rbw(400000);
}

void tst_Bandwidth::startupSendsChoice()
{
    QFETCH(int, kind);
    QFETCH(float, value);
    QFETCH(QByteArray, command);
    connector->setBandwidthChoice({ BandwidthChoice::Kind(kind), value });
    QCOMPARE(runStartup(), command);
    QCOMPARE(connector->bandwidthInForce(), quint32(command.mid(13).chopped(2).toUInt()));
    // Nothing more is sent for the choice once streaming.
    QVERIFY(analyzer->noCommandWithin(100));
}

void tst_Bandwidth::changeWhileStreaming()
{
    QCOMPARE(runStartup(), rbw(400000));
    connector->setBandwidthChoice(BandwidthChoice::listed(1e6f));
    QCOMPARE(analyzer->nextCommand(), rbw(1000000));
    QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqTuningSent);
    // While the reply is awaited the latest choice wins, behind the levels.
    connector->setBandwidthChoice(BandwidthChoice::listed(100e3f));
    connector->setBandwidthChoice(BandwidthChoice::listed(2.5e6f));
    connector->setAttenuation(20.0f);
    analyzer->reply(Ok);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_ATT 20.000000;\n"));
    analyzer->reply(Ok);
    QCOMPARE(analyzer->nextCommand(), rbw(2500000));
    analyzer->reply(Ok);
    QTRY_COMPARE(probe(*connector).sequenceState(), VexaConnector::SeqReady);
    QCOMPARE(connector->bandwidthInForce(), 2500000u);
    // The value in force is not sent again; back to the default is.
    connector->setBandwidthChoice(BandwidthChoice::listed(2.5e6f));
    QVERIFY(analyzer->noCommandWithin(100));
    connector->setBandwidthChoice(BandwidthChoice());
    QCOMPARE(analyzer->nextCommand(), rbw(400000));
}

void tst_Bandwidth::refusedChange()
{
    QCOMPARE(runStartup(), rbw(400000));
    QSignalSpy reports(connector.get(), &VexaConnector::onStateReport);
    connector->setBandwidthChoice(BandwidthChoice::listed(20e6f));
    QCOMPARE(analyzer->nextCommand(), rbw(20000000));
    analyzer->reply(QByteArrayLiteral("2;\n"));
    QTRY_COMPARE(reports.size(), 1);
    QCOMPARE(
        reports.at(0).at(1).toString(), QStringLiteral("Vexa command failed with code error 2"));
    QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);
}

void tst_Bandwidth::followsClientRate()
{
    connector->rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
    connector->setBandwidthChoice(BandwidthChoice::automatic());
    QCOMPARE(runStartup(), rbw(400000));
    QVERIFY(connectClient());

    QElapsedTimer clock;
    clock.start();
    client->write(setSampleRate(2400000));
    QCOMPARE(analyzer->nextCommand(), rbw(2500000));
    analyzer->reply(Ok);
    // Two more requests within the second: only the latest is followed,
    // once the second has passed.
    client->write(setSampleRate(900000));
    client->write(setSampleRate(250000));
    QVERIFY(analyzer->noCommandWithin(300));
    QCOMPARE(analyzer->nextCommand(2000), rbw(400000));
    QVERIFY(clock.elapsed() >= VexaConnector::BandwidthFollowIntervalMs);
    analyzer->reply(Ok);

    // In zero insertion the client's rate decides nothing.
    connector->rtlSessions()->setOutputMode(RtlOutputMode::ZeroInsertion);
    QTest::qWait(VexaConnector::BandwidthFollowIntervalMs);
    client->write(setSampleRate(2400000));
    QVERIFY(analyzer->noCommandWithin(200));
    // Back in the resampled mode the latest request is followed.
    connector->rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
    QCOMPARE(analyzer->nextCommand(), rbw(2500000));
}

void tst_Bandwidth::streamFollowsNewRate()
{
    connector->rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
    connector->setBandwidthChoice(BandwidthChoice::automatic());
    QCOMPARE(runStartup(), rbw(400000));
    QVERIFY(connectClient());
    QTRY_VERIFY(client->bytesAvailable() >= RtlDongleHeaderSize);
    client->readAll();
    client->write(setSampleRate(2400000));
    QCOMPARE(analyzer->nextCommand(), rbw(2500000));
    analyzer->reply(Ok);

    // The analyzer's packets report the new rate; the client keeps the
    // rate it asked for, resampled from it.
    const int samples = 2500000 / 10;
    analyzer->sendStream(
        FakeAnalyzer::packet(quint32(samples), 2.5e6f, QByteArray(samples * 4, 0)));
    QTRY_COMPARE(connector->streamSampleRate(), 2500000);
    QTRY_COMPARE(connector->rtlSessions()->clients().value(0).outputRate, 2400000);
    QTRY_VERIFY(client->bytesAvailable() > 0);
}

void tst_Bandwidth::followsOnlyTheControllingClient()
{
    // Two clients: the first to connect controls the tuning, and only its
    // rate sets the bandwidth. When it leaves, the bandwidth follows the
    // rate the other one asked for while it only listened.
    connector->rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
    connector->rtlSessions()->setClientLimit(2);
    connector->setBandwidthChoice(BandwidthChoice::automatic());
    QCOMPARE(runStartup(), rbw(400000));
    QVERIFY(connectClient());
    QTcpSocket listener;
    listener.connectToHost(QHostAddress::LocalHost, connector->listeningPort());
    QVERIFY(listener.waitForConnected(5000));
    QTRY_COMPARE(connector->rtlSessions()->clients().size(), 2);

    client->write(setSampleRate(2400000));
    QCOMPARE(analyzer->nextCommand(), rbw(2500000));
    analyzer->reply(Ok);
    listener.write(setSampleRate(250000));
    QTRY_COMPARE(connector->rtlSessions()->clients().value(1).requestedRate, 250000u);
    // Not followed, also once a change would be due again.
    QVERIFY(analyzer->noCommandWithin(VexaConnector::BandwidthFollowIntervalMs + 200));

    client->abort();
    QTRY_COMPARE(connector->rtlSessions()->clients().size(), 1);
    QVERIFY(connector->rtlSessions()->clients().value(0).controlling);
    QCOMPARE(analyzer->nextCommand(), rbw(400000));
    analyzer->reply(Ok);
    QTRY_COMPARE(connector->bandwidthInForce(), 400000u);
}

void tst_Bandwidth::startupSendsTheKnownRate()
{
    connector->rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
    connector->setBandwidthChoice(BandwidthChoice::automatic());
    QCOMPARE(runStartup(), rbw(400000));
    QVERIFY(connectClient());
    client->write(setSampleRate(2400000));
    QCOMPARE(analyzer->nextCommand(), rbw(2500000));
    analyzer->reply(Ok);

    // The client stays connected through a stop; the next run's start-up
    // asks at once for the bandwidth its rate needs, and nothing follows.
    connector->stop();
    const QPointer<QTcpSocket> oldControl = analyzer->control();
    QCOMPARE(runStartup(), rbw(2500000));
    QVERIFY(analyzer->control() != oldControl);
    QCOMPARE(connector->rtlSessions()->clients().size(), 1);
    QVERIFY(analyzer->noCommandWithin(VexaConnector::BandwidthFollowIntervalMs + 200));
    QCOMPARE(connector->bandwidthInForce(), 2500000u);
}

QTEST_GUILESS_MAIN(tst_Bandwidth)
#include "tst_bandwidth.moc"
