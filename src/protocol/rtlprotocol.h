// The RTL-TCP side: the dongle header a client receives first, and the
// client's 5-byte commands (code, big-endian 32-bit parameter).

#ifndef RTLPROTOCOL_H
#define RTLPROTOCOL_H

#include <QtGlobal>

#include <cstddef>

constexpr int RtlDongleHeaderSize = 12;
// "RTL0", tuner type 0, gain count 0.
extern const char RtlDongleHeader[RtlDongleHeaderSize];

// A tuner type clients know the gain table of, so that they offer a gain
// control: its 29 gains, 0 to 49.6 dB, in tenths of a dB.
constexpr quint32 RtlTunerR820T = 5;
constexpr int RtlGainCount = 29;
extern const int RtlGainTenths[RtlGainCount];
// "RTL0", tuner type R820T, gain count 29.
extern const char RtlDongleHeaderWithGains[RtlDongleHeaderSize];

constexpr int RtlCommandSize = 5;
constexpr quint8 RtlSetFrequency = 0x01;
constexpr quint8 RtlSetSampleRate = 0x02;
// Dongle settings the analyzer has no use for: decoded and logged only.
constexpr quint8 RtlSetGainMode = 0x03;
constexpr quint8 RtlSetGain = 0x04;
constexpr quint8 RtlSetFrequencyCorrection = 0x05;
constexpr quint8 RtlSetIfStageGain = 0x06;
constexpr quint8 RtlSetTestMode = 0x07;
constexpr quint8 RtlSetAgcMode = 0x08;
constexpr quint8 RtlSetDirectSampling = 0x09;
constexpr quint8 RtlSetOffsetTuning = 0x0A;
constexpr quint8 RtlSetRtlXtal = 0x0B;
constexpr quint8 RtlSetTunerXtal = 0x0C;
constexpr quint8 RtlSetTunerGainByIndex = 0x0D;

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
