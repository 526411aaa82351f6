// The stream socket's receive low-water mark: the socket wakes the reader
// only once enough bytes wait to finish a record or, on a steady stream, a
// sample block, instead of once per packet. Linux only; elsewhere the mark
// is never set.

#ifndef STREAMLOWWATER_H
#define STREAMLOWWATER_H

#include "streamframer.h"

#include <QtGlobal>

class QAbstractSocket;

class StreamLowWater {
public:
    // The most the socket waits for before it wakes the reader; well below
    // the socket's read buffer, so the two never hold each other up.
    static constexpr qint64 Limit = 128 * 1024;

    // A new stream: nothing known of its packets, the mark unknown.
    void reset();
    // A packet's samples begin; sameRate: its rate is the one in force.
    void notePacket(quint32 sampleCount, bool sameRate);

    // The fewest bytes that let the reader finish its record or, on a steady
    // stream, its block (blockRest bytes short), less those already
    // buffered; within 1 and Limit. Headers of packets still to come are not
    // counted, so this never asks for more than the block needs while the
    // packets stay alike.
    static qint64 bytesToWaitFor(StreamFramer::Record record, quint64 needed, qint64 blockRest,
        bool steady, qint64 buffered);
    qint64 bytesToWaitFor(const StreamFramer &framer, qint64 blockRest, qint64 buffered) const
    {
        return bytesToWaitFor(framer.record(), framer.bytesNeeded(), blockRest, steady, buffered);
    }

    // Sets the mark on the socket unless it is already in force.
    void apply(QAbstractSocket &socket, qint64 bytes);

private:
    // The packet being read repeats the previous one's sample count and
    // rate, so the next packets likely will too.
    bool steady = false;
    quint32 previousPacketSamples = 0;
    // The mark in force in bytes, 0 when unknown.
    qint64 current = 0;
};

#endif // STREAMLOWWATER_H
