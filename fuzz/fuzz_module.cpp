// The SoapySDR module's readers of the analyzer: its stream reader, fed from
// memory as if from its socket, with the host reading samples in every
// format between the pieces; or its start-up and commands, whose replies a
// loopback peer sends and then ends (one query among them gives up at once,
// so that its reply is owed to the next command).
//
// Input: the first byte picks the reader. With its top bit set the rest are
// control replies; otherwise its low bits are the stream's segment size (0:
// the whole stream at once) and the rest is the stream.

#include "fuzzcheck.h"
#include "vexasamplestreamprobe.h"
#include "vexastartup.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Logger.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint8_t ControlFlag = 0x80;
constexpr uint8_t SegmentMask = 0x7F;
constexpr std::size_t HostReadSamples = 64;
constexpr int ConnectTimeoutMs = 1000;
constexpr quint16 StreamPort = 55556;
const SampleFormat Formats[] = { SampleFormat::CS16, SampleFormat::CF32, SampleFormat::CS8 };

// Takes what the host would: every sample and gap the reader has handed
// over, in turns of the three formats. Returns the samples read.
std::size_t drain(VexaSampleStream &stream, std::size_t *turn)
{
    // The largest format: two floats a sample.
    static std::vector<float> out(HostReadSamples * 2);
    std::size_t total = 0;
    for (;;) {
        const SampleFormat format = Formats[(*turn)++ % std::size(Formats)];
        const int got = stream.read(out.data(), HostReadSamples, format, 0);
        if (got == SOAPY_SDR_OVERFLOW)
            continue;
        if (got <= 0)
            return total;
        fuzzCheck(std::size_t(got) <= HostReadSamples, "a read fits the host's buffer");
        total += std::size_t(got);
    }
}

void fuzzStream(const uint8_t *data, std::size_t size, std::size_t segment)
{
    // One stream for all inputs, as a device keeps its stream across
    // activations: its ring and staging buffer are sized once, not per input.
    static VexaSampleStream stream;
    VexaSampleStreamProbe probe(stream);
    probe.begin();
    std::size_t turn = 0;
    const std::size_t step = segment == 0 ? size : segment;
    bool failed = false;
    for (std::size_t at = 0; at < size && !failed; at += step) {
        const std::size_t end = std::min(size, at + step);
        for (std::size_t taken = at; taken < end;) {
            const std::size_t used = probe.take(data + taken, end - taken);
            if (used == 0) {
                failed = true;
                break;
            }
            fuzzCheck(used <= end - taken, "the reader takes no more than it is given");
            taken += used;
        }
        drain(stream, &turn);
    }
    stream.stop();
    float sample[2];
    const int after = stream.read(sample, 1, SampleFormat::CF32, 0);
    fuzzCheck(after == SOAPY_SDR_STREAM_ERROR || after == SOAPY_SDR_TIMEOUT,
        "a stopped stream gives no samples");
}

// A listening loopback socket, made once; each input is one connection.
struct ControlPeer {
    ControlPeer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fuzzCheck(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0,
            "peer binds");
        fuzzCheck(listen(listener, 1) == 0, "peer listens");
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    int listener = -1;
    quint16 port = 0;
};

void fuzzControl(const uint8_t *data, std::size_t size)
{
    static ControlPeer peer;
    VexaControlClient control("127.0.0.1", peer.port);
    control.open(ConnectTimeoutMs);
    const int accepted = accept(peer.listener, nullptr, nullptr);
    fuzzCheck(accepted >= 0, "peer accepts");
    // All the replies at once, then the end: no reply is waited for.
    if (size > 0)
        send(accepted, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(accepted, SHUT_WR);
    try {
        const VexaStartup startup = startVexa(control, StreamPort);
        fuzzCheck(startup.rbw != 0, "a bandwidth is chosen");
        // A query that gives up at once leaves its reply owed, however far
        // it came; the next command settles it first.
        try {
            control.list(VexaControl::CommandReferenceLevelList, 0);
        } catch (const std::runtime_error &) {
        }
        control.command("IQSTREAM_FCENT 100000000;\n");
        control.command(VexaControl::CommandStreamOn);
    } catch (const std::runtime_error &) {
        // A refused, malformed or missing reply: what the host is told.
    }
    control.close();
    close(accepted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        // A failed stream logs an error per input.
        SoapySDR::setLogLevel(SOAPY_SDR_FATAL);
        return true;
    }();
    Q_UNUSED(quiet)
    if (size == 0)
        return 0;
    if (data[0] & ControlFlag)
        fuzzControl(data + 1, size - 1);
    else
        fuzzStream(data + 1, size - 1, data[0] & SegmentMask);
    return 0;
}
