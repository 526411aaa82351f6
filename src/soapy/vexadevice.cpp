/*
 * Presents the analyzer to SoapySDR hosts as a device with one receive channel. The constructor
 * connects, runs the startup exchange and tunes to a default frequency; later the tuning setters
 * send a command, wait for its reply and only then record the value under settingsMutex, for the
 * getters to report. activateStream() switches the stream on and connects the sample reader, after
 * which readStream() chooses between a direct read, one through the digital gain, and one through
 * the resampler and then the gain. Deactivating, closing and destroying all end the stream through
 * stopStreaming().
 */
#include "vexadevice.h"

#include "streamprotocol.h"
#include "vexastartup.h"

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

using namespace VexaControl;

namespace {

constexpr char AntennaName[] = "RF";
constexpr char FrequencyName[] = "RF";
// Attenuation as a gain, so that the common programs' gain sliders reach it:
// gain = -attenuation, in the steps the window offers.
constexpr char GainName[] = "ATT";
constexpr double HighestDigitalGainDb = double(DigitalGain::MaxGainDb);
constexpr char AttenuationKey[] = "attenuation";
constexpr char ReferenceLevelKey[] = "reference_level";
// The reference_level setting that lets the stream's levels choose.
constexpr char AutomaticValue[] = "auto";
// The centre-frequency command carries an unsigned 32-bit number.
constexpr double HighestFrequency = double(std::numeric_limits<quint32>::max());
constexpr unsigned int DefaultFrequency = 100000000;
// Sizes both gainInput and the resampler's input, so a block read into the one always fits the
// other.
constexpr size_t StreamMtuSamples = 16384;
// Closing must finish within a second: the stream-off command gets half.
constexpr int CloseReplyTimeoutMs = 500;

// Ten digits write the highest frequency, 4294967295, in full and without an exponent.
std::string numberText(double value) { return QByteArray::number(value, 'g', 10).toStdString(); }

// Spaces around the number are accepted, but a unit is not: "20 dB" throws.
float parseNumber(const std::string &key, const std::string &value)
{
    bool ok = false;
    const float number = QByteArray::fromStdString(value).trimmed().toFloat(&ok);
    if (!ok)
        throw std::invalid_argument("Vexa setting " + key + ": \"" + value + "\" is not a number");
    return number;
}

// The stream handle given to the host is nothing but a SampleFormat on the heap, made by
// setupStream() and deleted by closeStream(). All other stream state belongs to the device, so
// every handle shares it.
SampleFormat *formatOf(SoapySDR::Stream *stream)
{
    return reinterpret_cast<SampleFormat *>(stream);
}

void checkChannel(const int direction, const size_t channel)
{
    if (direction != SOAPY_SDR_RX || channel != 0)
        throw std::invalid_argument("the Vexa analyzer has one receive channel, 0");
}

} // namespace

// Runs in the constructor's initialiser list, as portFrom() does, so bad arguments throw before
// any connection is tried.
std::string VexaDevice::addressFrom(const SoapySDR::Kwargs &args)
{
    const auto addr = args.find("addr");
    if (addr == args.end() || addr->second.empty())
        throw std::invalid_argument("driver=vexa needs addr=<the analyzer's address>");
    return addr->second;
}

quint16 VexaDevice::portFrom(const SoapySDR::Kwargs &args)
{
    const auto port = args.find("port");
    if (port == args.end())
        return DefaultControlPort;
    quint16 number = 0;
    if (checkPort(QString::fromStdString(port->second), 1, &number) != PortCheck::Valid)
        throw std::invalid_argument("Vexa port \"" + port->second + "\" is not a port number");
    return number;
}

