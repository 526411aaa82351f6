// What the analyzer's stream looks like: the input levels over the last
// second and the averaged spectrum of its latest samples. Fed each block of
// analyzer samples; knows the stream's rate and the centre frequency the
// analyzer has confirmed. Free of sockets.

#ifndef SIGNALMONITOR_H
#define SIGNALMONITOR_H

#include "bandpower.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <complex>
#include <optional>
#include <vector>

// The level sums of some samples; they add up across blocks.
struct LevelSums {
    qint64 sampleCount = 0;
    // The largest |I| or |Q|, 0 to 32768.
    int peak = 0;
    // Sum of I² + Q² over the samples.
    double power = 0;
    // Samples whose I or Q lands on the 8-bit output's 0 or 255.
    qint64 clipped = 0;
};

// Input levels relative to 32768 (the analyzer's full scale).
struct SignalLevels {
    enum class Verdict { NoSignal, Clipping, Weak, Good };

    qint64 sampleCount = 0;
    // Empty without samples or for silence: no level in decibels.
    std::optional<double> peakDbfs;
    std::optional<double> rmsDbfs;
    double clippedPercent = 0;
    Verdict verdict = Verdict::NoSignal;
};

class SignalMonitor {
public:
    // More than this share of clipped samples is clipping.
    static constexpr double ClippingPercent = 0.1;
    // A peak below this moves fewer than three of the output's bits.
    static constexpr double WeakPeakDbfs = -30.0;
    static constexpr int SpectrumSize = BandPower::MaxSize;
    // Block summaries kept: a second's worth at the reader's 20 blocks a
    // second, with room for a stream whose blocks are shorter.
    static constexpr int MaxBlockSummaries = 64;

    SignalMonitor();

    // Level sums of sampleCount analyzer samples (16-bit little-endian I
    // then Q, four bytes each).
    static LevelSums measure(const uchar *samples, int sampleCount);
    static SignalLevels levelsOf(const LevelSums &sums);
    // A level with one decimal, never "-0.0"; "-" when there is none.
    static QString decibelText(const std::optional<double> &dbfs);
    static QString percentText(double percent);
    // What the user can do about the levels, as the window shows it and the
    // console logs it; empty when nothing is to be done.
    static QString levelHint(const SignalLevels &levels);

    // The sample path: counts the block's levels and keeps its latest
    // samples. Allocates nothing.
    void addBlock(const uchar *samples, int sampleCount);
    // The stream's rate changed: the levels and spectrum start afresh.
    void setSampleRate(int samplesPerSecond);
    // The analyzer confirmed a new centre frequency: samples from before
    // belong to another band, so the spectrum starts afresh.
    void setCenterFrequency(quint32 hertz);
    // Forgets everything but the centre frequency; the stream has ended.
    void reset();

    int sampleRate() const { return rate; }
    // 0 until the analyzer has confirmed one.
    quint32 centerFrequency() const { return centerHz; }
    // The levels of about the last second of samples.
    SignalLevels levels() const;
    // The level sums of the latest block; empty before the first.
    LevelSums latestBlock() const;

    // Transforms the latest samples into the average when samples have come
    // since the last transform. Returns whether it did.
    bool updateSpectrum();
    // Whether the average holds at least one transform.
    bool hasSpectrum() const { return !spectrum.isEmpty(); }
    // The averaged power per bin in dBFS, from centre - rate/2 upwards
    // (SpectrumSize values).
    void spectrumDb(float *out) const { spectrum.averagedDb(out); }
    // The same as power relative to full scale, for a caller that takes
    // the logarithm of fewer values (BandPower::decibels).
    void spectrumPower(float *out) const { spectrum.averagedPower(out); }
    qint64 transformCount() const { return transforms; }

private:
    void clearSamples();

    int rate = 0;
    quint32 centerHz = 0;
    std::array<LevelSums, MaxBlockSummaries> summaries;
    int summaryNext = 0;
    int summaryCount = 0;
    // The latest samples as they came, a ring of SpectrumSize.
    std::vector<uchar> recent;
    int recentNext = 0;
    int recentFill = 0;
    bool recentChanged = false;
    std::vector<std::complex<float>> transformInput;
    BandPower spectrum;
    qint64 transforms = 0;
};

#endif // SIGNALMONITOR_H
