#include "vexasamplestream.h"

#include "frontendrules.h"
#include "streamframer.h"
#include "streamprotocol.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Logger.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// How often a blocked reader looks at the stop flag (shutdown also wakes it).
constexpr int PollMs = 100;
constexpr std::size_t StagingSize = std::size_t(256) << 10;
constexpr int MillisecondsPerSecond = 1000;

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

} // namespace

VexaSampleStream::~VexaSampleStream() { stop(); }

void VexaSampleStream::start(const std::string &host, std::uint16_t port, int timeoutMs)
{
    stop();
    where = SocketConnection::endpoint(host, port);
    socket.open(host, port, timeoutMs);
    beginRun();
    stopping = false;
    reader = std::thread(&VexaSampleStream::run, this);
}

void VexaSampleStream::beginRun()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        readAt = 0;
        fill = 0;
        writtenTotal = 0;
        readTotal = 0;
        dropping = false;
        gapPending = false;
        failed = false;
        active = true;
    }
    staging.resize(StagingSize);
    stagedAt = 0;
    stagedEnd = 0;
    framer.reset();
    ringRate = -1;
    rate = 0.0;
    lastPacket = std::chrono::steady_clock::now();
}

void VexaSampleStream::stop()
{
    if (reader.joinable()) {
        stopping = true;
        socket.shutdown();
        reader.join();
    }
    socket.close();
    std::lock_guard<std::mutex> lock(mutex);
    fill = 0;
    active = false;
    arrived.notify_all();
}

