/*
 * Plays the analyzer's side of the protocol from within the test's own thread. Two TCP servers
 * accept the connections and keep the latest socket of each kind; command bytes collect in
 * controlInput until nextCommand() cuts a line from them, and reply() and sendStream() write back.
 * runStartup() strings these together into the whole opening dialogue. The waits spin the event
 * loop through QTest::qWait, so a connector living in the same thread can make progress meanwhile.
 * listen() has to succeed before a connector is started against it.
 */
#include "fakeanalyzer.h"

#include "streamprotocol.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

FakeAnalyzer::FakeAnalyzer(QObject *parent)
    : QObject(parent)
{
    connect(&controlServer, &QTcpServer::newConnection, this, [this] {
        if (QTcpSocket *socket = controlServer.nextPendingConnection()) {
            // Deleting the old socket also nulls any QPointer to it, which is how startStreaming()
            // tells a new connection from one left by an earlier run.
            delete controlSocket;
            controlSocket = socket;
            // A half-read line from the previous connection would otherwise be joined to this
            // one's first command.
            controlInput.clear();
        }
    });
    connect(&streamServer, &QTcpServer::newConnection, this, [this] {
        if (QTcpSocket *socket = streamServer.nextPendingConnection()) {
            delete streamSocket;
            streamSocket = socket;
        }
    });
}

bool FakeAnalyzer::listen(const QHostAddress &address)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!controlServer.listen(address, 0))
            return false;
        const quint16 port = controlServer.serverPort();
        // The stream port must directly follow the control port: control on 50000 needs 50001.
        // Port 65535 is turned down because its successor would wrap to 0, which asks for any free
        // port. On failure the control port is released and another pair is tried.
        if (port < 65535 && streamServer.listen(address, quint16(port + 1)))
            return true;
        controlServer.close();
    }
    return false;
}

// Returns at once if a socket is already held, even one from an earlier run.
bool FakeAnalyzer::waitForControl(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!controlSocket && !deadline.hasExpired())
        QTest::qWait(5);
    return controlSocket != nullptr;
}

bool FakeAnalyzer::waitForStream(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!streamSocket && !deadline.hasExpired())
        QTest::qWait(5);
    return streamSocket != nullptr;
}

QByteArray FakeAnalyzer::nextCommand(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (controlSocket)
            controlInput += controlSocket->readAll();
        // TCP keeps no line boundaries, so one read may bring half a command or several. What
        // follows the first line feed stays in controlInput for the next call.
        const int end = controlInput.indexOf('\n');
        if (end >= 0) {
            const QByteArray line = controlInput.left(end + 1);
            controlInput.remove(0, end + 1);
            return line;
        }
        // Checked after reading, so even a timeout of 0 returns a line that has already arrived.
        if (deadline.hasExpired())
            return {};
        QTest::qWait(2);
    }
}

// Takes the full time even if a command comes early. Unread bytes from before the call count as
// well, and so does an unfinished line.
bool FakeAnalyzer::noCommandWithin(int timeoutMs)
{
    QTest::qWait(timeoutMs);
    if (controlSocket)
        controlInput += controlSocket->readAll();
    return controlInput.isEmpty();
}

void FakeAnalyzer::reply(const QByteArray &bytes)
{
    if (controlSocket) {
        controlSocket->write(bytes);
        controlSocket->flush();
    }
}

void FakeAnalyzer::sendStream(const QByteArray &bytes)
{
    if (streamSocket) {
        streamSocket->write(bytes);
        streamSocket->flush();
    }
}

QByteArray FakeAnalyzer::defaultDeviceInfo()
{
    return QByteArrayLiteral("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,0;\n");
}

QByteArray FakeAnalyzer::defaultRbwList()
{
    return QByteArrayLiteral("2,\n\"400 kHz\",400000,\n\"1 MHz\",1000000,\n0;\n");
}

QByteArray FakeAnalyzer::defaultReferenceLevelList()
{
    return QByteArrayLiteral("3,\n\"-20 dBm\",-20,\n\"-10 dBm\",-10,\n\"0 dBm\",0,\n0;\n");
}

