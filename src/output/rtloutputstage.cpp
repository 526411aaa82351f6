/*
 * Fans one stream of analyzer samples out to several devices, converting a block once per output
 * format and not once per device. addSink, setInputRate and applyRateChanges tie sinks to a Format
 * by the rate targetRate picks; writeBlock marks the sinks that keep up and hands the block to the
 * formats those sinks use. Sinks point to formats without owning them: a user count keeps a format
 * in the list, and a released resampling format moves to a short idle list for reuse. Rate
 * requests wait for the next writeBlock, which applies them before it writes.
 */
#include "rtloutputstage.h"

#include "iqresampler.h"
#include "iqsamples.h"

#include <QElapsedTimer>
#include <QIODevice>

#include <algorithm>
#include <complex>
#include <limits>
#include <utility>

namespace {

// Resampled output is produced in slices of this many analyzer samples, so
// its buffers stay small whatever the block size and the rate.
constexpr int ResampleSliceSamples = 4096;

} // namespace

// One output stream shared by the sinks of the same rate. The resampler carries its filter's
// history from block to block, so it must see each sample once, however many users there are. Zero
// insertion leaves decoded and output empty and needs only bytes.
struct RtlOutputStage::Format {
    bool resampled = false;
    int inputRate = 0;
    int outputRate = 0;
    int users = 0;
    IqResampler resampler;
    std::vector<std::complex<float>> decoded;
    std::vector<std::complex<float>> output;
    std::vector<uchar> bytes;
};

RtlOutputStage::RtlOutputStage()
    : clock([] {
        // Shared by the stages that keep this default clock and started by the first reading, so
        // only differences between readings mean anything.
        static QElapsedTimer steady;
        if (!steady.isValid())
            steady.start();
        return steady.elapsed();
    })
{
}

// Readings must be in milliseconds and comparable with earlier ones: applyRateChanges subtracts
// the stored time of a sink's last change from a new reading.
void RtlOutputStage::setClock(Clock newClock) { clock = std::move(newClock); }
// Defined here, where Format is complete, because deleting the formats needs its definition.
RtlOutputStage::~RtlOutputStage() = default;

// The mode must be stored before setInputRate runs, since that rebuilds the sinks' formats from
// it.
void RtlOutputStage::setMode(RtlOutputMode mode)
{
    if (mode == outputMode)
        return;
    outputMode = mode;
    setInputRate(analyzerRate);
}

// False means the rate is too high to resample. The sinks are then left without a format, and
// writeBlock passes over a sink that has none.
bool RtlOutputStage::setInputRate(int rate)
{
    analyzerRate = rate;
    // Every format starts again from silence at its new ratio.
    for (Sink &sink : sinks)
        sink.format = nullptr;
    while (!formats.empty()) {
        // No sink points here any more, so the count is zeroed directly. A resampling format goes
        // idle, where a return to the same input rate can find it again.
        formats.back()->users = 0;
        retire(std::move(formats.back()));
        formats.pop_back();
    }
    if (outputMode == RtlOutputMode::Resampled && rate > MaxResampledRate)
        return false;
    for (Sink &sink : sinks)
        assignFormat(sink);
    return true;
}

// The result points into the sinks' own storage: don't keep it across addSink or removeSink.
RtlOutputStage::Sink *RtlOutputStage::findSink(const QIODevice *sink)
{
    const auto it = std::find_if(
        sinks.begin(), sinks.end(), [sink](const Sink &s) { return s.device == sink; });
    return it == sinks.end() ? nullptr : &*it;
}

const RtlOutputStage::Sink *RtlOutputStage::findSink(const QIODevice *sink) const
{
    return const_cast<RtlOutputStage *>(this)->findSink(sink);
}

bool RtlOutputStage::hasSink(const QIODevice *sink) const { return findSink(sink) != nullptr; }

// The device is not owned and must be removed before it is destroyed, since writeBlock calls it.
// Before the analyzer's rate is known the sink gets no format; setInputRate assigns one later.
void RtlOutputStage::addSink(QIODevice *sink)
{
    if (!sink || hasSink(sink))
        return;
    Sink added;
    added.device = sink;
    sinks.push_back(added);
    // Works on the stored sink, not on the local copy, which would lose the format.
    assignFormat(sinks.back());
}

void RtlOutputStage::removeSink(QIODevice *sink)
{
    const auto it = std::find_if(
        sinks.begin(), sinks.end(), [sink](const Sink &s) { return s.device == sink; });
    if (it == sinks.end())
        return;
    // Read before the erase, which destroys the sink that holds it.
    Format *format = it->format;
    sinks.erase(it);
    releaseFormat(format);
}

