// One RTL-TCP client: its socket, what it asked for, and the reader of its
// 5-byte commands (code, big-endian parameter).

#ifndef RTLSESSION_H
#define RTLSESSION_H

#include "rtlgainsetting.h"
#include "rtlprotocol.h"

#include <QIODevice>
#include <QObject>
#include <QString>

class QTcpSocket;
class RtlClientWriter;

// A client's commands are taken in bounded amounts: a flood of them waits in
// TCP flow control instead of memory, and the event loop keeps its pace.
constexpr qint64 RtlReadBufferSize = 4096;
constexpr int RtlCommandsPerPass = 64;

// Reads at most one pass of whole commands from device, handing each to
// handle; false when the device fails.
template <typename Handler> bool readRtlCommands(QIODevice *device, Handler handle)
{
    for (int pass = 0; pass < RtlCommandsPerPass; ++pass) {
        if (!device->isReadable() || device->bytesAvailable() < RtlCommandSize)
            return true;
        uchar bytes[RtlCommandSize];
        if (device->read(reinterpret_cast<char *>(bytes), RtlCommandSize) != RtlCommandSize)
            return false;
        handle(decodeRtlCommand(bytes));
    }
    return true;
}

class RtlSession : public QObject {
    Q_OBJECT

public:
    // Takes the socket over as a child; sends nothing yet.
    RtlSession(QTcpSocket *socket, QObject *parent = nullptr);

    QTcpSocket *socket() const { return clientSocket; }
    // Where the client's samples are written; sendOutput() hands them on.
    QIODevice *output() const;
    void sendOutput();
    const QString &peer() const { return peerText; }

    bool hasAskedFrequency() const { return frequencyAsked; }
    quint32 askedFrequency() const { return frequency; }
    void recordFrequency(quint32 value);

    qint64 deliveredBytes() const;

    // The gain the client's commands asked for.
    RtlGainSetting &gainSetting() { return gain; }

    // Reads the commands that have arrived, a bounded pass at a time.
    void readCommands();

signals:
    void commandReceived(const RtlCommand &command);
    // The connection closed, failed, or broke the protocol; emitted once.
    void ended();

private:
    void end();

    QTcpSocket *clientSocket;
    RtlClientWriter *writer;
    QString peerText;
    bool frequencyAsked = false;
    quint32 frequency = 0;
    qint64 delivered = 0;
    RtlGainSetting gain;
    bool hasEnded = false;
};

#endif // RTLSESSION_H
