// A fast RTL-TCP client for the benchmarks: one thread in a blocking read
// loop that counts what arrives after the dongle header.

#ifndef BENCH_SINK_H
#define BENCH_SINK_H

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace bench {

// A zero-inserted output sample: two converted bytes, then ten filler bytes.
constexpr int OutputBytesPerSample = 12;
constexpr unsigned char Filler = 0x80;
constexpr unsigned char DongleHeader[12] = { 'R', 'T', 'L', '0', 0, 0, 0, 0, 0, 0, 0, 0 };
// The resampled output's header announces a tuner with 29 gain steps.
constexpr unsigned char DongleHeaderWithGains[12] = { 'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 29 };
constexpr size_t SinkBufferSize = 1 << 20;
// The sink checks the 12-byte group shape on the first stretch of every
// period of output: enough to catch lost or misaligned bytes, cheap enough
// not to slow the sink down.
constexpr quint64 CheckPeriod = quint64(256) << 20;
constexpr quint64 CheckStretch = quint64(1) << 20;
constexpr unsigned char SetSampleRateCommand = 0x02;

// It checks the zero-insertion shape when asked (only the simulator's
// sequence mode never sends a converted byte equal to the filler), and may
// ask for a sample rate first.
class Sink {
public:
    explicit Sink(bool checkShape = true, quint32 requestedRate = 0)
        : checksShape(checkShape)
        , rate(requestedRate)
    {
    }
    ~Sink() { stop(); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    bool connectTo(quint16 port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        if (rate != 0) {
            const quint32 bigEndian = htonl(rate);
            unsigned char command[5] = { SetSampleRateCommand };
            std::memcpy(command + 1, &bigEndian, sizeof bigEndian);
            if (send(fd, command, sizeof command, MSG_NOSIGNAL) != ssize_t(sizeof command))
                return false;
        }
        reader = std::thread([this] { readLoop(); });
        return true;
    }

    void stop()
    {
        if (fd < 0)
            return;
        shutdown(fd, SHUT_RDWR);
        if (reader.joinable())
            reader.join();
        close(fd);
        fd = -1;
    }

    // Output bytes after the dongle header.
    quint64 sampleBytes() const { return received.load(std::memory_order_relaxed); }
    bool headerOk() const { return headerSeen.load() && !headerBad.load(); }
    bool shapeOk() const { return !shapeBad.load(); }

    // CPU time of the reading thread so far, for a measurement of the rest
    // of this process; -1 when the thread has ended or never ran.
    double readerCpuSeconds()
    {
        clockid_t clock {};
        timespec time {};
        if (!reader.joinable() || pthread_getcpuclockid(reader.native_handle(), &clock) != 0
            || clock_gettime(clock, &time) != 0)
            return -1;
        // An ended thread's clock may name another thread: checked after
        // reading, since the flag is set before the thread ends.
        if (ended.load())
            return -1;
        return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
    }

private:
    void readLoop()
    {
        std::vector<unsigned char> buffer(SinkBufferSize);
        size_t headerFill = 0;
        unsigned char header[sizeof DongleHeader] = {};
        quint64 offset = 0;
        for (;;) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                ended = true;
                return;
            }
            const unsigned char *bytes = buffer.data();
            size_t count = size_t(got);
            while (headerFill < sizeof DongleHeader && count > 0) {
                header[headerFill] = *bytes;
                ++headerFill, ++bytes, --count;
                if (headerFill == sizeof DongleHeader) {
                    headerBad = std::memcmp(header, DongleHeader, sizeof header) != 0
                        && std::memcmp(header, DongleHeaderWithGains, sizeof header) != 0;
                    headerSeen = true;
                }
            }
            if (checksShape)
                checkShape(bytes, count, offset);
            offset += count;
            received.store(offset, std::memory_order_relaxed);
        }
    }

    // Each output sample is two converted bytes, never the filler since
    // the simulator's high bytes are never 0, then ten filler bytes.
    void checkShape(const unsigned char *bytes, size_t count, quint64 offset)
    {
        for (size_t i = 0; i < count; ++i) {
            const quint64 position = offset + i;
            if (position % CheckPeriod >= CheckStretch) {
                // Jump to the next checked stretch, if it is in this buffer.
                const quint64 next = (position / CheckPeriod + 1) * CheckPeriod;
                if (next - offset >= count)
                    return;
                i = size_t(next - offset) - 1;
                continue;
            }
            const bool isFiller = position % OutputBytesPerSample >= 2;
            if (isFiller != (bytes[i] == Filler))
                shapeBad = true;
        }
    }

    const bool checksShape;
    const quint32 rate;
    int fd = -1;
    std::thread reader;
    std::atomic<quint64> received { 0 };
    std::atomic<bool> headerSeen { false };
    std::atomic<bool> headerBad { false };
    std::atomic<bool> shapeBad { false };
    std::atomic<bool> ended { false };
};

} // namespace bench

#endif // BENCH_SINK_H
