// The simulator's deterministic signal: sample k (counted from the start of a
// stream connection) is a pure function of k, so a test can predict every
// byte the bridge forwards.
//
//   I = high byte 1 + k mod 255,           low byte (37 j) mod 256
//   Q = high byte 1 + (k div 255) mod 255, low byte (91 j + 11) mod 256
//   with j = k mod (255 * 255)
//
// The whole sample repeats after 255 * 255 samples, so a table of one period
// (plus a packet) serves every packet exactly, low bytes included.
// The bridge keeps only the high bytes. They never are 0, so a forwarded
// sample never reads as the bridge's zero fill (0x80), and together they
// repeat only after 255 * 255 samples, so a misaligned or skipped byte shows.

#ifndef SAMPLESEQUENCE_H
#define SAMPLESEQUENCE_H

#include <QtGlobal>

namespace SampleSequence {

constexpr quint32 HighByteSteps = 255;
constexpr quint32 Period = HighByteSteps * HighByteSteps;
constexpr int BytesPerSample = 4;

constexpr quint8 highI(quint64 k) { return quint8(1 + k % HighByteSteps); }

constexpr quint8 highQ(quint64 k) { return quint8(1 + (k / HighByteSteps) % HighByteSteps); }

constexpr quint8 lowI(quint64 k) { return quint8((k % Period) * 37); }

constexpr quint8 lowQ(quint64 k) { return quint8((k % Period) * 91 + 11); }

// The 4-byte little-endian sample as the analyzer sends it.
inline void writeSample(quint64 k, uchar *out)
{
    out[0] = lowI(k);
    out[1] = highI(k);
    out[2] = lowQ(k);
    out[3] = highQ(k);
}

// The sample index modulo Period that produced these two high bytes.
constexpr quint32 indexOfHighBytes(quint8 hi, quint8 hq)
{
    return quint32(hq - 1) * HighByteSteps + quint32(hi - 1);
}

} // namespace SampleSequence

#endif // SAMPLESEQUENCE_H