// The initialisers build on one another: streamPort needs controlPort, and control needs host and
// controlPort. Members are initialised in the order of their declaration, so the class must keep
// declaring them in this order.
VexaDevice::VexaDevice(const SoapySDR::Kwargs &args)
    : host(addressFrom(args))
    , controlPort(portFrom(args))
    , streamPort(streamPortFor(controlPort))
    , control(host, controlPort)
    , gainInput(StreamMtuSamples * 2)
    , resampler(StreamMtuSamples)
    , referenceLevelFollower(control, [this](float level) {
        // This callback takes settingsMutex, which is not recursive, so it must never run on a
        // thread that already holds it.
        std::lock_guard<std::mutex> lock(settingsMutex);
        referenceLevel = level;
        referenceLevelKnown = true;
    })
{
    // Installed before any stream can start, so the observer is never exchanged while samples
    // arrive.
    samples.setSampleObserver([this](const unsigned char *wire, std::size_t count, int rate) {
        referenceLevelFollower.measure(wire, count, rate);
    });

    control.open();
    try {
        VexaStartup startup = startVexa(control, streamPort);
        model = startup.model;
        serial = startup.serial;
        rbwList = std::move(startup.rbwList);
        referenceLevels = std::move(startup.referenceLevels);
        rbw = startup.rbw;
        char command[CommandBufferSize];
        std::vector<float> levels;
        for (const VexaListEntry &entry : referenceLevels)
            levels.push_back(entry.value);
        referenceLevelFollower.setListed(std::move(levels));
        // Tuning explicitly at the start gives getFrequency() a value that the analyzer has
        // accepted, even before the host sets one.
        formatTuningCommand(
            command, sizeof command, TuningKind::CenterFrequency, DefaultFrequency, 0);
        control.command(command);
        frequency = DefaultFrequency;
    } catch (...) {
        // A constructor that throws never reaches ~VexaDevice(), so the control connection is
        // closed here before the error goes on to the host.
        control.close();
        throw;
    }
    SoapySDR::logf(SOAPY_SDR_INFO, "Opened %s at %s", labelFor(model, serial).c_str(),
        control.endpoint().c_str());
}

VexaDevice::~VexaDevice()
{
    // The order matters: the follower holds a reference to control and is stopped first,
    // stopStreaming() still needs control for its stream-off command, and only then is the
    // connection closed.
    referenceLevelFollower.stop();
    stopStreaming();
    control.close();
}

std::string VexaDevice::labelFor(const QString &productName, const QString &serialNumber)
{
    return QStringLiteral("Belmor Vexa %1 %2").arg(productName, serialNumber).toStdString();
}

std::string VexaDevice::getDriverKey() const { return DriverKey; }

std::string VexaDevice::getHardwareKey() const { return model.toStdString(); }

SoapySDR::Kwargs VexaDevice::getHardwareInfo() const
{
    return { { "model", model.toStdString() }, { "serial", serial.toStdString() }, { "addr", host },
        { "port", std::to_string(controlPort) }, { "stream_port", std::to_string(streamPort) } };
}

size_t VexaDevice::getNumChannels(const int direction) const
{
    return direction == SOAPY_SDR_RX ? 1 : 0;
}

std::vector<std::string> VexaDevice::getStreamFormats(
    const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return { SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8 };
}

std::string VexaDevice::getNativeStreamFormat(
    const int direction, const size_t channel, double &fullScale) const
{
    checkChannel(direction, channel);
    fullScale = FullScale16;
    return SOAPY_SDR_CS16;
}

// Only checks the request and remembers the format; the analyzer is told nothing until
// activateStream(). An empty channel list is accepted and means channel 0.
SoapySDR::Stream *VexaDevice::setupStream(const int direction, const std::string &format,
    const std::vector<size_t> &channels, const SoapySDR::Kwargs &)
{
    if (direction != SOAPY_SDR_RX)
        throw std::invalid_argument("the Vexa analyzer only receives");
    if (channels.size() > 1 || (channels.size() == 1 && channels.front() != 0))
        throw std::invalid_argument("the Vexa analyzer has one receive channel, 0");
    SampleFormat sampleFormat = SampleFormat::CS16;
    if (!sampleFormatFromName(format, &sampleFormat))
        throw std::invalid_argument("the Vexa analyzer offers CS16, CF32 and CS8, not " + format);
    // The host holds this allocation until it passes the handle to closeStream().
    return reinterpret_cast<SoapySDR::Stream *>(new SampleFormat(sampleFormat));
}

