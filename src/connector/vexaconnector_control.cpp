// The analyzer's control channel: start-up sequence, replies, tuning.

#include "controlprotocol.h"
#include "failurehint.h"
#include "startupsequence.h"
#include "vexaconnector.h"

#include <QMessageLogger>

#include <climits>
#include <cstdio>

using namespace VexaControl;

namespace {

// Scratch size for dropping a stray line in one pass.
constexpr int DiscardChunk = 4096;
// The first bytes of a run on the control connection judged for binary data.
constexpr int BinaryCheckSize = 64;

// The command as an error names it: "DEV_INFO?" for "DEV_INFO?;\n".
QString commandName(const char *command)
{
    QString name = QString::fromLatin1(command).trimmed();
    if (name.endsWith(QLatin1Char(';')))
        name.chop(1);
    return name;
}

// The start-up states follow the start-up steps one to one: each names the
// step whose command was written last.
constexpr int FirstStartupState = VexaConnector::SeqNewlineSent;
static_assert(VexaConnector::SeqStreamStateSent - FirstStartupState + 1 == int(StartupSteps.size()),
    "one start-up state per start-up step");

std::optional<std::size_t> startupStepOf(VexaConnector::SequenceState state)
{
    const int index = int(state) - FirstStartupState;
    if (index < 0 || index >= int(StartupSteps.size()))
        return std::nullopt;
    return std::size_t(index);
}

} // namespace

void VexaConnector::writeVexaCommand(const char *command)
{
    // Only a connected channel takes commands; under a fuzzer it is never
    // connected and the replies come from another device.
    if (vexaConnection.state() != QAbstractSocket::ConnectedState)
        return;
    vexaConnection.write(command);
    controlWatchdog.await(ReplyWatchdog::Awaited::Reply, commandName(command));
}

void VexaConnector::attachControlDevice(QIODevice *device, SequenceState state)
{
    readFrom.control = device;
    sequenceState = state;
    listEntriesExpected = 0;
    listEntriesReceived = 0;
    handleVexaConnectionReadyRead();
}

void VexaConnector::handleVexaConnectionState(QAbstractSocket::SocketState socketState)
{
    if (socketState != QAbstractSocket::ConnectedState || sequenceState != SeqConnecting)
        return;
    emit onStateReport(
        StateRunning, tr("Connection to Vexa established. Sending initial commands..."));
    writeStartupStep(0);
}

void VexaConnector::writeStartupStep(std::size_t index)
{
    const StartupStep &step = StartupSteps[index];
    StartupParameters parameters;
    parameters.streamPort = vexaStreamPort;
    switch (step.command) {
    case StartupCommand::RbwList:
        rbwList.clear();
        break;
    case StartupCommand::ReferenceLevelList:
        rlList.clear();
        break;
    case StartupCommand::Bandwidth:
        // The choice made so far; the analyzer's usual bandwidth until the
        // user makes one.
        parameters.bandwidth = bandwidthFollow.takeStartupBandwidth();
        break;
    default:
        break;
    }
    if (step.reply == ReplyKind::List) {
        listEntriesExpected = 0;
        listEntriesReceived = 0;
    }
    char command[CommandBufferSize];
    formatStartupCommand(command, sizeof command, step.command, parameters);
    writeVexaCommand(command);
    sequenceState = SequenceState(FirstStartupState + int(index));
}

int VexaConnector::readReplyCode()
{
    if (!readFrom.control->canReadLine())
        return -1;
    return judgeStatusLine(readFrom.control->readLine(StatusLineMaxSize));
}

int VexaConnector::parseDeviceInfoReply()
{
    if (!readFrom.control->canReadLine())
        return -1;
    const DeviceInfoReply reply =
        parseDeviceInfoLine(readFrom.control->readLine(DeviceInfoLineMaxSize));
    // The identity is reported even when the line's own code then fails.
    if (reply.identified)
        emit onDeviceInfo(reply.productName, reply.serial);
    return reply.code;
}

template <typename List> int VexaConnector::parseListReply(bool &more, bool &complete, List &list)
{
    complete = false;
    if (!readFrom.control->canReadLine())
        return -1;
    ListReplyProgress progress { listEntriesExpected, listEntriesReceived };
    const bool closing = nextListLineKind(progress) == ListLineKind::Closing;
    const ListReplyLine line =
        readListReplyLine(&progress, readFrom.control->readLine(listLineMaxSize(progress)));
    listEntriesExpected = progress.expected;
    listEntriesReceived = progress.received;
    if (line.tooManyEntries) {
        // The run ends with this cause; the reply loop's own report of the
        // failed reply then finds it ended and says nothing more.
        stopWithError(
            tr("Vexa list reply announces %1 entries, more than %2")
                .arg(QString::number(line.announcedCount), QString::number(MaxListEntries)));
        return -1;
    }
    if (line.hasEntry) {
        typename List::value_type entry;
        entry.text = line.text;
        entry.value = line.value;
        list.append(entry);
    }
    // A broken count or entry line leaves more as it was.
    if (closing)
        more = false;
    else if (line.more)
        more = true;
    complete = line.complete;
    return line.code;
}

