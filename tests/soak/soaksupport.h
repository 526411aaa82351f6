// Shared pieces of the soak and fault tests: resident memory, a raw
// RTL-TCP client that reads only when told to, a sample pattern whose
// converted form identifies every block, and a checker for what a client
// received.

#ifndef SOAKSUPPORT_H
#define SOAKSUPPORT_H

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "iqsamples.h"
#include "rtlprotocol.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Soak {

constexpr int BlocksPerSecond = 20;
constexpr int SampleRate = 400000;
constexpr int BlockSamples = SampleRate / BlocksPerSecond;
constexpr int InputSampleBytes = 4;
constexpr int BlockOutputBytes = BlockSamples * RtlBytesPerSample;
constexpr quint8 ZeroSample = 0x80;
// The bridge stops queueing for a client whose backlog exceeds two seconds
// of output.
// More blocks than any test drops in a row (100 s of stream).
constexpr qint64 MaxBlockGap = 2000;
constexpr qint64 BacklogCapBytes = qint64(SampleRate) * RtlBytesPerSample * 2;

// Sample k of a stream carries 1 + k mod 251 and 1 + (k div 251) mod 251 in
// the high bytes of I and Q. They are never 0, so a converted sample never
// reads as the zero fill, and the pair names k modulo 251 * 251, which is
// prime to the block length: the first sample of a block names the block.
struct SoakPattern {
    static constexpr quint32 Steps = 251;
    static constexpr quint32 Period = Steps * Steps;
    static quint8 highI(quint64 k) { return quint8(1 + k % Steps); }
    static quint8 highQ(quint64 k) { return quint8(1 + (k / Steps) % Steps); }
    // The sample index modulo Period that gives these high bytes, or false.
    static bool indexOf(quint8 hi, quint8 hq, quint64 *index)
    {
        if (hi == 0 || hq == 0 || hi > Steps || hq > Steps)
            return false;
        *index = quint64(hq - 1) * Steps + quint64(hi - 1);
        return true;
    }
};

inline QByteArray patternSamples(quint64 firstSample, int count)
{
    QByteArray bytes(count * InputSampleBytes, '\0');
    uchar *out = reinterpret_cast<uchar *>(bytes.data());
    for (int i = 0; i < count; ++i) {
        const quint64 k = firstSample + quint64(i);
        out[i * 4 + 0] = quint8(k * 37);
        out[i * 4 + 1] = SoakPattern::highI(k);
        out[i * 4 + 2] = quint8(k * 91 + 11);
        out[i * 4 + 3] = SoakPattern::highQ(k);
    }
    return bytes;
}

// Whole blocks of I/Q packets of packetSamples samples each, starting at
// block firstBlock of the pattern.
inline QByteArray patternBlocks(quint64 firstBlock, int blocks, int packetSamples = 1000)
{
    QByteArray bytes;
    const quint64 first = firstBlock * BlockSamples;
    const quint64 end = first + quint64(blocks) * BlockSamples;
    for (quint64 k = first; k < end; k += quint64(packetSamples)) {
        const int count = int(qMin<quint64>(quint64(packetSamples), end - k));
        bytes += FakeAnalyzer::packet(quint32(count), float(SampleRate), patternSamples(k, count));
    }
    return bytes;
}

