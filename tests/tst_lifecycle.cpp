// The connector's lifecycle: start, stop, the error-report step and the
// shared types it reports with.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "metatypes.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QMetaType>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

// The tests run a real connector against sockets on this machine and watch its onStateReport
// signal, whose first argument is the state and whose second is the text. The probe reads internal
// state that the signal does not carry, such as the step of the sequence. Several tests end with a
// wait of 200 ms to show that no further report follows.
class tst_Lifecycle : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot once, before the first test, so the names that registeredTypes()
    // looks up have been registered by then.
    void initTestCase() { registerMetaTypes(); }
    void registeredTypes();
    void metaObjectMethods();
    void streamPortDerivation_data();
    void streamPortDerivation();
    void listenFailure();
    void addressesWithScopeId_data();
    void addressesWithScopeId();
    void startReportsConnecting();
    void stopWhenIdle();
    void refusedAnalyzer();
    void unreachableAnalyzer();
    void errorAfterStopIsIgnored();
    void restartWhileRunning();
    void streamClosedWhileStreaming();
};

void tst_Lifecycle::registeredTypes()
{
    for (const char *name : { "ConnectorState", "RBWList", "ReferenceLevelList" })
        QVERIFY2(registeredTypeId(name) != QMetaType::UnknownType, name);
    const int stateId = registeredTypeId("ConnectorState");
    QVERIFY(QMetaType(stateId).flags() & QMetaType::IsEnumeration);
}

void tst_Lifecycle::metaObjectMethods()
{
    // The slots the connector connects by their signature text: a slot
    // renamed or retyped would leave its socket's errors unheard, with no
    // more than a warning at run time. The others are connected through
    // member-function pointers, which the compiler checks.
    const QMetaObject &meta = VexaConnector::staticMetaObject;
    QCOMPARE(QByteArray(meta.className()), QByteArray("VexaConnector"));
    // indexOfSlot() compares normalised signatures, so these texts have no spaces and name the
    // argument type just as the slot declares it. It returns -1 if there is no match.
    for (const char *slot : { "handleVexaConnectionError(QAbstractSocket::SocketError)",
             "handleVexaStreamError(QAbstractSocket::SocketError)" }) {
        const int index = meta.indexOfSlot(slot);
        QVERIFY2(index >= 0, slot);
        QCOMPARE(meta.method(index).methodType(), QMetaMethod::Slot);
    }
}

void tst_Lifecycle::streamPortDerivation_data()
{
    QTest::addColumn<int>("controlPort");
    QTest::addColumn<int>("streamPort");
    QTest::newRow("default") << 55555 << 55556;
    QTest::newRow("one below the top") << 65534 << 65535;
    // One above 65535 would wrap round to 0 in 16 bits, so the top port takes the port below it
    // instead.
    QTest::newRow("top port streams below") << 65535 << 65534;
}

void tst_Lifecycle::streamPortDerivation()
{
    QFETCH(int, controlPort);
    QFETCH(int, streamPort);
    VexaConnector connector;
    // Port 0 lets the listener bind anywhere; the analyzer port is never reached.
    connector.start(QHostAddress(QStringLiteral("127.0.0.1")), ushort(controlPort),
        QHostAddress(QHostAddress::LocalHost), 0);
    // Read straight after start(), with no event loop in between, so the port has to be worked out
    // within that call.
    QCOMPARE(int(probe(connector).vexaStreamPort()), streamPort);
    connector.stop();
}

void tst_Lifecycle::listenFailure()
{
    // Holding the port open makes the connector's own attempt to listen on it fail.
    QTcpServer occupier;
    QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
    QTcpServer analyzer; // must see no connection attempt
    QVERIFY(analyzer.listen(QHostAddress::LocalHost, 0));

    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    connector.start(QHostAddress(QHostAddress::LocalHost), analyzer.serverPort(),
        QHostAddress(QHostAddress::LocalHost), occupier.serverPort());

    // The failure is reported before start() returns, as no events have been processed yet.
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateError);
    const QString prefix =
        QStringLiteral("Could not listen on TCP 127.0.0.1:%1: ").arg(occupier.serverPort());
    const QString text = reports.at(0).at(1).toString();
    // The system's own error text follows the prefix and varies, so the test only asks that there
    // is some.
    QVERIFY2(text.startsWith(prefix) && text.size() > prefix.size(), qPrintable(text));
    QVERIFY(!connector.isListening());
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    // Listening comes before connecting. After a failed listen the analyzer must not be contacted,
    // and the wait gives a stray attempt time to show up.
    QVERIFY(!analyzer.waitForNewConnection(200));
}

