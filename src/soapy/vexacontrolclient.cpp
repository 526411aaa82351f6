/*
 * Sends text commands to the analyzer one at a time and turns the reply lines into results or
 * exceptions. command(), deviceInfo() and list() take the same path under the mutex: send() has
 * settle() drain a late reply, writes the text and records it in owed, then readLine() cuts lines
 * out of pending and receives more when it needs them. A timeout leaves owed set for the next
 * settle() to work from; a finished reply or a lost connection clears it.
 */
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

// What the user can check when nothing answers at the address.
constexpr char UnreachableHint[] = "is the analyzer on, and is this its control port?";
// Closed before any reply: the likely causes.
constexpr char ClosedAtOnce[] = "the connection was closed at once; another program may be using "
                                "the analyzer (or this is its stream port, not its control port)";
// A second program that opens the analyzer takes it from the first.
constexpr char LostHint[] = "; another program may have taken the analyzer";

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
    // Bytes or an owed reply left from an earlier connection would otherwise be matched with
    // commands on the new one.
    pending.clear();
    owed.reset();
    answered = false;
    socket.open(host, port, timeoutMs, UnreachableHint);
}

void VexaControlClient::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    socket.close();
}

// Leaves owed alone, because after a timeout the reply may still arrive. Callers that know nothing
// more is due reset it before they call this.
void VexaControlClient::fail(const char *text, const std::string &cause)
{
    throw std::runtime_error(
        "Vexa analyzer at " + where + ", command \"" + shown(text) + "\": " + cause);
}

void VexaControlClient::refuse(const char *text, int code)
{
    owed.reset();
    fail(text,
        code == -1 ? std::string("malformed reply") : "refused with code " + std::to_string(code));
}

void VexaControlClient::settle(const char *text, int timeoutMs)
{
    if (!owed)
        return;
    // The late reply is read to its end but not judged: its own caller has already been given the
    // timeout.
    const std::string earlier = owed->command;
    try {
        switch (owed->kind) {
        case ReplyKind::Status:
            readLine(StatusLineMaxSize, text, timeoutMs);
            break;
        case ReplyKind::DeviceInfo:
            readLine(DeviceInfoLineMaxSize, text, timeoutMs);
            break;
        case ReplyKind::List:
            // To its closing line, or to a line that ends it as refused.
            for (;;) {
                // The progress is kept in owed, so a list that timed out part of the way is
                // resumed at the line it had reached and not taken for a new one.
                const ListReplyLine line = readListReplyLine(
                    &owed->progress, readLine(listLineMaxSize(owed->progress), text, timeoutMs));
                if (line.complete || line.code != 0)
                    break;
            }
            break;
        }
    } catch (const std::runtime_error &) {
        // readLine() clears owed when the connection closes and keeps it on a timeout, which is
        // how the two failures are told apart here.
        if (!owed)
            throw; // the connection was lost
        fail(text,
            "not sent: the analyzer has still not answered \"" + earlier + "\" after "
                + durationText(timeoutMs));
    }
    owed.reset();
}

void VexaControlClient::send(const char *text, ReplyKind kind, int timeoutMs)
{
    // Settling, sending and each reply line get timeoutMs of their own, so one call can last
    // longer than a single timeout.
    settle(text, timeoutMs);
    std::string cause;
    if (!socket.sendAll(text, std::strlen(text), timeoutMs, &cause))
        fail(text, answered ? cause + LostHint : ClosedAtOnce);
    // Recorded as soon as the text is out, with fresh list progress, so that a timeout anywhere in
    // the reply finds it set.
    owed = OwedReply { shown(text), kind, {} };
}

QByteArray VexaControlClient::readLine(int maxSize, const char *text, int timeoutMs)
{
    // As QIODevice::readLine(maxSize): a line feed ends the line, and at most
    // maxSize - 1 bytes are taken; the rest of a longer line comes next.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // With a maxSize of 10 the limit is 9: a line feed at index 8 still ends a full line, one at
    // index 9 is left for the next call.
    const int limit = maxSize - 1;
    for (;;) {
        const int lineFeed = pending.indexOf('\n');
        if (lineFeed >= 0 && lineFeed < limit) {
            const QByteArray line = pending.left(lineFeed + 1);
            pending.remove(0, lineFeed + 1);
            answered = true;
            return line;
        }
        if (pending.size() >= limit) {
            const QByteArray line = pending.left(limit);
            pending.remove(0, limit);
            answered = true;
            return line;
        }
        // Checked only after the buffer, so a line that has already arrived is returned even when
        // the time is up. A rest below one millisecond counts as 0 and ends the wait. The bytes of
        // an unfinished line stay in pending, where settle() can complete it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            fail(text, "no reply within " + durationText(timeoutMs));
        // Never more than the line needs, so the buffer stays bounded.
        char chunk[ReceiveChunk];
        // At least 1, since a buffer that had reached the limit was returned above.
        const int room = std::min<int>(ReceiveChunk, limit - pending.size());
        std::string cause;
        const long got = socket.receive(chunk, std::size_t(room), int(left), &cause);
        if (got == SocketConnection::ReceiveClosed) {
            // No reply can come over a closed connection, so nothing is owed any more.
            owed.reset();
            fail(text, answered || !pending.isEmpty() ? cause + LostHint : ClosedAtOnce);
        }
        // A receive timeout gives 0 and appends nothing; the deadline test on the next turn then
        // throws.
        pending.append(chunk, int(got));
    }
}

void VexaControlClient::command(const char *text, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    send(text, ReplyKind::Status, timeoutMs);
    const int code = judgeStatusLine(readLine(StatusLineMaxSize, text, timeoutMs));
    if (code != 0)
        refuse(text, code);
    owed.reset();
}

DeviceInfoReply VexaControlClient::deviceInfo(const char *query, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    send(query, ReplyKind::DeviceInfo, timeoutMs);
    const DeviceInfoReply reply =
        parseDeviceInfoLine(readLine(DeviceInfoLineMaxSize, query, timeoutMs));
    if (reply.code != 0)
        refuse(query, reply.code);
    owed.reset();
    return reply;
}

VexaList VexaControlClient::list(const char *query, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    send(query, ReplyKind::List, timeoutMs);
    VexaList entries;
    for (;;) {
        const ListReplyLine line = readListReplyLine(
            &owed->progress, readLine(listLineMaxSize(owed->progress), query, timeoutMs));
        if (line.tooManyEntries) {
            owed.reset();
            fail(query,
                "announces " + std::to_string(line.announcedCount) + " entries, more than "
                    + std::to_string(MaxListEntries));
        }
        if (line.code != 0)
            refuse(query, line.code);
        // Stored before the test for the end, so an entry on the closing line is kept too.
        if (line.hasEntry)
            entries.push_back({ line.text, line.value });
        if (line.complete) {
            owed.reset();
            return entries;
        }
    }
}
