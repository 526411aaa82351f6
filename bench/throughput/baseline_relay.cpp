// The speed-of-light reference for the bridge: a minimal single-threaded
// relay on plain blocking sockets. It brings the analyzer up with the same
// commands, parses the stream the same way (whole 32-byte headers and 52-byte
// contexts, samples gathered into blocks of a twentieth of a second), converts
// with the same function and writes the same 4092-byte chunks, but without an
// event loop, signals or socket buffers of its own.
//
// With --batched it does only what forwarding the stream cannot do without:
// the kernel wakes it once a block's worth has arrived (a receive low-water
// mark), and each block is converted in one pass and sent in one call. Its
// CPU is the least a relay of the stream can use on the machine.
//
// It waits for its one client before it starts the analyzer, and exits when
// either side closes. Standard output: "listening <port>", then "streaming".

#include "controlprotocol.h"
#include "iqsamples.h"
#include "streamprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int InputBufferSize = 256 * 1024;
// Below the input buffer, so a wake-up always finds room for what it waits for.
constexpr int LowWaterLimit = 128 * 1024;
constexpr int ControlLineLimit = 4096;
constexpr quint32 InitialCentreFrequency = 100000000;
constexpr unsigned char DongleHeader[12] = { 'R', 'T', 'L', '0', 0, 0, 0, 0, 0, 0, 0, 0 };

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "baseline relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void failWith(const std::string &text)
{
    std::fprintf(stderr, "baseline relay: %s\n", text.c_str());
    std::exit(1);
}

void printLine(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// IPv4 or IPv6 literal plus port; ss is filled, its length returned.
socklen_t makeAddress(const char *text, int port, sockaddr_storage &ss)
{
    std::memset(&ss, 0, sizeof ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(quint16(port));
        return sizeof(sockaddr_in);
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(quint16(port));
        return sizeof(sockaddr_in6);
    }
    failWith(std::string("not an address: ") + text);
}

int connectTo(const char *address, int port)
{
    sockaddr_storage ss;
    const socklen_t length = makeAddress(address, port, ss);
    const int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
        fail("socket");
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), length) != 0)
        fail("connect");
    return fd;
}

void sendAll(int fd, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            // The client went away: the run is over.
            std::exit(0);
        }
        bytes += sent;
        length -= size_t(sent);
    }
}

// Writes a command and reads its reply up to the line that ends in ';' (a
// status line, or the device information line); a non-zero status fails.
void runCommand(int fd, const std::string &command)
{
    if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) != ssize_t(command.size()))
        fail("control write");
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t got = recv(fd, &c, 1, 0);
        if (got <= 0)
            fail("control read");
        if (c != '\n') {
            if (line.size() > size_t(ControlLineLimit))
                failWith("control line too long");
            line += c;
            continue;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line.back() == ';') {
            const std::string body = line.substr(0, line.size() - 1);
            char *end = nullptr;
            const long code = std::strtol(body.c_str(), &end, 10);
            if (end != body.c_str() && *end == '\0' && code != 0)
                failWith("command " + command + " failed with " + body);
            return;
        }
        line.clear();
    }
}

class Relay {
public:
    Relay(int streamFd, int clientFd, bool batchedBlocks)
        : stream(streamFd)
        , client(clientFd)
        , batched(batchedBlocks)
    {
        input.resize(InputBufferSize);
    }

    void run()
    {
        for (;;) {
            switch (state) {
            case State::Header: {
                const uchar *bytes = take(StreamHeaderSize);
                header = decodeStreamPacketHeader(bytes);
                if (header.byteOrder != StreamByteOrderMark
                    || header.headerVersion != StreamHeaderVersion)
                    failWith("bad stream header");
                if (header.packetType != StreamPacketTypeIQ) {
                    state = State::Skip;
                    needed = qint64(header.sampleCount) * header.sampleSize + header.contextSize;
                } else if (header.contextSize != StreamContextSize) {
                    failWith("bad context size");
                } else {
                    state = State::Context;
                }
                break;
            }
            case State::Context: {
                const StreamContext context = decodeStreamContext(take(StreamContextSize));
                needed = qint64(header.sampleCount) * header.sampleSize;
                if (context.sampleFormat != StreamSampleFormatIQ16) {
                    state = State::Skip;
                    break;
                }
                if (header.sampleSize != StreamSampleSize
                    || !isUsableSampleRate(context.sampleRate))
                    failWith("unsupported samples");
                setUpBlock(int(context.sampleRate));
                state = State::Samples;
                break;
            }
            case State::Skip:
                while (needed > 0)
                    needed -= consume(needed, nullptr);
                state = State::Header;
                break;
            case State::Samples:
                while (needed > 0) {
                    const qint64 wanted = std::min<qint64>(blockSize - blockFill, needed);
                    const int got = consume(wanted, block.data() + blockFill);
                    blockFill += got;
                    needed -= got;
                    if (blockFill == blockSize) {
                        forwardBlock();
                        blockFill = 0;
                    }
                }
                state = State::Header;
                break;
            }
        }
    }

private:
    enum class State { Header, Context, Skip, Samples };

