// Walks the analyzer's I/Q stream: bytes in, one record at a time out. A
// packet is a header, then (for an I/Q packet in the 16-bit format) a
// context and a run of samples, else a body that is skipped. The framer
// checks each header and context and says how many bytes the current record
// still needs, so a reader can ask its source for exactly those; it holds no
// socket and copies no samples, only a header or context split across feeds.

#ifndef STREAMFRAMER_H
#define STREAMFRAMER_H

#include "streamprotocol.h"

#include <cstddef>

class StreamFramer {
public:
    // The record the next bytes belong to. The numbering is the connector's
    // reader states'.
    enum class Record : int { Header = 0, Skip = 1, Context = 2, Samples = 3 };

    enum class Event {
        NeedMore, // every byte fed was taken; the record is not complete yet
        Header, // a header was read; verdict says what follows
        Context, // a context was read; verdict says what follows
        Samples, // a run of samples (data, size) of the current packet
        Skipped, // size bytes of a skipped body
        Stopped, // a Bad... verdict ended the stream; reset() starts anew
    };

    struct Frame {
        Event event = Event::NeedMore;
        // Header: Accept (a context follows), Skip or Bad...; Context:
        // Accept (samples follow), Skip or BadSampleSize.
        StreamCheck verdict = StreamCheck::Accept;
        std::size_t used = 0; // bytes of the feed taken
        const uchar *samples = nullptr; // Samples: the run, inside the feed
    };

    // Starts at a packet's header.
    void reset();

    // Takes at most one record's worth of data (size bytes) and reports it.
    // A caller feeds the rest (data + used) again until it is used up.
    Frame next(const uchar *data, std::size_t size);

    Record record() const { return current; }
    // Bytes the current record still needs: the whole header or context
    // less any part already fed, or the rest of a skip or sample run.
    quint64 bytesNeeded() const { return needed; }
    // The header and context last read.
    const StreamPacketHeader &header() const { return packetHeader; }
    const StreamContext &context() const { return packetContext; }

private:
    // Decodes and checks the header or context in bytes, and moves on.
    Frame finishRecord(const uchar *bytes, std::size_t used);
    void startRecord(Record record, quint64 bytes);

    Record current = Record::Header;
    quint64 needed = StreamHeaderSize;
    bool stopped = false;
    StreamPacketHeader packetHeader;
    StreamContext packetContext;
    // A header or context that arrived in pieces.
    uchar partial[StreamContextSize] = {};
    std::size_t partialFill = 0;
};

#endif // STREAMFRAMER_H
