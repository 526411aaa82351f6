// The window's client lists with the simulator as the analyzer: a client
// from outside the allowed list is refused, a listen-only one streams but
// cannot retune, and a malformed entry stops the start with the
// configuration box. Clients bind other loopback addresses (Linux routes
// all of 127.0.0.0/8 to itself).

#include "e2esupport.h"
#include "metatypes.h"
#include "rtlprotocol.h"
#include "testhelpers.h"

#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTest>

namespace {

constexpr int StartupMs = 15000;
constexpr int QuietMs = 500;

// Bytes the client received until it has count or the connection closed.
QByteArray receive(QTcpSocket &client, int count)
{
    // The bridge runs in this same process, so the wait has to turn the event loop. The result may
    // be longer than count, since it takes all that is there, or shorter after a timeout or a
    // close.
    QByteArray data;
    QDeadlineTimer deadline(StartupMs);
    while (data.size() < count && !deadline.hasExpired()) {
        QTest::qWait(10);
        data += client.readAll();
        // Unread bytes are still collected after a disconnect; the loop ends only once both the
        // connection and the buffer are done.
        if (client.state() != QAbstractSocket::ConnectedState && client.bytesAvailable() == 0)
            break;
    }
    return data;
}

} // namespace

class tst_E2eAccess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void refusedAndListenOnlyClients();
    void malformedEntryIsAConfigurationError();
};

void tst_E2eAccess::refusedAndListenOnlyClients()
{
    SimulatorProcess simulator({ QStringLiteral("--mode"), QStringLiteral("sequence") });
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeWindow bridge;
    QComboBox *limit = bridge.window.findChild<QComboBox *>(QStringLiteral("rtlClientLimit"));
    // findData returns -1 for a missing entry; asking for more than 0 also means that 2 is not the
    // first choice. Two places are needed because the listener and the tuner stay connected
    // together.
    QVERIFY(limit->findData(2) > 0);
    limit->setCurrentIndex(limit->findData(2));
    bridge.window.findChild<QLineEdit *>(QStringLiteral("rtlAllowedClients"))
        ->setText(QStringLiteral("127.0.0.1, 127.0.0.2"));
    bridge.window.findChild<QLineEdit *>(QStringLiteral("rtlControllingClients"))
        ->setText(QStringLiteral("127.0.0.1"));
    bridge.start(simulator.controlPort());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.status(), StreamingStatus, StartupMs);
    QVERIFY(
        !bridge.window.findChild<QLineEdit *>(QStringLiteral("rtlAllowedClients"))->isEnabled());

    QTcpSocket outsider;
    QVERIFY(connectFrom(outsider, QStringLiteral("127.0.0.3"), bridge.listenPort));
    // The TCP connection itself succeeds, and the refusal shows as a close without data. A silent
    // open connection would also give no bytes, so the counter below confirms the refusal.
    QCOMPARE(receive(outsider, 1), QByteArray());
    QCOMPARE(bridge.connector()->rtlSessions()->refusedAddresses(), qint64(1));

    // The listen-only client connects first, so control given by order of arrival would fail the
    // checks below.
    QTcpSocket listener;
    QVERIFY(connectFrom(listener, QStringLiteral("127.0.0.2"), bridge.listenPort));
    QTcpSocket tuner;
    QVERIFY(connectFrom(tuner, QStringLiteral("127.0.0.1"), bridge.listenPort));
    // Both stream: the dongle header and samples.
    QVERIFY(receive(listener, 4096).startsWith("RTL0"));
    QVERIFY(receive(tuner, 4096).startsWith("RTL0"));

    // The forbidden command goes first and gets time to travel. Once the tuner's later command is
    // in the simulator's log, the absence of 99000000 means it was not passed on, rather than not
    // yet.
    listener.write(rtlCommandBytes(RtlSetFrequency, 99000000));
    QTest::qWait(QuietMs);
    tuner.write(rtlCommandBytes(RtlSetFrequency, 101500000));
    QVERIFY2(simulator.waitForOutput("IQSTREAM_FCENT 101500000; -> 0", StartupMs),
        simulator.output().constData());
    QVERIFY2(
        !simulator.output().contains("IQSTREAM_FCENT 99000000;"), simulator.output().constData());

    // The clients panel says who controls and who only listens.
    const auto shown = [&bridge] {
        return bridge.window.findChild<QLabel *>(QStringLiteral("rtlClients"))->text();
    };
    const QString controls =
        QStringLiteral("127.0.0.1:%1, controls the tuning").arg(tuner.localPort());
    const QString listens = QStringLiteral("127.0.0.2:%1, listens only").arg(listener.localPort());
    // The label may change after the commands do, so it is polled; the local ports tie each line
    // to its socket.
    QTRY_VERIFY2(shown().contains(controls) && shown().contains(listens), qPrintable(shown()));
}

void tst_E2eAccess::malformedEntryIsAConfigurationError()
{
    BridgeWindow bridge;
    // The first entry is valid and the second has a prefix longer than an IPv4 address's 32 bits,
    // so the message has to name the second alone.
    bridge.window.findChild<QLineEdit *>(QStringLiteral("rtlControllingClients"))
        ->setText(QStringLiteral("127.0.0.1, 192.168.10.0/40"));
    // Has to exist before start(), because the box may open inside the click and hold it there.
    ModalBoxCloser closer;
    bridge.start(freePort());
    QTRY_COMPARE(closer.titles, QStringList(QStringLiteral("Configuration Error")));
    QCOMPARE(closer.texts,
        QStringList(QStringLiteral("Tuning RTL-TCP client \"192.168.10.0/40\" is not an address "
                                   "or a prefix such as 192.168.10.0/24.")));
    // The failed start must leave the button released and the status idle, ready for another try.
    QVERIFY(!bridge.window.findChild<QPushButton *>(QStringLiteral("startButton"))->isChecked());
    QCOMPARE(bridge.status(), QStringLiteral("Idle"));
}

QTEST_MAIN(tst_E2eAccess)
#include "tst_e2e_access.moc"
