// A minimal SoapySDR host for the throughput benchmark: opens the analyzer
// through the "vexa" module, reads CS16 as fast as readStream gives it, and
// prints the running count with its own clock until it is terminated:
//   streaming
//   samples <count> at <seconds> overflows <count>

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

// Bounds how long a silent stream can hold the loop, so reports keep coming while no samples
// arrive.
constexpr long ReadTimeoutUs = 100000;
constexpr auto ReportPeriod = std::chrono::milliseconds(100);
constexpr int ComponentsPerSample = 2;

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <analyzer address> <control port>\n", argv[0]);
        return 2;
    }
    try {
        SoapySDR::Device *device = SoapySDR::Device::make(
            SoapySDR::Kwargs { { "driver", "vexa" }, { "addr", argv[1] }, { "port", argv[2] } });
        SoapySDR::Stream *stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, { 0 });
        const size_t readSamples = device->getStreamMTU(stream);
        std::vector<std::int16_t> buffer(readSamples * ComponentsPerSample);
        void *buffers[] = { buffer.data() };
        if (device->activateStream(stream) != 0) {
            std::fprintf(stderr, "cannot start the stream\n");
            return 1;
        }
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        // Due at once, so the first pass through the loop already prints a report.
        Clock::time_point nextReport = start;
        unsigned long long total = 0;
        unsigned long long overflows = 0;
        for (;;) {
            int flags = 0;
            long long timeNs = 0;
            const int got =
                device->readStream(stream, buffers, readSamples, flags, timeNs, ReadTimeoutUs);
            if (got > 0) {
                if (total == 0)
                    std::printf("streaming\n");
                total += unsigned(got);
            } else if (got == SOAPY_SDR_OVERFLOW) {
                // An overflow is counted and reading goes on; a timeout is passed over too, while
                // other results without samples end the run.
                ++overflows;
            } else if (got != SOAPY_SDR_TIMEOUT) {
                std::fprintf(stderr, "readStream: %s\n", SoapySDR::errToStr(got));
                return 1;
            }
            const Clock::time_point now = Clock::now();
            if (now >= nextReport) {
                // runSoapy splits this line at single spaces and takes it only with exactly six
                // words, so both must change together.
                std::printf("samples %llu at %.6f overflows %llu\n", total,
                    std::chrono::duration<double>(now - start).count(), overflows);
                // Standard output to a pipe is block buffered; this also pushes out the
                // "streaming" line that the benchmark waits for.
                std::fflush(stdout);
                // Counted from now, not from the missed due time: a report due at 0.100 s but
                // printed at 0.130 s puts the next at 0.230 s, without a catch-up burst.
                nextReport = now + ReportPeriod;
            }
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
