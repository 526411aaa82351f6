// The analyzer's I/Q stream: packet reader, sample path, rate meter.

#include "vexaconnector.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

#include <algorithm>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr int StreamSkipChunk = 1024;
constexpr int StreamRatePeriodMs = 1000;
// The most the stream socket waits for before it wakes the reader; well
// below the socket's read buffer, so the two never hold each other up.
constexpr qint64 StreamLowWaterLimit = 128 * 1024;

QString withDecimal(const QString &text, quint32 value)
{
    return QString(text).replace(QLatin1String("%d"), QString::number(value));
}

// A body length formed from 32-bit fields cannot overflow 64 unsigned bits,
// but may exceed qint64: a body that long is skipped as an endless one.
qint64 bodyLength(quint64 length)
{
    constexpr quint64 Longest = quint64(std::numeric_limits<qint64>::max());
    return qint64(std::min(length, Longest));
}

} // namespace

void VexaConnector::handleVexaStreamState(QAbstractSocket::SocketState socketState)
{
    if (socketState != QAbstractSocket::ConnectedState || sequenceState != SeqStreamConnecting)
        return;
    emit onStateReport(StateRunning, tr("Vexa streaming active."));
    sequenceState = SeqReady;
    streamByteCount = 0;
    streamRateTimer.start(StreamRatePeriodMs);
    streamReadState = ReadHeader;
    streamBytesNeeded = StreamHeaderSize;
    activeSampleRate = -1;
    sampleBlockSize = 0;
    sampleBufferFill = 0;
    streamSteady = false;
    previousPacketSamples = 0;
    streamLowWater = 0;
    rtlHub.setStreaming(true);
    monitor.reset();
    fcentSent.reset();
    rlSent.reset();
    rlInForce.reset();
    autoReferenceLevel.reset();
    std::vector<float> levels;
    for (const ReferenceLevelEntry &entry : std::as_const(rlList))
        levels.push_back(entry.value);
    autoReferenceLevel.setListed(std::move(levels));
    // The analyzer starts where the client asked to be (the default until a
    // client has asked), then takes the levels the user has chosen.
    if (!fcentRequested)
        fcentValue = DefaultCenterFrequency;
    fcentPending = true;
    if (autoReferenceLevelOn)
        startAutomaticReferenceLevel();
    sendPendingTuning();
}

void VexaConnector::attachStreamDevice(QIODevice *device)
{
    streamDevice = device;
    sequenceState = SeqStreamConnecting;
    handleVexaStreamState(QAbstractSocket::ConnectedState);
}

void VexaConnector::countStreamBytes(qint64 count)
{
    // Saturates: a second of a very fast stream must not wrap the count.
    const qint64 sum = qint64(streamByteCount) + count;
    streamByteCount = int(std::min<qint64>(sum, std::numeric_limits<int>::max()));
}

void VexaConnector::handleVexaStreamReadyRead()
{
    readStream();
    if (isStreaming() && streamDevice == &vexaStream)
        setStreamLowWater(streamBytesToWaitFor());
}

// The fewest bytes that let the reader finish its record or, on a steady
// stream, its block: a wake-up for less would only find it waiting again.
// Headers of packets still to come are not counted, so this never asks
// for more than the block needs while the packets stay alike.
qint64 VexaConnector::streamBytesToWaitFor() const
{
    const qint64 blockRest = sampleBlockSize - sampleBufferFill;
    qint64 bytes = 1;
    switch (streamReadState) {
    case ReadHeader:
    case ReadContext:
        bytes = streamBytesNeeded + (streamSteady ? blockRest : 0);
        break;
    case ReadSkip:
        bytes = streamBytesNeeded;
        break;
    case ReadSamples:
        bytes = streamSteady ? blockRest : std::min(blockRest, streamBytesNeeded);
        break;
    }
    bytes -= vexaStream.bytesAvailable();
    return std::clamp<qint64>(bytes, 1, StreamLowWaterLimit);
}

// The socket wakes the event loop only once this many bytes wait, instead
// of once per packet.
void VexaConnector::setStreamLowWater(qint64 bytes)
{
#ifdef Q_OS_LINUX
    if (bytes == streamLowWater)
        return;
    const int value = int(bytes);
    if (setsockopt(
            int(vexaStream.socketDescriptor()), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value)
        == 0)
        streamLowWater = bytes;
#else
    Q_UNUSED(bytes)
#endif
}

