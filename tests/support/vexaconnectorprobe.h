// What tests, fuzzers and benchmarks see of a connector beyond its public
// interface: its protocol state, and devices that stand in for its sockets.

#ifndef VEXACONNECTORPROBE_H
#define VEXACONNECTORPROBE_H

#include "vexaconnector.h"

class VexaConnectorProbe {
public:
    explicit VexaConnectorProbe(VexaConnector &connector)
        : c(connector)
    {
    }

    VexaConnector::SequenceState sequenceState() const { return c.sequenceState; }
    quint16 vexaStreamPort() const { return c.vexaStreamPort; }
    bool isFCenterPending() const { return c.fcentPending; }
    quint32 pendingFCenter() const { return c.fcentValue; }
    bool isReferenceLevelPending() const { return c.rlPending; }
    bool isAttenuationPending() const { return c.attPending; }
    QTcpSocket *rtlConnection() const { return c.rtlConnection; }
    int streamByteCount() const { return c.streamByteCount; }
    int sampleBlockSize() const { return c.sampleBlockSize; }
    qint64 droppedBlockCount() const { return c.rtlHub.droppedBlocks(); }

    // Shorter waits for a silent analyzer than the product's, so that the
    // tests of many silences stay quick.
    void setTimeouts(int controlMs, int streamMs)
    {
        c.controlWatchdog.setTimeoutMs(controlMs);
        c.streamWatchdog.setTimeoutMs(streamMs);
    }

    // Runs the stream reader on another device as if the stream connection
    // had just come up.
    void attachStreamDevice(QIODevice *device) { c.attachStreamDevice(device); }
    // Runs the reply loop on another device in the given sequence state.
    void attachControlDevice(QIODevice *device, VexaConnector::SequenceState state)
    {
        c.attachControlDevice(device, state);
    }
    // Runs the client-command path on a device of client bytes, as the
    // controlling client's commands.
    void feedRTLCommands(QIODevice *device) { c.rtlHub.readCommandsWithoutSession(device); }

private:
    VexaConnector &c;
};

inline VexaConnectorProbe probe(VexaConnector &connector) { return VexaConnectorProbe(connector); }

#endif // VEXACONNECTORPROBE_H
