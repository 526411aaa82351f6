#ifndef BANDPOWER_H
#define BANDPOWER_H

#include <complex>
#include <memory>

// An averaged power spectrum of complex samples through FFTW (single
// precision). The plan, the window and every buffer are made once by the
// constructor; add() allocates nothing.
//
// Samples are scaled so that the analyzer's full scale is 1.0. A complex
// tone of amplitude A that falls on a bin reads 20 log10(A) dBFS there.
class BandPower {
public:
    static constexpr int MinSize = 16;
    static constexpr int MaxSize = 4096;
    // Weight of the newest transform in the running average.
    static constexpr float DefaultSmoothing = 0.3f;
    // What an empty bin reads, instead of minus infinity.
    static constexpr float FloorDb = -200.0f;

    // size is clamped to MinSize..MaxSize.
    explicit BandPower(int size);
    ~BandPower();
    BandPower(const BandPower &) = delete;
    BandPower &operator=(const BandPower &) = delete;

    int size() const;
    // Transforms size() samples and adds their power to the average; the
    // first transform after reset() is taken as it is.
    void add(const std::complex<float> *samples);
    // Forgets the average.
    void reset();
    bool isEmpty() const;
    void setSmoothing(float weight);
    // The averaged power of each bin in dBFS, from -rate/2 up to just
    // below +rate/2 (size() values).
    void averagedDb(float *out) const;
    // The same bins as power relative to full scale, before the logarithm.
    void averagedPower(float *out) const;
    // A power relative to full scale in dBFS, FloorDb for nothing.
    static float decibels(float power);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // BANDPOWER_H
