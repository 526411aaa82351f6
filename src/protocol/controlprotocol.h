// Pure parsing and formatting of the analyzer's control protocol. These take
// bytes and return values, so the connector, the tests and the fuzzers share
// them without a socket.

#ifndef CONTROLPROTOCOL_H
#define CONTROLPROTOCOL_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>

namespace VexaControl {

// readLine() limits: the line feed included, one byte less than these is taken.
constexpr int StatusLineMaxSize = 32;
constexpr int DeviceInfoLineMaxSize = 1024;
constexpr int ListLineMaxSize = 64;

constexpr int DeviceInfoFieldCount = 9;
// Room for the longest tuning command, "IQSTREAM_ATT -3402...000000;\n" (62
// characters), with its NUL.
constexpr std::size_t CommandBufferSize = 64;

// A status line "<code>;" (white space around it ignored): the code, or -1
// when the line is malformed.
int judgeStatusLine(const QByteArray &line);

// A field that starts and ends with a double quote; a lone quote counts.
bool isQuotedField(const QByteArray &field);
// The text between the quotes, decoded as UTF-8 up to the first NUL byte.
QString quotedFieldText(const QByteArray &field);

struct DeviceInfoReply {
    bool identified = false; // fields 1 and 3 were read: report them
    QString productName;
    QString serial;
    int code = -1; // field 9, or -1 when the line is malformed
};
DeviceInfoReply parseDeviceInfoLine(const QByteArray &line);

// The count line of a list reply, "<N>,". Returns false when malformed.
bool parseListCountLine(const QByteArray &line, int *count);
// An entry line, "\"<text>\",<number>,". Returns false when malformed.
bool parseListEntryLine(const QByteArray &line, QString *text, float *value);

// No analyzer offers more resolution bandwidths or reference levels than this.
constexpr int MaxListEntries = 1024;

// Progress through a list reply: a count line "<N>,", N entry lines and a
// closing status line. expected is 0 until the count line has been read and
// then N + 1 (the entries and the closing line); received counts entries.
struct ListReplyProgress {
    int expected = 0;
    int received = 0;
};

enum class ListLineKind { Count, Entry, Closing };
ListLineKind nextListLineKind(const ListReplyProgress &progress);
// The readLine() limit for the next line of the reply.
int listLineMaxSize(const ListReplyProgress &progress);

struct ListReplyLine {
    // 0 for an accepted count or entry line and for a closing line of code
    // 0; otherwise the closing line's code, or -1 when the line is malformed
    // or announces more than MaxListEntries.
    int code = -1;
    bool more = false; // a count or entry line was accepted
    bool hasEntry = false; // text and value hold the entry of this line
    bool complete = false; // the closing line carried code 0
    int announcedCount = 0; // the count of a refused count line
    bool tooManyEntries = false;
    QString text;
    float value = 0.0f;
};
// Judges one line of a list reply and moves progress on.
ListReplyLine readListReplyLine(ListReplyProgress *progress, const QByteArray &line);

// The start-up commands, in the order they are sent. The stream set-up
// command between MODE IQSTREAM and the list queries carries the stream
// port (formatStreamSetupCommand).
constexpr char CommandRemoteNewline[] = "REMOTE_NEWLINE LF;\n";
constexpr char CommandRemoteOn[] = "REMOTE ON;\n";
constexpr char CommandDeviceInfo[] = "DEV_INFO?;\n";
constexpr char CommandModeIqStream[] = "MODE IQSTREAM;\n";
constexpr char CommandRbwList[] = "IQSTREAM_RBW_LIST?;\n";
constexpr char CommandReferenceLevelList[] = "RL_LIST?;\n";
constexpr char CommandDefaultRbw[] = "IQSTREAM_RBW 400000;\n";
constexpr char CommandStreamOn[] = "STREAM_STATE ON;\n";
// Ends the analyzer's stream (the bridge never sends it; it drops the
// connection instead).
constexpr char CommandStreamOff[] = "STREAM_STATE OFF;\n";

// The analyzer streams on the port above its control port; 65536 does not
// fit in 16 bits, so the top port streams one below.
quint16 streamPortFor(quint16 controlPort);
// Formats "STREAM_SETUP TCP,"",<port>;\n" into buffer (at least
// CommandBufferSize bytes).
void formatStreamSetupCommand(char *buffer, std::size_t size, quint16 streamPort);

// The bandwidth the start-up sequence asks for until the user chooses one;
// CommandDefaultRbw carries it.
constexpr unsigned int DefaultRbw = 400000;

// The input attenuations the analyzer takes, in dB: 0, 10, ... 50.
constexpr int AttenuationStepDb = 10;
constexpr int AttenuationSteps = 6;
constexpr int HighestAttenuationDb = AttenuationStepDb * (AttenuationSteps - 1);
// Whether the analyzer takes this attenuation.
bool isAttenuationStep(double db);

// A listed bandwidth in whole hertz as "IQSTREAM_RBW" takes it; 0 for a
// value no command can carry (not positive, not finite, too large).
quint32 bandwidthHertz(float value);
// The smallest of the bandwidths (whole hertz) at least as wide as rate, or
// the widest when none is; 0 when there are none.
quint32 chooseBandwidth(double rate, const QList<quint32> &bandwidths);

enum class TuningKind { CenterFrequency, ReferenceLevel, Attenuation, Bandwidth };
// Formats a tuning command into buffer (at least CommandBufferSize bytes).
// fcent carries the whole hertz of a centre frequency or a bandwidth
// ("IQSTREAM_RBW <hz>;\n"), level those of a level.
void formatTuningCommand(
    char *buffer, std::size_t size, TuningKind kind, unsigned int fcent, float level);

} // namespace VexaControl

#endif // CONTROLPROTOCOL_H
