// The console bridge's command line, parsed without side effects so that
// tests call it directly.

#ifndef BRIDGEOPTIONS_H
#define BRIDGEOPTIONS_H

#include "clientaddressrule.h"
#include "frontendrules.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

constexpr quint16 DefaultListenPort = VexaControl::DefaultRtlListenPort;
constexpr quint16 DefaultVexaPort = VexaControl::DefaultControlPort;

struct BridgeOptions {
    enum Outcome { Run, ShowHelp, ShowVersion, Invalid };

    Outcome outcome = Invalid;
    // The help or version text, or the error naming the bad value.
    QString message;

    QHostAddress listenAddress { QHostAddress::LocalHost };
    quint16 listenPort = DefaultListenPort;
    // An address literal or a host name that is looked up at every run.
    QString vexaHost;
    quint16 vexaPort = DefaultVexaPort;
    // --frequency HZ: where the analyzer is tuned until a client asks for
    // another frequency.
    std::optional<quint32> centerFrequency;
    std::optional<float> attenuation;
    std::optional<float> referenceLevel;
    // --reference-level auto: chosen by the stream's levels.
    bool automaticReferenceLevel = false;
    // --bandwidth HZ: checked against the analyzer's list at run time.
    std::optional<float> bandwidth;
    // --bandwidth auto: follows the controlling client's rate.
    bool automaticBandwidth = false;
    // 0: a failed run ends the program.
    int reconnectSeconds = 0;
    // 0: no status lines.
    int statsSeconds = 0;
    // --output: resampled (the default) or zero-insertion output.
    bool resample = false;
    // Clients allowed at once; 1 keeps the newest connection only.
    int clients = 1;
    // --allow: the addresses that may connect; empty admits anyone.
    ClientAddressRule allowedClients;
    // --control: the allowed clients whose tuning reaches the analyzer.
    ClientAddressRule controllingClients;
    bool verbose = false;
};

// arguments include the program name first, as QCoreApplication::arguments().
BridgeOptions parseBridgeOptions(const QStringList &arguments);

#endif // BRIDGEOPTIONS_H
