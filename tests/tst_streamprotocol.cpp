// The analyzer stream's pure pieces: decoding and encoding of the packet
// records, the sample conversion and the sample-rate checks.

#include "iqsamples.h"
#include "streamprotocol.h"

#include <QByteArray>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// The pointer borrows the array's storage: it is valid while the array lives and is not changed.
const uchar *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const uchar *>(bytes.constData());
}

// What the client must receive for one input component: its value scaled
// to 8 bits by flooring, shifted so that 128 is zero.
uchar expectedComponent(qint16 value) { return uchar(int(std::floor(value / 256.0)) + 128); }

// The expected output of a run of 4-byte samples, built from the numbers
// rather than from the bytes.
QByteArray expectedOutput(const QByteArray &input)
{
    QByteArray output;
    // A tail shorter than one sample adds no output.
    for (int at = 0; at + StreamSampleSize <= input.size(); at += StreamSampleSize) {
        const auto i = qint16(quint16(uchar(input[at]) | uchar(input[at + 1]) << 8));
        const auto q = qint16(quint16(uchar(input[at + 2]) | uchar(input[at + 3]) << 8));
        output += char(expectedComponent(i));
        output += char(expectedComponent(q));
        output += QByteArray(10, '\x80');
    }
    return output;
}

} // namespace

// The conversion is compared both with bytes written out by hand and with expectedOutput. The edge
// value test holds expectedComponent itself to literal numbers, so the long runs rest on a formula
// that has been checked.
class tst_StreamProtocol : public QObject {
    Q_OBJECT

private slots:
    void decodeHeader_data();
    void decodeHeader();
    void decodeContext_data();
    void decodeContext();
    void encodeZeroesReservedBytes();
    void conversion_data();
    void conversion();
    void conversionEdgeValues_data();
    void conversionEdgeValues();
    void conversionEveryValue();
    void conversionLengths_data();
    void conversionLengths();
    void usableSampleRate_data();
    void usableSampleRate();
    void sampleBlockSize_data();
    void sampleBlockSize();
    void packetChecks_data();
    void packetChecks();
};

void tst_StreamProtocol::decodeHeader_data()
{
    // The columns are uint even for 16-bit fields; the test widens the decoded values to match.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint>("byteOrder");
    QTest::addColumn<uint>("headerVersion");
    QTest::addColumn<uint>("packetType");
    QTest::addColumn<uint>("contextSize");
    QTest::addColumn<uint>("sampleCount");
    QTest::addColumn<uint>("sampleSize");

    // Reserved bytes are 0xEE so that a field read at the wrong offset shows.
    QTest::newRow("I/Q packet") << QByteArray::fromHex("aa55 0100 0100 eeeeeeeeeeeeeeeeeeee"
                                                       "34000000 78563412 04000000 eeeeeeee")
                                << 0x55AAu << 1u << 1u << 52u << 0x12345678u << 4u;
    // Decoding does not judge or correct the byte order: bytes 55 aa come out as 0xAA55, and the
    // other fields are still read low byte first. Refusing such a header is left to
    // checkStreamPacketHeader.
    QTest::newRow("swapped byte order")
        << QByteArray::fromHex("55aa 0200 0700 eeeeeeeeeeeeeeeeeeee"
                               "0a000000 03000000 02000000 eeeeeeee")
        << 0xAA55u << 2u << 7u << 10u << 3u << 2u;
    // With every bit set, a 16-bit field must stop at 0xFFFF, so a read that is too wide or
    // extends a sign shows.
    QTest::newRow("highest values") << QByteArray(StreamHeaderSize, '\xff') << 0xFFFFu << 0xFFFFu
                                    << 0xFFFFu << 0xFFFFFFFFu << 0xFFFFFFFFu << 0xFFFFFFFFu;
}

void tst_StreamProtocol::decodeHeader()
{
    QFETCH(QByteArray, bytes);
    // The decoder gets a pointer without a length, so the row's size is checked before the call.
    QCOMPARE(bytes.size(), StreamHeaderSize);
    const StreamPacketHeader header = decodeStreamPacketHeader(bytesOf(bytes));
    QTEST(uint(header.byteOrder), "byteOrder");
    QTEST(uint(header.headerVersion), "headerVersion");
    QTEST(uint(header.packetType), "packetType");
    QTEST(uint(header.contextSize), "contextSize");
    QTEST(uint(header.sampleCount), "sampleCount");
    QTEST(uint(header.sampleSize), "sampleSize");
}