// Follows what a client receives: the dongle header, then whole converted
// blocks of a sample sequence in rising block order. Blocks may be missing
// (the bridge drops whole blocks it cannot deliver) but never cut, repeated
// or shifted. Sequence gives the high bytes of sample k and names k modulo
// its period from them, like SoakPattern.
template <typename Sequence> class BasicBlockChecker {
public:
    // Returns false at the first fault; failure() tells what.
    bool feed(const char *data, qint64 size)
    {
        const uchar *bytes = reinterpret_cast<const uchar *>(data);
        for (qint64 i = 0; i < size && fault.isEmpty();) {
            // Whole groups inside a block take the quick way; anything else,
            // and any group that does not match, goes byte by byte.
            if (groupOffset == 0 && sampleInBlock != 0 && size - i >= RtlBytesPerSample
                && takeGroup(bytes + i)) {
                i += RtlBytesPerSample;
                continue;
            }
            take(bytes[i++]);
        }
        return fault.isEmpty();
    }
    bool feed(const QByteArray &bytes) { return feed(bytes.constData(), bytes.size()); }

    QString failure() const { return fault; }
    qint64 received() const { return receivedBytes; }
    qint64 wholeBlocks() const { return blockCount; }
    // Blocks skipped between the ones received (and before the first).
    qint64 skippedBlocks() const { return skipped; }
    qint64 lastBlock() const { return currentBlock; }
    bool atBlockBoundary() const
    {
        return receivedBytes >= RtlDongleHeaderSize && groupOffset == 0 && sampleInBlock == 0;
    }

private:
    void fail(const QString &text)
    {
        fault = QStringLiteral("at output byte %1: %2").arg(receivedBytes).arg(text);
    }

    void take(uchar byte)
    {
        static const uchar header[RtlDongleHeaderSize] = { 'R', 'T', 'L', '0', 0, 0, 0, 0, 0, 0, 0,
            0 };
        if (receivedBytes < RtlDongleHeaderSize) {
            if (byte != header[receivedBytes])
                fail(QStringLiteral("dongle header byte %1").arg(byte, 2, 16, QLatin1Char('0')));
            ++receivedBytes;
            return;
        }
        ++receivedBytes;
        if (groupOffset == 0) {
            firstByte = byte;
            groupOffset = 1;
            return;
        }
        if (groupOffset == 1) {
            checkSample(quint8(firstByte ^ ZeroSample), quint8(byte ^ ZeroSample));
            groupOffset = 2;
            return;
        }
        if (byte != ZeroSample) {
            fail(QStringLiteral("zero fill byte reads %1").arg(byte, 2, 16, QLatin1Char('0')));
            return;
        }
        if (++groupOffset == RtlBytesPerSample) {
            groupOffset = 0;
            if (++sampleInBlock == BlockSamples) {
                sampleInBlock = 0;
                ++blockCount;
            }
        }
    }

    bool takeGroup(const uchar *group)
    {
        static const uchar zeroFill[RtlBytesPerSample - 2] = { ZeroSample, ZeroSample, ZeroSample,
            ZeroSample, ZeroSample, ZeroSample, ZeroSample, ZeroSample, ZeroSample, ZeroSample };
        const quint64 expected = quint64(currentBlock) * BlockSamples + quint64(sampleInBlock);
        if (quint8(group[0] ^ ZeroSample) != Sequence::highI(expected)
            || quint8(group[1] ^ ZeroSample) != Sequence::highQ(expected)
            || std::memcmp(group + 2, zeroFill, sizeof zeroFill) != 0)
            return false;
        receivedBytes += RtlBytesPerSample;
        if (++sampleInBlock == BlockSamples) {
            sampleInBlock = 0;
            ++blockCount;
        }
        return true;
    }

    void checkSample(quint8 highI, quint8 highQ)
    {
        quint64 index = 0;
        if (!Sequence::indexOf(highI, highQ, &index)) {
            fail(QStringLiteral("not a sample of the sequence (misaligned?)"));
            return;
        }
        if (sampleInBlock == 0) {
            // The first sample names the block: the next one that starts
            // there. A longer gap than any test drops means a block came
            // again or out of order.
            qint64 block = currentBlock + 1;
            const qint64 searchEnd = block + MaxBlockGap;
            while (block < searchEnd && (quint64(block) * BlockSamples) % Sequence::Period != index)
                ++block;
            if (block == searchEnd) {
                fail(QStringLiteral("block repeated, out of order or not at a block boundary"));
                return;
            }
            skipped += block - currentBlock - 1;
            currentBlock = block;
            return;
        }
        const quint64 expected = quint64(currentBlock) * BlockSamples + quint64(sampleInBlock);
        if (highI != Sequence::highI(expected) || highQ != Sequence::highQ(expected))
            fail(QStringLiteral("sample %1 of block %2 is out of sequence")
                     .arg(sampleInBlock)
                     .arg(currentBlock));
    }

    QString fault;
    qint64 receivedBytes = 0;
    qint64 blockCount = 0;
    qint64 skipped = 0;
    qint64 currentBlock = -1;
    int sampleInBlock = 0;
    int groupOffset = 0;
    uchar firstByte = 0;
};

using BlockChecker = BasicBlockChecker<SoakPattern>;

// An RTL-TCP client on a plain socket outside the event loop, so that it
// reads nothing unless the test reads.
class RawClient {
public:
    RawClient() = default;
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    ~RawClient() { close(); }

    // Connects to 127.0.0.1; the kernel completes the handshake before the
    // bridge accepts.
    bool connectTo(quint16 port, int receiveBufferBytes = 0)
    {
        close();
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (receiveBufferBytes > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }

    // What has arrived, without waiting; sets peerClosed at the end of the
    // stream or on a reset.
    QByteArray readAvailable(qint64 maxBytes = 1 << 20)
    {
        QByteArray bytes;
        char chunk[65536];
        while (fd >= 0 && bytes.size() < maxBytes) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                bytes.append(chunk, int(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                peerClosed = true;
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
        return bytes;
    }

    bool send(const QByteArray &bytes)
    {
        return fd >= 0
            && ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL)
            == ssize_t(bytes.size());
    }

    // Closes with a reset instead of the orderly end of the stream.
    void reset()
    {
        if (fd < 0)
            return;
        linger hard { 1, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        peerClosed = false;
    }

    bool peerClosed = false;

private:
    int fd = -1;
};

// Runs the event loop while reading the client into the checker, until the
// condition holds or the time is up.
template <typename Checker, typename Condition>
bool pumpClient(RawClient &client, Checker &checker, Condition done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!checker.feed(client.readAvailable()))
            return false;
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
    }
}

// Answers the start-up commands up to (not including) the one that starts
// with stopBefore.
inline bool answerStartupUntil(FakeAnalyzer &analyzer, const QByteArray &stopBefore)
{
    for (const QByteArray &command : FakeAnalyzer::startupCommands(analyzer.streamPort())) {
        if (analyzer.nextCommand() != command)
            return false;
        if (command.startsWith(stopBefore))
            return true;
        if (command.startsWith("DEV_INFO"))
            analyzer.reply(FakeAnalyzer::defaultDeviceInfo());
        else if (command.startsWith("IQSTREAM_RBW_LIST"))
            analyzer.reply(FakeAnalyzer::defaultRbwList());
        else if (command.startsWith("RL_LIST"))
            analyzer.reply(FakeAnalyzer::defaultReferenceLevelList());
        else
            analyzer.reply(QByteArrayLiteral("0;\n"));
    }
    return false;
}

// The bridge's view of its own memory.
inline qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

inline int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size());
}

// Sanitizer builds run several times slower and hold freed memory in
// quarantine, so their resident size says little about the bridge.
constexpr bool sanitizedBuild()
{
#ifdef VEXA_SOAK_SANITIZED
    return true;
#else
    return false;
#endif
}

} // namespace Soak

#endif // SOAKSUPPORT_H
