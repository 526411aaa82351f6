// Arbitrary reply bytes through the control channel's parsers. The bytes are
// split into lines as the connector reads them (only complete lines, through
// QIODevice::readLine with its size cap, the rest of a longer line read later
// as a line of its own) and taken three ways: as status lines, as
// device-information lines and as list replies. The first eight bytes also
// feed the tuning command formatter.

#include "controlprotocol.h"
#include "fuzzcheck.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace VexaControl;

namespace {

void openReplies(QBuffer &replies, const QByteArray &bytes)
{
    replies.setData(bytes);
    replies.open(QIODevice::ReadOnly);
}

void statusLines(const QByteArray &bytes)
{
    QBuffer replies;
    openReplies(replies, bytes);
    while (replies.canReadLine())
        judgeStatusLine(replies.readLine(StatusLineMaxSize));
}

void deviceInfoLines(const QByteArray &bytes)
{
    QBuffer replies;
    openReplies(replies, bytes);
    while (replies.canReadLine()) {
        const DeviceInfoReply reply = parseDeviceInfoLine(replies.readLine(DeviceInfoLineMaxSize));
        // The connector returns the code as it is: a line it cannot identify
        // must never pass for success.
        if (!reply.identified)
            fuzzCheck(reply.code == -1, "an unidentified device line fails");
    }
}

// The progress of one list reply, as the connector keeps it.
struct ListReply {
    int expected = 0; // entries plus the closing line; 0 until the count line
    int received = 0;
};

// One line of a list reply, taken the way the connector takes it: the count
// line, then the announced entries, then the closing status line.
int listStep(QBuffer &replies, ListReply &list, bool &more)
{
    if (list.expected == 0 && list.received == 0) {
        int count = 0;
        if (!parseListCountLine(replies.readLine(ListLineMaxSize), &count))
            return -1;
        list.expected = count == INT_MAX ? INT_MAX : count + 1;
        more = true;
        return 0;
    }
    if (list.received + 1 >= list.expected) {
        more = false;
        return judgeStatusLine(replies.readLine(StatusLineMaxSize));
    }
    QString text;
    float value = 0.0f;
    if (!parseListEntryLine(replies.readLine(ListLineMaxSize), &text, &value))
        return -1;
    ++list.received;
    more = true;
    return 0;
}

void listReplies(const QByteArray &bytes)
{
    QBuffer replies;
    openReplies(replies, bytes);
    ListReply list;
    while (replies.canReadLine()) {
        bool more = false;
        // A failed or finished reply is followed by a fresh query, so the
        // lines after it start a new reply.
        if (listStep(replies, list, more) != 0 || !more)
            list = ListReply();
    }
}

void tuningCommands(const uint8_t *data, size_t size)
{
    constexpr size_t TuningInputSize = 8;
    if (size < TuningInputSize)
        return;
    const unsigned int fcent = qFromLittleEndian<quint32>(data);
    float level = 0.0f;
    std::memcpy(&level, data + 4, sizeof level);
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
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    statusLines(bytes);
    deviceInfoLines(bytes);
    listReplies(bytes);
    tuningCommands(data, size);
    return 0;
}