QList<QByteArray> FakeAnalyzer::startupCommands(quint16 streamPort)
{
    return { QByteArrayLiteral("REMOTE_NEWLINE LF;\n"), QByteArrayLiteral("REMOTE ON;\n"),
        QByteArrayLiteral("DEV_INFO?;\n"), QByteArrayLiteral("MODE IQSTREAM;\n"),
        QByteArrayLiteral("STREAM_SETUP TCP,\"\",") + QByteArray::number(streamPort)
            + QByteArrayLiteral(";\n"),
        QByteArrayLiteral("IQSTREAM_RBW_LIST?;\n"), QByteArrayLiteral("RL_LIST?;\n"),
        QByteArrayLiteral("IQSTREAM_RBW 400000;\n"), QByteArrayLiteral("STREAM_STATE ON;\n") };
}

bool FakeAnalyzer::runStartup(const QByteArray &deviceInfoLine, int tuningCommands)
{
    initialTuning.clear();
    if (!waitForControl())
        return false;
    const QList<QByteArray> expected = startupCommands(streamPort());
    // Strictly one command, one answer: the next command is read only after the last was answered.
    // A timeout yields an empty line, which fails the comparison like a wrong command.
    for (const QByteArray &command : expected) {
        const QByteArray got = nextCommand();
        if (got != command) {
            qWarning("fake analyzer expected %s, got %s", command.constData(), got.constData());
            return false;
        }
        // The prefix includes _LIST, so the later "IQSTREAM_RBW 400000" does not match it and gets
        // the plain "0;" reply.
        if (command.startsWith("DEV_INFO"))
            reply(deviceInfoLine);
        else if (command.startsWith("IQSTREAM_RBW_LIST"))
            reply(defaultRbwList());
        else if (command.startsWith("RL_LIST"))
            reply(defaultReferenceLevelList());
        else
            reply(QByteArrayLiteral("0;\n"));
    }
    if (!waitForStream())
        return false;
    // Streaming starts with the centre frequency; a connector without a
    // window has no levels to send.
    for (int i = 0; i < tuningCommands; ++i) {
        const QByteArray got = nextCommand();
        if (!got.startsWith("IQSTREAM_")) {
            qWarning("fake analyzer expected a tuning command, got %s", got.constData());
            return false;
        }
        initialTuning << got;
        reply(QByteArrayLiteral("0;\n"));
    }
    return true;
}

QByteArray FakeAnalyzer::packetHeader(quint16 packetType, quint32 contextSize, quint32 sampleCount,
    quint32 sampleSize, quint16 byteOrder, quint16 headerVersion)
{
    StreamPacketHeader header;
    header.byteOrder = byteOrder;
    header.headerVersion = headerVersion;
    header.packetType = packetType;
    header.contextSize = contextSize;
    header.sampleCount = sampleCount;
    header.sampleSize = sampleSize;
    QByteArray bytes(StreamHeaderSize, '\0');
    encodeStreamPacketHeader(header, reinterpret_cast<uchar *>(bytes.data()));
    return bytes;
}

QByteArray FakeAnalyzer::contextBlock(quint16 sampleFormat, float sampleRate)
{
    StreamContext context;
    context.sampleFormat = sampleFormat;
    context.sampleRate = sampleRate;
    QByteArray bytes(StreamContextSize, '\0');
    encodeStreamContext(context, reinterpret_cast<uchar *>(bytes.data()));
    return bytes;
}

QByteArray FakeAnalyzer::packet(quint32 sampleCount, float sampleRate, const QByteArray &samples,
    quint16 packetType, quint32 contextSize, quint32 sampleSize, quint16 sampleFormat,
    quint16 byteOrder, quint16 headerVersion)
{
    QByteArray bytes =
        packetHeader(packetType, contextSize, sampleCount, sampleSize, byteOrder, headerVersion);
    bytes += contextBlock(sampleFormat, sampleRate);
    // Makes the context as long as the header claims, cutting it short or lengthening it, so the
    // samples start where a reader of the header looks for them.
    if (contextSize != StreamContextSize)
        bytes.resize(StreamHeaderSize + int(contextSize));
    QByteArray body = samples;
    // Without samples the body is silence of the announced length: 1000 samples of 4 bytes give
    // 4000 zero bytes. Samples passed in are used as they are, so their length may differ from the
    // header's.
    if (body.isEmpty())
        body = QByteArray(int(qint64(sampleCount) * sampleSize), '\0');
    return bytes + body;
}

QByteArray FakeAnalyzer::nonIQPacket(
    quint16 packetType, quint32 contextSize, quint32 sampleCount, quint32 sampleSize)
{
    // The body is filled with 0xEE so a misaligned reader would notice.
    return packetHeader(packetType, contextSize, sampleCount, sampleSize)
        + QByteArray(int(qint64(contextSize) + qint64(sampleCount) * sampleSize), '\xEE');
}