void tst_Lifecycle::addressesWithScopeId_data()
{
    QTest::addColumn<QString>("vexaAddress");
    QTest::addColumn<int>("vexaPort");
    QTest::addColumn<QString>("listenAddress");
    QTest::addColumn<int>("listenPort");
    QTest::addColumn<QString>("firstReport");
    // No loopback interface has this link-local address, so listening fails:
    // the failure's text is what is under test. A "%1" in an address must
    // not take the place of the port.
    QTest::newRow("listen address")
        << QStringLiteral("127.0.0.1") << 55555 << QStringLiteral("fe80::1%1") << 1234
        << QStringLiteral("Could not listen on TCP fe80::1%1:1234: ");
    // Here listening on port 0 succeeds, so the first report is the one about connecting.
    QTest::newRow("analyzer address")
        << QStringLiteral("fe80::1%1") << 55555 << QStringLiteral("127.0.0.1") << 0
        << QStringLiteral("Connecting to Vexa at fe80::1%1:55555");
}

// Filling in the address and the port with separate arg() calls would go wrong here. Once the
// address is in, the text reads "fe80::1%1:%2", and the next call would put 1234 in place of the
// address's own "%1".
void tst_Lifecycle::addressesWithScopeId()
{
    QFETCH(QString, vexaAddress);
    QFETCH(int, vexaPort);
    QFETCH(QString, listenAddress);
    QFETCH(int, listenPort);
    QFETCH(QString, firstReport);
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    connector.start(QHostAddress(vexaAddress), ushort(vexaPort), QHostAddress(listenAddress),
        ushort(listenPort));
    QVERIFY(!reports.isEmpty());
    const QString text = reports.at(0).at(1).toString();
    QVERIFY2(text.startsWith(firstReport), qPrintable(text));
    // A prefix that ends in ": " is followed by the system's error text, so only its start is
    // known. The connecting report is known in full and compared whole.
    if (firstReport.endsWith(QLatin1String(": ")))
        QVERIFY2(text.size() > firstReport.size(), qPrintable(text));
    else
        QCOMPARE(text, firstReport);
    connector.stop();
}

void tst_Lifecycle::startReportsConnecting()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    startAgainst(connector, analyzer);
    // The report is made inside start(). It is counted before any events run, so nothing later can
    // be mixed in.
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateRunning);
    QCOMPARE(reports.at(0).at(1).toString(),
        QStringLiteral("Connecting to Vexa at 127.0.0.1:%1").arg(analyzer.controlPort()));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqConnecting);
    QVERIFY(connector.isListening());
    QVERIFY(analyzer.waitForControl());
}

// Stopping reports the idle state even when nothing was running, and does so before stop()
// returns. The text is a null string, which is stricter than an empty one.
void tst_Lifecycle::stopWhenIdle()
{
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    connector.stop();
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateIdle);
    QVERIFY(reports.at(0).at(1).toString().isNull());
}

void tst_Lifecycle::refusedAnalyzer()
{
    // A port that was just free: nothing listens there.
    QTcpServer portFinder;
    QVERIFY(portFinder.listen(QHostAddress::LocalHost, 0));
    // The number is read before close(), after which the finder no longer has a port to report.
    const quint16 closedPort = portFinder.serverPort();
    portFinder.close();

    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    connector.start(QHostAddress(QHostAddress::LocalHost), closedPort,
        QHostAddress(QHostAddress::LocalHost), 0);
    // The first report is the one about connecting. The refusal arrives through the event loop as
    // the second.
    QTRY_COMPARE(reports.count(), 2);
    QCOMPARE(reportedState(reports.at(1).at(0)), VexaConnector::StateError);
    QVERIFY2(reports.at(1).at(1).toString().startsWith(QStringLiteral("Vexa connection error: ")),
        qPrintable(reports.at(1).at(1).toString()));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    // A failed connection to the analyzer also ends the listening for clients, so the connector is
    // back to where it was before start().
    QVERIFY(!connector.isListening());
    QVERIFY(!reports.wait(200));
}