// Until the analyzer's rate is known only the range is checked, so an accepted rate may prove
// impossible later. targetRate therefore checks again and falls back to the standard rate.
bool RtlOutputStage::canServeRate(quint32 rate) const
{
    if (rate == 0 || rate > quint32(MaxResampledRate))
        return false;
    if (analyzerRate <= 0)
        return true;
    return IqResampler::canResample(analyzerRate, int(rate));
}

// True means noted, not in force: outputRate gives the old rate until a block applies the change.
// A request made during zero insertion is kept and used once the mode becomes Resampled.
bool RtlOutputStage::requestRate(QIODevice *sink, quint32 rate)
{
    Sink *s = findSink(sink);
    if (!s || !canServeRate(rate))
        return false;
    s->requested = rate;
    // Applied at the next block, the latest request winning.
    s->rateChangePending = true;
    return true;
}

quint32 RtlOutputStage::requestedRate(const QIODevice *sink) const
{
    const Sink *s = findSink(sink);
    return s ? s->requested : 0;
}

// Returns 0 while there is no analyzer rate, which assignFormat takes as nothing to do. The
// product is formed in 64 bits since it may not fit an int. At 400000 analyzer samples a second,
// one sample and five zeros each make 2400000.
int RtlOutputStage::targetRate(const Sink &sink) const
{
    if (analyzerRate <= 0)
        return 0;
    // The resampled output starts at the zero-insertion output's rate until
    // the client asks for another.
    const qint64 standard = qint64(analyzerRate) * ZeroInsertionFactor;
    if (outputMode == RtlOutputMode::ZeroInsertion)
        return clampToInt(standard);
    if (sink.requested != 0 && canServeRate(sink.requested))
        return int(sink.requested);
    return int(std::min<qint64>(standard, MaxResampledRate));
}

int RtlOutputStage::outputRate(const QIODevice *sink) const
{
    const Sink *s = findSink(sink);
    return s && s->format ? s->format->outputRate : 0;
}

void RtlOutputStage::setGain(QIODevice *sink, bool automatic, float manualDb)
{
    Sink *s = findSink(sink);
    if (!s)
        return;
    if (automatic)
        s->gain.setAutomatic();
    else
        s->gain.setManualGain(manualDb);
}

DigitalGain RtlOutputStage::gain(const QIODevice *sink) const
{
    const Sink *s = findSink(sink);
    return s ? s->gain : DigitalGain();
}

qint64 RtlOutputStage::droppedBlocks(const QIODevice *sink) const
{
    const Sink *s = findSink(sink);
    return s ? s->dropped : 0;
}

// Tries the cheapest source first: a format in use, an idle one, then a new one. The sink's
// earlier format must already be released, because the pointer is replaced without lowering the
// old count.
void RtlOutputStage::assignFormat(Sink &sink)
{
    const int rate = targetRate(sink);
    if (rate <= 0)
        return;
    const bool resampled = outputMode == RtlOutputMode::Resampled;
    // The output rate, not the analyzer's: observe is later given counts of output samples.
    sink.gain.setSampleRate(rate);
    for (const std::unique_ptr<Format> &format : formats) {
        // The input rate needs no test here, since setInputRate empties this list whenever it is
        // called. Idle formats can stem from an earlier input rate, so the search below does
        // compare it.
        if (format->resampled == resampled && format->outputRate == rate) {
            ++format->users;
            sink.format = format.get();
            return;
        }
    }
    // A format used a moment ago is taken up again without designing its
    // filter anew, which can take a good part of a second.
    const auto idle =
        std::find_if(idleFormats.begin(), idleFormats.end(), [&](const std::unique_ptr<Format> &f) {
            return f->resampled == resampled && f->outputRate == rate
                && f->inputRate == analyzerRate;
        });
    if (idle != idleFormats.end()) {
        std::unique_ptr<Format> format = std::move(*idle);
        idleFormats.erase(idle);
        // The filter still holds samples from before it went idle, which must not run into the new
        // output.
        format->resampler.reset();
        format->users = 1;
        sink.format = format.get();
        formats.push_back(std::move(format));
        return;
    }
    auto format = std::make_unique<Format>();
    format->resampled = resampled;
    format->inputRate = analyzerRate;
    format->outputRate = rate;
    if (resampled) {
        // targetRate() only picks rates the resampler takes.
        if (!format->resampler.configure(analyzerRate, rate))
            return;
        // Sized once here; the sample path allocates nothing.
        format->decoded.resize(ResampleSliceSamples);
        // Room for the most one slice can yield; writeResampled never passes more than
        // ResampleSliceSamples at once.
        format->output.resize(size_t(format->resampler.maxOutputFor(ResampleSliceSamples)));
        format->bytes.resize(format->output.size() * RtlSampleBytes);
    } else {
        format->bytes.resize(RtlChunkBytes);
    }
    format->users = 1;
    sink.format = format.get();
    formats.push_back(std::move(format));
}