void tst_StreamProtocol::decodeContext_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint>("sampleFormat");
    QTest::addColumn<float>("sampleRate");

    // The context is 16 reserved bytes, the format at offset 16, 6 reserved bytes, the rate at
    // offset 24 and 24 reserved bytes: 52 in all.
    const QByteArray reserved16(16, '\xee');
    const QByteArray reserved6(6, '\xee');
    const QByteArray reserved24(24, '\xee');
    // Bytes 00 50 c3 48 are 0x48C35000 read low byte first, the IEEE 754 single for 400000.
    QTest::newRow("400 kS/s") << reserved16 + QByteArray::fromHex("0200") + reserved6
            + QByteArray::fromHex("0050c348")
            + reserved24 << 2u << 400000.0f;
    QTest::newRow("negative fraction") << reserved16 + QByteArray::fromHex("0100") + reserved6
            + QByteArray::fromHex("0000c0bf")
            + reserved24 << 1u << -1.5f;
    // An infinite rate is decoded as it stands; isUsableSampleRate is what turns it down.
    QTest::newRow("infinity") << reserved16 + QByteArray::fromHex("ffff") + reserved6
            + QByteArray::fromHex("0000807f") + reserved24
                              << 0xFFFFu << std::numeric_limits<float>::infinity();
}

void tst_StreamProtocol::decodeContext()
{
    QFETCH(QByteArray, bytes);
    QCOMPARE(bytes.size(), StreamContextSize);
    const StreamContext context = decodeStreamContext(bytesOf(bytes));
    QTEST(uint(context.sampleFormat), "sampleFormat");
    QTEST(context.sampleRate, "sampleRate");

    QByteArray nanBytes = bytes;
    // The four rate bytes become 0x7FC00000, a quiet NaN. NaN is not equal even to itself, so the
    // result is tested with isnan instead of being compared.
    nanBytes.replace(24, 4, QByteArray::fromHex("0000c07f"));
    QVERIFY(std::isnan(decodeStreamContext(bytesOf(nanBytes)).sampleRate));
}

void tst_StreamProtocol::encodeZeroesReservedBytes()
{
    StreamPacketHeader header;
    header.byteOrder = StreamByteOrderMark;
    header.headerVersion = 1;
    header.packetType = 7;
    header.contextSize = 10;
    header.sampleCount = 0x12345678;
    header.sampleSize = 0xA1B2C3D4;
    // The buffer starts as 0xCC, so a reserved byte that the encoder left alone would show up as
    // cc instead of 00.
    QByteArray bytes(StreamHeaderSize, '\xcc');
    encodeStreamPacketHeader(header, reinterpret_cast<uchar *>(bytes.data()));
    // The four bytes of the count and of the size all differ, so a wrong order shows: 0xA1B2C3D4
    // must appear as d4 c3 b2 a1.
    QCOMPARE(bytes.toHex(),
        QByteArray("aa5501000700000000000000000000000a00000078563412d4c3b2a100000000"));

    StreamContext context;
    context.sampleFormat = 2;
    context.sampleRate = 400000.0f;
    QByteArray contextBytes(StreamContextSize, '\xcc');
    encodeStreamContext(context, reinterpret_cast<uchar *>(contextBytes.data()));
    QCOMPARE(contextBytes,
        QByteArray(16, '\0') + QByteArray::fromHex("0200") + QByteArray(6, '\0')
            + QByteArray::fromHex("0050c348") + QByteArray(24, '\0'));
}

