/*
 * Works out how many bytes the stream reader needs next and sets that as the socket's SO_RCVLOWAT.
 * notePacket() judges whether packets repeat, which lets bytesToWaitFor() look past the current
 * record to the whole block.
 */
#include "streamlowwater.h"

#include <QAbstractSocket>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

#include <algorithm>
#include <limits>

void StreamLowWater::reset()
{
    steady = false;
    previousPacketSamples = 0;
    current = 0;
}

void StreamLowWater::notePacket(quint32 sampleCount, bool sameRate)
{
    steady = sampleCount == previousPacketSamples && sameRate;
    previousPacketSamples = sampleCount;
}

qint64 StreamLowWater::bytesToWaitFor(
    StreamFramer::Record record, quint64 needed, qint64 blockRest, bool steady, qint64 buffered)
{
    // A body beyond qint64 is as good as endless.
    const qint64 rest =
        qint64(std::min<quint64>(needed, quint64(std::numeric_limits<qint64>::max())));
    qint64 bytes = 1;
    switch (record) {
    case StreamFramer::Record::Header:
    case StreamFramer::Record::Context:
        bytes = rest + (steady ? blockRest : 0);
        break;
    case StreamFramer::Record::Skip:
        bytes = rest;
        break;
    // With 6000 bytes missing from the block and 2000 left in the packet, a steady stream waits
    // for 6000, another for 2000.
    case StreamFramer::Record::Samples:
        bytes = steady ? blockRest : std::min(blockRest, rest);
        break;
    }
    bytes -= buffered;
    // Bytes already buffered can cover the need and leave zero or less; the mark then stays at 1.
    return std::clamp<qint64>(bytes, 1, Limit);
}

void StreamLowWater::apply(QAbstractSocket &socket, qint64 bytes)
{
#ifdef Q_OS_LINUX
    if (bytes == current)
        return;
    const int value = int(bytes);
    // The mark is remembered only on success, so a failed call is tried again next time.
    if (setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value)
        == 0)
        current = bytes;
#else
    Q_UNUSED(socket)
    Q_UNUSED(bytes)
#endif
}
