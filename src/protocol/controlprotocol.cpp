/*
 * Turns the analyzer's text replies into values, and settings into command text, without keeping
 * state between calls. The line parsers share one first step that trims the line and removes its
 * terminator; malformed input comes back as -1, false or a default reply. For a list reply the
 * caller holds a ListReplyProgress, asks listLineMaxSize for the next line's limit and hands the
 * line to readListReplyLine, which moves the progress on.
 */
#include "controlprotocol.h"

#include <QList>

#include <charconv>
#include <cmath>
#include <limits>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace VexaControl {

namespace {

    // Drops the trailing terminator after trimming; false when it is missing.
    bool takeTerminated(const QByteArray &line, char terminator, QByteArray *body)
    {
        // Trimming comes first so that a line feed after the terminator does not hide it: "0;\n"
        // gives the body "0".
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.endsWith(terminator))
            return false;
        *body = trimmed.left(trimmed.size() - 1);
        return true;
    }

} // namespace

int judgeStatusLine(const QByteArray &line)
{
    QByteArray body;
    if (!takeTerminated(line, ';', &body))
        return -1;
    bool ok = false;
    // A bare ";" leaves an empty body, which toInt refuses, so it also gives -1.
    const int code = body.toInt(&ok, 10);
    return ok ? code : -1;
}

bool isQuotedField(const QByteArray &field) { return field.startsWith('"') && field.endsWith('"'); }

QString quotedFieldText(const QByteArray &field)
{
    // A lone quote passes isQuotedField but encloses nothing, so a field under two bytes gives an
    // empty text.
    const QByteArray inner = field.size() >= 2 ? field.mid(1, field.size() - 2) : QByteArray();
    return QString::fromUtf8(
        inner.constData(), int(qstrnlen(inner.constData(), uint(inner.size()))));
}

DeviceInfoReply parseDeviceInfoLine(const QByteArray &line)
{
    DeviceInfoReply reply;
    QByteArray body;
    if (!takeTerminated(line, ';', &body))
        return reply;
    // The split ignores quotes: a comma inside the product name makes a tenth field, and the whole
    // line is refused.
    const QList<QByteArray> fields = body.split(',');
    if (fields.size() != DeviceInfoFieldCount || !isQuotedField(fields.at(0))
        || !isQuotedField(fields.at(2)))
        return reply;
    // Set before the code is parsed, so a bad ninth field still reports the name and serial, with
    // code -1.
    reply.identified = true;
    reply.productName = quotedFieldText(fields.at(0));
    reply.serial = quotedFieldText(fields.at(2));
    bool ok = false;
    const int code = fields.at(8).toInt(&ok, 10);
    reply.code = ok ? code : -1;
    return reply;
}

bool parseListCountLine(const QByteArray &line, int *count)
{
    QByteArray body;
    if (!takeTerminated(line, ',', &body))
        return false;
    // Negative numbers pass here; the range is the caller's concern.
    bool ok = false;
    *count = body.toInt(&ok, 10);
    return ok;
}

bool parseListEntryLine(const QByteArray &line, QString *text, float *value)
{
    QByteArray body;
    if (!takeTerminated(line, ',', &body))
        return false;
    const QList<QByteArray> fields = body.split(',');
    if (fields.size() != 2 || !isQuotedField(fields.at(0)))
        return false;
    bool ok = false;
    const float number = fields.at(1).toFloat(&ok);
    // Both outputs are written only after this last check, so a refused line leaves them
    // untouched.
    if (!ok)
        return false;
    *text = quotedFieldText(fields.at(0));
    *value = number;
    return true;
}

ListLineKind nextListLineKind(const ListReplyProgress &progress)
{
    if (progress.expected == 0 && progress.received == 0)
        return ListLineKind::Count;
    // With N = 2, expected is 3: received 0 and 1 give Entry, 2 gives Closing. An empty list
    // (expected 1) goes straight to Closing.
    if (progress.received + 1 >= progress.expected)
        return ListLineKind::Closing;
    return ListLineKind::Entry;
}

int listLineMaxSize(const ListReplyProgress &progress)
{
    return nextListLineKind(progress) == ListLineKind::Closing ? StatusLineMaxSize
                                                               : ListLineMaxSize;
}