void VexaDevice::closeStream(SoapySDR::Stream *stream)
{
    // Ends the device's stream whichever handle is passed, and does nothing when the host has
    // deactivated it already.
    stopStreaming();
    delete formatOf(stream);
}

size_t VexaDevice::getStreamMTU(SoapySDR::Stream *) const { return StreamMtuSamples; }

int VexaDevice::activateStream(SoapySDR::Stream *, const int flags, const long long, const size_t)
{
    // Flags ask for timed or counted activation, which is not offered; the time and element count
    // are ignored.
    if (flags != 0)
        return SOAPY_SDR_NOT_SUPPORTED;
    // Held over both the command and the connection attempt, so that a stop from another thread
    // cannot fall between them. Getters that need the mutex wait that long as well.
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (streaming)
        return 0;
    try {
        control.command(CommandStreamOn);
        samples.start(host, streamPort, VexaControlClient::ConnectTimeoutMs);
    } catch (const std::exception &error) {
        SoapySDR::logf(SOAPY_SDR_ERROR, "Cannot start the Vexa stream: %s", error.what());
        return SOAPY_SDR_STREAM_ERROR;
    }
    streaming = true;
    return 0;
}

int VexaDevice::deactivateStream(SoapySDR::Stream *, const int flags, const long long)
{
    if (flags != 0)
        return SOAPY_SDR_NOT_SUPPORTED;
    stopStreaming();
    return 0;
}

// May be called any number of times: deactivateStream(), closeStream() and the destructor often
// follow one another, and only the first finds streaming set.
void VexaDevice::stopStreaming()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (!streaming)
        return;
    streaming = false;
    samples.stop();
    try {
        control.command(CommandStreamOff, CloseReplyTimeoutMs);
    } catch (const std::exception &error) {
        // Logged and not thrown, because the destructor comes through here and an exception
        // leaving it would end the host's process.
        SoapySDR::logf(SOAPY_SDR_WARNING, "Stopping the Vexa stream: %s", error.what());
    }
}

// Returns the number of samples written, which may be less than numElems, or passes on the zero or
// negative result of the read. Samples carry no time, so flags and timeNs are always 0.
int VexaDevice::readStream(SoapySDR::Stream *stream, void *const *buffs, const size_t numElems,
    int &flags, long long &timeNs, const long timeoutUs)
{
    flags = 0;
    timeNs = 0;
    const SampleFormat format = *formatOf(stream);
    int wanted = 0;
    {
        // Held just for the copy: the reads below may block for timeoutUs, and a setter on another
        // thread must not wait for them.
        std::lock_guard<std::mutex> lock(settingsMutex);
        wanted = resampledRate;
    }
    if (wanted != 0 && samples.reportedRate() == 0.0) {
        // The first packet tells the rate to resample from: wait for it
        // (a read of no samples), so that none goes out at the wrong rate.
        const int waited = samples.read(nullptr, 0, SampleFormat::CS16, timeoutUs);
        if (waited < 0)
            return waited;
    }
    const int streamRate = int(samples.reportedRate());
    // Resampling is needed only when the rate the stream reports differs from the one asked for; a
    // stream already at the wanted rate takes the plain paths below.
    if (wanted != 0 && streamRate != 0 && streamRate != wanted)
        return readResampled(format, buffs[0], numElems, streamRate, wanted, timeoutUs);
    // Also drops its pending output, so that a later return to resampling does not begin with old
    // samples.
    if (resampler.isActive())
        resampler.disable();
    // With no gain to apply, the reader converts straight into the host's buffer and the extra
    // copy is saved.
    if (digitalGain.isUnity())
        return samples.read(buffs[0], numElems, format, timeoutUs);
    // Through the gain: as CS16 first, at most an MTU at a time.
    const size_t count = std::min(numElems, gainInput.size() / 2);
    // gainInput has two values per sample, so its 32768 values hold 16384 samples: a host that
    // asks for 65536 gets at most 16384 and calls again.
    const int got = samples.read(gainInput.data(), count, SampleFormat::CS16, timeoutUs);
    // Timeouts and errors are returned as they came; only real samples reach the gain.
    if (got > 0)
        digitalGain.apply(
            gainInput.data(), size_t(got), format, buffs[0], int(samples.reportedRate()));
    return got;
}

