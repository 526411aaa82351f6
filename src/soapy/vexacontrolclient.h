// The analyzer's control channel for the SoapySDR module: one command at a
// time, each waiting for its reply for a bounded time. Failures are thrown
// as std::runtime_error with a text that names the analyzer and the cause.
//
// A reply that comes after its command timed out is owed: the next command
// first waits for it and drops it, so that it is never taken for its own.

#ifndef VEXACONTROLCLIENT_H
#define VEXACONTROLCLIENT_H

#include "controlprotocol.h"
#include "frontendrules.h"
#include "socketconnection.h"
#include "startupsequence.h"

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct VexaListEntry {
    QString text;
    float value = 0.0f;
};
using VexaList = std::vector<VexaListEntry>;

class VexaControlClient {
public:
    static constexpr int ConnectTimeoutMs = 3000;
    // As long as every front end waits.
    static constexpr int ReplyTimeoutMs = VexaControl::ControlReplyTimeoutMs;

    VexaControlClient(std::string host, quint16 port);

    void open(int timeoutMs = ConnectTimeoutMs);
    void close();
    const std::string &endpoint() const { return where; }

    // Sends a command ("...;\n") and waits for its status line; throws on a
    // refusal, a malformed reply, a timeout or a lost connection.
    void command(const char *text, int timeoutMs = ReplyTimeoutMs);
    VexaControl::DeviceInfoReply deviceInfo(
        const char *query = VexaControl::CommandDeviceInfo, int timeoutMs = ReplyTimeoutMs);
    VexaList list(const char *query, int timeoutMs = ReplyTimeoutMs);

private:
    // A command whose reply did not come in time, and how far it came.
    struct OwedReply {
        std::string command;
        VexaControl::ReplyKind kind = VexaControl::ReplyKind::Status;
        VexaControl::ListReplyProgress progress;
    };

    // Waits for an owed reply and drops it; throws, naming the command
    // that is not sent, when it still does not come.
    void settle(const char *text, int timeoutMs);
    // Settles, sends, and owes the reply until it has been read.
    void send(const char *text, VexaControl::ReplyKind kind, int timeoutMs);
    QByteArray readLine(int maxSize, const char *text, int timeoutMs);
    [[noreturn]] void fail(const char *text, const std::string &cause);
    // A refused or malformed reply: it has been read, so nothing is owed.
    [[noreturn]] void refuse(const char *text, int code);

    std::string host;
    quint16 port;
    std::string where;
    SocketConnection socket;
    std::mutex mutex;
    // Received bytes not yet taken as a line; never more than a line's limit.
    QByteArray pending;
    // At most one: a command is sent only once the earlier replies came.
    std::optional<OwedReply> owed;
    // Whether the analyzer answered anything on this connection yet.
    bool answered = false;
};

#endif // VEXACONTROLCLIENT_H