ListReplyLine readListReplyLine(ListReplyProgress *progress, const QByteArray &line)
{
    // The defaults, code -1 and more false, already describe a malformed line, so the early
    // returns below need to set nothing and leave progress where it was.
    ListReplyLine result;
    switch (nextListLineKind(*progress)) {
    case ListLineKind::Count: {
        int count = 0;
        if (!parseListCountLine(line, &count))
            return result;
        // Refused before progress changes, and before the + 1 below, which would overflow for the
        // largest int.
        if (count > MaxListEntries) {
            result.tooManyEntries = true;
            result.announcedCount = count;
            return result;
        }
        // A count of -1 leaves both at 0: the next line is a count line again.
        progress->received = 0;
        progress->expected = count + 1;
        result.code = 0;
        result.more = true;
        return result;
    }
    case ListLineKind::Closing:
        // more stays false whatever the code, so reading ends here. Progress is not reset: the
        // next list needs a fresh ListReplyProgress, or its first line is judged as a closing
        // line.
        result.code = judgeStatusLine(line);
        result.complete = result.code == 0;
        return result;
    case ListLineKind::Entry:
        if (!parseListEntryLine(line, &result.text, &result.value))
            return result;
        ++progress->received;
        result.code = 0;
        result.more = true;
        result.hasEntry = true;
        return result;
    }
    return result;
}

namespace {

    // printf's %f follows LC_NUMERIC, which the application object sets from the
    // environment; the analyzer expects a decimal point whatever the desktop's
    // language, so the number is formatted without the locale.
    void formatLevelCommand(char *buffer, std::size_t size, const char *name, float level)
    {
        char number[CommandBufferSize];
        // to_chars writes no NUL, so one byte is held back for it. The longest float takes 47
        // characters (sign, 39 digits, point, 6 decimals) and fits; -10 becomes "-10.000000".
        const auto result = std::to_chars(
            number, number + sizeof number - 1, double(level), std::chars_format::fixed, 6);
        *result.ptr = '\0';
        std::snprintf(buffer, size, "%s %s;\n", name, number);
    }

} // namespace

quint16 streamPortFor(quint16 controlPort)
{
    constexpr quint16 HighestPort = 65535;
    // Without the special case, the cast would turn 65536 into port 0.
    return controlPort == HighestPort ? quint16(controlPort - 1) : quint16(controlPort + 1);
}

void formatStreamSetupCommand(char *buffer, std::size_t size, quint16 streamPort)
{
    std::snprintf(buffer, size, "STREAM_SETUP TCP,\"\",%d;\n", int(streamPort));
}

bool isAttenuationStep(double db)
{
    // NaN fails the first comparison. fmod is exact, so comparing with 0 is sound: 30 leaves 0 and
    // is taken, 25 leaves 5 and is not.
    return db >= 0 && db <= HighestAttenuationDb && std::fmod(db, AttenuationStepDb) == 0;
}

quint32 bandwidthHertz(float value)
{
    constexpr double Largest = double(std::numeric_limits<quint32>::max());
    const double rounded = std::round(double(value));
    // The range is tested before the cast, which is undefined for values quint32 cannot hold.
    // Rounding came first, so 0.5 passes as 1 while 0.4 gives 0.
    if (!std::isfinite(rounded) || rounded < 1.0 || rounded > Largest)
        return 0;
    return quint32(rounded);
}

quint32 chooseBandwidth(double rate, const QList<quint32> &bandwidths)
{
    // 0 means none found yet. The list may be in any order: for rate 300000 and 100000, 1000000,
    // 400000, the second is taken first and the third then replaces it.
    quint32 smallestWideEnough = 0;
    quint32 widest = 0;
    for (const quint32 hz : bandwidths) {
        if (double(hz) >= rate && (smallestWideEnough == 0 || hz < smallestWideEnough))
            smallestWideEnough = hz;
        widest = std::max(widest, hz);
    }
    return smallestWideEnough != 0 ? smallestWideEnough : widest;
}

void formatTuningCommand(
    char *buffer, std::size_t size, TuningKind kind, unsigned int fcent, float level)
{
    // There is no default, so a new kind without a case would leave the buffer unwritten.
    switch (kind) {
    case TuningKind::CenterFrequency:
        std::snprintf(buffer, size, "IQSTREAM_FCENT %u;\n", fcent);
        break;
    case TuningKind::ReferenceLevel:
        formatLevelCommand(buffer, size, "IQSTREAM_RL", level);
        break;
    case TuningKind::Attenuation:
        formatLevelCommand(buffer, size, "IQSTREAM_ATT", level);
        break;
    case TuningKind::Bandwidth:
        std::snprintf(buffer, size, "IQSTREAM_RBW %u;\n", fcent);
        break;
    }
}

} // namespace VexaControl