int VexaDevice::readResampled(
    SampleFormat format, void *out, size_t numElems, int streamRate, int wanted, long timeoutUs)
{
    // Once per change of rate: the filter is designed here, on the host's
    // reading thread, so that setSampleRate never races a read.
    if (resampler.inputRate() != streamRate || resampler.outputRate() != wanted) {
        // Configuring also discards output still pending at the previous rates, so one read never
        // mixes two rates.
        if (!resampler.configure(streamRate, wanted)) {
            SoapySDR::logf(
                SOAPY_SDR_ERROR, "Vexa cannot resample %d samples/s to %d", streamRate, wanted);
            return SOAPY_SDR_STREAM_ERROR;
        }
    }
    // A few input samples may give no output yet: read on until they do.
    while (resampler.pendingCount() == 0) {
        // Each turn may wait for timeoutUs, so a call that needs several reads can take longer
        // than the host's timeout. One read brings at most 16384 samples, exactly the resampler's
        // capacity, so push() cuts nothing off.
        const int got =
            samples.read(gainInput.data(), gainInput.size() / 2, SampleFormat::CS16, timeoutUs);
        if (got <= 0)
            return got;
        resampler.push(gainInput.data(), size_t(got));
    }
    // What does not fit waits for the next call: with 5000 samples pending and 1024 asked for,
    // 3976 remain, and the next read serves them without touching the stream.
    const size_t count = std::min(numElems, resampler.pendingCount());
    // The gain comes after the resampler, so its time runs at the wanted rate. take() must follow
    // it, since it moves pending() past these samples.
    digitalGain.apply(resampler.pending(), count, format, out, wanted);
    resampler.take(count);
    return int(count);
}

std::vector<std::string> VexaDevice::listAntennas(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return { AntennaName };
}

std::string VexaDevice::getAntenna(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return AntennaName;
}

std::vector<std::string> VexaDevice::listGains(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return { GainName, StreamGain::ElementName };
}

bool VexaDevice::hasGainMode(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return true;
}

// Switches the DIGITAL element alone; the attenuation stays where the host put it.
void VexaDevice::setGainMode(const int direction, const size_t channel, const bool automatic)
{
    checkChannel(direction, channel);
    digitalGain.setAutomatic(automatic);
}

bool VexaDevice::getGainMode(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return digitalGain.isAutomatic();
}

// Spreads one overall gain over both elements, removing attenuation first and adding digital gain
// only once none is left. An overall gain of 0 gives full attenuation and DIGITAL 0;
// HighestAttenuationDb + 12 gives ATT 0 and DIGITAL 12. DIGITAL is set in either case, which ends
// an automatic gain.
void VexaDevice::setGain(const int direction, const size_t channel, const double value)
{
    checkChannel(direction, channel);
    const double overall =
        std::clamp(value, 0.0, double(HighestAttenuationDb) + HighestDigitalGainDb);
    const double fromAttenuation = std::min(overall, double(HighestAttenuationDb));
    setGain(direction, channel, GainName, fromAttenuation - double(HighestAttenuationDb));
    setGain(direction, channel, StreamGain::ElementName, overall - fromAttenuation);
}

double VexaDevice::getGain(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    std::lock_guard<std::mutex> lock(settingsMutex);
    // The inverse of the split in setGain(). It uses the attenuation really set, so the result can
    // differ from the value asked for by the rounding to whole steps.
    return double(HighestAttenuationDb) - double(attenuation) + digitalGain.gainDb();
}

SoapySDR::Range VexaDevice::getGainRange(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return SoapySDR::Range(0.0, double(HighestAttenuationDb) + HighestDigitalGainDb);
}

