#include "scene.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace Scene {

namespace {

    constexpr double TwoPi = 6.283185307179586;
    constexpr double FullScale = 32767.0;
    // A fixed seed: the same scene on every run.
    constexpr unsigned RandomSeed = 20240611u;
    // One cycle of phase in 32-bit fixed point.
    constexpr double PhaseUnit = 4294967296.0;
    // Sine table of 2^14 entries: its phase steps leave spurs far below the
    // noise floor.
    constexpr int SineBits = 14;
    constexpr int SineSize = 1 << SineBits;
    constexpr int SineShift = 32 - SineBits;
    // A quarter of 2^32. Adding it to a phase turns the sine table into a cosine table, and
    // unsigned overflow does the wrapping.
    constexpr quint32 QuarterCycle = 1u << 30;
    // Noise samples (I and Q) in the table; reads start at random places.
    constexpr int NoiseSamples = 1 << 16;
    // Numerical Recipes' linear congruential generator for the start places.
    constexpr quint32 LcgMultiplier = 1664525u;
    constexpr quint32 LcgIncrement = 1013904223u;

    // Amplitude ratio, not power: -20 dB gives 0.1.
    double fullScaleShare(double levelDb) { return std::pow(10.0, levelDb / 20.0); }

    // Whether the burst's carrier is on this many microseconds into its
    // second.
    bool burstOn(double us)
    {
        // Bits go out from the highest down, one per BurstBitUs. After the last bit the carrier
        // stays off for the rest of the second.
        const int bit = int(us / BurstBitUs);
        if (bit >= BurstBits)
            return false;
        const bool one = (BurstData >> (BurstBits - 1 - bit)) & 1u;
        return us - double(bit) * BurstBitUs < (one ? BurstShortUs : BurstLongUs);
    }

    // Limits the sum to 16 bits, so an overload flattens at the limits and does not wrap to the
    // opposite sign.
    qint16 clip(float value) { return qint16(std::clamp(std::lround(value), -32768L, 32767L)); }

    const std::array<float, SineSize> &sineTable()
    {
        static const std::array<float, SineSize> table = [] {
            std::array<float, SineSize> t {};
            for (int k = 0; k < SineSize; ++k)
                t[size_t(k)] = float(std::sin(TwoPi * k / SineSize));
            return t;
        }();
        return table;
    }

    inline float sineOf(const std::array<float, SineSize> &table, quint32 phase)
    {
        // The top 14 bits of the phase select the entry, so the index always lies within the 16384
        // entries.
        return table[phase >> SineShift];
    }

    inline float cosineOf(const std::array<float, SineSize> &table, quint32 phase)
    {
        return table[(phase + QuarterCycle) >> SineShift];
    }

    quint32 phaseStep(double hz, double rate)
    {
        // Negative steps wrap: the phase is taken modulo one cycle.
        return quint32(qint64(std::llround(hz / rate * PhaseUnit)));
    }

} // namespace

Renderer::Renderer()
    : randomState(RandomSeed)
    , noiseTable(size_t(NoiseSamples) * 2)
{
    std::mt19937 random(RandomSeed);
    std::normal_distribution<float> gauss;
    for (float &value : noiseTable)
        value = gauss(random);
}

