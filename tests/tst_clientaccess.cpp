// Which clients may connect and which may tune: the address lists, the
// refusal log's pace, and on loopback (Linux routes all of 127.0.0.0/8 to
// itself) a refused client, a listen-only one and the one that tunes.

#include "clientaddressrule.h"
#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "logcatcher.h"
#include "metatypes.h"
#include "rtlclientaccess.h"
#include "rtlclientpanel.h"
#include "testhelpers.h"
#include "vexaconnector.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// The first bytes a served client receives; `served` takes them off the socket, and a refused
// client must not get even these.
const QByteArray DongleHeader = QByteArray::fromHex("52544c300000000000000000");
// A second source address on the same machine, so that one host can play two clients with
// different rights.
const QHostAddress OtherLoopback(QStringLiteral("127.0.0.2"));

// The command text the analyzer is expected to receive: 150000000 gives "IQSTREAM_FCENT
// 150000000;" and a line feed.
QByteArray fcent(quint32 hz) { return "IQSTREAM_FCENT " + QByteArray::number(hz) + ";\n"; }

// A rule that does not parse is a mistake in the test itself, so the run is aborted instead of
// going on with an empty rule, which would admit anyone.
ClientAddressRule rule(const QString &text)
{
    ClientAddressRule parsed;
    if (!parsed.parse(text))
        qFatal("bad rule in the test: %s", qPrintable(text));
    return parsed;
}

// The info lines (where the refusals go) while an instance lives.
class InfoCatcher {
public:
    // `current` is shared by the class, so one instance may live at a time.
    InfoCatcher()
        : previous(qInstallMessageHandler(&InfoCatcher::handle))
    {
        current = this;
    }
    ~InfoCatcher()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    // Counts the lines that contain the text anywhere, so a message can be found without its port.
    int count(const QString &text) const { return int(lines.filter(text).size()); }

    QStringList lines;

private:
    // Messages of other levels are dropped while an instance lives, as nothing is handed on to
    // `previous`.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (current && type == QtInfoMsg)
            current->lines << text;
    }
    static inline InfoCatcher *current = nullptr;
    QtMessageHandler previous;
};

// An analyzer, a connector started against it and the clients of one test. The members are
// destroyed from last to first, so the clients go before the connector and the connector before
// the analyzer. A test still has to call `runToReady` before it connects clients.
class Rig {
public:
    Rig(int limit, const QString &allowed, const QString &controlling)
    {
        // Limit and lists are set before the start, so the first client is already judged by them.
        connector.rtlSessions()->setClientLimit(limit);
        connector.rtlSessions()->setAccess(rule(allowed), rule(controlling));
        analyzer.listen();
        startAgainst(connector, analyzer);
    }

    // A client from the given loopback address, its socket bound before it
    // connects so the address is known also after a refusal.
    QTcpSocket *connectFrom(const QHostAddress &address)
    {
        // The rig owns the sockets. Held by pointer, they stay in place when the vector grows, so
        // the pointers handed out remain valid until the rig ends.
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *client = clients.back().get();
        // A null result means the address could not be bound; `served` accepts it and returns
        // false.
        if (!client->bind(address))
            return nullptr;
        client->connectToHost(QHostAddress::LocalHost, connector.listeningPort());
        return client;
    }
    // Reading the header here matters for later checks: after it, `bytesAvailable` counts stream
    // data alone.
    static bool served(QTcpSocket *client)
    {
        return client && QTest::qWaitFor([client] { return client->bytesAvailable() >= 12; })
            && client->read(DongleHeader.size()) == DongleHeader;
    }
    // Finds the client by its own address and port, as the server names it. A client that is not
    // listed gives a default entry with an empty peer.
    RtlClientInfo infoOf(const QTcpSocket &client) const
    {
        const QString peer = formatEndpoint(client.localAddress(), client.localPort());
        for (const RtlClientInfo &info : connector.rtlSessions()->clients()) {
            if (info.peer == peer)
                return info;
        }
        return {};
    }

    FakeAnalyzer analyzer;
    VexaConnector connector;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
};

} // namespace

// The first tests check the address rule and the refusal log by themselves, with times passed in.
// The later ones run a rig on loopback, where clients differ by source address and the commands
// that reach the analyzer show who was allowed to tune.
class tst_ClientAccess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void ruleAllows_data();
    void ruleAllows();
    void malformedEntry_data();
    void malformedEntry();
    void refusalLoggedOncePerInterval();
    void refusedBeforeHeaderAndLoggedOnce();
    void listenOnlyClientCannotRetune();
    void tighterListClosesAndPassesControl();
};

