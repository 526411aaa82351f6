// The Belmor Vexa analyzer as a SoapySDR device: one receive channel whose
// samples come straight from the analyzer's I/Q stream, 16 bits per
// component. Needs no Qt application object and no event loop of the host.

#ifndef VEXADEVICE_H
#define VEXADEVICE_H

#include "frontendrules.h"
#include "referencelevelfollower.h"
#include "streamgain.h"
#include "streamresampler.h"
#include "vexacontrolclient.h"
#include "vexasamplestream.h"

#include <SoapySDR/Device.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

class VexaDevice : public SoapySDR::Device {
public:
    static constexpr char DriverKey[] = "vexa";
    static constexpr quint16 DefaultControlPort = VexaControl::DefaultControlPort;

    // Brings the analyzer under remote control and reads its lists; throws
    // std::runtime_error naming the address and the cause.
    explicit VexaDevice(const SoapySDR::Kwargs &args);
    ~VexaDevice() override;

    // The device arguments addr and port; throw std::invalid_argument.
    static std::string addressFrom(const SoapySDR::Kwargs &args);
    static quint16 portFrom(const SoapySDR::Kwargs &args);
    // "Belmor Vexa <model> <serial>"
    static std::string labelFor(const QString &model, const QString &serial);

    std::string getDriverKey() const override;
    std::string getHardwareKey() const override;
    SoapySDR::Kwargs getHardwareInfo() const override;
    size_t getNumChannels(const int direction) const override;

    std::vector<std::string> getStreamFormats(
        const int direction, const size_t channel) const override;
    std::string getNativeStreamFormat(
        const int direction, const size_t channel, double &fullScale) const override;
    SoapySDR::Stream *setupStream(const int direction, const std::string &format,
        const std::vector<size_t> &channels, const SoapySDR::Kwargs &args) override;
    void closeStream(SoapySDR::Stream *stream) override;
    size_t getStreamMTU(SoapySDR::Stream *stream) const override;
    int activateStream(SoapySDR::Stream *stream, const int flags, const long long timeNs,
        const size_t numElems) override;
    int deactivateStream(
        SoapySDR::Stream *stream, const int flags, const long long timeNs) override;
    int readStream(SoapySDR::Stream *stream, void *const *buffs, const size_t numElems, int &flags,
        long long &timeNs, const long timeoutUs) override;

    std::vector<std::string> listAntennas(const int direction, const size_t channel) const override;
    std::string getAntenna(const int direction, const size_t channel) const override;

    std::vector<std::string> listGains(const int direction, const size_t channel) const override;
    bool hasGainMode(const int direction, const size_t channel) const override;
    void setGainMode(const int direction, const size_t channel, const bool automatic) override;
    bool getGainMode(const int direction, const size_t channel) const override;
    // The overall gain: the attenuation first, then the digital gain.
    void setGain(const int direction, const size_t channel, const double value) override;
    double getGain(const int direction, const size_t channel) const override;
    SoapySDR::Range getGainRange(const int direction, const size_t channel) const override;
    void setGain(const int direction, const size_t channel, const std::string &name,
        const double value) override;
    double getGain(
        const int direction, const size_t channel, const std::string &name) const override;
    SoapySDR::Range getGainRange(
        const int direction, const size_t channel, const std::string &name) const override;

    std::vector<std::string> listFrequencies(
        const int direction, const size_t channel) const override;
    void setFrequency(const int direction, const size_t channel, const std::string &name,
        const double frequency, const SoapySDR::Kwargs &args) override;
    double getFrequency(
        const int direction, const size_t channel, const std::string &name) const override;
    SoapySDR::RangeList getFrequencyRange(
        const int direction, const size_t channel, const std::string &name) const override;

    void setSampleRate(const int direction, const size_t channel, const double rate) override;
    double getSampleRate(const int direction, const size_t channel) const override;
    std::vector<double> listSampleRates(const int direction, const size_t channel) const override;
    // From the slowest rate the resampler reaches to the fastest listed.
    SoapySDR::RangeList getSampleRateRange(
        const int direction, const size_t channel) const override;

    SoapySDR::ArgInfoList getSettingInfo() const override;
    void writeSetting(const std::string &key, const std::string &value) override;
    std::string readSetting(const std::string &key) const override;

private:
    void setAttenuation(float db);
    void setReferenceLevel(float dbm);
    void startAutomaticReferenceLevel();
    void stopStreaming();
    // readStream at a rate the analyzer does not list.
    int readResampled(SampleFormat format, void *out, size_t numElems, int streamRate, int wanted,
        long timeoutUs);

    std::string host;
    quint16 controlPort;
    quint16 streamPort;
    VexaControlClient control;
    VexaSampleStream samples;
    QString model;
    QString serial;
    VexaList rbwList;
    VexaList referenceLevels;
    StreamGain digitalGain;
    // The samples as CS16 on their way to the digital gain; one MTU.
    std::vector<std::int16_t> gainInput;
    // Used by readStream only; follows resampledRate.
    StreamResampler resampler;
    ReferenceLevelFollower referenceLevelFollower;

    // What the analyzer was last told, guarded by settingsMutex.
    mutable std::mutex settingsMutex;
    quint32 rbw = 0;
    // The rate asked for when the analyzer does not list it, else 0.
    int resampledRate = 0;
    double frequency = 0.0;
    float attenuation = 0.0f;
    float referenceLevel = 0.0f;
    bool referenceLevelKnown = false;
    bool streaming = false;
};

#endif // VEXADEVICE_H
