/*
 * Runs the shared start-up steps in table order, sending each command over the client and
 * gathering the replies into one result. The bandwidth step chooses from the list stored so far,
 * so a bandwidth list step has to come before it.
 */
#include "vexastartup.h"

#include "startupsequence.h"

using namespace VexaControl;

quint32 chooseListedBandwidth(const VexaList &list, double rate)
{
    QList<quint32> bandwidths;
    for (const VexaListEntry &entry : list) {
        // A value that converts to 0 Hz is left out, so it can't be picked as a bandwidth.
        if (const quint32 hz = bandwidthHertz(entry.value))
            bandwidths << hz;
    }
    return chooseBandwidth(rate, bandwidths);
}

VexaStartup startVexa(VexaControlClient &control, quint16 streamPort)
{
    VexaStartup result;
    StartupParameters parameters;
    parameters.streamPort = streamPort;
    for (const StartupStep &step : StartupSteps) {
        // The stream is switched on when the host activates it.
        if (step.command == StartupCommand::StreamOn)
            continue;
        if (step.command == StartupCommand::Bandwidth) {
            // The listed bandwidth nearest the usual one.
            const quint32 listed = chooseListedBandwidth(result.rbwList, DefaultRbw);
            // An empty list yields 0, and the default is sent instead; either way the result
            // records the value put in the command.
            result.rbw = listed != 0 ? listed : DefaultRbw;
            parameters.bandwidth = result.rbw;
        }
        char command[CommandBufferSize];
        formatStartupCommand(command, sizeof command, step.command, parameters);
        switch (step.reply) {
        case ReplyKind::Status:
            control.command(command);
            break;
        case ReplyKind::DeviceInfo: {
            const DeviceInfoReply info = control.deviceInfo(command);
            result.model = info.productName;
            result.serial = info.serial;
            break;
        }
        // Any list step other than RbwList stores its reply in referenceLevels.
        case ReplyKind::List:
            (step.command == StartupCommand::RbwList ? result.rbwList : result.referenceLevels) =
                control.list(command);
            break;
        }
    }
    return result;
}
