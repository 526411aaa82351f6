// What the window remembers between runs: the addresses and ports it last
// accepted, the output mode, the client limit, and the level and bandwidth
// choices. Stored with QSettings under the application's organisation; a
// program without one (the tests) remembers nothing and always starts from
// the defaults.

#ifndef WINDOWSETTINGS_H
#define WINDOWSETTINGS_H

#include "bandwidthchoice.h"
#include "rtloutputmode.h"

#include <QString>

#include <optional>

struct WindowSettings {
    QString vexaAddress;
    QString vexaPort;
    QString listenAddress;
    QString listenPort;
    // Address lists as typed; empty admits anyone.
    QString allowedClients;
    QString controllingClients;
    // A first run resamples, with the bandwidth following the client.
    RtlOutputMode outputMode = RtlOutputMode::Resampled;
    int clientLimit = 1;
    int attenuationDb = 0;
    // Chosen from the analyzer's list; none until the user has chosen.
    std::optional<float> referenceLevel;
    // The reference level chosen by the stream's levels instead.
    bool automaticReferenceLevel = false;
    BandwidthChoice bandwidth = BandwidthChoice::automatic();

    // Whether this program remembers anything at all.
    static bool isRemembering();
    // The stored settings, each one that is missing or unreadable taken
    // from defaults.
    static WindowSettings load(const WindowSettings &defaults);
    void save() const;
    // Forgets everything stored: the next start shows the defaults.
    static void forget();
};

#endif // WINDOWSETTINGS_H
