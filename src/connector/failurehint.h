// Why a run ended, told as a user can act on it: the place (the analyzer's
// address and the port) and the likely cause. Pure, so that tests call it
// with the situation they want; the connector fills the situation in at the
// moment a run fails.

#ifndef FAILUREHINT_H
#define FAILUREHINT_H

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

struct FailureSituation {
    // The connection the failure came from.
    enum class Channel { Control, Stream };
    enum class Cause {
        Refused, // nothing listening
        Closed, // the analyzer closed the connection
        SocketError, // any other network error
        ConnectTimeout, // no answer to the connection attempt in time
        ReplyTimeout, // no reply to a command in time
        StreamStalled, // no stream data in time while streaming
        BinaryOnControl, // stream-like bytes on the control connection
        Protocol, // a reply or stream record the bridge cannot accept
    };
    // How far the run had come.
    enum class Phase { Connecting, StartingUp, StreamConnecting, Streaming };

    QHostAddress address;
    quint16 controlPort = 0;
    quint16 streamPort = 0;
    Channel channel = Channel::Control;
    Cause cause = Cause::Protocol;
    Phase phase = Phase::Connecting;
    // Whether the analyzer had sent anything on the control connection.
    bool repliesSeen = false;
};

// One or two sentences naming the place and the likely cause.
QString failureHint(const FailureSituation &situation);

// Whether the first bytes on the control connection look like the stream's
// binary packets rather than reply lines: control characters other than
// tab, carriage return and line feed.
bool looksBinary(const QByteArray &bytes);

#endif // FAILUREHINT_H
