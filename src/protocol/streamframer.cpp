/*
 * Cuts a byte stream into packet records as a small state machine. startRecord sets the current
 * record and the bytes it needs, next takes bytes from the feed, and finishRecord decodes a whole
 * header or context and lets its verdict choose the next record. A bad verdict stops the machine
 * until reset is called.
 */
#include "streamframer.h"

#include <algorithm>
#include <cstring>

void StreamFramer::reset()
{
    stopped = false;
    partialFill = 0;
    startRecord(Record::Header, StreamHeaderSize);
}

void StreamFramer::startRecord(Record record, quint64 bytes)
{
    // An empty body or sample run ends the packet at once.
    if ((record == Record::Skip || record == Record::Samples) && bytes == 0) {
        record = Record::Header;
        bytes = StreamHeaderSize;
    }
    current = record;
    needed = bytes;
}

StreamFramer::Frame StreamFramer::next(const uchar *data, std::size_t size)
{
    Frame frame;
    // Nothing is taken and used stays 0, so a caller that loops until its feed is used up must
    // leave the loop on Stopped.
    if (stopped) {
        frame.event = Event::Stopped;
        return frame;
    }
    switch (current) {
    case Record::Header:
    case Record::Context: {
        const std::size_t recordSize =
            current == Record::Header ? StreamHeaderSize : StreamContextSize;
        const uchar *bytes = data;
        std::size_t used = recordSize;
        // Whole in the feed: decoded in place, the common case.
        if (partialFill != 0 || size < recordSize) {
            // Takes no more than the record lacks, so bytes of the following record stay in the
            // feed.
            used = std::min(size, recordSize - partialFill);
            std::memcpy(partial + partialFill, data, used);
            partialFill += used;
            needed = recordSize - partialFill;
            if (partialFill < recordSize) {
                frame.used = used;
                return frame;
            }
            // Emptied for the next record; the bytes themselves stay in place for finishRecord.
            // used counts only this feed's share, not the pieces taken earlier.
            partialFill = 0;
            bytes = partial;
        }
        return finishRecord(bytes, used);
    }
    case Record::Skip:
    case Record::Samples: {
        // The minimum is taken in 64 bits before narrowing, so a long run is not cut short. With
        // 1000 needed and 600 fed, 600 are taken and 400 remain.
        const std::size_t used = std::size_t(std::min<quint64>(needed, size));
        frame.event = current == Record::Samples ? Event::Samples : Event::Skipped;
        frame.used = used;
        frame.samples = current == Record::Samples ? data : nullptr;
        needed -= used;
        if (needed == 0)
            startRecord(Record::Header, StreamHeaderSize);
        // An empty feed is reported as NeedMore, not as an empty run.
        if (used == 0)
            frame.event = Event::NeedMore;
        return frame;
    }
    }
    return frame;
}

StreamFramer::Frame StreamFramer::finishRecord(const uchar *bytes, std::size_t used)
{
    Frame frame;
    frame.used = used;
    quint64 skipped = 0;
    if (current == Record::Header) {
        frame.event = Event::Header;
        // Kept in a member because the context's check and the sample run's length need it later.
        packetHeader = decodeStreamPacketHeader(bytes);
        frame.verdict = checkStreamPacketHeader(packetHeader);
        skipped = streamBodyAfterHeader(packetHeader);
    } else {
        frame.event = Event::Context;
        packetContext = decodeStreamContext(bytes);
        frame.verdict = checkStreamContext(packetHeader, packetContext);
        skipped = streamBodyAfterContext(packetHeader);
    }
    switch (frame.verdict) {
    case StreamCheck::Accept:
        // current still names the record just read; startRecord then changes it.
        if (current == Record::Header)
            startRecord(Record::Context, StreamContextSize);
        else
            startRecord(Record::Samples, streamBodyAfterContext(packetHeader));
        break;
    case StreamCheck::Skip:
        startRecord(Record::Skip, skipped);
        break;
    case StreamCheck::BadByteOrder:
    case StreamCheck::BadVersion:
    case StreamCheck::BadContextSize:
    case StreamCheck::BadSampleSize:
        stopped = true;
        break;
    }
    return frame;
}