void Renderer::render(uchar *out, int count)
{
    const std::array<float, SineSize> &sine = sineTable();
    // A carrier at the reference level with no attenuation reaches full scale. With the reference
    // at -20 dBm, one at -40 dBm gets a tenth of it, about 3277.
    const double gainDb = -attenuation - referenceLevel;
    const double inputNoise = fullScaleShare(InputNoiseDbm + gainDb);
    // The two noise sources are independent, so their powers add, not their amplitudes.
    const float noiseSigma = float(FullScale
        * std::sqrt(inputNoise * inputNoise + ConverterNoiseFullScale * ConverterNoiseFullScale));

    float amplitude[CarrierCount] = {};
    quint32 step[CarrierCount] = {};
    quint32 toneStep[CarrierCount] = {};
    // The FM deviation's peak phase, in fixed-point cycles.
    double deviationPhase[CarrierCount] = {};
    int active = 0;
    int slot[CarrierCount] = {};
    for (int c = 0; c < CarrierCount; ++c) {
        // The last slot belongs to the extra tone, so Carriers is never read at that index.
        const bool isExtra = c == CarrierCount - 1;
        if (isExtra && !hasExtraTone)
            continue;
        const Carrier &carrier = isExtra ? extraTone : Carriers[c];
        const double offset = carrier.frequencyHz - centerFrequency;
        // A carrier outside the passband gets amplitude 0 but stays in the active list, so its
        // phase keeps running.
        const bool inBand = std::abs(offset) <= PassbandShare * sampleRate;
        amplitude[c] = inBand ? float(FullScale * fullScaleShare(carrier.levelDbm + gainDb)) : 0.0f;
        step[c] = phaseStep(offset, sampleRate);
        toneStep[c] = phaseStep(carrier.toneHz, sampleRate);
        // Deviation over tone frequency is the peak phase in radians: 5000 Hz over 1000 Hz gives 5
        // radians, about 0.8 of a cycle. The test for a positive tone also prevents a division by
        // zero.
        deviationPhase[c] = carrier.modulation == Modulation::FmTone && carrier.toneHz > 0.0
            ? carrier.deviationHz / carrier.toneHz / TwoPi * PhaseUnit
            : 0.0;
        slot[active++] = c;
    }

    const double burstOffset = BurstFrequencyHz - centerFrequency;
    const float burstAmplitude = hasBurst && std::abs(burstOffset) <= PassbandShare * sampleRate
        ? float(FullScale * fullScaleShare(burstLevel + gainDb))
        : 0.0f;
    const quint32 burstStep = phaseStep(burstOffset, sampleRate);
    const qint64 samplesPerSecond = std::max<qint64>(std::llround(sampleRate), 1);
    const double microsecondsPerSample = 1e6 / sampleRate;

    // Each call starts at another place in the noise table. The shift drops the generator's lowest
    // bits, which repeat after few steps.
    randomState = randomState * LcgMultiplier + LcgIncrement;
    int noiseIndex = int((randomState >> 8) % quint32(NoiseSamples));
    const float *noise = noiseTable.data();
    for (int n = 0; n < count; ++n) {
        float i = noiseSigma * noise[2 * noiseIndex];
        float q = noiseSigma * noise[2 * noiseIndex + 1];
        if (++noiseIndex == NoiseSamples)
            noiseIndex = 0;
        for (int a = 0; a < active; ++a) {
            const int c = slot[a];
            quint32 phase = carrierPhase[c];
            if (deviationPhase[c] != 0.0) {
                // The cast through qint64 lets a negative swing wrap modulo one cycle.
                phase += quint32(qint64(deviationPhase[c] * sineOf(sine, tonePhase[c])));
                tonePhase[c] += toneStep[c];
            }
            i += amplitude[c] * cosineOf(sine, phase);
            q += amplitude[c] * sineOf(sine, phase);
            carrierPhase[c] += step[c];
        }
        if (burstAmplitude > 0.0f) {
            if (burstOn(double(burstSample) * microsecondsPerSample)) {
                i += burstAmplitude * cosineOf(sine, burstPhase);
                q += burstAmplitude * sineOf(sine, burstPhase);
            }
            // The phase advances through the gaps too, so the carrier returns as if it had never
            // been switched off.
            burstPhase += burstStep;
            if (++burstSample == samplesPerSecond)
                burstSample = 0;
        }
        qToLittleEndian<qint16>(clip(i), out + 4 * n);
        qToLittleEndian<qint16>(clip(q), out + 4 * n + 2);
    }
}

} // namespace Scene
