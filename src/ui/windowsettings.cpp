/*
 * Copies the window's settings to and from QSettings, one key per value. load starts from the
 * caller's defaults and overwrites just what it can read and recognise, so a damaged entry costs
 * that entry alone. save writes the same keys and words that load compares against, and removes
 * keys that have no value. load, save and forget do nothing unless isRemembering holds, so the
 * organisation name has to be set before they are called.
 */
#include "windowsettings.h"

#include <QCoreApplication>
#include <QSettings>

#include <cmath>
#include <limits>

namespace {

// Keys of the stored settings; changing one forgets what users stored.
const char VexaAddressKey[] = "vexa/address";
const char VexaPortKey[] = "vexa/port";
const char ListenAddressKey[] = "rtl/listenAddress";
const char ListenPortKey[] = "rtl/listenPort";
const char AllowedClientsKey[] = "rtl/allowedClients";
const char ControllingClientsKey[] = "rtl/controllingClients";
const char OutputModeKey[] = "rtl/outputMode";
const char ClientLimitKey[] = "rtl/clientLimit";
const char AttenuationKey[] = "levels/attenuationDb";
const char ReferenceLevelKey[] = "levels/referenceLevel";
const char AutomaticReferenceLevelKey[] = "levels/automaticReferenceLevel";
const char BandwidthKindKey[] = "bandwidth/kind";
const char BandwidthValueKey[] = "bandwidth/value";
// The bandwidth choice as it is stored.
const char BandwidthDefault[] = "default";
const char BandwidthListed[] = "listed";
const char BandwidthAutomatic[] = "automatic";

// A missing key gives an invalid variant, which cannot convert to a string, so the fallback is
// returned. A stored empty string counts as found and replaces even a fallback that has text.
QString text(const QSettings &settings, const char *key, const QString &fallback)
{
    const QVariant value = settings.value(QLatin1String(key));
    return value.canConvert<QString>() ? value.toString() : fallback;
}

// A missing key and text that is no number both leave ok false and give nullopt, so callers need
// not tell them apart.
std::optional<float> number(const QSettings &settings, const char *key)
{
    bool ok = false;
    const float value = settings.value(QLatin1String(key)).toFloat(&ok);
    return ok ? std::optional<float>(value) : std::nullopt;
}

// A stored number as an int; NaN or one beyond an int's range reads as
// missing rather than converting undefined.
std::optional<int> wholeNumber(const QSettings &settings, const char *key)
{
    const std::optional<float> value = number(settings, key);
    // The negated comparison also refuses NaN, for which "less than" is false. float(max) rounds
    // up to 2147483648, so the strict "less than" leaves only values that an int can hold.
    if (!value || !(std::fabs(*value) < float(std::numeric_limits<int>::max())))
        return std::nullopt;
    // The conversion drops the fraction: a stored 2.9 reads as 2.
    return int(*value);
}

} // namespace

// A QSettings built without arguments finds its storage by the application's organisation name, so
// an empty name means there is no place to read or write.
bool WindowSettings::isRemembering() { return !QCoreApplication::organizationName().isEmpty(); }

