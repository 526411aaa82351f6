/*
 * Writes one start-up command into the caller's buffer: fixed commands pick a constant that the
 * last line copies, while the two that carry a parameter are formatted by the control protocol's
 * functions and return early.
 */
#include "startupsequence.h"

#include <cstdio>

namespace VexaControl {

void formatStartupCommand(
    char *buffer, std::size_t size, StartupCommand command, const StartupParameters &parameters)
{
    const char *text = nullptr;
    switch (command) {
    case StartupCommand::RemoteNewline:
        text = CommandRemoteNewline;
        break;
    case StartupCommand::RemoteOn:
        text = CommandRemoteOn;
        break;
    case StartupCommand::DeviceInfo:
        text = CommandDeviceInfo;
        break;
    case StartupCommand::ModeIqStream:
        text = CommandModeIqStream;
        break;
    case StartupCommand::StreamSetup:
        formatStreamSetupCommand(buffer, size, parameters.streamPort);
        return;
    case StartupCommand::RbwList:
        text = CommandRbwList;
        break;
    case StartupCommand::ReferenceLevelList:
        text = CommandReferenceLevelList;
        break;
    case StartupCommand::Bandwidth:
        formatTuningCommand(buffer, size, TuningKind::Bandwidth, parameters.bandwidth, 0.0f);
        return;
    case StartupCommand::StreamOn:
        text = CommandStreamOn;
        break;
    }
    // text is set for every listed command that gets here; a new one needs a case above, or it
    // would still be null.
    std::snprintf(buffer, size, "%s", text);
}

} // namespace VexaControl
