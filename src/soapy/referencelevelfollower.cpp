/*
 * Carries level decisions from the stream's reader to a worker thread: measure() feeds each
 * packet's sums to the rule and leaves the outcome in wanted, and run() sends it and reports it
 * back to the rule. The mutex guards rule, wanted and stopping, while running is atomic so that
 * measure() can return early without locking. Since wanted holds one level, a newer decision
 * replaces one not yet sent.
 */
#include "referencelevelfollower.h"

#include "signalmonitor.h"

#include <SoapySDR/Logger.hpp>

#include <QByteArray>

#include <algorithm>
#include <climits>

using namespace VexaControl;

ReferenceLevelFollower::ReferenceLevelFollower(
    VexaControlClient &controlClient, Confirmed onConfirmed)
    : control(controlClient)
    , confirmed(std::move(onConfirmed))
{
}

ReferenceLevelFollower::~ReferenceLevelFollower() { stop(); }

void ReferenceLevelFollower::setListed(std::vector<float> levels)
{
    std::lock_guard<std::mutex> lock(mutex);
    rule.setListed(std::move(levels));
}

void ReferenceLevelFollower::start(std::optional<float> inForce)
{
    // An earlier worker must be joined first, because assigning to a joinable std::thread
    // terminates the program.
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
        wanted.reset();
        rule.reset();
        if (inForce)
            rule.setLevelInForce(*inForce);
        else
            wanted = AutoReferenceLevel::startingLevel(rule.listedLevels());
    }
    // Set before the thread exists, so a worker that fails at once and clears it is not overruled
    // here.
    running = true;
    worker = std::thread(&ReferenceLevelFollower::run, this);
}

void ReferenceLevelFollower::stop()
{
    // Tests the thread and not running: a worker that ended on a failed command has cleared
    // running but still needs joining.
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        wake.notify_all();
    }
    // Joined with the mutex released, as run() must take it to see stopping.
    worker.join();
    running = false;
}

void ReferenceLevelFollower::measure(
    const unsigned char *samples, std::size_t count, int sampleRate)
{
    if (!running.load() || count == 0)
        return;
    // The ring holds at most 64 MiB, so a packet has far fewer samples.
    const LevelSums sums =
        SignalMonitor::measure(samples, int(std::min<std::size_t>(count, INT_MAX)));
    std::lock_guard<std::mutex> lock(mutex);
    rule.setSampleRate(sampleRate);
    if (const std::optional<float> next = rule.addBlock(sums)) {
        wanted = next;
        wake.notify_all();
    }
}

void ReferenceLevelFollower::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || wanted.has_value(); });
        if (stopping)
            return;
        const float level = *wanted;
        wanted.reset();
        // Unlocked during the command so that measure() does not wait for the reply. A level it
        // stores meanwhile is found by the next wait's predicate without sleeping.
        lock.unlock();
        char command[CommandBufferSize];
        formatTuningCommand(command, sizeof command, TuningKind::ReferenceLevel, 0, level);
        try {
            control.command(command);
        } catch (const std::exception &error) {
            // A refusal would come again: the level stays where it is.
            SoapySDR::logf(
                SOAPY_SDR_ERROR, "Vexa automatic reference level stopped: %s", error.what());
            running = false;
            return;
        }
        SoapySDR::logf(SOAPY_SDR_INFO, "Vexa reference level %s dBm (automatic)",
            QByteArray::number(double(level), 'g', 10).constData());
        confirmed(level);
        lock.lock();
        rule.setLevelInForce(level);
    }
}