WindowSettings WindowSettings::load(const WindowSettings &defaults)
{
    // Each field not assigned below keeps its default through this copy.
    WindowSettings loaded = defaults;
    if (!isRemembering())
        return loaded;
    const QSettings settings;
    loaded.vexaAddress = text(settings, VexaAddressKey, defaults.vexaAddress);
    loaded.vexaPort = text(settings, VexaPortKey, defaults.vexaPort);
    loaded.listenAddress = text(settings, ListenAddressKey, defaults.listenAddress);
    loaded.listenPort = text(settings, ListenPortKey, defaults.listenPort);
    loaded.allowedClients = text(settings, AllowedClientsKey, defaults.allowedClients);
    loaded.controllingClients = text(settings, ControllingClientsKey, defaults.controllingClients);
    // The empty fallback matches neither word, so a missing or unknown mode leaves the default in
    // place.
    const QString mode = text(settings, OutputModeKey, QString());
    if (mode == QLatin1String("resampled"))
        loaded.outputMode = RtlOutputMode::Resampled;
    else if (mode == QLatin1String("zero-insertion"))
        loaded.outputMode = RtlOutputMode::ZeroInsertion;
    if (const std::optional<int> limit = wholeNumber(settings, ClientLimitKey))
        loaded.clientLimit = *limit;
    if (const std::optional<int> db = wholeNumber(settings, AttenuationKey))
        loaded.attenuationDb = *db;
    if (const std::optional<float> level = number(settings, ReferenceLevelKey))
        loaded.referenceLevel = level;
    // As stored: any other text would read as true.
    const QString automatic = text(settings, AutomaticReferenceLevelKey, QString());
    if (automatic == QLatin1String("true") || automatic == QLatin1String("false"))
        loaded.automaticReferenceLevel = automatic == QLatin1String("true");
    const QString kind = text(settings, BandwidthKindKey, QString());
    const std::optional<float> hz = number(settings, BandwidthValueKey);
    // A listed choice also needs a readable value that bandwidthHertz does not turn into 0;
    // failing that, or with an unknown kind, no branch assigns and the caller's default stays. The
    // stored word "default" is a choice of its own and not the same as a missing key:
    // WindowSettings itself begins with the automatic bandwidth.
    if (kind == QLatin1String(BandwidthAutomatic))
        loaded.bandwidth = BandwidthChoice::automatic();
    else if (kind == QLatin1String(BandwidthListed) && hz && bandwidthHertz(*hz) != 0)
        loaded.bandwidth = BandwidthChoice::listed(*hz);
    else if (kind == QLatin1String(BandwidthDefault))
        loaded.bandwidth = BandwidthChoice();
    return loaded;
}

void WindowSettings::save() const
{
    if (!isRemembering())
        return;
    QSettings settings;
    settings.setValue(QLatin1String(VexaAddressKey), vexaAddress);
    settings.setValue(QLatin1String(VexaPortKey), vexaPort);
    settings.setValue(QLatin1String(ListenAddressKey), listenAddress);
    settings.setValue(QLatin1String(ListenPortKey), listenPort);
    settings.setValue(QLatin1String(AllowedClientsKey), allowedClients);
    settings.setValue(QLatin1String(ControllingClientsKey), controllingClients);
    // These two words have to match the ones load compares with, or the mode falls back to the
    // default at the next start.
    settings.setValue(QLatin1String(OutputModeKey),
        outputMode == RtlOutputMode::Resampled ? QStringLiteral("resampled")
                                               : QStringLiteral("zero-insertion"));
    settings.setValue(QLatin1String(ClientLimitKey), clientLimit);
    settings.setValue(QLatin1String(AttenuationKey), attenuationDb);
    // Removing the key is what stores "none chosen"; otherwise a level saved earlier would come
    // back at the next load.
    if (referenceLevel)
        settings.setValue(QLatin1String(ReferenceLevelKey), double(*referenceLevel));
    else
        settings.remove(QLatin1String(ReferenceLevelKey));
    settings.setValue(QLatin1String(AutomaticReferenceLevelKey), automaticReferenceLevel);
    // Only a listed choice has a value, so the other kinds remove the value key and leave no old
    // number beside them.
    switch (bandwidth.kind) {
    case BandwidthChoice::Default:
        settings.setValue(QLatin1String(BandwidthKindKey), QLatin1String(BandwidthDefault));
        settings.remove(QLatin1String(BandwidthValueKey));
        break;
    case BandwidthChoice::Listed:
        settings.setValue(QLatin1String(BandwidthKindKey), QLatin1String(BandwidthListed));
        settings.setValue(QLatin1String(BandwidthValueKey), double(bandwidth.value));
        break;
    case BandwidthChoice::Automatic:
        settings.setValue(QLatin1String(BandwidthKindKey), QLatin1String(BandwidthAutomatic));
        settings.remove(QLatin1String(BandwidthValueKey));
        break;
    }
}

void WindowSettings::forget()
{
    if (!isRemembering())
        return;
    QSettings settings;
    // This clears all the application's stored entries, not just the keys named above.
    // WindowSettings objects already loaded keep their values, and a later save stores them again.
    settings.clear();
}
