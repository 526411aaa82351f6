// The SoapySDR module's control client against a loopback peer that the
// test drives by hand: replies that come after their command timed out,
// and what the client says when the analyzer cannot be reached or goes.

#include "vexacontrolclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include <functional>
#include <stdexcept>

namespace {

// Short waits: every reply the client should take is there before it asks.
constexpr int TimedOutMs = 100;
constexpr int NextMs = 1000;
constexpr int PeerReadMs = 200;

// A listening socket on the loopback interface and the connection it took.
class Peer {
public:
    Peer()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Peer()
    {
        closeConnection();
        if (listener >= 0)
            ::close(listener);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    void accept() { connection = ::accept(listener, nullptr, nullptr); }
    void closeConnection()
    {
        if (connection >= 0)
            ::close(connection);
        connection = -1;
    }
    // Ends the peer's side, as an analyzer that closes does before the
    // client's next command could draw a reset.
    void endConnection() { ::shutdown(connection, SHUT_WR); }
    void closeListener()
    {
        ::close(listener);
        listener = -1;
    }
    void write(const QByteArray &bytes)
    {
        if (!bytes.isEmpty())
            QCOMPARE(::send(connection, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL),
                ssize_t(bytes.size()));
    }
    // What the client sent so far.
    QByteArray received()
    {
        QByteArray bytes;
        char chunk[256];
        pollfd entry { connection, POLLIN, 0 };
        while (::poll(&entry, 1, PeerReadMs) > 0) {
            const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            bytes.append(chunk, int(got));
        }
        return bytes;
    }

    quint16 port = 0;

private:
    int listener = -1;
    int connection = -1;
};

// One kind of call: sends text and waits at most timeoutMs for the reply;
// what it returned in short ("ok", a serial, an entry count).
using Call = std::function<QString(VexaControlClient &, const char *text, int timeoutMs)>;

QString statusCall(VexaControlClient &control, const char *text, int timeoutMs)
{
    control.command(text, timeoutMs);
    return QStringLiteral("ok");
}

QString deviceInfoCall(VexaControlClient &control, const char *text, int timeoutMs)
{
    return control.deviceInfo(text, timeoutMs).serial;
}

QString listCall(VexaControlClient &control, const char *text, int timeoutMs)
{
    return QStringLiteral("%1 entries").arg(control.list(text, timeoutMs).size());
}

// The outcome of a call: its result, or the text of what it threw.
QString outcome(const Call &call, VexaControlClient &control, const char *text, int timeoutMs)
{
    try {
        return call(control, text, timeoutMs);
    } catch (const std::runtime_error &error) {
        return QString::fromStdString(error.what());
    }
}

} // namespace

Q_DECLARE_METATYPE(Call)

class TestModuleControl : public QObject {
    Q_OBJECT

private slots:
    void lateReplyIsNotTakenForTheNext_data();
    void lateReplyIsNotTakenForTheNext();
    void lateReplyThatNeverComes();
    void connectionFaults_data();
    void connectionFaults();
};

void TestModuleControl::lateReplyIsNotTakenForTheNext_data()
{
    // The first call times out with part of its reply (early) or none;
    // the rest of it (late) and the next call's own reply are there before
    // the next call is made.
    QTest::addColumn<Call>("first");
    QTest::addColumn<QByteArray>("early");
    QTest::addColumn<QByteArray>("late");
    QTest::addColumn<Call>("next");
    QTest::addColumn<QString>("result");
    const Call status = statusCall;
    const Call info = deviceInfoCall;
    const Call list = listCall;
    const QByteArray infoLine = "\"Model\",\"1.0\",\"SN7\",\"B\",0,0,0,0,0;\n";
    const QByteArray listReply = "2,\n\"a\",1,\n\"b\",2,\n0;\n";

    QTest::newRow("status, then status")
        << status << QByteArray() << QByteArray("7;\n0;\n") << status << QStringLiteral("ok");
    QTest::newRow("status refused late, then status refused")
        << status << QByteArray() << QByteArray("0;\n5;\n") << status
        << QStringLiteral("Vexa analyzer at 127.0.0.1:%1, command \"NEXT;\": refused with code 5");
    QTest::newRow("status, then device information")
        << status << QByteArray() << QByteArray("7;\n") + infoLine << info << QStringLiteral("SN7");
    QTest::newRow("status, then list") << status << QByteArray() << QByteArray("7;\n") + listReply
                                       << list << QStringLiteral("2 entries");
    QTest::newRow("status half a line, then status")
        << status << QByteArray("1") << QByteArray("7;\n0;\n") << status << QStringLiteral("ok");
    QTest::newRow("device information, then status") << info << QByteArray() << infoLine + "0;\n"
                                                     << status << QStringLiteral("ok");
    QTest::newRow("list cut short, then status")
        << list << QByteArray("3,\n\"a\",1,\n") << QByteArray("\"b\",2,\n\"c\",3,\n0;\n0;\n")
        << status << QStringLiteral("ok");
    QTest::newRow("list refused late, then list")
        << list << QByteArray("3,\n") << QByteArray("4;\n") + listReply << list
        << QStringLiteral("2 entries");
}

void TestModuleControl::lateReplyIsNotTakenForTheNext()
{
    QFETCH(Call, first);
    QFETCH(QByteArray, early);
    QFETCH(QByteArray, late);
    QFETCH(Call, next);
    QFETCH(QString, result);
    Peer peer;
    VexaControlClient control("127.0.0.1", peer.port);
    control.open();
    peer.accept();
    peer.write(early);
    const QString timedOut = outcome(first, control, "FIRST;\n", TimedOutMs);
    QVERIFY2(timedOut.endsWith(QStringLiteral("no reply within 100 ms")), qPrintable(timedOut));
    peer.write(late);
    if (result.contains(QLatin1String("%1")))
        result = result.arg(peer.port);
    QCOMPARE(outcome(next, control, "NEXT;\n", NextMs), result);
    QCOMPARE(peer.received(), QByteArray("FIRST;\nNEXT;\n"));
}

void TestModuleControl::lateReplyThatNeverComes()
{
    // The next command is not sent while the reply to the earlier one is
    // missing; once it comes, commands go on.
    Peer peer;
    VexaControlClient control("127.0.0.1", peer.port);
    control.open();
    peer.accept();
    QVERIFY(outcome(statusCall, control, "FIRST;\n", TimedOutMs)
                .endsWith(QLatin1String("no reply within 100 ms")));
    const QString missing = outcome(statusCall, control, "NEXT;\n", TimedOutMs);
    QCOMPARE(missing,
        QStringLiteral("Vexa analyzer at 127.0.0.1:%1, command \"NEXT;\": not sent: the "
                       "analyzer has still not answered \"FIRST;\" after 100 ms")
            .arg(peer.port));
    QCOMPARE(peer.received(), QByteArray("FIRST;\n"));
    peer.write("0;\n0;\n");
    QCOMPARE(outcome(statusCall, control, "THIRD;\n", NextMs), QStringLiteral("ok"));
    QCOMPARE(peer.received(), QByteArray("THIRD;\n"));
}

void TestModuleControl::connectionFaults_data()
{
    // How the peer treats the client: answers this much and closes, says
    // nothing, or is not there at all.
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("error");
    QTest::newRow("nothing listening")
        << false << QByteArray() << false
        << QStringLiteral("Cannot reach the Vexa analyzer at 127.0.0.1:%1: Connection refused; is "
                          "the analyzer on, and is this its control port?");
    QTest::newRow("closed at once")
        << true << QByteArray() << true
        << QStringLiteral("Vexa analyzer at 127.0.0.1:%1, command \"NEXT;\": the connection was "
                          "closed at once; another program may be using the analyzer (or this "
                          "is its stream port, not its control port)");
    QTest::newRow("closed after a reply")
        << true << QByteArray("0;\n") << true
        << QStringLiteral("Vexa analyzer at 127.0.0.1:%1, command \"NEXT;\": connection closed "
                          "by the analyzer; another program may have taken the analyzer");
    QTest::newRow("silent")
        << true << QByteArray("0;\n") << false
        << QStringLiteral("Vexa analyzer at 127.0.0.1:%1, command \"NEXT;\": no reply within "
                          "100 ms");
}

void TestModuleControl::connectionFaults()
{
    QFETCH(bool, listening);
    QFETCH(QByteArray, replies);
    QFETCH(bool, closes);
    QFETCH(QString, error);
    Peer peer;
    VexaControlClient control("127.0.0.1", peer.port);
    QString seen;
    if (!listening) {
        peer.closeListener();
        try {
            control.open();
        } catch (const std::runtime_error &thrown) {
            seen = QString::fromStdString(thrown.what());
        }
    } else {
        control.open();
        peer.accept();
        peer.write(replies);
        if (!replies.isEmpty())
            control.command("FIRST;\n", NextMs);
        if (closes)
            peer.endConnection();
        seen = outcome(statusCall, control, "NEXT;\n", TimedOutMs);
    }
    QCOMPARE(seen, error.arg(peer.port));
}

QTEST_GUILESS_MAIN(TestModuleControl)
#include "tst_modulecontrol.moc"