void VexaSampleStream::fault(const std::string &text)
{
    if (stopping)
        return;
    SoapySDR_logf(SOAPY_SDR_ERROR, "Vexa stream from %s: %s", where.c_str(), text.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    failed = true;
    arrived.notify_all();
}

bool VexaSampleStream::stalled()
{
    const auto since = std::chrono::steady_clock::now() - lastPacket;
    if (since < std::chrono::milliseconds(VexaControl::StreamStallTimeoutMs))
        return false;
    fault("no I/Q packet within "
        + std::to_string(VexaControl::StreamStallTimeoutMs / MillisecondsPerSecond)
        + " s while streaming; the analyzer stopped sending");
    return true;
}

bool VexaSampleStream::refill()
{
    stagedAt = 0;
    stagedEnd = 0;
    while (!stopping) {
        std::string cause;
        const long got = socket.receive(staging.data(), staging.size(), PollMs, &cause);
        if (got == SocketConnection::ReceiveClosed) {
            fault(cause + " while streaming; another program may have taken the analyzer");
            return false;
        }
        // Bytes that bring no packet do not keep a stream alive.
        if (stalled())
            return false;
        if (got > 0) {
            stagedEnd = std::size_t(got);
            return true;
        }
    }
    return false;
}

void VexaSampleStream::resizeRing(int sampleRate, std::uint64_t packetBytes)
{
    const std::uint64_t second = std::uint64_t(sampleRate) * StreamSampleSize;
    const std::size_t capacity = std::size_t(std::min<std::uint64_t>(
        std::max(second, packetBytes), MaxRingBytes / StreamSampleSize * StreamSampleSize));
    std::lock_guard<std::mutex> lock(mutex);
    if (capacity == ringSize)
        return;
    // Once per change of rate: keep what the host has not read yet, as far
    // as it fits; losing the newest samples is a gap like any other. The new
    // ring is not cleared: a page is touched only once samples reach it.
    std::unique_ptr<char[]> resized(new char[capacity]);
    const std::size_t kept = fill <= capacity ? fill : capacity;
    const std::size_t beforeWrap = std::min(kept, ringSize - readAt);
    if (kept > 0) {
        std::memcpy(resized.get(), ring.get() + readAt, beforeWrap);
        std::memcpy(resized.get() + beforeWrap, ring.get(), kept - beforeWrap);
    }
    if (kept < fill) {
        writtenTotal -= fill - kept;
        if (!gapPending || gapAt > writtenTotal) {
            gapPending = true;
            gapAt = writtenTotal;
        }
    }
    ring = std::move(resized);
    ringSize = capacity;
    readAt = 0;
    fill = kept;
}

void VexaSampleStream::beginPacket(std::uint64_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (size > ringSize - fill) {
        // The host is behind: lose the whole packet, and mark where.
        if (!dropping && !gapPending) {
            gapPending = true;
            gapAt = writtenTotal;
        }
        dropping = true;
    } else {
        dropping = false;
        writeAt = (readAt + fill) % ringSize;
        packetAt = writeAt;
        packetSize = size;
        packetLeft = size;
    }
}

void VexaSampleStream::takeSamples(const uchar *data, std::size_t size)
{
    if (dropping)
        return;
    const std::size_t taken = size;
    // The room was taken for the whole packet; the host only ever frees
    // more, so the bytes are copied into the ring without the lock and
    // handed over as they come.
    while (size > 0) {
        const std::size_t piece = std::min(size, ringSize - writeAt);
        std::memcpy(ring.get() + writeAt, data, piece);
        data += piece;
        writeAt = (writeAt + piece) % ringSize;
        size -= piece;
        std::lock_guard<std::mutex> lock(mutex);
        fill += piece;
        writtenTotal += piece;
        arrived.notify_one();
    }
    // Only this thread writes the ring, so a whole packet is still there
    // once its last run came, in at most two runs of whole samples.
    packetLeft -= std::min<std::uint64_t>(packetLeft, taken);
    if (packetLeft == 0 && sampleObserver) {
        const std::size_t first =
            std::size_t(std::min<std::uint64_t>(packetSize, ringSize - packetAt));
        sampleObserver(reinterpret_cast<const unsigned char *>(ring.get()) + packetAt,
            first / StreamSampleSize, ringRate);
        if (packetSize > first)
            sampleObserver(reinterpret_cast<const unsigned char *>(ring.get()),
                std::size_t(packetSize - first) / StreamSampleSize, ringRate);
    }
}

void VexaSampleStream::run()
{
    while (!stopping) {
        if (stagedAt == stagedEnd && !refill())
            return;
        const std::size_t used =
            take(reinterpret_cast<const uchar *>(staging.data()) + stagedAt, stagedEnd - stagedAt);
        if (used == 0)
            return;
        stagedAt += used;
    }
}

std::size_t VexaSampleStream::take(const uchar *data, std::size_t size)
{
    const StreamFramer::Frame frame = framer.next(data, size);
    const StreamPacketHeader &header = framer.header();
    switch (frame.event) {
    case StreamFramer::Event::Header:
        switch (frame.verdict) {
        case StreamCheck::BadByteOrder:
            fault("unsupported byte order " + hex4(header.byteOrder));
            return 0;
        case StreamCheck::BadVersion:
            fault("unknown header version " + std::to_string(header.headerVersion));
            return 0;
        case StreamCheck::BadContextSize:
            fault("incompatible context size " + std::to_string(header.contextSize));
            return 0;
        case StreamCheck::Accept:
        case StreamCheck::Skip:
        case StreamCheck::BadSampleSize:
            break;
        }
        break;
    case StreamFramer::Event::Context: {
        if (frame.verdict == StreamCheck::Skip)
            break;
        if (frame.verdict != StreamCheck::Accept) {
            fault("incompatible sample size " + std::to_string(header.sampleSize));
            return 0;
        }
        const float sampleRate = framer.context().sampleRate;
        if (!isUsableSampleRate(sampleRate)) {
            fault("unsupported sample rate " + std::to_string(sampleRate));
            return 0;
        }
        const std::uint64_t bytes = streamBodyAfterContext(header);
        if (int(sampleRate) != ringRate) {
            ringRate = int(sampleRate);
            resizeRing(ringRate, bytes);
        }
        rate = double(sampleRate);
        lastPacket = std::chrono::steady_clock::now();
        beginPacket(bytes);
        break;
    }
    case StreamFramer::Event::Samples:
        takeSamples(frame.samples, frame.used);
        break;
    case StreamFramer::Event::NeedMore:
    case StreamFramer::Event::Skipped:
    case StreamFramer::Event::Stopped:
        break;
    }
    return frame.used;
}

int VexaSampleStream::read(void *out, std::size_t maxSamples, SampleFormat format, long timeoutUs)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [this] {
        // The reader hands bytes over as they come, so a sample may be partial.
        // A stopped stream brings nothing until it is started again.
        return active && (fill >= StreamSampleSize || failed || (gapPending && readTotal == gapAt));
    };
    // A host that only polls is not put to sleep: even a wait of no time
    // would sleep for the timer's slack.
    if (!ready()
        && (timeoutUs <= 0 || !arrived.wait_for(lock, std::chrono::microseconds(timeoutUs), ready)))
        return SOAPY_SDR_TIMEOUT;
    if (gapPending && readTotal == gapAt) {
        gapPending = false;
        return SOAPY_SDR_OVERFLOW;
    }
    if (fill < StreamSampleSize)
        return failed ? SOAPY_SDR_STREAM_ERROR : SOAPY_SDR_TIMEOUT;
    std::size_t count = std::min(fill / StreamSampleSize, maxSamples);
    if (gapPending)
        count = std::min<std::size_t>(count, (gapAt - readTotal) / StreamSampleSize);
    auto *target = static_cast<unsigned char *>(out);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t piece = std::min(count - done, (ringSize - readAt) / StreamSampleSize);
        convertSamples(reinterpret_cast<const unsigned char *>(ring.get()) + readAt, piece, format,
            target + done * sampleFormatSize(format));
        readAt = (readAt + piece * StreamSampleSize) % ringSize;
        done += piece;
    }
    fill -= count * StreamSampleSize;
    readTotal += count * StreamSampleSize;
    return int(count);
}
