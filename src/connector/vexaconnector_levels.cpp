// The automatic reference level: the stream's levels choose the analyzer's
// reference level, one tuning command at a time like the user's choice.

#include "vexaconnector.h"

void VexaConnector::setAutomaticReferenceLevel(bool on)
{
    autoReferenceLevel.setEnabled(on);
    if (on && isStreaming())
        startAutomaticReferenceLevel();
}

void VexaConnector::startAutomaticReferenceLevel()
{
    // A level on its way is confirmed first; measuring starts from there.
    if (rlPending || autoReferenceLevel.isLevelOnItsWay())
        return;
    if (const std::optional<float> inForce = autoReferenceLevel.levelInForce()) {
        autoReferenceLevel.setLevelInForce(*inForce);
        return;
    }
    // What the analyzer holds is unknown: start where it clips least.
    if (const std::optional<float> start =
            AutoReferenceLevel::startingLevel(autoReferenceLevel.listedLevels()))
        setReferenceLevel(*start);
}

void VexaConnector::confirmReferenceLevel() { autoReferenceLevel.confirmLevelSent(); }

void VexaConnector::followStreamLevels()
{
    // While a level is on its way, the samples belong to the one before.
    if (!autoReferenceLevel.isEnabled() || rlPending || autoReferenceLevel.isLevelOnItsWay())
        return;
    if (const std::optional<float> next = autoReferenceLevel.addBlock(monitor.latestBlock()))
        setReferenceLevel(*next);
}
