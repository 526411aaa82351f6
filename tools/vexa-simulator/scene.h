// The simulator's radio scene: carriers at fixed absolute frequencies plus
// noise, rendered around the analyzer's current centre frequency and scaled
// by its attenuation and reference level, so retuning moves them and the
// level settings change their size.

#ifndef SCENE_H
#define SCENE_H

#include <QtGlobal>

#include <vector>

namespace Scene {

enum class Modulation { None, FmTone };

struct Carrier {
    double frequencyHz;
    // Input level; the level in the samples is levelDbm - attenuation -
    // reference level, in dB relative to full scale.
    double levelDbm;
    Modulation modulation;
    double deviationHz;
    double toneHz;
};

// The analyzer's settings before any command changes them.
constexpr double DefaultCenterFrequencyHz = 100e6;
constexpr double DefaultAttenuationDb = 0.0;
constexpr double DefaultReferenceLevelDbm = 0.0;

constexpr Carrier UnmodulatedCarrier = { 100.08e6, -20.0, Modulation::None, 0.0, 0.0 };
constexpr Carrier FmStation = { 99.9e6, -25.0, Modulation::FmTone, 75e3, 1000.0 };
constexpr Carrier Carriers[] = { UnmodulatedCarrier, FmStation };

// Noise at the input (scaled like the carriers) and of the converter itself
// (fixed), as standard deviations per component. The converter's -80 dB
// below full scale is what a 16-bit converter gives over the band, so that
// a signal 40 dB down still stands well clear of it.
constexpr double InputNoiseDbm = -65.0;
constexpr double ConverterNoiseFullScale = 0.0001;
// Carriers further out than this share of the sample rate are filtered away.
constexpr double PassbandShare = 0.45;

// An unmodulated tone placed on request (the simulator's --tone-offset), at
// the level of the scene's own unmodulated carrier.
constexpr double ExtraToneLevelDbm = -20.0;

// A decodable packet on request (the simulator's --burst): on-off keyed
// pulse width modulation of a carrier at 433.92 MHz, once a second at the
// start of the second. Each bit lasts BurstBitUs: a 1 is a short pulse, a
// 0 a long one, and the packet is BurstBits bits of BurstData, about 38 ms.
constexpr double BurstFrequencyHz = 433.92e6;
constexpr int BurstShortUs = 400;
constexpr int BurstLongUs = 800;
constexpr int BurstBitUs = 1200;
constexpr int BurstBits = 32;
constexpr quint32 BurstData = 0xb53c9a61u;

// Fast enough for real time at 10 MS/s: phases are 32-bit fixed-point
// cycles looked up in a sine table, and the noise is read from a table of
// Gaussian samples at a fresh random place for every call.
class Renderer {
public:
    Renderer();

    void setSampleRate(double rate)
    {
        sampleRate = rate;
        burstSample = 0;
    }
    void setCenterFrequency(double hz) { centerFrequency = hz; }
    void setAttenuation(double db) { attenuation = db; }
    void setReferenceLevel(double dbm) { referenceLevel = dbm; }
    // Adds an unmodulated tone at this absolute frequency.
    void setExtraTone(double hz)
    {
        extraTone = { hz, ExtraToneLevelDbm, Modulation::None, 0.0, 0.0 };
        hasExtraTone = true;
    }
    // Adds the packet burst at this input level (dB relative to full scale
    // at the default reference level and attenuation, moving with them).
    void setBurst(double levelDbm)
    {
        burstLevel = levelDbm;
        hasBurst = true;
    }
    double currentCenterFrequency() const { return centerFrequency; }

    // Writes count 4-byte little-endian I/Q samples (16-bit each) to out.
    void render(uchar *out, int count);

private:
    static constexpr int CarrierCount = int(sizeof Carriers / sizeof Carriers[0]) + 1;

    double sampleRate = 400000.0;
    double centerFrequency = DefaultCenterFrequencyHz;
    double attenuation = DefaultAttenuationDb;
    double referenceLevel = DefaultReferenceLevelDbm;
    Carrier extraTone = {};
    bool hasExtraTone = false;
    double burstLevel = 0.0;
    bool hasBurst = false;
    // Samples since the burst's second began, and the burst carrier's phase.
    qint64 burstSample = 0;
    quint32 burstPhase = 0;
    // Kept across calls and retuning so that the carriers stay continuous.
    quint32 carrierPhase[CarrierCount] = {};
    quint32 tonePhase[CarrierCount] = {};
    quint32 randomState;
    std::vector<float> noiseTable;
};

} // namespace Scene

#endif // SCENE_H