void VexaDevice::setGain(
    const int direction, const size_t channel, const std::string &name, const double value)
{
    checkChannel(direction, channel);
    if (name == StreamGain::ElementName) {
        digitalGain.setManualGain(value);
        return;
    }
    if (name != GainName)
        throw std::invalid_argument("the Vexa analyzer has no gain element " + name);
    // A slider moves smoothly; the analyzer takes whole steps. Adding 0 turns
    // the -0 of a gain of 0 into 0, which the command spells without a sign.
    const double steps = std::round(-value / double(AttenuationStepDb));
    setAttenuation(
        std::clamp(float(steps) * AttenuationStepDb, 0.0f, float(HighestAttenuationDb)) + 0.0f);
}

double VexaDevice::getGain(const int direction, const size_t channel, const std::string &name) const
{
    checkChannel(direction, channel);
    if (name == StreamGain::ElementName)
        return digitalGain.gainDb();
    if (name != GainName)
        throw std::invalid_argument("the Vexa analyzer has no gain element " + name);
    std::lock_guard<std::mutex> lock(settingsMutex);
    return -double(attenuation);
}

SoapySDR::Range VexaDevice::getGainRange(
    const int direction, const size_t channel, const std::string &name) const
{
    checkChannel(direction, channel);
    if (name == StreamGain::ElementName)
        return SoapySDR::Range(double(DigitalGain::MinGainDb), HighestDigitalGainDb);
    if (name != GainName)
        throw std::invalid_argument("the Vexa analyzer has no gain element " + name);
    return SoapySDR::Range(-double(HighestAttenuationDb), 0.0, double(AttenuationStepDb));
}

std::vector<std::string> VexaDevice::listFrequencies(
    const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    return { FrequencyName };
}

void VexaDevice::setFrequency(const int direction, const size_t channel, const std::string &name,
    const double value, const SoapySDR::Kwargs &)
{
    checkChannel(direction, channel);
    if (name != FrequencyName)
        throw std::invalid_argument("the Vexa analyzer has no frequency component " + name);
    // The command takes whole hertz, so the range is tested on the rounded value: -0.3 is accepted
    // as 0.
    const double rounded = std::round(value);
    // Written as a negation so that a NaN, for which both comparisons are false, is refused as
    // well.
    if (!(rounded >= 0.0 && rounded <= HighestFrequency))
        throw std::out_of_range("Vexa centre frequency " + numberText(value)
            + " Hz is out of range; the analyzer tunes from 0 to " + numberText(HighestFrequency)
            + " Hz");
    char command[CommandBufferSize];
    formatTuningCommand(command, sizeof command, TuningKind::CenterFrequency, uint(rounded), 0);
    control.command(command);
    std::lock_guard<std::mutex> lock(settingsMutex);
    frequency = rounded;
}

double VexaDevice::getFrequency(
    const int direction, const size_t channel, const std::string &name) const
{
    checkChannel(direction, channel);
    if (name != FrequencyName)
        throw std::invalid_argument("the Vexa analyzer has no frequency component " + name);
    std::lock_guard<std::mutex> lock(settingsMutex);
    return frequency;
}

SoapySDR::RangeList VexaDevice::getFrequencyRange(
    const int direction, const size_t channel, const std::string &name) const
{
    checkChannel(direction, channel);
    if (name != FrequencyName)
        throw std::invalid_argument("the Vexa analyzer has no frequency component " + name);
    return { SoapySDR::Range(0.0, HighestFrequency) };
}

