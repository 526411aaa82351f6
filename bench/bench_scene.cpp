// Whether the simulator keeps real time at its widest bandwidth: its scene
// rendered at 10 MS/s, in packets of its usual size, on one core.

#include "scene.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PacketSamples = 1024;
constexpr int BytesPerSample = 4;
constexpr double BudgetSeconds = 2.0;
constexpr double RealTimeGoal = 1.0;

volatile unsigned char sink;

} // namespace

int main()
{
    std::printf(
        "Simulator scene on one core (goal: at least %.0f times real time):\n", RealTimeGoal);
    for (const double rate : { 10e6, 2.5e6, 400e3 }) {
        Scene::Renderer renderer;
        renderer.setSampleRate(rate);
        // A tone as the end-to-end tests place one, besides the scene's own.
        renderer.setExtraTone(Scene::DefaultCenterFrequencyHz + 800e3);
        std::vector<unsigned char> packet(PacketSamples * BytesPerSample);
        long samples = 0;
        const Clock::time_point start = Clock::now();
        double elapsed = 0;
        do {
            renderer.render(packet.data(), PacketSamples);
            sink = packet[0];
            samples += PacketSamples;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < BudgetSeconds);
        const double perSecond = samples / elapsed;
        std::printf("  %5.1f MS/s: %7.2f M samples/s rendered, %5.2f times real time\n", rate / 1e6,
            perSecond / 1e6, perSecond / rate);
    }
    return 0;
}
