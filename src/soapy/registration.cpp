// Registers the "vexa" driver with SoapySDR: finding lists the analyzer at
// the given addr (there is no network scan), making opens it.

#include "vexacontrolclient.h"
#include "vexadevice.h"

#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>

namespace {

// Finding answers quickly: an analyzer that does not answer at once is not
// listed.
constexpr int FindTimeoutMs = 1000;

SoapySDR::KwargsList findVexa(const SoapySDR::Kwargs &args)
{
    const auto driver = args.find("driver");
    if (driver != args.end() && driver->second != VexaDevice::DriverKey)
        return {};
    const auto addr = args.find("addr");
    if (addr == args.end() || addr->second.empty())
        return {};
    try {
        const quint16 port = VexaDevice::portFrom(args);
        VexaControlClient control(addr->second, port);
        control.open(FindTimeoutMs);
        control.command(VexaControl::CommandRemoteNewline, FindTimeoutMs);
        const VexaControl::DeviceInfoReply info =
            control.deviceInfo(VexaControl::CommandDeviceInfo, FindTimeoutMs);
        control.close();
        return { {
            { "driver", VexaDevice::DriverKey },
            { "addr", addr->second },
            { "port", std::to_string(port) },
            { "label", VexaDevice::labelFor(info.productName, info.serial) },
            { "serial", info.serial.toStdString() },
        } };
    } catch (const std::exception &error) {
        SoapySDR::logf(SOAPY_SDR_DEBUG, "No Vexa analyzer found: %s", error.what());
        return {};
    }
}

SoapySDR::Device *makeVexa(const SoapySDR::Kwargs &args) { return new VexaDevice(args); }

const SoapySDR::Registry registerVexa(
    VexaDevice::DriverKey, &findVexa, &makeVexa, SOAPY_SDR_ABI_VERSION);

} // namespace