void tst_ClientAccess::ruleAllows_data()
{
    QTest::addColumn<QString>("entries");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");
    // One list with both address families and a single address, so each row also shows that the
    // entries which do not match do no harm.
    const QString lab = QStringLiteral("192.168.10.0/24, 2001:db8::/48, 127.0.0.1");
    QTest::newRow("empty admits anyone") << QString() << QStringLiteral("203.0.113.9") << true;
    QTest::newRow("only separators")
        << QStringLiteral(" ,  , ") << QStringLiteral("2001:db8::1") << true;
    QTest::newRow("in the IPv4 prefix") << lab << QStringLiteral("192.168.10.77") << true;
    QTest::newRow("next IPv4 network") << lab << QStringLiteral("192.168.11.1") << false;
    QTest::newRow("single address") << lab << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("its neighbour") << lab << QStringLiteral("127.0.0.2") << false;
    // A /48 fixes the first three groups, 2001:db8:0. The fourth may be ffff, but 2001:db8:1 in
    // the next row differs in the third.
    QTest::newRow("in the IPv6 prefix") << lab << QStringLiteral("2001:db8:0:ffff::5") << true;
    QTest::newRow("outside the IPv6 prefix") << lab << QStringLiteral("2001:db8:1::5") << false;
    // An IPv4 peer may appear in this mapped form, and it is then judged by the IPv4 entries.
    QTest::newRow("IPv4-mapped peer") << lab << QStringLiteral("::ffff:192.168.10.3") << true;
    QTest::newRow("IPv4-mapped outsider") << lab << QStringLiteral("::ffff:10.0.0.1") << false;
    QTest::newRow("IPv4 entry, IPv6 peer")
        << QStringLiteral("0.0.0.0/0") << QStringLiteral("2001:db8::1") << false;
    QTest::newRow("IPv6 any, IPv4 peer")
        << QStringLiteral("::/0") << QStringLiteral("10.1.2.3") << false;
    QTest::newRow("host bits ignored")
        << QStringLiteral("10.1.2.3/8") << QStringLiteral("10.200.0.1") << true;
    QTest::newRow("spaces only") << QStringLiteral("10.0.0.1 10.0.0.2")
                                 << QStringLiteral("10.0.0.2") << true;
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << QStringLiteral("::1") << true;
    // The interface name after the % plays no part in the match.
    QTest::newRow("scoped peer") << QStringLiteral("fe80::/10") << QStringLiteral("fe80::1%lo")
                                 << true;
}

void tst_ClientAccess::ruleAllows()
{
    QFETCH(QString, entries);
    QFETCH(QString, peer);
    QFETCH(bool, allowed);
    ClientAddressRule parsed;
    QVERIFY(parsed.parse(entries));
    QCOMPARE(parsed.allows(QHostAddress(peer)), allowed);
}

void tst_ClientAccess::malformedEntry_data()
{
    QTest::addColumn<QString>("entries");
    QTest::addColumn<QString>("badEntry");
    // The valid entry in front must not hide the bad one, and the bad one is named exactly as it
    // was typed.
    QTest::newRow("prefix too long")
        << QStringLiteral("127.0.0.1, 10.0.0.0/33") << QStringLiteral("10.0.0.0/33");
    QTest::newRow("IPv6 prefix too long")
        << QStringLiteral("2001:db8::/129") << QStringLiteral("2001:db8::/129");
    // Names are not looked up; an entry has to be a numeric address.
    QTest::newRow("host name") << QStringLiteral("lab-pc.example, ::1")
                               << QStringLiteral("lab-pc.example");
    QTest::newRow("netmask") << QStringLiteral("10.0.0.0/255.0.0.0")
                             << QStringLiteral("10.0.0.0/255.0.0.0");
    // Short forms are refused rather than completed, since it would be unclear which network they
    // mean.
    QTest::newRow("abbreviated network") << QStringLiteral("10/8") << QStringLiteral("10/8");
    QTest::newRow("abbreviated address") << QStringLiteral("10.1") << QStringLiteral("10.1");
    QTest::newRow("empty length") << QStringLiteral("10.0.0.0/") << QStringLiteral("10.0.0.0/");
    QTest::newRow("negative length")
        << QStringLiteral("10.0.0.0/-1") << QStringLiteral("10.0.0.0/-1");
    // A semicolon does not separate entries, so the whole text is one bad entry.
    QTest::newRow("semicolon") << QStringLiteral("10.0.0.1;10.0.0.2")
                               << QStringLiteral("10.0.0.1;10.0.0.2");
    QTest::newRow("out of range") << QStringLiteral("300.1.1.1") << QStringLiteral("300.1.1.1");
}

