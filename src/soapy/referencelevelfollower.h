// The module's automatic reference level: the stream's reader thread hands
// over each packet's samples, the rule decides, and a thread of its own
// sends the change through the control client and waits for the reply, so
// that neither the reader nor the host waits for the analyzer.

#ifndef REFERENCELEVELFOLLOWER_H
#define REFERENCELEVELFOLLOWER_H

#include "autoreferencelevel.h"
#include "vexacontrolclient.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class ReferenceLevelFollower {
public:
    // Called on the follower's thread with each level the analyzer took.
    using Confirmed = std::function<void(float)>;

    ReferenceLevelFollower(VexaControlClient &control, Confirmed confirmed);
    ~ReferenceLevelFollower();
    ReferenceLevelFollower(const ReferenceLevelFollower &) = delete;
    ReferenceLevelFollower &operator=(const ReferenceLevelFollower &) = delete;

    void setListed(std::vector<float> levels);
    // Follows from the level in force, or from the highest listed level
    // when none is known.
    void start(std::optional<float> inForce);
    // Waits for a change on its way; the level stays as it is.
    void stop();
    bool isRunning() const { return running.load(); }

    // The reader thread: count samples (4 bytes each) of one packet.
    void measure(const unsigned char *samples, std::size_t count, int sampleRate);

private:
    void run();

    VexaControlClient &control;
    Confirmed confirmed;
    std::atomic<bool> running { false };
    std::thread worker;

    std::mutex mutex;
    std::condition_variable wake;
    AutoReferenceLevel rule;
    std::optional<float> wanted;
    bool stopping = false;
};

#endif // REFERENCELEVELFOLLOWER_H
