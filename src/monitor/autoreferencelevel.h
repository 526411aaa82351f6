// The automatic reference level: the lowest of the analyzer's listed
// reference levels at which the stream's peak stays a few dB below full
// scale without clipping. It steps up at once when the samples clip, steps
// down only after a second whose peak stayed well below full scale, and
// changes at most once a second of samples. Free of sockets and clocks:
// the caller sends the change it asks for and tells it when the analyzer
// has confirmed a level.

#ifndef AUTOREFERENCELEVEL_H
#define AUTOREFERENCELEVEL_H

#include "signalmonitor.h"

#include <optional>
#include <vector>

class AutoReferenceLevel {
public:
    // More than this share of a second's samples clipped steps up.
    static constexpr double ClippingPercent = SignalMonitor::ClippingPercent;
    // A lower level only after a second whose peak stayed below this ...
    static constexpr double StepDownBelowDbfs = -10.0;
    // ... and only as low as keeps the peak this far below full scale.
    static constexpr double HeadroomDb = 3.0;
    // Samples this soon after a change (a share of a second) may still have
    // been taken at the earlier level: they are not measured.
    static constexpr int SettleDivisor = 10;

    // The level to change to after measuring lastSecond at current, or none.
    // listed in any order; current need not be listed.
    static std::optional<float> nextLevel(
        const std::vector<float> &listed, float current, const SignalLevels &lastSecond);
    // Where the automatic level starts when the level in force is unknown:
    // the highest listed, which clips least.
    static std::optional<float> startingLevel(const std::vector<float> &listed);

    // Whether the level follows the stream at all; kept across runs.
    void setEnabled(bool on) { enabled = on; }
    bool isEnabled() const { return enabled; }

    void setListed(std::vector<float> levels) { listed = std::move(levels); }
    const std::vector<float> &listedLevels() const { return listed; }
    // A new rate measures afresh.
    void setSampleRate(int samplesPerSecond);
    // A level was sent to the analyzer; it is on its way until its reply.
    void setLevelSent(float level) { sent = level; }
    bool isLevelOnItsWay() const { return sent.has_value(); }
    // The analyzer confirmed the level sent, which is now in force; false
    // when none was on its way.
    bool confirmLevelSent();
    // The run ended before the reply: the level sent is not in force.
    void forgetLevelSent() { sent.reset(); }
    // The analyzer has confirmed this level: measuring starts again.
    void setLevelInForce(float level);
    std::optional<float> levelInForce() const { return inForce; }
    // Forgets the level in force and what was measured: a new run.
    void reset();

    // The sums of the next block of samples. Returns the level to ask for
    // when a change is due; nothing more is decided until setLevelInForce.
    std::optional<float> addBlock(const LevelSums &block);

private:
    void restartMeasuring();

    bool enabled = false;
    std::vector<float> listed;
    int rate = 0;
    std::optional<float> inForce;
    std::optional<float> sent;
    bool awaitingChange = false;
    // Samples since the level in force took effect, and those still to skip.
    qint64 sinceChange = 0;
    qint64 toSettle = 0;
    // The second being measured.
    LevelSums window;
};

#endif // AUTOREFERENCELEVEL_H
