// The analyzer's start-up: the commands that bring it under remote control,
// identify it, set up the I/Q stream and read its lists, in the order they
// are sent, each with the kind of reply that answers it. Every driver of the
// analyzer walks this one table, so a new step is added here only.

#ifndef STARTUPSEQUENCE_H
#define STARTUPSEQUENCE_H

#include "controlprotocol.h"

#include <array>
#include <cstddef>

namespace VexaControl {

enum class StartupCommand {
    RemoteNewline,
    RemoteOn,
    DeviceInfo,
    ModeIqStream,
    StreamSetup, // carries the stream port
    RbwList,
    ReferenceLevelList,
    Bandwidth, // carries the bandwidth to start with
    StreamOn,
};

enum class ReplyKind {
    Status, // "<code>;"
    DeviceInfo, // the nine-field identity line
    List, // count line, entry lines, status line
};

struct StartupStep {
    StartupCommand command;
    ReplyKind reply;
};

constexpr std::array<StartupStep, 9> StartupSteps { {
    { StartupCommand::RemoteNewline, ReplyKind::Status },
    { StartupCommand::RemoteOn, ReplyKind::Status },
    { StartupCommand::DeviceInfo, ReplyKind::DeviceInfo },
    { StartupCommand::ModeIqStream, ReplyKind::Status },
    { StartupCommand::StreamSetup, ReplyKind::Status },
    { StartupCommand::RbwList, ReplyKind::List },
    { StartupCommand::ReferenceLevelList, ReplyKind::List },
    { StartupCommand::Bandwidth, ReplyKind::Status },
    { StartupCommand::StreamOn, ReplyKind::Status },
} };

// What a step's command carries beyond its fixed text.
struct StartupParameters {
    quint16 streamPort = 0;
    quint32 bandwidth = DefaultRbw;
};

// Formats the step's command into buffer (at least CommandBufferSize bytes).
void formatStartupCommand(
    char *buffer, std::size_t size, StartupCommand command, const StartupParameters &parameters);

} // namespace VexaControl

#endif // STARTUPSEQUENCE_H
