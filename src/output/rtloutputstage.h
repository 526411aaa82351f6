// What happens to a block of analyzer samples after the stream reader: the
// conversion to RTL-TCP's 8-bit I/Q pairs (zero insertion, or resampling to
// the rate each client asked for), chunked writes to each client's device,
// and each client's bounded backlog. Free of sockets: sinks are QIODevices,
// so tests and benchmarks feed it whole blocks directly.
//
// Each block is converted once per output format (mode and rate) however
// many sinks share that format, and in the resampled mode quantised once per
// distinct gain among the sinks of a format.

#ifndef RTLOUTPUTSTAGE_H
#define RTLOUTPUTSTAGE_H

#include "digitalgain.h"
#include "rtloutputmode.h"

#include <QtGlobal>

#include <cstddef>

#include <functional>
#include <memory>
#include <vector>

class QIODevice;
struct OutputLevel;

class RtlOutputStage {
public:
    // A client whose unsent backlog exceeds this much output is not keeping
    // up; the byte bound holds whatever rate the analyzer announces.
    static constexpr int BacklogSeconds = 2;
    static constexpr qint64 MaxBacklogBytes = 16 * 1024 * 1024;
    // A client's rate changes at most this often; later requests wait.
    static constexpr qint64 MinRateChangeIntervalMs = 1000;
    // Resampled formats kept after their last client left, for reuse.
    static constexpr std::size_t MaxIdleFormats = 4;

    // Milliseconds on a steady clock; tests give one they move by hand.
    using Clock = std::function<qint64()>;

    RtlOutputStage();
    ~RtlOutputStage();
    RtlOutputStage(const RtlOutputStage &) = delete;
    RtlOutputStage &operator=(const RtlOutputStage &) = delete;

    void setClock(Clock clock);

    void setMode(RtlOutputMode mode);
    RtlOutputMode mode() const { return outputMode; }

    // The analyzer's rate. Restarts every resampler at its new ratio; false
    // when the resampled mode cannot take this rate at all.
    bool setInputRate(int rate);
    int inputRate() const { return analyzerRate; }

    void addSink(QIODevice *sink);
    void removeSink(QIODevice *sink);
    bool hasSink(const QIODevice *sink) const;

    // Whether a client's rate request can be served at the current input
    // rate: not zero, and within what one core resamples.
    bool canServeRate(quint32 rate) const;
    // Records a client's rate request; in the resampled mode the sink's
    // output changes at the next block (the latest request winning, at most
    // one change a second). False, and nothing changes, when the rate
    // cannot be served.
    bool requestRate(QIODevice *sink, quint32 rate);
    // The rate the sink last asked for, 0 when it has not asked.
    quint32 requestedRate(const QIODevice *sink) const;
    // Output samples per second the sink receives; 0 before the input rate
    // is known.
    int outputRate(const QIODevice *sink) const;
    // Blocks not written to the sink because it had not taken the earlier
    // ones, and the sum over all sinks since construction.
    qint64 droppedBlocks(const QIODevice *sink) const;
    qint64 totalDroppedBlocks() const { return droppedTotal; }

    // The sink's digital gain, applied to its resampled output before the
    // quantisation (zero insertion applies none): automatic, or manualDb.
    // A sink starts with a manual gain of 0 dB.
    void setGain(QIODevice *sink, bool automatic, float manualDb);
    // The sink's gain in force; a default one for an unknown sink.
    DigitalGain gain(const QIODevice *sink) const;

    // Converts sampleCount analyzer samples (4 bytes each) and writes them
    // to every sink that keeps up; a sink that does not loses the whole
    // block, so I/Q pairs stay aligned. Returns whether a sink's output
    // rate changed with this block.
    bool writeBlock(const uchar *samples, int sampleCount);

private:
    struct Format;
    struct Sink {
        QIODevice *device = nullptr;
        quint32 requested = 0;
        qint64 dropped = 0;
        Format *format = nullptr;
        bool takesBlock = false;
        bool rateChangePending = false;
        bool rateChangedBefore = false;
        qint64 lastRateChangeMs = 0;
        DigitalGain gain;
        // The gain factor of the slice being written.
        float sliceFactor = 1.0f;
    };

    Sink *findSink(const QIODevice *sink);
    const Sink *findSink(const QIODevice *sink) const;
    int targetRate(const Sink &sink) const;
    void assignFormat(Sink &sink);
    void releaseFormat(Format *format);
    void retire(std::unique_ptr<Format> format);
    bool applyRateChanges();
    void writeZeroInserted(Format &format, const uchar *samples, int sampleCount);
    void writeResampled(Format &format, const uchar *samples, int sampleCount);
    void writeToTakers(const Format *format, const char *bytes, qint64 size);
    // Quantises the format's resampled slice at the gain of the sinks from
    // index first on that share it, and writes it to them.
    void writeAtGain(Format &format, int produced, std::size_t first);
    // Writes the quantised slice to every sink of the format at the first
    // one's gain, and lets their gains learn from its level.
    void deliverAtGain(Format &format, int produced, std::size_t first, const OutputLevel &level);

    Clock clock;
    RtlOutputMode outputMode = RtlOutputMode::ZeroInsertion;
    int analyzerRate = 0;
    std::vector<Sink> sinks;
    std::vector<std::unique_ptr<Format>> formats;
    std::vector<std::unique_ptr<Format>> idleFormats;
    qint64 droppedTotal = 0;
};

#endif // RTLOUTPUTSTAGE_H