// Accepts null, for a sink that never got a format. Call it once per assignment, or the count
// would drop while other sinks still use the format.
void RtlOutputStage::releaseFormat(Format *format)
{
    if (!format || --format->users > 0)
        return;
    const auto it = std::find_if(formats.begin(), formats.end(),
        [format](const std::unique_ptr<Format> &f) { return f.get() == format; });
    // A format with users is in the list, so the search finds it. Ownership moves out first, and
    // the erase then removes only an empty pointer.
    retire(std::move(*it));
    formats.erase(it);
}

// A zero-insertion format has no filter worth keeping and is destroyed on return. When the idle
// list is full, the one that has waited longest goes.
void RtlOutputStage::retire(std::unique_ptr<Format> format)
{
    if (!format->resampled)
        return;
    idleFormats.push_back(std::move(format));
    if (idleFormats.size() > MaxIdleFormats)
        idleFormats.erase(idleFormats.begin());
}

bool RtlOutputStage::applyRateChanges()
{
    bool changed = false;
    for (Sink &sink : sinks) {
        if (!sink.rateChangePending)
            continue;
        // A client that keeps changing its rate gets one change a second,
        // so that designing filters cannot take over the event loop.
        const qint64 now = clock();
        // The first change passes whatever the clock reads. A later one stays pending and is tried
        // again at each block: with a one-second interval and a change at 5000 ms, a request at
        // 5400 takes effect with the first block from 6000 on.
        if (sink.rateChangedBefore && now - sink.lastRateChangeMs < MinRateChangeIntervalMs)
            continue;
        sink.rateChangePending = false;
        // A request that changes nothing is dropped without recording a time, so it doesn't hold
        // up a real change.
        if (outputMode != RtlOutputMode::Resampled || analyzerRate <= 0
            || (sink.format && sink.format->outputRate == targetRate(sink)))
            continue;
        sink.rateChangedBefore = true;
        sink.lastRateChangeMs = now;
        Format *previous = sink.format;
        // Cleared because assignFormat can return without setting it, and the old format may have
        // been destroyed by then.
        sink.format = nullptr;
        releaseFormat(previous);
        assignFormat(sink);
        changed = true;
    }
    return changed;
}

// The result tells whether an output rate changed, not whether anything was written.
bool RtlOutputStage::writeBlock(const uchar *samples, int sampleCount)
{
    if (sampleCount <= 0)
        return false;
    const bool ratesChanged = applyRateChanges();
    for (Sink &sink : sinks) {
        sink.takesBlock = false;
        if (!sink.format)
            continue;
        const qint64 bytesPerSecond = qint64(sink.format->outputRate) * RtlSampleBytes;
        const qint64 limit = std::min(bytesPerSecond * BacklogSeconds, MaxBacklogBytes);
        // Decided once, before any writing, so a slow device is offered the whole block or none of
        // it and the other sinks are not held up. The limit grows with the sink's rate up to
        // MaxBacklogBytes.
        if (sink.device->bytesToWrite() > limit) {
            ++sink.dropped;
            ++droppedTotal;
            continue;
        }
        sink.takesBlock = true;
    }
    for (const std::unique_ptr<Format> &format : formats) {
        const bool taken = std::any_of(sinks.cbegin(), sinks.cend(),
            [&format](const Sink &s) { return s.takesBlock && s.format == format.get(); });
        // The resampler of a format without takers does not see the block; its filter goes on
        // later from where it stopped.
        if (!taken)
            continue;
        if (format->resampled)
            writeResampled(*format, samples, sampleCount);
        else
            writeZeroInserted(*format, samples, sampleCount);
    }
    return ratesChanged;
}

void RtlOutputStage::writeToTakers(const Format *format, const char *bytes, qint64 size)
{
    for (const Sink &sink : sinks) {
        if (sink.takesBlock && sink.format == format)
            sink.device->write(bytes, size);
    }
}