int VexaConnector::parseRBWListReply(bool &more)
{
    bool complete = false;
    const int code = parseListReply(more, complete, rbwList);
    if (complete)
        emit onRBWList(rbwList);
    return code;
}

int VexaConnector::parseReferenceLevelListReply(bool &more)
{
    bool complete = false;
    const int code = parseListReply(more, complete, rlList);
    if (complete)
        emit onReferenceLevelList(rlList);
    return code;
}

void VexaConnector::discardLine()
{
    // The whole line in one pass: dropping it piecewise would rescan the
    // buffer for a line feed once per piece.
    char scratch[DiscardChunk];
    for (;;) {
        const qint64 got = readFrom.control->readLine(scratch, sizeof scratch);
        if (got <= 0 || scratch[got - 1] == '\n')
            return;
    }
}

void VexaConnector::handleVexaConnectionReadyRead()
{
    if (sequenceState != SeqIdle && readFrom.control == &vexaConnection
        && readFrom.control->bytesAvailable() > 0) {
        // A stream port given as the control port sends packets, not lines.
        if (!controlBytesSeen && looksBinary(readFrom.control->peek(BinaryCheckSize))) {
            stopWithError(tr("Vexa sent binary data on the control connection"),
                FailureSituation::Channel::Control, FailureSituation::Cause::BinaryOnControl);
            return;
        }
        controlBytesSeen = true;
        // A long list reply keeps its command's wait alive line by line.
        controlWatchdog.progress();
    }
    // The receive buffer is bounded; a full one without a line feed holds a
    // reply no analyzer sends, and waiting for its end would wait for ever.
    if (sequenceState != SeqIdle && !readFrom.control->canReadLine()
        && readFrom.control->bytesAvailable() >= ControlReadBufferSize) {
        stopWithError(
            tr("Vexa reply line longer than %1 bytes").arg(QString::number(ControlReadBufferSize)));
        return;
    }
    while (readFrom.control->canReadLine()) {
        const std::optional<std::size_t> step = startupStepOf(sequenceState);
        int code = 0;
        bool more = false;
        if (step) {
            switch (StartupSteps[*step].reply) {
            case ReplyKind::Status:
                code = readReplyCode();
                break;
            case ReplyKind::DeviceInfo:
                code = parseDeviceInfoReply();
                break;
            case ReplyKind::List:
                code = StartupSteps[*step].command == StartupCommand::RbwList
                    ? parseRBWListReply(more)
                    : parseReferenceLevelListReply(more);
                break;
            }
        } else if (sequenceState == SeqTuningSent) {
            code = readReplyCode();
        } else {
            // No command is outstanding: a stray line is dropped so that it
            // cannot be taken for the reply to the next command.
            discardLine();
            continue;
        }

        if (code != 0) {
            stopWithError(tr("Vexa command failed with code error %1").arg(qint64(code), 0, 10));
            return;
        }
        if (more)
            continue;

        if (step && *step + 1 < StartupSteps.size()) {
            writeStartupStep(*step + 1);
        } else if (step) {
            emit onStateReport(StateRunning, tr("Starting Vexa stream..."));
            // Set before the request so that an error raised while connecting
            // is not taken for one of an idle connector.
            sequenceState = SeqStreamConnecting;
            controlWatchdog.clear();
            streamWatchdog.await(ReplyWatchdog::Awaited::Connection);
            vexaStream.connectToHost(vexaAddress, vexaStreamPort, QIODevice::ReadWrite);
        } else {
            sequenceState = SeqReady;
            controlWatchdog.clear();
            if (fcentSent)
                monitor.setCenterFrequency(*fcentSent);
            fcentSent.reset();
            confirmReferenceLevel();
            sendPendingTuning();
        }
    }
}

void VexaConnector::setFCenter(uint fcent)
{
    fcentPending = true;
    fcentValue = fcent;
    sendPendingTuning();
}

void VexaConnector::setReferenceLevel(float rl)
{
    rlPending = true;
    rlValue = rl;
    sendPendingTuning();
}

void VexaConnector::setAttenuation(float att)
{
    attPending = true;
    attValue = att;
    sendPendingTuning();
}

void VexaConnector::sendPendingTuning()
{
    if (sequenceState != SeqReady)
        return;
    char command[CommandBufferSize];
    bool *flag = nullptr;
    if (fcentPending) {
        formatTuningCommand(command, sizeof command, TuningKind::CenterFrequency, fcentValue, 0.0f);
        flag = &fcentPending;
        fcentSent = fcentValue;
    } else if (rlPending) {
        formatTuningCommand(command, sizeof command, TuningKind::ReferenceLevel, 0, rlValue);
        flag = &rlPending;
        autoReferenceLevel.setLevelSent(rlValue);
    } else if (attPending) {
        formatTuningCommand(command, sizeof command, TuningKind::Attenuation, 0, attValue);
        flag = &attPending;
    } else if (bandwidthFollow.isPending()) {
        formatTuningCommand(
            command, sizeof command, TuningKind::Bandwidth, bandwidthFollow.takePending(), 0.0f);
    } else {
        return;
    }
    QMessageLogger(nullptr, 0, nullptr).debug("[%s]", command);
    writeVexaCommand(command);
    sequenceState = SeqTuningSent;
    if (flag)
        *flag = false;
}