    void setUpBlock(int sampleRate)
    {
        if (sampleRate == activeRate)
            return;
        activeRate = sampleRate;
        blockSize = sampleBlockSizeForRate(sampleRate);
        block.resize(size_t(blockSize));
        blockFill = 0;
        if (batched) {
            blockOutput.resize(size_t(blockSize / StreamSampleSize) * RtlBytesPerSample);
            const int lowWater = std::min(blockSize, LowWaterLimit);
            if (setsockopt(stream, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) != 0)
                fail("low-water mark");
        }
    }

    void forwardBlock()
    {
        const int sampleCount = blockSize / StreamSampleSize;
        if (batched) {
            convertSamples(block.data(), sampleCount, blockOutput.data());
            sendAll(client, blockOutput.data(), blockOutput.size());
            return;
        }
        for (int done = 0; done < sampleCount;) {
            const int chunk = std::min(sampleCount - done, RtlChunkSamples);
            convertSamples(block.data() + size_t(done) * StreamSampleSize, chunk, output);
            sendAll(client, output, size_t(chunk) * RtlBytesPerSample);
            done += chunk;
        }
    }

    void refill()
    {
        if (begin > 0) {
            std::memmove(input.data(), input.data() + begin, size_t(end - begin));
            end -= begin;
            begin = 0;
        }
        for (;;) {
            const ssize_t got = recv(stream, input.data() + end, input.size() - size_t(end), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                fail("stream read");
            if (got == 0)
                std::exit(0);
            end += int(got);
            return;
        }
    }

    // A whole record of n bytes from the input, read on as needed.
    const uchar *take(int n)
    {
        while (end - begin < n)
            refill();
        const uchar *bytes = input.data() + begin;
        begin += n;
        return bytes;
    }

    // Up to n bytes (at least one), copied to target unless it is null.
    int consume(qint64 n, uchar *target)
    {
        if (begin == end)
            refill();
        const int count = int(std::min<qint64>(n, end - begin));
        if (target)
            std::memcpy(target, input.data() + begin, size_t(count));
        begin += count;
        return count;
    }

    const int stream;
    const int client;
    const bool batched;
    std::vector<uchar> input;
    int begin = 0;
    int end = 0;
    State state = State::Header;
    StreamPacketHeader header;
    qint64 needed = 0;
    int activeRate = -1;
    int blockSize = 0;
    int blockFill = 0;
    std::vector<uchar> block;
    std::vector<uchar> blockOutput;
    uchar output[RtlChunkBytes];
};

int portArgument(const char *text)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    constexpr long HighestPort = 65535;
    if (*text == '\0' || *end != '\0' || value < 0 || value > HighestPort)
        failWith(std::string("not a port: ") + text);
    return int(value);
}

} // namespace

int main(int argc, char *argv[])
{
    const bool batched = argc == 6 && std::strcmp(argv[5], "--batched") == 0;
    if (argc != 5 && !batched) {
        std::fprintf(stderr,
            "usage: %s VEXA_ADDRESS VEXA_PORT LISTEN_ADDRESS LISTEN_PORT [--batched]\n"
            "A minimal relay to compare the bridge with; LISTEN_PORT 0 picks one.\n"
            "--batched: one wake-up, one conversion and one send per block.\n",
            argv[0]);
        return 2;
    }
    const char *vexaAddress = argv[1];
    const int vexaPort = portArgument(argv[2]);
    const char *listenAddress = argv[3];
    const int listenPort = portArgument(argv[4]);

    sockaddr_storage ss;
    socklen_t length = makeAddress(listenAddress, listenPort, ss);
    const int server = socket(ss.ss_family, SOCK_STREAM, 0);
    const int on = 1;
    if (server < 0 || setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(server, reinterpret_cast<sockaddr *>(&ss), length) != 0 || listen(server, 1) != 0)
        fail("listen");
    if (getsockname(server, reinterpret_cast<sockaddr *>(&ss), &length) != 0)
        fail("getsockname");
    const int boundPort =
        ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                      : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    printLine("listening " + std::to_string(boundPort));

    const int client = accept(server, nullptr, nullptr);
    if (client < 0)
        fail("accept");
    close(server);
    sendAll(client, DongleHeader, sizeof DongleHeader);

    using namespace VexaControl;
    const quint16 streamPort = streamPortFor(quint16(vexaPort));
    const int control = connectTo(vexaAddress, vexaPort);
    char streamSetup[CommandBufferSize];
    formatStreamSetupCommand(streamSetup, sizeof streamSetup, streamPort);
    for (const char *command : { CommandRemoteNewline, CommandRemoteOn, CommandDeviceInfo,
             CommandModeIqStream, static_cast<const char *>(streamSetup), CommandRbwList,
             CommandReferenceLevelList, CommandDefaultRbw, CommandStreamOn })
        runCommand(control, command);
    const int stream = connectTo(vexaAddress, streamPort);
    // The bridge tunes right after the stream comes up; so does the relay.
    char tuning[CommandBufferSize];
    formatTuningCommand(
        tuning, sizeof tuning, TuningKind::CenterFrequency, InitialCentreFrequency, 0.0f);
    runCommand(control, tuning);
    printLine("streaming");

    Relay relay(stream, client, batched);
    relay.run();
    return 0;
}