// The kernel refuses a TCP connection to the broadcast address at once, so
// the socket reports its error inside the connection request.
void tst_Lifecycle::unreachableAnalyzer()
{
    VexaConnector connector;
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    connector.start(QHostAddress(QStringLiteral("255.255.255.255")), 55555,
        QHostAddress(QHostAddress::LocalHost), 0);
    // The error may arise while start() is still running. The checks below require that the
    // connecting report comes first all the same.
    QTRY_COMPARE(reports.count(), 2);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateRunning);
    QCOMPARE(reports.at(0).at(1).toString(),
        QStringLiteral("Connecting to Vexa at 255.255.255.255:55555"));
    QCOMPARE(reportedState(reports.at(1).at(0)), VexaConnector::StateError);
    QVERIFY2(reports.at(1).at(1).toString().startsWith(QStringLiteral("Vexa connection error: ")),
        qPrintable(reports.at(1).at(1).toString()));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    QVERIFY(!connector.isListening());
}

void tst_Lifecycle::errorAfterStopIsIgnored()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    startAgainst(connector, analyzer);
    QVERIFY(analyzer.waitForControl());
    // The spy is created after the start, so the idle report from stop() is the first one it can
    // see.
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    connector.stop();
    QCOMPARE(reports.count(), 1);
    // An error signal that reaches the connector once it is idle.
    QVERIFY(QMetaObject::invokeMethod(&connector, "handleVexaConnectionError",
        Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::RemoteHostClosedError)));
    // The connector lives in this thread, so the call runs the slot directly and any report it
    // made would be counted at once.
    QVERIFY(QMetaObject::invokeMethod(&connector, "handleVexaStreamError",
        Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::RemoteHostClosedError)));
    // Closes the fake's end as well, so that a real disconnect reaches the connector's side, if
    // its socket is still there.
    analyzer.control()->abort();
    QVERIFY(!reports.wait(200));
    QCOMPARE(reports.count(), 1);
}

void tst_Lifecycle::restartWhileRunning()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    // A guarded pointer turns null if the fake deletes its old socket, where a plain one would
    // dangle in the comparison below.
    QPointer<QTcpSocket> oldControl = analyzer.control();
    QPointer<QTcpSocket> oldStream = analyzer.stream();
    // The spies are set up before the restart, so a disconnect that comes early is not missed.
    QSignalSpy oldControlGone(oldControl.data(), &QAbstractSocket::disconnected);
    QSignalSpy oldStreamGone(oldStream.data(), &QAbstractSocket::disconnected);

    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    startAgainst(connector, analyzer);
    // The restart goes straight to the connecting report. The old run ends without an idle report
    // of its own.
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateRunning);
    QVERIFY(reports.at(0).at(1).toString().startsWith(QStringLiteral("Connecting to Vexa at")));
    // wait() notices only signals that arrive after it is called, so the count is looked at first
    // in case the disconnect has already happened.
    QVERIFY(oldControlGone.count() || oldControlGone.wait(2000));
    QVERIFY(oldStreamGone.count() || oldStreamGone.wait(2000));
    // The new run starts the sequence from the beginning.
    QTRY_VERIFY(analyzer.control() != oldControl);
    // This is the command that opens the sequence, so the connector did not pick up where the old
    // run had left off.
    QCOMPARE(analyzer.nextCommand(), QByteArray("REMOTE_NEWLINE LF;\n"));
    // Checks the later reports too, in case an idle report from the old run arrives late.
    for (const QList<QVariant> &report : reports)
        QVERIFY(reportedState(report.at(0)) != VexaConnector::StateIdle);
}

void tst_Lifecycle::streamClosedWhileStreaming()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    VexaConnector connector;
    QVERIFY(startStreaming(connector, analyzer));
    // Created once streaming has begun, so the reports made on the way there are not counted.
    QSignalSpy reports(&connector, &VexaConnector::onStateReport);
    analyzer.stream()->disconnectFromHost();
    QTRY_COMPARE(reports.count(), 1);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateError);
    // The 1 is the value of QAbstractSocket::RemoteHostClosedError, the error a socket raises when
    // the other side closes the connection.
    QVERIFY2(reports.at(0).at(1).toString().startsWith(QStringLiteral("Vexa stream error: (1) ")),
        qPrintable(reports.at(0).at(1).toString()));
    QCOMPARE(probe(connector).sequenceState(), VexaConnector::SeqIdle);
    // Ending the run also closes the other connections. None of that may add a second report.
    QVERIFY(!reports.wait(200));
}

QTEST_GUILESS_MAIN(tst_Lifecycle)
#include "tst_lifecycle.moc"
