// The analyzer's control channel for the SoapySDR module: one command at a
// time, each waiting for its reply for a bounded time. Failures are thrown
// as std::runtime_error with a text that names the analyzer and the cause.

#ifndef VEXACONTROLCLIENT_H
#define VEXACONTROLCLIENT_H

#include "controlprotocol.h"
#include "socketconnection.h"

#include <QByteArray>
#include <QString>

#include <mutex>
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
    static constexpr int ReplyTimeoutMs = 2000;

    VexaControlClient(std::string host, quint16 port);

    void open(int timeoutMs = ConnectTimeoutMs);
    void close();
    const std::string &endpoint() const { return where; }

    // Sends a command ("...;\n") and waits for its status line; throws on a
    // refusal, a malformed reply, a timeout or a lost connection.
    void command(const char *text, int timeoutMs = ReplyTimeoutMs);
    VexaControl::DeviceInfoReply deviceInfo(const char *query = VexaControl::CommandDeviceInfo);
    VexaList list(const char *query);

private:
    void send(const char *text, int timeoutMs);
    QByteArray readLine(int maxSize, const char *text, int timeoutMs);
    [[noreturn]] void fail(const char *text, const std::string &cause);

    std::string host;
    quint16 port;
    std::string where;
    SocketConnection socket;
    std::mutex mutex;
    // Received bytes not yet taken as a line; never more than a line's limit.
    QByteArray pending;
    // Replies to commands that timed out; they are dropped when they come.
    int owedReplies = 0;
};

#endif // VEXACONTROLCLIENT_H
