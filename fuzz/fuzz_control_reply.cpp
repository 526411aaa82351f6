// Arbitrary reply bytes through the connector's real reply loop, fed from a
// buffer instead of the analyzer's control socket, in one of the sequence
// states where a reply is judged: the status-reply states, the device
// information, both list replies, a tuning reply, and the ready state where
// every line is stray. The buffer holds at most what the socket's receive
// buffer holds, so the bounds (an over-long line, an over-long list) are
// fuzzed too.
//
// Input: the first byte picks the state (modulo their number), the second is
// the segment size (0: as much as the receive buffer takes per ready-read);
// the rest are the replies. In the tuning state the first eight reply bytes
// are also the frequency and level the tuning commands carry.
//
// One connector serves every input. Each run is ended and its lists emptied
// before the input returns, so an input behaves the same whatever ran before
// it, and keeps nothing allocated: libFuzzer then has no reason for its
// costly leak check after every input.

#include "controlprotocol.h"
#include "fuzzharness.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

using namespace VexaControl;

namespace {

// No analyzer offers more entries than this; the connector refuses longer
// lists.
constexpr int MaxListEntries = 1024;
// After this many segments the rest arrives as the receive buffer takes it:
// each ready-read rescans the incomplete line for its line feed, so a long
// line in tiny segments would make one input cost as much as thousands.
constexpr int MaxSegments = 64;
constexpr size_t StateByte = 0;
constexpr size_t SegmentByte = 1;
constexpr size_t InputHeaderSize = 2;
// A 32-bit frequency and a float level, little-endian.
constexpr size_t TuningInputSize = 8;
constexpr size_t TuningLevelOffset = 4;

constexpr VexaConnector::SequenceState FuzzedStates[] = { VexaConnector::SeqNewlineSent,
    VexaConnector::SeqStreamStateSent, VexaConnector::SeqDevInfoSent, VexaConnector::SeqRbwListSent,
    VexaConnector::SeqRlListSent, VexaConnector::SeqReady, VexaConnector::SeqTuningSent };

// The analyzer's side of the control connection as the reply loop sees it:
// bytes arrive in segments and reading takes them away, as from a socket's
// receive buffer. A line is handed over in one piece: QIODevice's default
// reads an unbuffered device one byte per call, which cost more than the
// reply loop itself.
class ReplyFeed : public QIODevice {
public:
    ReplyFeed() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    void arrive(const QByteArray &bytes) { pending.append(bytes); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return pending.size() - readPos + QIODevice::bytesAvailable();
    }
    bool canReadLine() const override
    {
        return pending.indexOf('\n', readPos) != -1 || QIODevice::canReadLine();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const int count = int(std::min<qint64>(maxSize, pending.size() - readPos));
        std::memcpy(data, pending.constData() + readPos, size_t(count));
        readPos += count;
        return count;
    }
    // Up to maxSize bytes, the line feed included.
    qint64 readLineData(char *data, qint64 maxSize) override
    {
        const int end = pending.indexOf('\n', readPos);
        const qint64 line = end == -1 ? pending.size() - readPos : end + 1 - readPos;
        return readData(data, std::min(maxSize, line));
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray pending;
    int readPos = 0;
};

struct Harness {
    Harness();

