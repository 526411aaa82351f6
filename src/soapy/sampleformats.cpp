#include "sampleformats.h"

#include <SoapySDR/Formats.hpp>

#include <QtEndian>

#include <cstdint>

namespace {

constexpr std::size_t ComponentsPerSample = 2;
constexpr std::size_t WireComponentSize = 2;
constexpr int HighByteShift = 8;

} // namespace

// Leaves *format untouched when the name is unknown.
bool sampleFormatFromName(const std::string &name, SampleFormat *format)
{
    if (name == SOAPY_SDR_CS16)
        *format = SampleFormat::CS16;
    else if (name == SOAPY_SDR_CF32)
        *format = SampleFormat::CF32;
    else if (name == SOAPY_SDR_CS8)
        *format = SampleFormat::CS8;
    else
        return false;
    return true;
}

// Bytes for one I/Q pair: 4 for CS16, 8 for CF32, 2 for CS8.
std::size_t sampleFormatSize(SampleFormat format)
{
    switch (format) {
    case SampleFormat::CS16:
        return ComponentsPerSample * sizeof(std::int16_t);
    case SampleFormat::CF32:
        return ComponentsPerSample * sizeof(float);
    case SampleFormat::CS8:
        return ComponentsPerSample * sizeof(std::int8_t);
    }
    return 0;
}

void convertSamples(const unsigned char *wire, std::size_t count, SampleFormat format, void *out)
{
    const std::size_t components = count * ComponentsPerSample;
    switch (format) {
    case SampleFormat::CS16:
        // A plain copy on a little-endian host.
        qFromLittleEndian<std::int16_t>(wire, qsizetype(components), out);
        return;
    case SampleFormat::CF32: {
        auto *values = static_cast<float *>(out);
        // Maps -32768 to -1.0 and 32767 to just under 1.0, so the result stays within [-1, 1).
        constexpr float Scale = float(1.0 / FullScale16);
        for (std::size_t i = 0; i < components; ++i)
            values[i] =
                float(qFromLittleEndian<std::int16_t>(wire + i * WireComponentSize)) * Scale;
        return;
    }
    case SampleFormat::CS8: {
        auto *values = static_cast<std::int8_t *>(out);
        // The shift rounds down instead of towards zero: 4660 (0x1234) becomes 18 (0x12), 255
        // becomes 0 and -1 stays -1.
        for (std::size_t i = 0; i < components; ++i)
            values[i] = std::int8_t(
                qFromLittleEndian<std::int16_t>(wire + i * WireComponentSize) >> HighByteShift);
        return;
    }
    }
}
