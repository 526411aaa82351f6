// The analyzer's I/Q stream: packet reader, sample path, rate meter.

#include "vexaconnector.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr int StreamSkipChunk = 1024;
constexpr int StreamRatePeriodMs = 1000;

// The texts carry a literal %d, which QString::arg() would not fill, so it is replaced here:
// "version %d" with 7 becomes "version 7".
QString withDecimal(const QString &text, quint32 value)
{
    return QString(text).replace(QLatin1String("%d"), QString::number(value));
}

static_assert(int(StreamFramer::Record::Header) == VexaConnector::ReadHeader
        && int(StreamFramer::Record::Skip) == VexaConnector::ReadSkip
        && int(StreamFramer::Record::Context) == VexaConnector::ReadContext
        && int(StreamFramer::Record::Samples) == VexaConnector::ReadSamples,
    "the reader's states are the framer's records");

} // namespace

// Starts a run once per connection attempt: the state leaves SeqStreamConnecting here, so a
// repeated or unrelated socket signal changes nothing.
void VexaConnector::handleVexaStreamState(QAbstractSocket::SocketState socketState)
{
    if (socketState != QAbstractSocket::ConnectedState || sequenceState != SeqStreamConnecting)
        return;
    emit onStateReport(StateRunning, tr("Vexa streaming active."));
    sequenceState = SeqReady;
    // A fuzzer's or benchmark's device is not watched: nothing waits on it.
    if (readFrom.stream == &vexaStream)
        streamWatchdog.await(ReplyWatchdog::Awaited::StreamData);
    else
        streamWatchdog.clear();
    streamByteCount = 0;
    streamRateTimer.start(StreamRatePeriodMs);
    streamFramer.reset();
    // Equals no usable rate, so the first context record goes through the whole set-up in
    // setUpSampleBlock(), even at the previous run's rate.
    activeSampleRate = -1;
    sampleBlockSize = 0;
    sampleBufferFill = 0;
    streamLowWater.reset();
    rtlHub.setStreaming(true);
    monitor.reset();
    fcentSent.reset();
    autoReferenceLevel.reset();
    std::vector<float> levels;
    for (const ReferenceLevelEntry &entry : std::as_const(rlList))
        levels.push_back(entry.value);
    autoReferenceLevel.setListed(std::move(levels));
    // The analyzer starts where the client asked to be (the default until a
    // client has asked), then takes the levels the user has chosen.
    fcentPending = true;
    if (autoReferenceLevel.isEnabled())
        startAutomaticReferenceLevel();
    sendPendingTuning();
}

// Runs the stream from another device in the socket's place. The state is forced first because
// handleVexaStreamState() ignores a connection in any other state. Only the pointer is kept, so
// the device must outlive the reading.
void VexaConnector::attachStreamDevice(QIODevice *device)
{
    readFrom.stream = device;
    sequenceState = SeqStreamConnecting;
    handleVexaStreamState(QAbstractSocket::ConnectedState);
}

void VexaConnector::countStreamBytes(qint64 count)
{
    // Saturates: a second of a very fast stream must not wrap the count.
    const qint64 sum = qint64(streamByteCount) + count;
    // Summed in 64 bits first: 2147483000 plus 1024 gives 2147484024, which is stored as
    // 2147483647.
    streamByteCount = int(std::min<qint64>(sum, std::numeric_limits<int>::max()));
}

void VexaConnector::handleVexaStreamReadyRead()
{
    readStream();
    // Asked after the read, which may have ended the run. The mark depends on what the current
    // block still lacks.
    if (isStreaming() && readFrom.stream == &vexaStream)
        streamLowWater.apply(vexaStream,
            streamLowWater.bytesToWaitFor(
                streamFramer, sampleBlockSize - sampleBufferFill, vexaStream.bytesAvailable()));
}

