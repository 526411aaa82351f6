// What every fuzz target shares: the check that stops on a finding, the
// application object with a message handler, and the connector as the
// fuzzers drive it. Every call a fuzzer makes into the connector's inner
// state goes through FuzzConnector below.

#ifndef FUZZHARNESS_H
#define FUZZHARNESS_H

#include "fuzzcheck.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>

// Debug lines (tuning commands, client commands) would flood the fuzzer's
// output; warnings and worse still show.
inline void fuzzQuietDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

// The application object the sockets and timers need, built once per
// process. The argument count and vector live as long as it does.
class FuzzApplication {
public:
    explicit FuzzApplication(const char *name, QtMessageHandler handler = fuzzQuietDebug)
        : programName(name)
    {
        qInstallMessageHandler(handler);
    }

private:
    std::string programName;
    int argc = 1;
    char *argv[2] = { programName.data(), nullptr };
    QCoreApplication app { argc, argv };
};

// The connector with its readers run on a buffer instead of a socket: the
// reply loop in a chosen sequence state, the stream reader, the
// client-command path, and the read-only views the harnesses check.
class FuzzConnector : public VexaConnector {
public:
    // The reply loop and the stream reader as readyRead would call them.
    void controlReadyRead() { handleVexaConnectionReadyRead(); }
    void streamReadyRead() { handleVexaStreamReadyRead(); }

    // Runs the reply loop on the device as if a command had just been sent
    // in the given state.
    void attachControl(QIODevice *device, SequenceState state)
    {
        probe(*this).attachControlDevice(device, state);
    }
    // Runs the stream reader on the device as if the stream had just come up.
    void attachStream(QIODevice *device) { probe(*this).attachStreamDevice(device); }
    // Takes the client commands in the device as the controlling client's.
    void feedClientCommands(QIODevice *device) { probe(*this).feedRTLCommands(device); }

    SequenceState runState() { return probe(*this).sequenceState(); }
    bool frequencyPending() { return probe(*this).isFCenterPending(); }
    quint32 frequencyWaiting() { return probe(*this).pendingFCenter(); }
    int streamBytesCounted() { return probe(*this).streamByteCount(); }
    QTcpSocket *controllingClient() { return probe(*this).rtlConnection(); }
};

#endif // FUZZHARNESS_H
