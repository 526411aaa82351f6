/*
 * A TCP client connection on a non-blocking socket, where poll() does the waiting. Each operation
 * turns its timeout into one deadline, so retries after signals or partial transfers share the
 * same time budget. open() reports failure by throwing, while sendAll() and receive() return a
 * status and put the reason in *cause. An fd of -1 means not connected.
 */
#include "socketconnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as waiting without end. Fractions of a
// millisecond are cut off, so 0.9 ms left gives 0 and poll() only checks the present state.
int remainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for events on fd until the deadline; false on a timeout.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    // After a signal the remaining time is worked out anew, so interruptions do not lengthen the
    // wait.
    for (;;) {
        pollfd entry { fd, events, 0 };
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true; // the call that follows reports the error
    }
}

// Connects one resolved address without blocking past the deadline;
// returns the socket, or -1 with errno's text in *cause.
int connectOne(const addrinfo *address, Clock::time_point deadline, std::string *cause)
{
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
        address->ai_protocol);
    if (fd < 0) {
        *cause = std::strerror(errno);
        return -1;
    }
    int error = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        error = errno;
        // The usual result on a non-blocking socket: the handshake goes on in the background. The
        // socket turns writable on failure as well as on success, so SO_ERROR has to be read to
        // learn which it was; 0 there means connected.
        if (error == EINPROGRESS) {
            if (!waitFor(fd, POLLOUT, deadline)) {
                error = ETIMEDOUT;
            } else {
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
    }
    if (error != 0) {
        *cause = std::strerror(error);
        ::close(fd);
        return -1;
    }
    // Commands are single short writes that should leave at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

} // namespace

SocketConnection::~SocketConnection() { close(); }

std::string SocketConnection::endpoint(const std::string &host, std::uint16_t port)
{
    // Only an IPv6 literal contains a colon; the brackets keep its colons apart from the port's,
    // as in "[::1]:1234".
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void SocketConnection::open(
    const std::string &host, std::uint16_t port, int timeoutMs, const char *hint)
{
    // Drops any earlier connection, which also sets fd to -1 as the connecting loop below
    // requires.
    close();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *addresses = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (resolved != 0) {
        throw std::runtime_error("Cannot reach the Vexa analyzer at " + endpoint(host, port) + ": "
            + ::gai_strerror(resolved));
    }
    // Stays as the message only if the loop tries no address; otherwise the last failed attempt's
    // cause is reported.
    std::string cause = "no address";
    // Tries the addresses in the resolver's order until one connects. They share the deadline:
    // with 3000 ms in all, a first attempt that takes 2000 leaves 1000 for the rest.
    for (const addrinfo *address = addresses; address && fd < 0; address = address->ai_next)
        fd = connectOne(address, deadline, &cause);
    ::freeaddrinfo(addresses);
    if (fd < 0)
        throw std::runtime_error("Cannot reach the Vexa analyzer at " + endpoint(host, port) + ": "
            + cause + (hint ? std::string("; ") + hint : std::string()));
}

void SocketConnection::close()
{
    if (fd >= 0)
        ::close(fd);
    // Makes a repeated close() harmless, so the descriptor number is not closed again after the
    // system has reused it.
    fd = -1;
}

// Ends traffic both ways but keeps the descriptor open and fd unchanged, so a receive() waiting in
// poll() wakes and finds the end of the stream. close() is still needed to release the socket.
void SocketConnection::shutdown()
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

// Returns true only when all bytes are handed to the system. After false, some of them may already
// have gone out, so the peer can be left with part of a command.
bool SocketConnection::sendAll(
    const char *data, std::size_t size, int timeoutMs, std::string *cause)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        if (fd < 0) {
            *cause = "not connected";
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the host process. The call may take only a part: of 100 bytes
        // with 60 accepted, the loop goes on with the last 40.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) {
                *cause = "timed out while sending";
                return false;
            }
            continue;
        }
        *cause = std::strerror(errno);
        return false;
    }
    return true;
}

// Returns as soon as anything has arrived, from 1 to size bytes, so the caller has to join pieces
// itself. size must not be 0, since recv() would then return 0 and look like a closed connection.
// *cause is set for ReceiveClosed but not for ReceiveTimeout.
long SocketConnection::receive(char *data, std::size_t size, int timeoutMs, std::string *cause)
{
    if (fd < 0) {
        *cause = "not connected";
        return ReceiveClosed;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Read before waiting, so data already there is returned even with a timeout of 0.
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got > 0)
            return long(got);
        if (got == 0) {
            *cause = "connection closed by the analyzer";
            return ReceiveClosed;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *cause = std::strerror(errno);
            return ReceiveClosed;
        }
        if (!waitFor(fd, POLLIN, deadline))
            return ReceiveTimeout;
    }
}
