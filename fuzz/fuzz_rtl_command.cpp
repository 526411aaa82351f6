// Arbitrary client bytes through the connector's real client-command path,
// fed from a buffer instead of the client's socket: every whole 5-byte frame
// is taken, a set-frequency waits for the analyzer, every other command is
// logged, a run of identical log lines as the first of them and a count.

#include "fuzzharness.h"
#include "rtlprotocol.h"

#include <QBuffer>
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

QList<QByteArray> *loggedLines = nullptr;

void catchDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg && loggedLines)
        loggedLines->append(text.toUtf8());
    else
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

struct Harness {
    Harness() { loggedLines = &lines; }

    FuzzApplication application { "fuzz_rtl_command", catchDebug };
    FuzzConnector connector;
    // What this input logged; emptied before the input returns, so that
    // nothing it allocated outlives it and libFuzzer skips its leak check.
    QList<QByteArray> lines;
    // The last line logged, across inputs: the connector remembers it too.
    QByteArray lastLine;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Lives as long as the process, like the application object it holds.
    static Harness *harness = new Harness;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer device;
    device.setData(bytes);
    device.open(QIODevice::ReadOnly);
    const bool pendingBefore = harness->connector.frequencyPending();
    const quint32 fcentBefore = harness->connector.frequencyWaiting();

    harness->connector.feedClientCommands(&device);

    // Every whole frame is taken, a partial one is left.
    fuzzCheck(device.pos() == qint64(size - size % RtlCommandSize), "every whole frame is taken");

    // What the log must show: each command's text, once per run of equal ones.
    QList<QByteArray> expected;
    bool setFrequency = false;
    quint32 frequency = 0;
    for (size_t at = 0; at + RtlCommandSize <= size; at += RtlCommandSize) {
        const RtlCommand command = decodeRtlCommand(data + at);
        fuzzCheck(command.code == data[at], "command code is the first byte");
        char text[RtlLogTextSize];
        const bool logged = formatRtlCommandLog(command, text, sizeof text);
        fuzzCheck(logged == (command.code != RtlSetFrequency),
            "every command but set-frequency is logged");
        if (!logged) {
            setFrequency = true;
            frequency = command.parameter;
            continue;
        }
        // A truncated log line would hide the parameter's last digits.
        fuzzCheck(std::strlen(text) + 1 < sizeof text, "log text fits its buffer");
        if (harness->lastLine != text)
            expected.append(text);
        harness->lastLine = text;
    }
    QList<QByteArray> shown;
    for (const QByteArray &line : std::as_const(harness->lines)) {
        if (!line.startsWith("[last message repeated "))
            shown.append(line);
    }
    fuzzCheck(shown == expected, "each run of equal commands is logged once");
    harness->lines.clear();

    // The connector is idle: the latest frequency waits for the analyzer.
    fuzzCheck(harness->connector.frequencyPending() == (pendingBefore || setFrequency),
        "a set-frequency waits while idle");
    fuzzCheck(harness->connector.frequencyWaiting() == (setFrequency ? frequency : fcentBefore),
        "the latest frequency is kept");
    return 0;
}
