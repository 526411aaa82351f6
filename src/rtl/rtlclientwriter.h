// A client's output on its way to its socket. The output stage writes a
// block in pieces; they gather here and reach the kernel in one call while
// the socket has nothing queued, instead of passing piece by piece through
// the socket's own buffer. What the kernel does not take at once, and
// everything written while the socket still holds bytes, goes through the
// socket, so the bytes keep their order and its errors end the session as
// before.

#ifndef RTLCLIENTWRITER_H
#define RTLCLIENTWRITER_H

#include "iqsamples.h"

#include <QIODevice>

#include <vector>

class QTcpSocket;

class RtlClientWriter : public QIODevice {
    Q_OBJECT

public:
    // Room for 32 of the output stage's pieces: a block at 400 kS/s goes
    // out in two calls.
    static constexpr qint64 GatherBytes = 32 * qint64(RtlChunkBytes);

    // Opens itself for writing; the socket must outlive it.
    explicit RtlClientWriter(QTcpSocket *socket, QObject *parent = nullptr);

    bool isSequential() const override { return true; }
    // The gathered bytes and those the socket still holds.
    qint64 bytesToWrite() const override;

    // Hands the gathered bytes on: to the kernel when the socket holds
    // none, else (and whatever the kernel leaves) to the socket.
    void send();
    // Bytes the kernel took from here; the socket's bytesWritten signal
    // counts the rest.
    qint64 sentDirectly() const { return direct; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    qint64 sendDirectly(const char *data, qint64 size);

    QTcpSocket *socket;
    std::vector<char> gathered;
    qint64 gatheredSize = 0;
    qint64 direct = 0;
};

#endif // RTLCLIENTWRITER_H
