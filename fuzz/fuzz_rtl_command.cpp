// Arbitrary client bytes through the RTL-TCP command decoder: every whole
// 5-byte frame is decoded and, unless it retunes, formatted for the log.

#include "fuzzcheck.h"
#include "rtlprotocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at + RtlCommandSize <= size; at += RtlCommandSize) {
        const RtlCommand command = decodeRtlCommand(data + at);
        fuzzCheck(command.code == data[at], "command code is the first byte");
        char text[RtlLogTextSize];
        const bool logged = formatRtlCommandLog(command, text, sizeof text);
        fuzzCheck(logged == (command.code != RtlSetFrequency),
            "every command but set-frequency is logged");
        // A truncated log line would hide the parameter's last digits.
        if (logged)
            fuzzCheck(std::strlen(text) + 1 < sizeof text, "log text fits its buffer");
    }
    return 0;
}