void VexaConnector::readStream()
{
    for (;;) {
        // A failed or stopped run reads nothing more.
        if (sequenceState != SeqReady && sequenceState != SeqTuningSent)
            return;
        if (!streamDevice->isReadable())
            return;
        switch (streamReadState) {
        case ReadHeader: {
            if (streamDevice->bytesAvailable() < StreamHeaderSize)
                return;
            uchar bytes[StreamHeaderSize];
            if (streamDevice->read(reinterpret_cast<char *>(bytes), StreamHeaderSize)
                != StreamHeaderSize) {
                stopWithError(tr("Vexa stream read error"));
                return;
            }
            countStreamBytes(StreamHeaderSize);
            streamHeader = decodeStreamPacketHeader(bytes);
            switch (checkStreamPacketHeader(streamHeader)) {
            case StreamCheck::BadByteOrder:
                stopWithError(tr("Unsupported stream byte order %1 detected")
                                  .arg(streamHeader.byteOrder, 4, 16, QLatin1Char('0')));
                return;
            case StreamCheck::BadVersion:
                stopWithError(withDecimal(
                    tr("Unknown stream header version %d detected"), streamHeader.headerVersion));
                return;
            case StreamCheck::BadContextSize:
                stopWithError(withDecimal(
                    tr("Incompatible stream context size %d detected"), streamHeader.contextSize));
                return;
            case StreamCheck::Skip:
                streamReadState = ReadSkip;
                streamBytesNeeded = bodyLength(streamBodyAfterHeader(streamHeader));
                continue;
            case StreamCheck::Accept:
            case StreamCheck::BadSampleSize:
                break;
            }
            streamReadState = ReadContext;
            streamBytesNeeded = StreamContextSize;
            break;
        }
        case ReadContext: {
            if (streamDevice->bytesAvailable() < StreamContextSize)
                return;
            uchar bytes[StreamContextSize];
            if (streamDevice->read(reinterpret_cast<char *>(bytes), StreamContextSize)
                != StreamContextSize) {
                stopWithError(tr("Vexa stream read error"));
                return;
            }
            countStreamBytes(StreamContextSize);
            streamContext = decodeStreamContext(bytes);
            const StreamCheck check = checkStreamContext(streamHeader, streamContext);
            if (check == StreamCheck::Skip) {
                streamReadState = ReadSkip;
                streamBytesNeeded = bodyLength(streamBodyAfterContext(streamHeader));
                break;
            }
            if (check != StreamCheck::Accept) {
                stopWithError(withDecimal(
                    tr("Incompatible sample size %d detected"), streamHeader.sampleSize));
                return;
            }
            streamReadState = ReadSamples;
            streamBytesNeeded = qint64(streamHeader.sampleCount) * StreamSampleSize;
            streamSteady = streamHeader.sampleCount == previousPacketSamples
                && streamContext.sampleRate == float(activeSampleRate);
            previousPacketSamples = streamHeader.sampleCount;
            if (!setUpSampleBlock())
                return;
            break;
        }
        case ReadSkip: {
            char scratch[StreamSkipChunk];
            const qint64 wanted = std::min<qint64>(streamBytesNeeded, StreamSkipChunk);
            const qint64 got = streamDevice->read(scratch, wanted);
            if (got < 0) {
                stopWithError(tr("Vexa stream read error"));
                return;
            }
            countStreamBytes(got);
            streamBytesNeeded -= got;
            if (streamBytesNeeded == 0) {
                streamReadState = ReadHeader;
                streamBytesNeeded = StreamHeaderSize;
            }
            if (got != wanted)
                return;
            break;
        }
        case ReadSamples:
            if (!readSamples())
                return;
            break;
        }
    }
}

bool VexaConnector::setUpSampleBlock()
{
    const float sampleRate = streamContext.sampleRate;
    // Converting such a float to int is undefined, and a block must hold at
    // least one sample.
    if (!isUsableSampleRate(sampleRate)) {
        stopWithError(tr("Unsupported stream sample rate %1").arg(double(sampleRate)));
        return false;
    }
    if (sampleRate == float(activeSampleRate))
        return true;
    activeSampleRate = int(sampleRate);
    sampleBufferFill = 0;
    if (!rtlHub.setInputRate(activeSampleRate)) {
        stopWithError(tr("Stream sample rate %1 is too high to resample")
                          .arg(QString::number(activeSampleRate)));
        return false;
    }
    monitor.setSampleRate(activeSampleRate);
    autoReferenceLevel.setSampleRate(activeSampleRate);
    sampleBlockSize = sampleBlockSizeForRate(activeSampleRate);
    if (sampleBuffer.size() < sampleBlockSize) {
        try {
            sampleBuffer.resize(sampleBlockSize);
        } catch (const std::bad_alloc &) {
        }
        if (sampleBuffer.size() != sampleBlockSize) {
            stopWithError(tr("Out of memory while allocating sample buffer"));
            return false;
        }
    }
    return true;
}

bool VexaConnector::readSamples()
{
    for (;;) {
        if (!streamDevice->isReadable())
            return false;
        // No read crosses the end of the block or of the packet.
        const qint64 wanted =
            std::min<qint64>(sampleBlockSize - sampleBufferFill, streamBytesNeeded);
        const qint64 got = streamDevice->read(sampleBuffer.data() + sampleBufferFill, wanted);
        if (got < 0) {
            stopWithError(tr("Vexa stream read error"));
            return false;
        }
        countStreamBytes(got);
        sampleBufferFill += int(got);
        streamBytesNeeded -= got;
        if (sampleBufferFill >= sampleBlockSize) {
            forwardSampleBlock(sampleBuffer.constData(), sampleBlockSize / StreamSampleSize);
            sampleBufferFill = 0;
        }
        if (streamBytesNeeded == 0) {
            streamReadState = ReadHeader;
            streamBytesNeeded = StreamHeaderSize;
            return true;
        }
        if (got != wanted)
            return false;
    }
}

void VexaConnector::forwardSampleBlock(const char *samples, int sampleCount)
{
    // Watched whether or not a client listens.
    monitor.addBlock(reinterpret_cast<const uchar *>(samples), sampleCount);
    followStreamLevels();
    rtlHub.writeBlock(reinterpret_cast<const uchar *>(samples), sampleCount);
}

void VexaConnector::handleStreamRateTimer()
{
    // Whatever has arrived is read and counted within the next period, even
    // on a stream that has slowed down below its low-water mark.
    if (streamDevice == &vexaStream)
        setStreamLowWater(1);
    emit onStreamRate(streamByteCount);
    streamByteCount = 0;
}
