// The module's start-up of the analyzer: the shared start-up steps over the
// blocking control client, up to switching the stream on, which waits for
// the host to activate the stream.

#ifndef VEXASTARTUP_H
#define VEXASTARTUP_H

#include "vexacontrolclient.h"

struct VexaStartup {
    QString model;
    QString serial;
    VexaList rbwList;
    VexaList referenceLevels;
    // The bandwidth the analyzer was set to.
    quint32 rbw = 0;
};

// Throws std::runtime_error like the client's calls.
VexaStartup startVexa(VexaControlClient &control, quint16 streamPort);

// The smallest listed bandwidth at least as large as the rate asked for,
// else the largest; 0 when none can be sent.
quint32 chooseListedBandwidth(const VexaList &list, double rate);

#endif // VEXASTARTUP_H
