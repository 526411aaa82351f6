#include "vexacontrolclient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

using namespace VexaControl;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ReceiveChunk = 256;
constexpr int MillisecondsPerSecond = 1000;

// The command as shown in messages: without its line feed.
std::string shown(const char *text)
{
    std::string command(text);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
        command.pop_back();
    return command;
}

// "2 s", or "500 ms" for a wait that is no whole number of seconds.
std::string durationText(int milliseconds)
{
    if (milliseconds % MillisecondsPerSecond == 0)
        return std::to_string(milliseconds / MillisecondsPerSecond) + " s";
    return std::to_string(milliseconds) + " ms";
}

} // namespace

VexaControlClient::VexaControlClient(std::string analyzerHost, quint16 analyzerPort)
    : host(std::move(analyzerHost))
    , port(analyzerPort)
    , where(SocketConnection::endpoint(host, port))
{
}

void VexaControlClient::open(int timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    pending.clear();
    owedReplies = 0;
    socket.open(host, port, timeoutMs);
}

void VexaControlClient::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    socket.close();
}

void VexaControlClient::fail(const char *text, const std::string &cause)
{
    throw std::runtime_error(
        "Vexa analyzer at " + where + ", command \"" + shown(text) + "\": " + cause);
}

void VexaControlClient::send(const char *text, int timeoutMs)
{
    std::string cause;
    if (!socket.sendAll(text, std::strlen(text), timeoutMs, &cause))
        fail(text, cause);
}

QByteArray VexaControlClient::readLine(int maxSize, const char *text, int timeoutMs)
{
    // As QIODevice::readLine(maxSize): a line feed ends the line, and at most
    // maxSize - 1 bytes are taken; the rest of a longer line comes next.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int limit = maxSize - 1;
    for (;;) {
        const int lineFeed = pending.indexOf('\n');
        if (lineFeed >= 0 && lineFeed < limit) {
            const QByteArray line = pending.left(lineFeed + 1);
            pending.remove(0, lineFeed + 1);
            return line;
        }
        if (pending.size() >= limit) {
            const QByteArray line = pending.left(limit);
            pending.remove(0, limit);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            fail(text, "no reply within " + durationText(timeoutMs));
        // Never more than the line needs, so the buffer stays bounded.
        char chunk[ReceiveChunk];
        const int room = std::min<int>(ReceiveChunk, limit - pending.size());
        std::string cause;
        const long got = socket.receive(chunk, std::size_t(room), int(left), &cause);
        if (got == SocketConnection::ReceiveClosed)
            fail(text, cause);
        pending.append(chunk, int(got));
    }
}

void VexaControlClient::command(const char *text, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    send(text, timeoutMs);
    // Replies come in command order: the first lines answer earlier commands
    // that timed out. A reply still missing when this one times out stays owed.
    ++owedReplies;
    while (owedReplies > 1) {
        readLine(StatusLineMaxSize, text, timeoutMs);
        --owedReplies;
    }
    const int code = judgeStatusLine(readLine(StatusLineMaxSize, text, timeoutMs));
    --owedReplies;
    if (code != 0)
        fail(text,
            code == -1 ? std::string("malformed reply")
                       : "refused with code " + std::to_string(code));
}

DeviceInfoReply VexaControlClient::deviceInfo(const char *query)
{
    std::lock_guard<std::mutex> lock(mutex);
    send(query, ReplyTimeoutMs);
    const DeviceInfoReply reply =
        parseDeviceInfoLine(readLine(DeviceInfoLineMaxSize, query, ReplyTimeoutMs));
    if (reply.code != 0)
        fail(query,
            reply.code == -1 ? std::string("malformed reply")
                             : "refused with code " + std::to_string(reply.code));
    return reply;
}

VexaList VexaControlClient::list(const char *query)
{
    std::lock_guard<std::mutex> lock(mutex);
    send(query, ReplyTimeoutMs);
    VexaList entries;
    ListReplyProgress progress;
    for (;;) {
        const ListReplyLine line = readListReplyLine(
            &progress, readLine(listLineMaxSize(progress), query, ReplyTimeoutMs));
        if (line.tooManyEntries)
            fail(query,
                "announces " + std::to_string(line.announcedCount) + " entries, more than "
                    + std::to_string(MaxListEntries));
        if (line.code != 0)
            fail(query,
                line.code == -1 ? std::string("malformed reply")
                                : "refused with code " + std::to_string(line.code));
        if (line.hasEntry)
            entries.push_back({ line.text, line.value });
        if (line.complete)
            return entries;
    }
}