// Chooses a listed bandwidth for the analyzer and decides whether readStream() has to resample
// from it. The decision is only stored here; the resampler itself is set up by the next read.
void VexaDevice::setSampleRate(const int direction, const size_t channel, const double rate)
{
    checkChannel(direction, channel);
    if (rbwList.empty())
        throw std::runtime_error(
            "the Vexa analyzer at " + control.endpoint() + " lists no bandwidths");
    const quint32 chosen = chooseListedBandwidth(rbwList, rate);
    if (chosen == 0)
        throw std::runtime_error(
            "the Vexa analyzer at " + control.endpoint() + " lists no usable bandwidth");
    char command[CommandBufferSize];
    formatTuningCommand(command, sizeof command, TuningKind::Bandwidth, chosen, 0);
    control.command(command);
    // Hosts (rtl_433) time signals by the rate they asked for, not the one
    // reported back: an unlisted rate is resampled from the next one up.
    const bool exact = std::fabs(double(chosen) - rate) < 1.0;
    // Example: if 1000000 is chosen for a wanted 250000, exact is false and asked lies below
    // chosen, so resampledRate becomes 250000, provided canResample() accepts the pair.
    const long long asked = std::llround(rate);
    // Only downwards: above the largest listed rate the largest is streamed.
    const bool resampled = !exact && asked > 0 && asked < static_cast<long long>(chosen)
        && IqResampler::canResample(int(chosen), int(asked));
    // Neither exact nor resampled is no error: the stream runs at the chosen rate, and the log
    // tells the host's user which rates there are.
    if (!exact && !resampled) {
        std::string listed;
        for (const double offered : listSampleRates(direction, channel))
            listed += (listed.empty() ? "" : ", ") + numberText(offered);
        SoapySDR::logf(SOAPY_SDR_WARNING,
            "Vexa streams at %u samples/s, not the %s asked for; the analyzer's rates are %s",
            chosen, numberText(rate).c_str(), listed.c_str());
    }
    // Both values change under one lock, so getSampleRate() never combines a new bandwidth with an
    // old resampling rate. A resampledRate of 0 means that the samples pass at the stream's own
    // rate.
    std::lock_guard<std::mutex> lock(settingsMutex);
    rbw = chosen;
    resampledRate = resampled ? int(asked) : 0;
}

double VexaDevice::getSampleRate(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    const double reported = samples.reportedRate();
    std::lock_guard<std::mutex> lock(settingsMutex);
    // A resampled stream goes out at the rate asked for, so neither the reported rate nor the
    // bandwidth applies to it.
    if (resampledRate != 0)
        return double(resampledRate);
    // Until the stream has reported its rate, the bandwidth chosen is the best guess.
    return streaming && reported > 0.0 ? reported : double(rbw);
}

std::vector<double> VexaDevice::listSampleRates(const int direction, const size_t channel) const
{
    checkChannel(direction, channel);
    std::vector<double> rates;
    for (const VexaListEntry &entry : rbwList)
        rates.push_back(double(entry.value));
    return rates;
}

SoapySDR::RangeList VexaDevice::getSampleRateRange(const int direction, const size_t channel) const
{
    const std::vector<double> rates = listSampleRates(direction, channel);
    // An empty list would make minmax_element() return end iterators, which must not be
    // dereferenced.
    if (rates.empty())
        return {};
    const auto [slowest, fastest] = std::minmax_element(rates.begin(), rates.end());
    // The range starts below the slowest listed rate because of the resampler. Rounding up keeps
    // the lower end within its ratio: a quotient of 12500.1 becomes 12501.
    return { SoapySDR::Range(std::ceil(*slowest / MaxResampleRatio), *fastest) };
}

SoapySDR::ArgInfoList VexaDevice::getSettingInfo() const
{
    SoapySDR::ArgInfo attenuationInfo;
    attenuationInfo.key = AttenuationKey;
    attenuationInfo.name = "Attenuation";
    attenuationInfo.description = "The analyzer's input attenuation";
    attenuationInfo.units = "dB";
    attenuationInfo.type = SoapySDR::ArgInfo::FLOAT;
    attenuationInfo.value = "0";
    // options and optionNames are matched by index, so each turn adds one to both.
    for (int step = 0; step < AttenuationSteps; ++step) {
        attenuationInfo.options.push_back(std::to_string(AttenuationStepDb * step));
        attenuationInfo.optionNames.push_back(std::to_string(AttenuationStepDb * step) + "dB");
    }

    SoapySDR::ArgInfo levelInfo;
    levelInfo.key = ReferenceLevelKey;
    levelInfo.name = "Reference level";
    levelInfo.description = "The analyzer's reference level";
    levelInfo.units = "dBm";
    // A number from the list, or "auto".
    levelInfo.type = SoapySDR::ArgInfo::STRING;
    for (const VexaListEntry &entry : referenceLevels) {
        levelInfo.options.push_back(numberText(double(entry.value)));
        levelInfo.optionNames.push_back(entry.text.toStdString());
    }
    // Taken before "auto" joins the options, so the automatic choice is never presented as the
    // default, not even when the analyzer lists no levels.
    if (!levelInfo.options.empty())
        levelInfo.value = levelInfo.options.front();
    levelInfo.options.push_back(AutomaticValue);
    levelInfo.optionNames.push_back("Automatic");
    return { attenuationInfo, levelInfo };
}

