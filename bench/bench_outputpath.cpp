// The bridge's per-block output path on its own, for instruction counts
// under callgrind: analyzer blocks go through the output stage (decode,
// resample or zero insertion, quantise, chunked writes) to one client that
// takes every byte. Prints the output samples written, so counts divide
// into a cost per output sample, for example
//   valgrind --tool=callgrind --collect-atstart=no
//   --toggle-collect='RtlOutputStage::writeBlock*'
//   bench_outputpath --resampled 400000 2400000 200

#include "rtloutputstage.h"

#include <QIODevice>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Analyzer samples per block, as the stream delivers them at 400 kS/s.
constexpr int BlockSamples = 8192;
constexpr int AnalyzerSampleBytes = 4;

// A client that takes every byte at once, counting them.
class Sink final : public QIODevice {
public:
    qint64 written = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        written += size;
        return size;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5
        || (std::strcmp(argv[1], "--resampled") != 0 && std::strcmp(argv[1], "--zero") != 0)) {
        std::fprintf(
            stderr, "usage: %s --resampled|--zero analyzer-rate client-rate blocks\n", argv[0]);
        return 2;
    }
    const bool resampled = std::strcmp(argv[1], "--resampled") == 0;
    const int analyzerRate = std::atoi(argv[2]);
    const auto clientRate = quint32(std::atoi(argv[3]));
    const int blocks = std::atoi(argv[4]);

    // A slow tone near full scale, little-endian 16-bit I and Q.
    std::vector<uchar> block(std::size_t(BlockSamples) * AnalyzerSampleBytes);
    for (int n = 0; n < BlockSamples; ++n) {
        const auto i = qint16(20000 * ((n % 64) - 32) / 32);
        const auto q = qint16(-i);
        block[std::size_t(4 * n)] = uchar(i & 0xff);
        block[std::size_t(4 * n + 1)] = uchar((i >> 8) & 0xff);
        block[std::size_t(4 * n + 2)] = uchar(q & 0xff);
        block[std::size_t(4 * n + 3)] = uchar((q >> 8) & 0xff);
    }

    RtlOutputStage stage;
    stage.setMode(resampled ? RtlOutputMode::Resampled : RtlOutputMode::ZeroInsertion);
    Sink sink;
    sink.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    stage.addSink(&sink);
    if (!stage.setInputRate(analyzerRate) || (resampled && !stage.requestRate(&sink, clientRate))) {
        std::fprintf(stderr, "rates refused\n");
        return 1;
    }
    for (int b = 0; b < blocks; ++b)
        stage.writeBlock(block.data(), BlockSamples);
    std::printf("%lld output samples\n", static_cast<long long>(sink.written / 2));
    return 0;
}
