// The analyzer's samples in the formats the module offers: each sample is
// I then Q, 16-bit little-endian values. CS16 keeps them as sent, CF32
// scales them by 1/32768, CS8 keeps the high byte as a signed value.

#ifndef SAMPLEFORMATS_H
#define SAMPLEFORMATS_H

#include <cstddef>
#include <string>

enum class SampleFormat { CS16, CF32, CS8 };

constexpr double FullScale16 = 32768.0;

// false for a format the module does not offer.
bool sampleFormatFromName(const std::string &name, SampleFormat *format);

// Converts count samples (4 bytes each) from wire to out, which holds count
// samples of format.
void convertSamples(const unsigned char *wire, std::size_t count, SampleFormat format, void *out);
std::size_t sampleFormatSize(SampleFormat format);

#endif // SAMPLEFORMATS_H