    FuzzApplication application { "fuzz_control_reply" };
    FuzzConnector connector;
    // What the run in progress reported.
    int errorReports = 0;
    QString lastError;
};

Harness::Harness()
{
    QObject::connect(&connector, &VexaConnector::onStateReport, &connector,
        [this](VexaConnector::ConnectorState state, const QString &text) {
            if (state != VexaConnector::StateError)
                return;
            // The run ends before it is reported, and reports once.
            fuzzCheck(connector.runState() == VexaConnector::SeqIdle,
                "a failed run is idle when reported");
            ++errorReports;
            lastError = text;
        });
    QObject::connect(
        &connector, &VexaConnector::onRBWList, &connector, [](const VexaConnector::RBWList &list) {
            fuzzCheck(list.size() <= MaxListEntries, "bandwidth list within its bound");
        });
    QObject::connect(&connector, &VexaConnector::onReferenceLevelList, &connector,
        [](const VexaConnector::ReferenceLevelList &list) {
            fuzzCheck(list.size() <= MaxListEntries, "reference level list within its bound");
        });
}

// Answers the command before a list query.
void leadIn(FuzzConnector &connector, VexaConnector::SequenceState from, const char *reply,
    VexaConnector::SequenceState to)
{
    ReplyFeed device;
    device.arrive(QByteArray::fromRawData(reply, int(std::strlen(reply))));
    connector.attachControl(&device, from);
    fuzzCheck(connector.runState() == to, "the list query follows its lead-in");
}

const char StatusOk[] = "0;\n";
const char EmptyList[] = "0,\n0;\n";

// A list state is reached the way the application reaches it, through the
// reply before it, which empties the list the query will fill.
void reachState(FuzzConnector &connector, VexaConnector::SequenceState state)
{
    if (state == VexaConnector::SeqRbwListSent)
        leadIn(connector, VexaConnector::SeqStreamSetupSent, StatusOk, state);
    else if (state == VexaConnector::SeqRlListSent)
        leadIn(connector, VexaConnector::SeqRbwListSent, EmptyList, state);
}

// Ends the run and empties both lists the same way, so that the entries an
// input added are freed before it returns.
void endRun(FuzzConnector &connector)
{
    connector.stop();
    leadIn(connector, VexaConnector::SeqStreamSetupSent, StatusOk, VexaConnector::SeqRbwListSent);
    leadIn(connector, VexaConnector::SeqRbwListSent, EmptyList, VexaConnector::SeqRlListSent);
    connector.stop();
}

// Feeds the replies to the reply loop in the given state, in segments, the
// buffer never holding more than the socket's receive buffer would.
void replyLoop(
    Harness &harness, VexaConnector::SequenceState state, const QByteArray &replies, int segment)
{
    FuzzConnector &connector = harness.connector;
    reachState(connector, state);
    harness.errorReports = 0;

    ReplyFeed device;
    const auto running = [&connector] { return connector.runState() != VexaConnector::SeqIdle; };

    int at = 0;
    int segments = 0;
    bool attached = false;
    while (running() || !attached) {
        const qint64 room = VexaConnector::ControlReadBufferSize - device.bytesAvailable();
        const qint64 wanted = segment == 0 || segments >= MaxSegments ? room : segment;
        const int step = int(std::min(wanted, room));
        const bool full = step <= 0;
        if (!full) {
            if (at >= replies.size() && attached)
                break;
            device.arrive(replies.mid(at, step));
            at += step;
            ++segments;
        }
        if (!attached) {
            connector.attachControl(&device, state);
            attached = true;
        } else {
            connector.controlReadyRead();
        }
        if (full) {
            // A full buffer without a line feed holds no reply: the run ends.
            fuzzCheck(!running(), "a full buffer without a line feed ends the run");
            fuzzCheck(harness.lastError == QLatin1String("Vexa reply line longer than 65536 bytes"),
                "an over-long line is reported as such");
        }
        if (running())
            fuzzCheck(!device.canReadLine(), "the reply loop takes every complete line");
    }
    fuzzCheck(harness.errorReports <= 1, "one failure, one report");
    // Lines without a command outstanding are dropped, never judged.
    if (state == VexaConnector::SeqReady && harness.errorReports == 1)
        fuzzCheck(harness.lastError.startsWith(QLatin1String("Vexa reply line longer")),
            "a stray line ends a run only by its length");
    harness.lastError.clear();

    // A run that went as far as connecting the stream has asked for a host
    // lookup, whose answer comes through the event loop after the run ends.
    const bool streamRequested = connector.runState() == VexaConnector::SeqStreamConnecting;
    endRun(connector);
    if (streamRequested)
        QCoreApplication::processEvents();
}

void tuningCommands(const uint8_t *data)
{
    const unsigned int fcent = qFromLittleEndian<quint32>(data);
    float level = 0.0f;
    std::memcpy(&level, data + TuningLevelOffset, sizeof level);
    for (TuningKind kind :
        { TuningKind::CenterFrequency, TuningKind::ReferenceLevel, TuningKind::Attenuation }) {
        char command[CommandBufferSize];
        formatTuningCommand(command, sizeof command, kind, fcent, level);
        // A truncated command would lose its terminator, and the analyzer
        // would wait for the rest of it forever.
        const size_t length = std::strlen(command);
        fuzzCheck(length + 1 < sizeof command, "tuning command fits its buffer");
        fuzzCheck(length >= 2 && std::strcmp(command + length - 2, ";\n") == 0,
            "tuning command is terminated");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Lives as long as the process, like the application object it holds.
    static Harness *harness = new Harness;
    if (size < InputHeaderSize)
        return 0;
    const VexaConnector::SequenceState state =
        FuzzedStates[data[StateByte] % std::size(FuzzedStates)];
    const int segment = data[SegmentByte];
    const uint8_t *replyData = data + InputHeaderSize;
    const size_t replySize = size - InputHeaderSize;
    // The input stays valid for the call, so its bytes need no copy.
    const QByteArray replies =
        QByteArray::fromRawData(reinterpret_cast<const char *>(replyData), int(replySize));

    // A tuning reply with every level pending: the replies that succeed send
    // the next one through the real path.
    if (state == VexaConnector::SeqTuningSent && replySize >= TuningInputSize) {
        tuningCommands(replyData);
        harness->connector.setFCenter(qFromLittleEndian<quint32>(replyData));
        float level = 0.0f;
        std::memcpy(&level, replyData + TuningLevelOffset, sizeof level);
        harness->connector.setReferenceLevel(level);
        harness->connector.setAttenuation(level);
    }
    replyLoop(*harness, state, replies, segment);
    return 0;
}
