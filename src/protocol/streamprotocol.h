// The analyzer's I/Q stream: packet records and their explicit little-endian
// decoding and encoding.
//
//   header  (32 bytes): byteOrder u16 @0 (0x55AA), headerVersion u16 @2,
//                       packetType u16 @4, contextSize u32 @16,
//                       sampleCount u32 @20, sampleSize u32 @24
//   context (52 bytes): sampleFormat u16 @16, sampleRate float32 @24
//   samples: I (s16), Q (s16) per 4-byte sample

#ifndef STREAMPROTOCOL_H
#define STREAMPROTOCOL_H

#include <QtGlobal>

constexpr int StreamHeaderSize = 32;
constexpr int StreamContextSize = 52;
constexpr quint16 StreamByteOrderMark = 0x55AA;
constexpr quint16 StreamHeaderVersion = 1;
constexpr quint16 StreamPacketTypeIQ = 1;
constexpr quint16 StreamSampleFormatIQ16 = 2;
constexpr int StreamSampleSize = 4;

// A sample block holds one twentieth of a second, within bounds: a block
// forwarded to the client must neither stall the event loop (a huge rate)
// nor cost a write and a flush per sample (a tiny one).
constexpr int SampleBlocksPerSecond = 20;
constexpr int MinBlockSamples = 256;
constexpr int MaxBlockSamples = 65536;

struct StreamPacketHeader {
    quint16 byteOrder = 0;
    quint16 headerVersion = 0;
    quint16 packetType = 0;
    quint32 contextSize = 0;
    quint32 sampleCount = 0;
    quint32 sampleSize = 0;
};

struct StreamContext {
    quint16 sampleFormat = 0;
    float sampleRate = 0.0f;
};

// bytes must hold StreamHeaderSize / StreamContextSize bytes.
StreamPacketHeader decodeStreamPacketHeader(const uchar *bytes);
StreamContext decodeStreamContext(const uchar *bytes);
// The reverse, for peers that produce a stream (the simulator, tests);
// reserved bytes are written as zero.
void encodeStreamPacketHeader(const StreamPacketHeader &header, uchar *bytes);
void encodeStreamContext(const StreamContext &context, uchar *bytes);

// What a reader does with a packet after checking its header, and after
// checking the context of an I/Q packet. Other packet types and other sample
// formats are skipped; the Bad... results end the stream, and each reader
// words them in its own texts.
enum class StreamCheck {
    Accept, // header: read the context; context: read the samples
    Skip, // skip the rest of the packet
    BadByteOrder,
    BadVersion,
    BadContextSize,
    BadSampleSize,
};
StreamCheck checkStreamPacketHeader(const StreamPacketHeader &header);
StreamCheck checkStreamContext(const StreamPacketHeader &header, const StreamContext &context);
// The bytes of a packet after its header (Skip after the header), or after
// its context (Skip after the context, or the samples after Accept). Formed
// from 32-bit fields, so they cannot overflow 64 bits.
quint64 streamBodyAfterHeader(const StreamPacketHeader &header);
quint64 streamBodyAfterContext(const StreamPacketHeader &header);

// Whether a sample block can be sized for this rate: at least one sample per
// block, and a whole-number rate that fits an int.
bool isUsableSampleRate(float sampleRate);
// Bytes per sample block for a whole-number rate accepted above: a twentieth
// of a second, at least MinBlockSamples and at most MaxBlockSamples.
int sampleBlockSizeForRate(int sampleRate);

#endif // STREAMPROTOCOL_H