void RtlOutputStage::writeZeroInserted(Format &format, const uchar *samples, int sampleCount)
{
    uchar *output = format.bytes.data();
    // One conversion per chunk of at most 4092 bytes, written to every sink.
    for (int done = 0; done < sampleCount;) {
        const int chunk = std::min(sampleCount - done, RtlChunkSamples);
        convertSamples(samples + qsizetype(done) * StreamSampleSize, chunk, output);
        writeToTakers(
            &format, reinterpret_cast<const char *>(output), qint64(chunk) * RtlBytesPerSample);
        done += chunk;
    }
}

// When the takers share one gain, filtering and quantising are a single pass. Otherwise the filter
// runs once into output, which is then quantised once per distinct gain; running the filter per
// gain would feed it the same samples twice.
void RtlOutputStage::writeResampled(Format &format, const uchar *samples, int sampleCount)
{
    for (int done = 0; done < sampleCount;) {
        const int slice = std::min(sampleCount - done, ResampleSliceSamples);
        const uchar *input = samples + qsizetype(done) * StreamSampleSize;
        // Each sink's gain as it stands before this slice changes it.
        std::size_t first = sinks.size();
        bool oneGain = true;
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            Sink &sink = sinks[i];
            // Held for the whole slice: observe may move an automatic gain during delivery, but
            // the sinks must still be grouped by the factor their bytes were made with.
            sink.sliceFactor = sink.gain.factor();
            if (!sink.takesBlock || sink.format != &format)
                continue;
            if (first == sinks.size())
                first = i;
            else if (sink.sliceFactor != sinks[first].sliceFactor)
                oneGain = false;
        }
        if (first == sinks.size()) {
            done += slice;
            continue;
        }
        if (oneGain) {
            // Every client of this rate takes the same gain: filter and
            // quantise in one pass, while the slice is still in cache.
            OutputLevel level;
            const int produced = format.resampler.processAnalyzerToRtl(input, slice,
                format.bytes.data(), sinks[first].sliceFactor, &level.peak, &level.clipped);
            // A slice may yield no output yet; then there is nothing to write or observe.
            if (produced > 0)
                deliverAtGain(format, produced, first, level);
            done += slice;
            continue;
        }
        decodeAnalyzerSamples(input, slice, format.decoded.data());
        const int produced =
            format.resampler.process(format.decoded.data(), slice, format.output.data());
        for (std::size_t i = first; i < sinks.size() && produced > 0; ++i) {
            const Sink &sink = sinks[i];
            if (!sink.takesBlock || sink.format != &format)
                continue;
            // True when an earlier sink had the same factor, since writeAtGain then served this
            // one too. With factors 2, 4 and 2, the first call serves sinks 0 and 2, the second
            // sink 1, and sink 2 is skipped.
            const bool written =
                std::any_of(sinks.cbegin(), sinks.cbegin() + qsizetype(i), [&](const Sink &s) {
                    return s.takesBlock && s.format == &format && s.sliceFactor == sink.sliceFactor;
                });
            if (!written)
                writeAtGain(format, produced, i);
        }
        done += slice;
    }
}

// Each call overwrites bytes, so they are delivered before the next gain is quantised; output is
// left for that next call.
void RtlOutputStage::writeAtGain(Format &format, int produced, std::size_t first)
{
    const float factor = sinks[first].sliceFactor;
    const OutputLevel level =
        quantiseToRtl(format.output.data(), produced, format.bytes.data(), factor);
    deliverAtGain(format, produced, first, level);
}

// bytes must already hold the output at the gain of the sink at first, the earliest with that
// factor, so the search need not look before it.
void RtlOutputStage::deliverAtGain(
    Format &format, int produced, std::size_t first, const OutputLevel &level)
{
    const float factor = sinks[first].sliceFactor;
    // Written in chunks of at most 4092 bytes, as the zero-insertion output
    // is.
    const char *bytes = reinterpret_cast<const char *>(format.bytes.data());
    const qint64 size = qint64(produced) * RtlSampleBytes;
    for (auto it = sinks.begin() + qsizetype(first); it != sinks.end(); ++it) {
        if (!it->takesBlock || it->format != &format || it->sliceFactor != factor)
            continue;
        // With chunks of 4092 bytes, 10000 bytes go out as 4092, 4092 and 1816.
        for (qint64 at = 0; at < size; at += RtlChunkBytes)
            it->device->write(bytes + at, std::min<qint64>(RtlChunkBytes, size - at));
        // Each sink keeps its own gain state, so sinks that shared a factor for this slice may
        // differ at the next.
        it->gain.observe(level.peak, level.clipped, produced);
    }
}