void tst_ClientAccess::malformedEntry()
{
    QFETCH(QString, entries);
    QFETCH(QString, badEntry);
    ClientAddressRule parsed;
    // A valid rule goes in first, so that the check at the end can tell a cleared rule from one
    // that was never filled.
    QVERIFY(parsed.parse(QStringLiteral("10.0.0.0/8")));
    QString named;
    // A caller must look at this result: the rule is empty after a failure, and an empty rule
    // admits anyone.
    QVERIFY(!parsed.parse(entries, &named));
    QCOMPARE(named, badEntry);
    // Nothing of a malformed list stays in force.
    QVERIFY(parsed.isEmpty());
}

void tst_ClientAccess::refusalLoggedOncePerInterval()
{
    // The time is passed to `recordRefusal` in milliseconds, so a minute passes without waiting.
    // The result says whether this refusal is to be logged.
    RtlClientAccess access;
    const QHostAddress scanner(QStringLiteral("10.0.0.1"));
    const qint64 minute = RtlClientAccess::RefusalLogIntervalMs;
    QVERIFY(access.recordRefusal(scanner, 0));
    QVERIFY(!access.recordRefusal(scanner, minute - 1));
    QVERIFY(access.recordRefusal(QHostAddress(QStringLiteral("10.0.0.2")), 1));
    // The interval counts from the logged refusal at 0, so minute - 1 is still held back and
    // minute itself is logged again.
    QVERIFY(access.recordRefusal(scanner, minute));
    // The count includes the refusal that was not logged.
    QCOMPARE(access.refusedCount(), qint64(4));

    // A scan over many addresses is bounded: beyond the table's size the
    // refusals of the same minute are only counted.
    RtlClientAccess scanned;
    int logged = 0;
    // The refusals come 1 ms apart, so this number must stay below the interval in milliseconds,
    // or early entries would run out during the loop.
    const int addresses = 4 * RtlClientAccess::MaxRememberedRefusals;
    for (int i = 0; i < addresses; ++i)
        logged += scanned.recordRefusal(QHostAddress(quint32(0x0a000000 + i)), i) ? 1 : 0;
    // The first addresses fill the table and are logged. The later ones find no room; they do not
    // push out the earlier ones.
    QCOMPARE(logged, RtlClientAccess::MaxRememberedRefusals);
    QCOMPARE(scanned.refusedCount(), qint64(addresses));
    // A minute on, the old entries make room again.
    QVERIFY(scanned.recordRefusal(QHostAddress(QStringLiteral("10.9.9.9")), minute + addresses));
}

void tst_ClientAccess::refusedBeforeHeaderAndLoggedOnce()
{
    // With room for one client, a newcomer that was let in would replace the client already there,
    // so a refusal that came too late would show.
    Rig rig(1, QStringLiteral("127.0.0.1"), QString());
    QVERIFY(runToReady(rig.connector, rig.analyzer));
    QTcpSocket *allowed = rig.connectFrom(QHostAddress::LocalHost);
    QVERIFY(Rig::served(allowed));
    InfoCatcher log;
    QSignalSpy left(rig.connector.rtlSessions(), &RtlSessionHub::clientLeft);

    for (int attempt = 0; attempt < 3; ++attempt) {
        QTcpSocket *outsider = rig.connectFrom(OtherLoopback);
        QVERIFY(outsider);
        // The close arrives through the event loop, which this macro keeps running while it waits.
        QTRY_COMPARE(outsider->state(), QAbstractSocket::UnconnectedState);
        // The check must come before the header is written, or these bytes would be waiting here.
        QCOMPARE(outsider->readAll(), QByteArray());
    }
    QCOMPARE(rig.connector.rtlSessions()->refusedAddresses(), qint64(3));
    // The space at the end of the text keeps it from matching a longer address such as 127.0.0.20.
    QCOMPARE(
        log.count(QStringLiteral("Client refused, its address is not allowed: 127.0.0.2 ")), 1);
    // The one client allowed is not displaced, though the newest would win.
    QCOMPARE(left.count(), 0);
    QCOMPARE(allowed->state(), QAbstractSocket::ConnectedState);
    // The 1000 samples take 4 bytes each. Zero insertion makes 6000 of them at 2 bytes each, so
    // the client receives 12000 bytes.
    rig.analyzer.sendStream(FakeAnalyzer::packet(1000, 20000.0f, QByteArray(4000, '\x10')));
    QTRY_COMPARE(allowed->bytesAvailable(), qint64(12000));
}