// Takes one record, or a piece of one, each pass until the data runs out or the run ends.
// Returning midway loses nothing: the framer and sampleBufferFill hold the position, and the next
// call resumes there.
void VexaConnector::readStream()
{
    for (;;) {
        // A failed or stopped run reads nothing more.
        if (sequenceState != SeqReady && sequenceState != SeqTuningSent)
            return;
        if (!readFrom.stream->isReadable())
            return;
        switch (streamReadState()) {
        case ReadHeader:
        case ReadContext: {
            // The framer asks for the whole record, so it is decoded in place.
            const int size = int(streamFramer.bytesNeeded());
            if (readFrom.stream->bytesAvailable() < size)
                return;
            // Shared by both kinds of record, so bytesNeeded() must not exceed StreamContextSize
            // in these two states.
            uchar bytes[StreamContextSize];
            if (readFrom.stream->read(reinterpret_cast<char *>(bytes), size) != size) {
                stopWithStreamError(tr("Vexa stream read error"));
                return;
            }
            countStreamBytes(size);
            if (!takeStreamRecord(streamFramer.next(bytes, std::size_t(size))))
                return;
            break;
        }
        case ReadSkip: {
            char scratch[StreamSkipChunk];
            // Compared as quint64 before narrowing, so a huge remainder is still capped; 2500
            // bytes go as 1024, 1024 and 452.
            const qint64 wanted = std::min<quint64>(streamFramer.bytesNeeded(), StreamSkipChunk);
            const qint64 got = readFrom.stream->read(scratch, wanted);
            if (got < 0) {
                stopWithStreamError(tr("Vexa stream read error"));
                return;
            }
            countStreamBytes(got);
            streamFramer.next(reinterpret_cast<const uchar *>(scratch), std::size_t(got));
            // A short read means the device is drained for now; the framer already knows of the
            // bytes that came.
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

// Returns false only after stopWithStreamError() has been called; a packet to be skipped gives
// true, and reading goes on.
bool VexaConnector::takeStreamRecord(const StreamFramer::Frame &frame)
{
    const StreamPacketHeader &header = streamFramer.header();
    if (frame.event == StreamFramer::Event::Header) {
        switch (frame.verdict) {
        case StreamCheck::BadByteOrder:
            stopWithStreamError(tr("Unsupported stream byte order %1 detected")
                                    .arg(header.byteOrder, 4, 16, QLatin1Char('0')));
            return false;
        case StreamCheck::BadVersion:
            stopWithStreamError(
                withDecimal(tr("Unknown stream header version %d detected"), header.headerVersion));
            return false;
        case StreamCheck::BadContextSize:
            stopWithStreamError(withDecimal(
                tr("Incompatible stream context size %d detected"), header.contextSize));
            return false;
        case StreamCheck::Accept:
        case StreamCheck::Skip:
        case StreamCheck::BadSampleSize:
            return true;
        }
    }
    if (frame.event != StreamFramer::Event::Context || frame.verdict == StreamCheck::Skip)
        return true;
    if (frame.verdict != StreamCheck::Accept) {
        stopWithStreamError(
            withDecimal(tr("Incompatible sample size %d detected"), header.sampleSize));
        return false;
    }
    // Must come before setUpSampleBlock(), which overwrites activeSampleRate: the flag tells
    // whether this packet keeps the rate already in force.
    streamLowWater.notePacket(
        header.sampleCount, streamFramer.context().sampleRate == float(activeSampleRate));
    return setUpSampleBlock();
}

bool VexaConnector::setUpSampleBlock()
{
    const float sampleRate = streamFramer.context().sampleRate;
    // Converting such a float to int is undefined, and a block must hold at
    // least one sample.
    if (!isUsableSampleRate(sampleRate)) {
        stopWithStreamError(tr("Unsupported stream sample rate %1").arg(double(sampleRate)));
        return false;
    }
    if (sampleRate == float(activeSampleRate))
        return true;
    activeSampleRate = int(sampleRate);
    // Drops the partial block, so that no block mixes samples of two rates.
    sampleBufferFill = 0;
    if (!rtlHub.setInputRate(activeSampleRate)) {
        stopWithStreamError(tr("Stream sample rate %1 is too high to resample")
                                .arg(QString::number(activeSampleRate)));
        return false;
    }
    monitor.setSampleRate(activeSampleRate);
    autoReferenceLevel.setSampleRate(activeSampleRate);
    sampleBlockSize = sampleBlockSizeForRate(activeSampleRate);
    // The buffer only grows: after a change to a smaller block it stays longer than needed, so
    // sampleBlockSize, not its size(), bounds the data.
    if (sampleBuffer.size() < sampleBlockSize) {
        try {
            sampleBuffer.resize(sampleBlockSize);
        } catch (const std::bad_alloc &) {
        }
        // A failed resize leaves the old, smaller size, which this test turns into an error.
        if (sampleBuffer.size() != sampleBlockSize) {
            stopWithStreamError(tr("Out of memory while allocating sample buffer"));
            return false;
        }
    }
    return true;
}

// Returns true once the packet's samples are used up, and false when the device has no more for
// now or the read failed. A block may span packets, as its fill carries over to the next one.
bool VexaConnector::readSamples()
{
    for (;;) {
        if (!readFrom.stream->isReadable())
            return false;
        // No read crosses the end of the block or of the packet.
        const qint64 wanted = std::min<quint64>(
            quint64(sampleBlockSize - sampleBufferFill), streamFramer.bytesNeeded());
        char *run = sampleBuffer.data() + sampleBufferFill;
        // With a 4096-byte block holding 3000 bytes and 2000 left in the packet, this reads 1096,
        // the block is forwarded, and the next pass puts the other 904 at the start of a new
        // block.
        const qint64 got = readFrom.stream->read(run, wanted);
        if (got < 0) {
            stopWithStreamError(tr("Vexa stream read error"));
            return false;
        }
        countStreamBytes(got);
        streamFramer.next(reinterpret_cast<const uchar *>(run), std::size_t(got));
        sampleBufferFill += int(got);
        if (sampleBufferFill >= sampleBlockSize) {
            // The samples are valid only during this call, as the next read overwrites the buffer.
            forwardSampleBlock(sampleBuffer.constData(), sampleBlockSize / StreamSampleSize);
            sampleBufferFill = 0;
        }
        if (streamReadState() != ReadSamples)
            return true;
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
    if (readFrom.stream == &vexaStream)
        streamLowWater.apply(vexaStream, 1);
    // Counted once a second: restarting the wait at every read would cost
    // more than the precision is worth.
    if (streamByteCount > 0)
        streamWatchdog.progress();
    // The period is 1000 ms, so the count is itself bytes per second, headers and skipped data
    // included. A period without data reports 0.
    emit onStreamRate(streamByteCount);
    streamByteCount = 0;
}