void tst_StreamProtocol::conversion_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");

    const QByteArray tenZeros(10, '\x80');
    // Q is 0xABCD = -21555; divided by 256 that is about -84.2, which floors to -85, and -85 + 128
    // = 43 = 0x2B.
    QTest::newRow("mixed signs") << QByteArray::fromHex("3412cdab")
                                 << QByteArray::fromHex("922b") + tenZeros;
    QTest::newRow("full scale") << QByteArray::fromHex("007f0080")
                                << QByteArray::fromHex("ff00") + tenZeros;
    QTest::newRow("zero") << QByteArray::fromHex("00000000") << QByteArray(12, '\x80');
    QTest::newRow("two samples keep their order")
        << QByteArray::fromHex("3412cdab007f0080")
        << QByteArray::fromHex("922b") + tenZeros + QByteArray::fromHex("ff00") + tenZeros;
}

void tst_StreamProtocol::conversion()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    // The buffer takes its size from the expected output, so a row must list 12 output bytes for
    // each 4 input bytes.
    QByteArray got(output.size(), '\xcc');
    convertSamples(
        bytesOf(input), input.size() / StreamSampleSize, reinterpret_cast<uchar *>(got.data()));
    QCOMPARE(got.toHex(' '), output.toHex(' '));
}

void tst_StreamProtocol::conversionEdgeValues_data()
{
    QTest::addColumn<uint>("component");
    QTest::addColumn<uint>("expected");

    QTest::newRow("most negative 0x8000") << 0x8000u << 0x00u;
    QTest::newRow("most positive 0x7fff") << 0x7FFFu << 0xFFu;
    QTest::newRow("zero 0x0000") << 0x0000u << 0x80u;
    // -1 / 256 floors to -1 and gives 127. Rounding toward zero would give 128, so this row tells
    // the two apart.
    QTest::newRow("minus one 0xffff") << 0xFFFFu << 0x7Fu;
    QTest::newRow("low byte only 0x00ff") << 0x00FFu << 0x80u;
    QTest::newRow("one step up 0x0100") << 0x0100u << 0x81u;
    QTest::newRow("one step down 0xff00") << 0xFF00u << 0x7Fu;
    // 0x80FF is -32513, just under -127 steps, so flooring takes it to -128 and the output to 0.
    QTest::newRow("just above minimum 0x80ff") << 0x80FFu << 0x00u;
}

void tst_StreamProtocol::conversionEdgeValues()
{
    QFETCH(uint, component);
    QFETCH(uint, expected);
    // This checks the test's own formula, on which expectedOutput relies, before the real
    // conversion is tried.
    QCOMPARE(uint(expectedComponent(qint16(quint16(component)))), expected);

    // As I with Q at zero, then as Q with I at zero.
    const uchar low = uchar(component & 0xFF);
    const uchar high = uchar(component >> 8);
    const uchar asI[StreamSampleSize] = { low, high, 0, 0 };
    const uchar asQ[StreamSampleSize] = { 0, 0, low, high };
    uchar output[RtlBytesPerSample];
    convertSamples(asI, 1, output);
    QCOMPARE(uint(output[0]), expected);
    QCOMPARE(uint(output[1]), 0x80u);
    convertSamples(asQ, 1, output);
    QCOMPARE(uint(output[0]), 0x80u);
    QCOMPARE(uint(output[1]), expected);
}

void tst_StreamProtocol::conversionEveryValue()
{
    // Every 16-bit value as I, its complement as Q, in one long run.
    constexpr int valueCount = 65536;
    QByteArray input;
    input.reserve(valueCount * StreamSampleSize);
    for (int value = 0; value < valueCount; ++value) {
        const auto i = quint16(value);
        // The complement is cut to 16 bits, so value 0 pairs with 0xFFFF. It takes each 16-bit
        // value once too, so Q is covered as fully as I.
        const auto q = quint16(~value);
        input += char(i & 0xFF);
        input += char(i >> 8);
        input += char(q & 0xFF);
        input += char(q >> 8);
    }
    QByteArray output(valueCount * RtlBytesPerSample, '\xcc');
    convertSamples(bytesOf(input), valueCount, reinterpret_cast<uchar *>(output.data()));
    // A mismatch reports just that the outputs differ, without printing their 786432 bytes.
    QVERIFY(output == expectedOutput(input));
}

