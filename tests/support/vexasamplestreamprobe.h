// What fuzzers and tests see of the SoapySDR module's stream reader beyond
// its public interface: a stream fed from memory instead of its socket.

#ifndef VEXASAMPLESTREAMPROBE_H
#define VEXASAMPLESTREAMPROBE_H

#include "vexasamplestream.h"

class VexaSampleStreamProbe {
public:
    explicit VexaSampleStreamProbe(VexaSampleStream &stream)
        : s(stream)
    {
    }

    // Readies the ring and the reader as a new connection would.
    void begin() { s.beginRun(); }
    // Runs the reader over one record's worth of bytes: the bytes taken, 0
    // once the stream has failed.
    std::size_t take(const unsigned char *data, std::size_t size) { return s.take(data, size); }

private:
    VexaSampleStream &s;
};

#endif // VEXASAMPLESTREAMPROBE_H
