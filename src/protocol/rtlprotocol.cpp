/*
 * Holds the dongle headers and gain table as constant data, and handles a client's commands in two
 * steps. decodeRtlCommand splits the raw bytes into code and parameter, and formatRtlCommandLog
 * renders that result as text. Neither acts on a command; carrying it out is left to the caller.
 */
#include "rtlprotocol.h"

#include <QtEndian>

#include <cstdio>

const char RtlDongleHeader[RtlDongleHeaderSize] = { 'R', 'T', 'L', '0', 0, 0, 0, 0, 0, 0, 0, 0 };

const int RtlGainTenths[RtlGainCount] = { 0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207,
    229, 254, 280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496 };

// Both fields are big-endian 32-bit words.
const char RtlDongleHeaderWithGains[RtlDongleHeaderSize] = { 'R', 'T', 'L', '0', 0, 0, 0,
    char(RtlTunerR820T), 0, 0, 0, char(RtlGainCount) };

RtlCommand decodeRtlCommand(const uchar *bytes)
{
    RtlCommand command;
    command.code = bytes[0];
    // The parameter starts at an odd offset, which this byte-pointer read allows. Bytes 02 00 1F
    // 40 00 give code 2 and parameter 2048000.
    command.parameter = qFromBigEndian<quint32>(bytes + 1);
    return command;
}

bool formatRtlCommandLog(const RtlCommand &command, char *buffer, std::size_t size)
{
    const unsigned int p = command.parameter;
    switch (command.code) {
    case RtlSetFrequency:
        // The buffer stays unwritten here, so the result must be checked before the text is used.
        return false;
    case RtlSetSampleRate:
        std::snprintf(buffer, size, "RTL: set sample rate %u", p);
        break;
    case RtlSetGainMode:
        std::snprintf(buffer, size, "RTL: set gain mode %u", p);
        break;
    case RtlSetGain:
        std::snprintf(buffer, size, "RTL: set gain %u", p);
        break;
    case RtlSetFrequencyCorrection:
        std::snprintf(buffer, size, "RTL: set freq correction %u", p);
        break;
    case RtlSetIfStageGain:
        // The upper 16 bits hold the stage, the lower 16 a signed gain. The cast through qint16
        // restores the sign: 0x0002FFF6 logs stage 2 gain -10, not 65526.
        std::snprintf(buffer, size, "RTL: set if stage %d gain %d", int(p >> 16),
            int(qint16(quint16(p & 0xFFFF))));
        break;
    case RtlSetTestMode:
        std::snprintf(buffer, size, "RTL: set test mode %u", p);
        break;
    case RtlSetAgcMode:
        std::snprintf(buffer, size, "RTL: set agc mode %u", p);
        break;
    case RtlSetDirectSampling:
        std::snprintf(buffer, size, "RTL: set direct sampling %u", p);
        break;
    case RtlSetOffsetTuning:
        std::snprintf(buffer, size, "RTL: set offset tuning %u", p);
        break;
    case RtlSetRtlXtal:
        std::snprintf(buffer, size, "RTL: set rtl xtal %u", p);
        break;
    case RtlSetTunerXtal:
        std::snprintf(buffer, size, "RTL: set tuner xtal %u", p);
        break;
    case RtlSetTunerGainByIndex:
        std::snprintf(buffer, size, "RTL: set tuner gain by index %u", p);
        break;
    default:
        std::snprintf(buffer, size, "RTL: received unknown command %02x", unsigned(command.code));
        break;
    }
    return true;
}
