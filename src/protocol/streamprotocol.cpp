/*
 * Converts the stream's packet header and context between little-endian bytes and structs, and
 * judges the decoded fields. A reader decodes and checks the header, on Accept does the same with
 * the context, and uses the two body functions to learn how many bytes remain after either stage.
 * The decoders take over whatever values the bytes hold, so a field may be relied on only once its
 * check has passed. The rate functions also go in order: the float is tested first, then the
 * whole-number rate is turned into a block size.
 */
#include "streamprotocol.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

StreamPacketHeader decodeStreamPacketHeader(const uchar *bytes)
{
    StreamPacketHeader header;
    header.byteOrder = qFromLittleEndian<quint16>(bytes + 0);
    header.headerVersion = qFromLittleEndian<quint16>(bytes + 2);
    header.packetType = qFromLittleEndian<quint16>(bytes + 4);
    header.contextSize = qFromLittleEndian<quint32>(bytes + 16);
    header.sampleCount = qFromLittleEndian<quint32>(bytes + 20);
    header.sampleSize = qFromLittleEndian<quint32>(bytes + 24);
    return header;
}

StreamContext decodeStreamContext(const uchar *bytes)
{
    StreamContext context;
    context.sampleFormat = qFromLittleEndian<quint16>(bytes + 16);
    // The rate travels as the bits of a 32-bit float: the byte order is settled on an integer, and
    // memcpy then carries the bits over without breaking the aliasing rules.
    const quint32 rateBits = qFromLittleEndian<quint32>(bytes + 24);
    std::memcpy(&context.sampleRate, &rateBits, sizeof context.sampleRate);
    return context;
}

void encodeStreamPacketHeader(const StreamPacketHeader &header, uchar *bytes)
{
    // Must precede the field writes, which leave bytes 6 to 15 and 28 to 31 untouched.
    std::memset(bytes, 0, StreamHeaderSize);
    qToLittleEndian<quint16>(header.byteOrder, bytes + 0);
    qToLittleEndian<quint16>(header.headerVersion, bytes + 2);
    qToLittleEndian<quint16>(header.packetType, bytes + 4);
    qToLittleEndian<quint32>(header.contextSize, bytes + 16);
    qToLittleEndian<quint32>(header.sampleCount, bytes + 20);
    qToLittleEndian<quint32>(header.sampleSize, bytes + 24);
}

void encodeStreamContext(const StreamContext &context, uchar *bytes)
{
    std::memset(bytes, 0, StreamContextSize);
    qToLittleEndian<quint16>(context.sampleFormat, bytes + 16);
    quint32 rateBits = 0;
    std::memcpy(&rateBits, &context.sampleRate, sizeof rateBits);
    qToLittleEndian<quint32>(rateBits, bytes + 24);
}

StreamCheck checkStreamPacketHeader(const StreamPacketHeader &header)
{
    if (header.byteOrder != StreamByteOrderMark)
        return StreamCheck::BadByteOrder;
    if (header.headerVersion != StreamHeaderVersion)
        return StreamCheck::BadVersion;
    // Tested before the context size, so a packet of another type is skipped whatever context it
    // carries.
    if (header.packetType != StreamPacketTypeIQ)
        return StreamCheck::Skip;
    if (header.contextSize != quint32(StreamContextSize))
        return StreamCheck::BadContextSize;
    return StreamCheck::Accept;
}

StreamCheck checkStreamContext(const StreamPacketHeader &header, const StreamContext &context)
{
    if (context.sampleFormat != StreamSampleFormatIQ16)
        return StreamCheck::Skip;
    if (header.sampleSize != quint32(StreamSampleSize))
        return StreamCheck::BadSampleSize;
    return StreamCheck::Accept;
}

quint64 streamBodyAfterHeader(const StreamPacketHeader &header)
{
    return streamBodyAfterContext(header) + header.contextSize;
}

quint64 streamBodyAfterContext(const StreamPacketHeader &header)
{
    // One factor is widened before the product: 65536 samples of 65536 bytes would wrap to 0 in 32
    // bits.
    return quint64(header.sampleCount) * header.sampleSize;
}

bool isUsableSampleRate(float sampleRate)
{
    // 2^31 is exactly representable; every float below it truncates into an int.
    constexpr float IntLimit = 2147483648.0f;
    return std::isfinite(sampleRate) && sampleRate >= float(SampleBlocksPerSecond)
        && sampleRate < IntLimit;
}

int sampleBlockSizeForRate(int sampleRate)
{
    // 48000 S/s gives 2400 samples, 9600 bytes; 2000000 S/s gives 100000, cut to 65536 samples or
    // 262144 bytes.
    const int samples =
        std::clamp(sampleRate / SampleBlocksPerSecond, MinBlockSamples, MaxBlockSamples);
    return samples * StreamSampleSize;
}
