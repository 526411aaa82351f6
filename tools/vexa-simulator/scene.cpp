#include "scene.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace Scene {

namespace {

    constexpr double TwoPi = 6.283185307179586;
    constexpr double FullScale = 32767.0;
    // A fixed seed: the same scene on every run.
    constexpr unsigned RandomSeed = 20240611u;

    double fullScaleShare(double levelDb) { return std::pow(10.0, levelDb / 20.0); }

    qint16 clip(double value) { return qint16(std::clamp(std::lround(value), -32768L, 32767L)); }

} // namespace

Renderer::Renderer()
    : random(RandomSeed)
{
}

void Renderer::render(uchar *out, int count)
{
    const double gainDb = -attenuation - referenceLevel;
    const double inputNoise = fullScaleShare(InputNoiseDbm + gainDb);
    const double noiseSigma = FullScale
        * std::sqrt(inputNoise * inputNoise + ConverterNoiseFullScale * ConverterNoiseFullScale);

    double amplitude[CarrierCount];
    double step[CarrierCount];
    double toneStep[CarrierCount];
    double modulationIndex[CarrierCount];
    for (int c = 0; c < CarrierCount; ++c) {
        const Carrier &carrier = Carriers[c];
        const double offset = carrier.frequencyHz - centerFrequency;
        const bool inBand = std::abs(offset) <= PassbandShare * sampleRate;
        amplitude[c] = inBand ? FullScale * fullScaleShare(carrier.levelDbm + gainDb) : 0.0;
        step[c] = TwoPi * offset / sampleRate;
        toneStep[c] = TwoPi * carrier.toneHz / sampleRate;
        modulationIndex[c] = carrier.modulation == Modulation::FmTone && carrier.toneHz > 0.0
            ? carrier.deviationHz / carrier.toneHz
            : 0.0;
    }

    for (int n = 0; n < count; ++n) {
        double i = noiseSigma * gauss(random);
        double q = noiseSigma * gauss(random);
        for (int c = 0; c < CarrierCount; ++c) {
            const double phase = carrierPhase[c] + modulationIndex[c] * std::sin(tonePhase[c]);
            i += amplitude[c] * std::cos(phase);
            q += amplitude[c] * std::sin(phase);
            carrierPhase[c] = std::remainder(carrierPhase[c] + step[c], TwoPi);
            tonePhase[c] = std::remainder(tonePhase[c] + toneStep[c], TwoPi);
        }
        qToLittleEndian<qint16>(clip(i), out + 4 * n);
        qToLittleEndian<qint16>(clip(q), out + 4 * n + 2);
    }
}

} // namespace Scene
