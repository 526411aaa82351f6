/*
 * Gathers small writes in a fixed buffer and offers them to the kernel in one call, with the
 * socket taking what is left over. Order holds because the direct way is used only while the
 * socket's own queue is empty. A full buffer is sent by itself, but a partly filled one waits, so
 * the producer has to call send() after its last write.
 */
#include "rtlclientwriter.h"

#include <QTcpSocket>

#include <algorithm>
#include <cstring>

#ifdef Q_OS_LINUX
#include <sys/socket.h>

#include <cerrno>
#endif

RtlClientWriter::RtlClientWriter(QTcpSocket *clientSocket, QObject *parent)
    : QIODevice(parent)
    , socket(clientSocket)
    , gathered(std::size_t(GatherBytes))
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

qint64 RtlClientWriter::bytesToWrite() const { return gatheredSize + socket->bytesToWrite(); }

qint64 RtlClientWriter::readData(char *, qint64) { return -1; }

qint64 RtlClientWriter::writeData(const char *data, qint64 size)
{
    if (socket->bytesToWrite() > 0) {
        // Behind bytes the socket still holds: through it, in order.
        send();
        return socket->write(data, size);
    }
    for (qint64 done = 0; done < size;) {
        // At least 1, since send() empties the buffer whenever it fills up; the loop therefore
        // always advances.
        const qint64 piece = std::min(size - done, GatherBytes - gatheredSize);
        std::memcpy(gathered.data() + gatheredSize, data + done, std::size_t(piece));
        gatheredSize += piece;
        done += piece;
        if (gatheredSize == GatherBytes)
            send();
    }
    return size;
}

void RtlClientWriter::send()
{
    if (gatheredSize == 0)
        return;
    qint64 sent = 0;
    if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState)
        sent = sendDirectly(gathered.data(), gatheredSize);
    if (sent < gatheredSize)
        socket->write(gathered.data() + sent, gatheredSize - sent);
    gatheredSize = 0;
}

// What the kernel takes without waiting; an error leaves the bytes to the
// socket, whose next write finds and reports it.
qint64 RtlClientWriter::sendDirectly(const char *data, qint64 size)
{
#ifdef Q_OS_LINUX
    const int descriptor = int(socket->socketDescriptor());
    if (descriptor < 0)
        return 0;
    for (;;) {
        // MSG_NOSIGNAL makes a connection closed by the peer an error return instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t sent =
            ::send(descriptor, data, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A full kernel buffer lands here too: 0 makes send() queue all the gathered bytes in the
        // socket.
        if (sent <= 0)
            return 0;
        direct += sent;
        return sent;
    }
#else
    Q_UNUSED(data)
    Q_UNUSED(size)
    return 0;
#endif
}
