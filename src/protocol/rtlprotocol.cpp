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
    command.parameter = qFromBigEndian<quint32>(bytes + 1);
    return command;
}

bool formatRtlCommandLog(const RtlCommand &command, char *buffer, std::size_t size)
{
    const unsigned int p = command.parameter;
    switch (command.code) {
    case RtlSetFrequency:
        return false;
    case 0x02:
        std::snprintf(buffer, size, "RTL: set sample rate %u", p);
        break;
    case 0x03:
        std::snprintf(buffer, size, "RTL: set gain mode %u", p);
        break;
    case 0x04:
        std::snprintf(buffer, size, "RTL: set gain %u", p);
        break;
    case 0x05:
        std::snprintf(buffer, size, "RTL: set freq correction %u", p);
        break;
    case 0x06:
        std::snprintf(buffer, size, "RTL: set if stage %d gain %d", int(p >> 16),
            int(qint16(quint16(p & 0xFFFF))));
        break;
    case 0x07:
        std::snprintf(buffer, size, "RTL: set test mode %u", p);
        break;
    case 0x08:
        std::snprintf(buffer, size, "RTL: set agc mode %u", p);
        break;
    case 0x09:
        std::snprintf(buffer, size, "RTL: set direct sampling %u", p);
        break;
    case 0x0A:
        std::snprintf(buffer, size, "RTL: set offset tuning %u", p);
        break;
    case 0x0B:
        std::snprintf(buffer, size, "RTL: set rtl xtal %u", p);
        break;
    case 0x0C:
        std::snprintf(buffer, size, "RTL: set tuner xtal %u", p);
        break;
    case 0x0D:
        std::snprintf(buffer, size, "RTL: set tuner gain by index %u", p);
        break;
    default:
        std::snprintf(buffer, size, "RTL: received unknown command %02x", unsigned(command.code));
        break;
    }
    return true;
}
