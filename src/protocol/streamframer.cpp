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
            used = std::min(size, recordSize - partialFill);
            std::memcpy(partial + partialFill, data, used);
            partialFill += used;
            needed = recordSize - partialFill;
            if (partialFill < recordSize) {
                frame.used = used;
                return frame;
            }
            partialFill = 0;
            bytes = partial;
        }
        return current == Record::Header ? finishHeader(bytes, used) : finishContext(bytes, used);
    }
    case Record::Skip:
    case Record::Samples: {
        const std::size_t used = std::size_t(std::min<quint64>(needed, size));
        frame.event = current == Record::Samples ? Event::Samples : Event::Skipped;
        frame.used = used;
        frame.samples = current == Record::Samples ? data : nullptr;
        needed -= used;
        if (needed == 0)
            startRecord(Record::Header, StreamHeaderSize);
        if (used == 0)
            frame.event = Event::NeedMore;
        return frame;
    }
    }
    return frame;
}

StreamFramer::Frame StreamFramer::finishHeader(const uchar *bytes, std::size_t used)
{
    Frame frame;
    frame.event = Event::Header;
    frame.used = used;
    packetHeader = decodeStreamPacketHeader(bytes);
    frame.verdict = checkStreamPacketHeader(packetHeader);
    switch (frame.verdict) {
    case StreamCheck::Accept:
        startRecord(Record::Context, StreamContextSize);
        break;
    case StreamCheck::Skip:
        startRecord(Record::Skip, streamBodyAfterHeader(packetHeader));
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

StreamFramer::Frame StreamFramer::finishContext(const uchar *bytes, std::size_t used)
{
    Frame frame;
    frame.event = Event::Context;
    frame.used = used;
    packetContext = decodeStreamContext(bytes);
    frame.verdict = checkStreamContext(packetHeader, packetContext);
    switch (frame.verdict) {
    case StreamCheck::Accept:
        startRecord(Record::Samples, streamBodyAfterContext(packetHeader));
        break;
    case StreamCheck::Skip:
        startRecord(Record::Skip, streamBodyAfterContext(packetHeader));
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