void tst_StreamProtocol::conversionLengths_data()
{
    // A count of 0 must write nothing at all; the output buffer then consists of the guard bytes
    // alone.
    QTest::addColumn<int>("sampleCount");
    // Around the widths a vectorized loop works in, and a whole output chunk.
    for (int count : { 0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 65, 340, 341 })
        QTest::addRow("%d samples", count) << count;
}

void tst_StreamProtocol::conversionLengths()
{
    QFETCH(int, sampleCount);
    // A fixed pseudo-random input, so that no two samples look alike.
    QByteArray input(sampleCount * StreamSampleSize, '\0');
    // The fixed seed gives the same input on every run. The unsigned state wraps at 32 bits, and
    // its top byte is used because the low bits of such a generator repeat after short periods.
    quint32 state = 0x9E3779B9u;
    for (char &byte : input) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    const QByteArray inputBefore = input;
    constexpr int guardSize = 64;
    const int outputSize = sampleCount * RtlBytesPerSample;
    // The 64 bytes behind the output must still be 0xCC afterwards. A loop that stores whole
    // vector registers past the last sample would overwrite them.
    QByteArray output(outputSize + guardSize, '\xcc');
    convertSamples(bytesOf(input), sampleCount, reinterpret_cast<uchar *>(output.data()));
    QCOMPARE(output.left(outputSize).toHex(' '), expectedOutput(input).toHex(' '));
    QCOMPARE(output.mid(outputSize), QByteArray(guardSize, '\xcc'));
    QCOMPARE(input, inputBefore);
}

void tst_StreamProtocol::usableSampleRate_data()
{
    QTest::addColumn<float>("rate");
    QTest::addColumn<bool>("usable");

    // Usable rates run from 20, included, up to 2^31, excluded; a fraction within that range is
    // allowed.
    constexpr float infinity = std::numeric_limits<float>::infinity();
    QTest::newRow("20, one sample per block") << 20.0f << true;
    // nextafter gives the neighbouring float, so the limit is tested as tightly as the type
    // permits.
    QTest::newRow("just below 20") << std::nextafter(20.0f, 0.0f) << false;
    QTest::newRow("fraction above 20") << 20.5f << true;
    QTest::newRow("400000") << 400000.0f << true;
    QTest::newRow("zero") << 0.0f << false;
    QTest::newRow("negative") << -400000.0f << false;
    // Comparisons such as less-than are false for NaN, so a check that merely rejects rates
    // outside the limits would let it through.
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << false;
    QTest::newRow("infinity") << infinity << false;
    QTest::newRow("minus infinity") << -infinity << false;
    // Floats just below 2^31 are 128 apart, so this is 2147483520, which still fits an int; 2^31
    // itself does not.
    QTest::newRow("largest below 2^31") << std::nextafter(2147483648.0f, 0.0f) << true;
    QTest::newRow("2^31") << 2147483648.0f << false;
    QTest::newRow("largest float") << std::numeric_limits<float>::max() << false;
}

void tst_StreamProtocol::usableSampleRate()
{
    QFETCH(float, rate);
    QTEST(isUsableSampleRate(rate), "usable");
}

void tst_StreamProtocol::sampleBlockSize_data()
{
    // The size is in bytes: a twentieth of a second of samples, limited to 256 to 65536, times 4.
    // For 20000 that is 1000 samples, or 4000 bytes.
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("blockSize");

    // Below 5120 samples/s a block holds the smallest count, 256 samples.
    QTest::newRow("20") << 20 << 1024;
    QTest::newRow("5119") << 5119 << 1024;
    // 5159 / 20 is 257.95 and is cut to 257 samples, or 1028 bytes. Multiplying by 4 before
    // dividing would give 1031, which is not a whole number of samples.
    QTest::newRow("5159 truncates") << 5159 << 1028;
    QTest::newRow("20000") << 20000 << 4000;
    QTest::newRow("200000") << 200000 << 40000;
    QTest::newRow("400000") << 400000 << 80000;
    QTest::newRow("1310720") << 1310720 << 262144;
    // Above it a block holds the largest count, 65536 samples.
    QTest::newRow("1310740") << 1310740 << 262144;
    // Four times this rate does not fit an int, so the row also catches a calculation that
    // multiplies before it limits the count.
    QTest::newRow("largest usable") << 2147483520 << 262144;
}

