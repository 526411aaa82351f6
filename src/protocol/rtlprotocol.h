// The RTL-TCP side: the dongle header a client receives first, and the
// client's 5-byte commands (code, big-endian 32-bit parameter).

#ifndef RTLPROTOCOL_H
#define RTLPROTOCOL_H

#include <QtGlobal>

#include <cstddef>

constexpr int RtlDongleHeaderSize = 12;
// "RTL0", tuner type 0, gain count 0.
extern const char RtlDongleHeader[RtlDongleHeaderSize];

constexpr int RtlCommandSize = 5;
constexpr quint8 RtlSetFrequency = 0x01;
constexpr quint8 RtlSetSampleRate = 0x02;

struct RtlCommand {
    quint8 code = 0;
    quint32 parameter = 0;
};

// bytes must hold RtlCommandSize bytes.
RtlCommand decodeRtlCommand(const uchar *bytes);

constexpr std::size_t RtlLogTextSize = 64;
// The debug text for a command that is only logged (every code but
// set-frequency); returns false for set-frequency, which is not logged.
bool formatRtlCommandLog(const RtlCommand &command, char *buffer, std::size_t size);

#endif // RTLPROTOCOL_H
