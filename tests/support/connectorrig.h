// Brings a connector to streaming against the scripted fake analyzer, the
// way every test that needs a running connector starts.

#ifndef CONNECTORRIG_H
#define CONNECTORRIG_H

#include "fakeanalyzer.h"
#include "vexaconnectorprobe.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTest>

// Starts a run against the analyzer, clients listened for on loopback at a
// free port.
inline void startAgainst(VexaConnector &connector, FakeAnalyzer &analyzer)
{
    connector.start(
        analyzer.address(), analyzer.controlPort(), QHostAddress(QHostAddress::LocalHost), 0);
}

// Answers the start-up of a run already started (and the given number of
// tuning commands streaming begins with), then waits until the connector
// streams on a stream connection of this run: an earlier run may have left
// its sockets behind in the fake analyzer.
inline bool runToReady(
    VexaConnector &connector, FakeAnalyzer &analyzer, int tuningCommands = 1)
{
    const QPointer<QTcpSocket> oldStream = analyzer.stream();
    if (!analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), tuningCommands))
        return false;
    return QTest::qWaitFor([&] {
        return analyzer.stream() && analyzer.stream() != oldStream
            && probe(connector).sequenceState() == VexaConnector::SeqReady;
    });
}

// Both of the above; the analyzer must listen.
inline bool startStreaming(
    VexaConnector &connector, FakeAnalyzer &analyzer, int tuningCommands = 1)
{
    const QPointer<QTcpSocket> oldControl = analyzer.control();
    startAgainst(connector, analyzer);
    if (!QTest::qWaitFor([&] { return analyzer.control() && analyzer.control() != oldControl; }))
        return false;
    return runToReady(connector, analyzer, tuningCommands);
}

#endif // CONNECTORRIG_H