void tst_StreamProtocol::sampleBlockSize()
{
    QFETCH(int, rate);
    QTEST(sampleBlockSizeForRate(rate), "blockSize");
}

// A test data column needs a type known to Qt's meta-type system. The declaration has to stand
// outside any namespace and before the first column that uses the enum.
Q_DECLARE_METATYPE(StreamCheck)

void tst_StreamProtocol::packetChecks_data()
{
    QTest::addColumn<uint>("byteOrder");
    QTest::addColumn<uint>("version");
    QTest::addColumn<uint>("packetType");
    QTest::addColumn<uint>("contextSize");
    QTest::addColumn<uint>("sampleSize");
    QTest::addColumn<uint>("sampleFormat");
    QTest::addColumn<StreamCheck>("headerCheck");
    QTest::addColumn<StreamCheck>("contextCheck");
    const auto accept = StreamCheck::Accept;
    const auto skip = StreamCheck::Skip;
    // The last two columns are separate verdicts: the context is checked even where the header is
    // refused, so a row can pair a header fault with an accepted context.
    QTest::newRow("I/Q") << 0x55AAu << 1u << 1u << 52u << 4u << 2u << accept << accept;
    QTest::newRow("swapped") << 0xAA55u << 1u << 1u << 52u << 4u << 2u << StreamCheck::BadByteOrder
                             << accept;
    QTest::newRow("version 2") << 0x55AAu << 2u << 1u << 52u << 4u << 2u << StreamCheck::BadVersion
                               << accept;
    // The byte order is judged first: a swapped stream reads as version 256.
    QTest::newRow("swapped version")
        << 0xAA55u << 256u << 1u << 52u << 4u << 2u << StreamCheck::BadByteOrder << accept;
    // For another packet type the header says Skip before the context size is looked at, so 10 is
    // no fault here.
    QTest::newRow("other type, odd context")
        << 0x55AAu << 1u << 7u << 10u << 2u << 2u << skip << StreamCheck::BadSampleSize;
    QTest::newRow("context 48") << 0x55AAu << 1u << 1u << 48u << 4u << 2u
                                << StreamCheck::BadContextSize << accept;
    // The format is judged before the sample size: with an unknown format, a size of 8 leads to
    // Skip and not to BadSampleSize.
    QTest::newRow("other format") << 0x55AAu << 1u << 1u << 52u << 8u << 1u << accept << skip;
    // The header check lets this size pass; it is held against the format, which is known only
    // once the context has been read.
    QTest::newRow("sample size 8")
        << 0x55AAu << 1u << 1u << 52u << 8u << 2u << accept << StreamCheck::BadSampleSize;
}

void tst_StreamProtocol::packetChecks()
{
    StreamPacketHeader header;
    QFETCH(uint, byteOrder);
    QFETCH(uint, version);
    QFETCH(uint, packetType);
    QFETCH(uint, contextSize);
    QFETCH(uint, sampleSize);
    QFETCH(uint, sampleFormat);
    header.byteOrder = quint16(byteOrder);
    header.headerVersion = quint16(version);
    header.packetType = quint16(packetType);
    header.contextSize = contextSize;
    header.sampleCount = 3;
    header.sampleSize = sampleSize;
    StreamContext context;
    context.sampleFormat = quint16(sampleFormat);
    QTEST(checkStreamPacketHeader(header), "headerCheck");
    QTEST(checkStreamContext(header, context), "contextCheck");
    // The body lengths follow from the fields whatever the verdict, as a skipped packet must be
    // stepped over exactly. The first row gives 3 * 4 = 12 bytes after the context and 64 after
    // the header; the type 7 row gives 6 and 16. The quint64 keeps the product from wrapping at 32
    // bits.
    QCOMPARE(streamBodyAfterContext(header), quint64(3) * sampleSize);
    QCOMPARE(streamBodyAfterHeader(header), quint64(3) * sampleSize + contextSize);
}

QTEST_GUILESS_MAIN(tst_StreamProtocol)
#include "tst_streamprotocol.moc"
