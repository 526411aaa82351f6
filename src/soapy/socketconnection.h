// A blocking TCP connection of plain POSIX sockets in which every wait is
// bounded by poll(): the module runs inside hosts that have no Qt event
// loop, so it cannot use Qt's sockets.

#ifndef SOCKETCONNECTION_H
#define SOCKETCONNECTION_H

#include <cstddef>
#include <cstdint>
#include <string>

class SocketConnection {
public:
    SocketConnection() = default;
    ~SocketConnection();
    SocketConnection(const SocketConnection &) = delete;
    SocketConnection &operator=(const SocketConnection &) = delete;

    // Connects to host (a name, an IPv4 or an IPv6 address) within
    // timeoutMs. Throws std::runtime_error whose text names the address and
    // the cause, and hint when no connection could be made.
    void open(
        const std::string &host, std::uint16_t port, int timeoutMs, const char *hint = nullptr);
    void close();
    // Makes a read blocked in another thread return at once.
    void shutdown();
    bool isOpen() const { return fd >= 0; }

    // Sends every byte within timeoutMs; false with *cause otherwise.
    bool sendAll(const char *data, std::size_t size, int timeoutMs, std::string *cause);

    enum : long { ReceiveTimeout = 0, ReceiveClosed = -1 };
    // Reads up to size bytes, waiting up to timeoutMs for the first: the
    // count, ReceiveTimeout, or ReceiveClosed with *cause.
    long receive(char *data, std::size_t size, int timeoutMs, std::string *cause);

    // "host:port", IPv6 addresses in brackets, for messages.
    static std::string endpoint(const std::string &host, std::uint16_t port);

private:
    int fd = -1;
};

#endif // SOCKETCONNECTION_H
