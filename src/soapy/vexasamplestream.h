// The analyzer's I/Q stream for the SoapySDR module: a thread reads the
// packets (checked by the protocol library) into a bounded ring of raw
// 4-byte samples, and readStream takes them out in the host's format.
//
// The ring holds one second of samples at the stream's rate (one packet
// when a packet is longer), and never more than 64 MiB. A packet that does
// not fit is dropped whole, and the host is told once per such episode,
// at the place of the gap.
//
// A stream that brings no I/Q packet for StreamStallTimeoutMs fails, like
// a lost connection. Between stop and the next start a read finds no
// samples: it waits its time and answers SOAPY_SDR_TIMEOUT.

#ifndef VEXASAMPLESTREAM_H
#define VEXASAMPLESTREAM_H

#include "sampleformats.h"
#include "socketconnection.h"
#include "streamframer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class VexaSampleStream {
public:
    static constexpr std::size_t MaxRingBytes = std::size_t(64) << 20;

    VexaSampleStream() = default;
    ~VexaSampleStream();
    VexaSampleStream(const VexaSampleStream &) = delete;
    VexaSampleStream &operator=(const VexaSampleStream &) = delete;

    // Connects to the stream port and starts reading; throws like
    // SocketConnection::open.
    void start(const std::string &host, std::uint16_t port, int timeoutMs);
    // Stops the reader and closes the connection; samples not read are lost.
    void stop();

    // Up to maxSamples samples in format into out, waiting up to timeoutUs
    // for the first: the count, or SOAPY_SDR_TIMEOUT, SOAPY_SDR_OVERFLOW or
    // SOAPY_SDR_STREAM_ERROR (once the stream failed, until it is stopped).
    int read(void *out, std::size_t maxSamples, SampleFormat format, long timeoutUs);

    // The sample rate of the last I/Q packet, 0 before the first.
    double reportedRate() const { return rate.load(); }

    // Called on the reader thread with each packet's samples as they came
    // (count 4-byte samples at the stream's rate). Set before start.
    using SampleObserver =
        std::function<void(const unsigned char *samples, std::size_t count, int sampleRate)>;
    void setSampleObserver(SampleObserver observer) { sampleObserver = std::move(observer); }

private:
    friend class VexaSampleStreamProbe;

    // Makes the ring and the framer ready for a new stream.
    void beginRun();
    void run();
    // Reads one record's worth of data (size bytes) into the ring: the
    // bytes taken, 0 when the stream failed.
    std::size_t take(const unsigned char *data, std::size_t size);
    bool refill();
    // The samples of a packet: room for all of them taken in the ring, or
    // the packet dropped; then its runs as the framer finds them.
    void beginPacket(std::uint64_t size);
    void takeSamples(const unsigned char *data, std::size_t size);
    void resizeRing(int sampleRate, std::uint64_t packetBytes);
    void fault(const std::string &text);
    // Fails the stream once no I/Q packet came for too long.
    bool stalled();

    std::string where;
    SocketConnection socket;
    std::thread reader;
    std::atomic<bool> stopping { false };
    std::atomic<double> rate { 0.0 };
    int ringRate = -1;
    // When the last I/Q packet (or the start) came.
    std::chrono::steady_clock::time_point lastPacket;
    SampleObserver sampleObserver;
    StreamFramer framer;
    // Bytes received and not yet parsed: one large read serves many small
    // packets, where a read per header, context and sample run would cost a
    // system call each.
    std::vector<char> staging;
    std::size_t stagedAt = 0;
    std::size_t stagedEnd = 0;
    // Where the current packet's next samples go in the ring.
    std::size_t writeAt = 0;
    // Where the packet being received starts in the ring, its size, and
    // the bytes of it still to come, for the sample observer.
    std::size_t packetAt = 0;
    std::uint64_t packetSize = 0;
    std::uint64_t packetLeft = 0;

    std::mutex mutex;
    std::condition_variable arrived;
    std::unique_ptr<char[]> ring;
    std::size_t ringSize = 0;
    std::size_t readAt = 0;
    std::size_t fill = 0;
    std::uint64_t writtenTotal = 0;
    std::uint64_t readTotal = 0;
    bool dropping = false;
    bool gapPending = false;
    std::uint64_t gapAt = 0;
    bool failed = false;
    bool active = false; // between start and stop
};

#endif // VEXASAMPLESTREAM_H