void tst_ClientAccess::listenOnlyClientCannotRetune()
{
    Rig rig(2, QStringLiteral("127.0.0.0/8"), QStringLiteral("127.0.0.1"));
    QVERIFY(runToReady(rig.connector, rig.analyzer));
    LogCatcher log;
    // The listener arrives first, yet control waits for a listed client.
    QTcpSocket *listener = rig.connectFrom(OtherLoopback);
    QVERIFY(Rig::served(listener));
    QVERIFY(!rig.infoOf(*listener).controlling);
    QVERIFY(!rig.infoOf(*listener).mayControl);
    QVERIFY(!rig.connector.rtlSessions()->controllingSocket());
    listener->write(rtlCommandBytes(RtlSetFrequency, 200000000));
    QTRY_VERIFY(log.lines.contains(
        QStringLiteral("RTL: set freq 200000000 from %1 ignored, this client may only listen")
            .arg(rig.infoOf(*listener).peer)));
    // The log line shows that the request was seen; this shows that it went no further.
    QVERIFY(rig.analyzer.noCommandWithin(100));

    // Set up before the tuner connects, or its taking of control could be missed.
    QSignalSpy taken(rig.connector.rtlSessions(), &RtlSessionHub::controlTaken);
    QTcpSocket *tuner = rig.connectFrom(QHostAddress::LocalHost);
    QVERIFY(Rig::served(tuner));
    QCOMPARE(taken.count(), 1);
    QVERIFY(rig.infoOf(*tuner).controlling);
    // The listener's earlier request is not carried over to the analyzer.
    QVERIFY(rig.analyzer.noCommandWithin(100));
    tuner->write(rtlCommandBytes(RtlSetFrequency, 150000000));
    QCOMPARE(rig.analyzer.nextCommand(), fcent(150000000));
    // The test plays the analyzer's answer by hand, so no command is left open when the listener
    // tries again.
    rig.analyzer.reply("0;\n");
    listener->write(rtlCommandBytes(RtlSetFrequency, 210000000));
    QVERIFY(rig.analyzer.noCommandWithin(100));

    // Both receive the stream.
    rig.analyzer.sendStream(FakeAnalyzer::packet(1000, 20000.0f, QByteArray(4000, '\x10')));
    QTRY_COMPARE(listener->bytesAvailable(), qint64(12000));
    QTRY_COMPARE(tuner->bytesAvailable(), qint64(12000));

    // When the tuner leaves, nobody controls: the listener does not inherit.
    QSignalSpy left(rig.connector.rtlSessions(), &RtlSessionHub::clientLeft);
    // The signal is waited for next, because the server learns of the departure through the event
    // loop.
    tuner->disconnectFromHost();
    QVERIFY(left.wait());
    QVERIFY(!rig.connector.rtlSessions()->controllingSocket());
    QVERIFY(!probe(rig.connector).rtlConnection());
    // Still the one from the tuner's arrival: control was given up and not passed on.
    QCOMPARE(taken.count(), 1);
    QVERIFY(rig.analyzer.noCommandWithin(100));

    // The panel tells them apart.
    QVERIFY(RtlClientPanel::clientsText({ rig.infoOf(*listener) }, RtlOutputMode::ZeroInsertion)
                .contains(QStringLiteral("listens only")));
}

void tst_ClientAccess::tighterListClosesAndPassesControl()
{
    // Clients stay connected through a stop; a new start's lists judge them.
    Rig rig(3, QString(), QString());
    QVERIFY(runToReady(rig.connector, rig.analyzer));
    // Both lists are empty, so anyone may connect and tune, and the first client to come gets
    // control.
    QTcpSocket *first = rig.connectFrom(OtherLoopback);
    QVERIFY(Rig::served(first));
    QTcpSocket *second = rig.connectFrom(QHostAddress::LocalHost);
    QVERIFY(Rig::served(second));
    QTcpSocket *third = rig.connectFrom(QHostAddress(QStringLiteral("127.0.0.3")));
    QVERIFY(Rig::served(third));
    QVERIFY(rig.infoOf(*first).controlling);
    // The second client does not control, so its request is remembered but not sent to the
    // analyzer.
    second->write(rtlCommandBytes(RtlSetFrequency, 120000000));
    // The request must be recorded before the lists change, or there would be nothing to send at
    // the handover.
    QTRY_VERIFY(rig.infoOf(*second).frequencyRequested);

    QSignalSpy taken(rig.connector.rtlSessions(), &RtlSessionHub::controlTaken);
    rig.connector.rtlSessions()->setAccess(
        rule(QStringLiteral("127.0.0.1, 127.0.0.2")), rule(QStringLiteral("127.0.0.1")));
    QTRY_COMPARE(third->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(first->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(taken.count(), 1);
    // The first argument of the signal names the new holder.
    QCOMPARE(taken.at(0).at(0).toString(), rig.infoOf(*second).peer);
    // The new holder's request reaches the analyzer as it takes over.
    QCOMPARE(rig.analyzer.nextCommand(), fcent(120000000));
    QVERIFY(!rig.infoOf(*first).mayControl);
}

QTEST_GUILESS_MAIN(tst_ClientAccess)
#include "tst_clientaccess.moc"
