// A gain applied to complex samples before they are quantised to a client's
// integer format: either a fixed gain in dB, or an automatic one that keeps
// the output's peak a few dB below full scale.
//
// The automatic rule is driven by what the output measured and by sample
// counts only, never by a clock, so it is deterministic and any thread may
// drive it:
// - after each block the caller reports the block's peak component (of the
//   scaled output, before clamping, 1.0 being full scale), how many
//   components clipped, and how many samples the block held;
// - a peak above the target lowers the gain at once by exactly the excess,
//   so a clipped burst is clipped for one block only;
// - a peak near the target (a signal that fits) holds the gain for
//   HoldSeconds through the quieter blocks that follow, so that a sensor
//   sending a short burst every minute finds the gain that fitted it last
//   time instead of one climbed back to the noise in between;
// - otherwise the gain rises slowly, RiseDbPerSecond, until the peak meets
//   the target (FastRiseDbPerSecond while the peak is far below it).

#ifndef DIGITALGAIN_H
#define DIGITALGAIN_H

#include <cstdint>

class DigitalGain {
public:
    static constexpr float MinGainDb = 0.0f;
    static constexpr float MaxGainDb = 60.0f;
    // Where the automatic gain puts the output's peak, in dB below full scale.
    static constexpr float TargetPeakDb = -4.0f;
    // A peak within this many dB below the target counts as a signal that
    // fits, and starts the hold.
    static constexpr float HoldMarginDb = 6.0f;
    static constexpr float RiseDbPerSecond = 6.0f;
    // Far below the target, it rises faster, so that a weak signal is
    // served within seconds of the start.
    static constexpr float FastRiseBelowDb = 10.0f;
    static constexpr float FastRiseDbPerSecond = 20.0f;
    static constexpr int HoldSeconds = 120;
    // Lowered by at least this much when components clipped but the
    // reported peak does not show by how much.
    static constexpr float ClipBackoffDb = 6.0f;

    // The automatic gain starts here, where a full-scale signal fits.
    explicit DigitalGain(int sampleRate = 0);

    // Samples per second of the output the gain is applied to; the rise and
    // the hold are counted in these samples.
    void setSampleRate(int rate);
    int sampleRate() const { return rate; }

    // A fixed gain, clamped to MinGainDb..MaxGainDb (NaN gives 0).
    void setManualGain(float db);
    // The automatic gain, continuing from the gain in force.
    void setAutomatic();
    bool isAutomatic() const { return automatic; }

    // The gain in force, in dB and as the factor to multiply samples by.
    float gainDb() const { return db; }
    float factor() const { return linear; }

    // Feeds the automatic rule with what the output measured at the gain in
    // force; does nothing to a manual gain.
    void observe(float peak, std::int64_t clipped, std::int64_t samples);

private:
    void set(float newDb);

    int rate = 0;
    bool automatic = false;
    float db = 0.0f;
    float linear = 1.0f;
    std::int64_t holdLeft = 0;
};

#endif // DIGITALGAIN_H