void VexaDevice::writeSetting(const std::string &key, const std::string &value)
{
    // "auto" has to be tested before the general reference level case, where parseNumber() would
    // throw on it.
    if (key == AttenuationKey)
        setAttenuation(parseNumber(key, value));
    else if (key == ReferenceLevelKey && value == AutomaticValue)
        startAutomaticReferenceLevel();
    else if (key == ReferenceLevelKey)
        setReferenceLevel(parseNumber(key, value));
    else
        throw std::invalid_argument("the Vexa analyzer has no setting " + key);
}

std::string VexaDevice::readSetting(const std::string &key) const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (key == AttenuationKey)
        return numberText(double(attenuation));
    // While the follower runs, the answer is "auto" and not the level it has chosen, so a host can
    // write back what it read.
    if (key == ReferenceLevelKey && referenceLevelFollower.isRunning())
        return AutomaticValue;
    // Empty until a level has been set by the host or reported by the follower, since none is
    // known before.
    if (key == ReferenceLevelKey)
        return referenceLevelKnown ? numberText(double(referenceLevel)) : std::string();
    throw std::invalid_argument("the Vexa analyzer has no setting " + key);
}

// Refuses values between the steps, where setGain() rounds first: a setting written by name must
// match an offered step.
void VexaDevice::setAttenuation(float db)
{
    // What the bridge and the window offer, and nothing else.
    if (!isAttenuationStep(double(db))) {
        std::string steps;
        for (int step = 0; step < AttenuationSteps; ++step) {
            // Puts "or" before the last step and commas before the others: four steps of 10 dB
            // would read "0, 10, 20 or 30".
            if (step > 0)
                steps += step + 1 == AttenuationSteps ? " or " : ", ";
            steps += std::to_string(AttenuationStepDb * step);
        }
        throw std::invalid_argument("Vexa attenuation " + numberText(double(db))
            + " dB is not offered; the analyzer takes " + steps + " dB");
    }
    char command[CommandBufferSize];
    formatTuningCommand(command, sizeof command, TuningKind::Attenuation, 0, db);
    control.command(command);
    std::lock_guard<std::mutex> lock(settingsMutex);
    attenuation = db;
}

void VexaDevice::startAutomaticReferenceLevel()
{
    std::optional<float> inForce;
    {
        // The level is copied under the lock and the lock released before start(), because the
        // follower's callback takes the same mutex. An empty inForce tells the follower that no
        // level is known.
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (referenceLevelKnown)
            inForce = referenceLevel;
    }
    referenceLevelFollower.start(inForce);
}

// The list is checked before the follower is stopped, so a refused value leaves the automatic
// choice running. If the command then fails, the follower stays stopped and the level recorded
// earlier is kept.
void VexaDevice::setReferenceLevel(float dbm)
{
    if (findListedLevel(referenceLevels, dbm) < 0) {
        std::string listed;
        for (const VexaListEntry &entry : referenceLevels)
            listed += (listed.empty() ? "" : ", ") + numberText(double(entry.value));
        throw std::invalid_argument("Vexa reference level " + numberText(double(dbm))
            + " dBm is not on the analyzer's list"
            + (listed.empty() ? std::string("; it lists none") : ": " + listed + " dBm"));
    }
    // The host's own choice ends the automatic one.
    referenceLevelFollower.stop();
    char command[CommandBufferSize];
    formatTuningCommand(command, sizeof command, TuningKind::ReferenceLevel, 0, dbm);
    control.command(command);
    std::lock_guard<std::mutex> lock(settingsMutex);
    referenceLevel = dbm;
    referenceLevelKnown = true;
}
