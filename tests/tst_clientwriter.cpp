// A client's output on its way to the socket: the bytes arrive complete and
// in order whether the kernel takes them at once or the socket has to queue
// them behind a slow reader, the backlog counts what is gathered, and the
// delivered bytes add up over both ways.

#include "rtlclientwriter.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

constexpr int WaitMs = 10000;
constexpr int PieceBytes = 4092;

// Bytes no two pieces share at the same offset: a lost, repeated or
// reordered piece shows in the comparison.
QByteArray piece(int index)
{
    QByteArray bytes(PieceBytes, Qt::Uninitialized);
    for (int k = 0; k < PieceBytes; ++k)
        bytes[k] = char((index * 131 + k * 7) & 0xff);
    return bytes;
}

struct SocketPair {
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket *served = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!server.waitForNewConnection(WaitMs))
            return false;
        served = server.nextPendingConnection();
        return served && client.waitForConnected(WaitMs);
    }
};

} // namespace

class tst_ClientWriter : public QObject {
    Q_OBJECT

private slots:
    void bytesArriveInOrder_data();
    void bytesArriveInOrder();
    void backlogCountsGatheredBytes();
};

void tst_ClientWriter::bytesArriveInOrder_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("piecesPerBlock");
    QTest::addColumn<bool>("readerWaits");
    QTest::addColumn<bool>("someDirect");
    // A block at 400 kS/s is 59 pieces: more than one gathering's worth.
    QTest::newRow("reader keeps up") << 20 << 59 << false << true;
    // Behind the queued header: all of it through the socket.
    QTest::newRow("one small block") << 1 << 1 << false << false;
    // Far more than the kernel holds: most of it waits in the socket.
    QTest::newRow("reader waits") << 60 << 59 << true << true;
}

void tst_ClientWriter::bytesArriveInOrder()
{
    QFETCH(int, blocks);
    QFETCH(int, piecesPerBlock);
    QFETCH(bool, readerWaits);
    QFETCH(bool, someDirect);
    SocketPair pair;
    QVERIFY(pair.open());
    qint64 written = 0;
    connect(pair.served, &QIODevice::bytesWritten, this, [&](qint64 bytes) { written += bytes; });
    RtlClientWriter writer(pair.served);
    // What the peer already has queued goes first.
    pair.served->write("RTL0", 4);

    QByteArray expected("RTL0");
    QByteArray received;
    int index = 0;
    for (int block = 0; block < blocks; ++block) {
        for (int p = 0; p < piecesPerBlock; ++p, ++index) {
            const QByteArray bytes = piece(index);
            QCOMPARE(writer.write(bytes), qint64(PieceBytes));
            expected += bytes;
        }
        writer.send();
        pair.served->flush();
        QVERIFY(writer.bytesToWrite() == pair.served->bytesToWrite());
        if (!readerWaits) {
            QCoreApplication::processEvents();
            received += pair.client.readAll();
        }
    }
    QVERIFY(!readerWaits || writer.bytesToWrite() > 0);
    QVERIFY(QTest::qWaitFor(
        [&] {
            received += pair.client.readAll();
            return received.size() >= expected.size();
        },
        WaitMs));
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
    QTRY_COMPARE_WITH_TIMEOUT(writer.bytesToWrite(), qint64(0), WaitMs);
    QCOMPARE(writer.sentDirectly() + written, qint64(expected.size()));
    QCOMPARE(writer.sentDirectly() > 0, someDirect);
}

void tst_ClientWriter::backlogCountsGatheredBytes()
{
    SocketPair pair;
    QVERIFY(pair.open());
    RtlClientWriter writer(pair.served);
    // Gathered while the socket holds nothing: the backlog is what waits
    // here, before any of it reaches the socket.
    QByteArray expected;
    const int gathering = int(RtlClientWriter::GatherBytes / PieceBytes) - 1;
    for (int index = 0; index < gathering; ++index) {
        expected += piece(index);
        QCOMPARE(writer.write(piece(index)), qint64(PieceBytes));
        QCOMPARE(pair.served->bytesToWrite(), qint64(0));
        QCOMPARE(writer.bytesToWrite(), qint64(expected.size()));
    }
    writer.send();
    QCOMPARE(writer.bytesToWrite(), pair.served->bytesToWrite());
    QByteArray received;
    QVERIFY(QTest::qWaitFor(
        [&] {
            received += pair.client.readAll();
            return received.size() >= expected.size();
        },
        WaitMs));
    QVERIFY(received == expected);
    QTRY_COMPARE_WITH_TIMEOUT(writer.bytesToWrite(), qint64(0), WaitMs);
}

QTEST_MAIN(tst_ClientWriter)
#include "tst_clientwriter.moc"
