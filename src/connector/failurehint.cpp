/*
 * Turns a failure situation into text that names the place and the likely cause. Two cases that
 * point to a wrong port are tested first, as the general texts would mislead there. The switch
 * then goes by cause, refined by channel, phase and whether a reply was seen, and a plain line
 * naming the port closes what it leaves open. looksBinary() is a separate test on raw bytes, which
 * failureHint() does not call.
 */
#include "failurehint.h"

#include "controlprotocol.h"
#include "frontendrules.h"
#include "rtlclientinfo.h"

#include <QCoreApplication>

namespace {

QString tr(const char *text) { return QCoreApplication::translate("FailureHint", text); }

// The control port a user most likely meant when the port given is the
// stream port of the default control port.
bool isDefaultStreamPort(quint16 port)
{
    return port == VexaControl::streamPortFor(VexaControl::DefaultControlPort);
}

// Whole seconds only: the division drops the remainder, so 2500 ms reads as 2.
QString seconds(int ms) { return QString::number(ms / 1000); }

} // namespace

QString failureHint(const FailureSituation &s)
{
    using Cause = FailureSituation::Cause;
    using Phase = FailureSituation::Phase;
    const bool onControl = s.channel == FailureSituation::Channel::Control;
    const QString control = formatEndpoint(s.address, s.controlPort);
    const QString stream = formatEndpoint(s.address, s.streamPort);
    const QString place = onControl ? control : stream;

    if (s.cause == Cause::BinaryOnControl)
        return tr("Binary data came from %1 on the control connection: this looks like the "
                  "analyzer's stream port. Give its control port (%2 unless changed).")
            .arg(control, QString::number(VexaControl::DefaultControlPort));
    // A port that streams answers no command: the connection is refused,
    // closed or left silent before any reply.
    if (onControl && !s.repliesSeen && isDefaultStreamPort(s.controlPort)
        && (s.cause == Cause::Refused || s.cause == Cause::Closed
            || s.cause == Cause::ReplyTimeout))
        return tr("Port %1 is the stream port of an analyzer whose control port is %2: give "
                  "the control port.")
            .arg(QString::number(s.controlPort), QString::number(VexaControl::DefaultControlPort));

    switch (s.cause) {
    case Cause::Refused:
        if (onControl)
            return tr("Nothing is listening at %1. Is the analyzer on, and is this its control "
                      "port?")
                .arg(control);
        return tr("The analyzer at %1 accepted commands but refused its stream connection at "
                  "%2: another program may be using the analyzer.")
            .arg(control, stream);
    // The order of the tests matters: a loss while streaming gets the same text for both causes,
    // then a close before any reply on the control connection, then any other close. What remains
    // is a socket error before streaming.
    case Cause::Closed:
    case Cause::SocketError:
        if (s.phase == Phase::Streaming)
            return tr("The connection to %1 was lost while streaming: the analyzer may have been "
                      "switched off or restarted, or another program may have taken it.")
                .arg(place);
        if (s.cause == Cause::Closed && onControl && !s.repliesSeen)
            return tr("The analyzer at %1 closed the connection before its first reply: another "
                      "program may be using the analyzer.")
                .arg(control);
        if (s.cause == Cause::Closed)
            return tr("The analyzer at %1 closed the connection during start-up: another program "
                      "may have taken it.")
                .arg(place);
        return tr("%1 cannot be reached: check the address, the network and that the analyzer "
                  "is on.")
            .arg(place);
    case Cause::ConnectTimeout:
        return tr("No answer from %1 within %2 s: check the address, the network and that the "
                  "analyzer is on.")
            .arg(place, seconds(VexaControl::ControlReplyTimeoutMs));
    // Replies come only on the control connection, so these texts name the control endpoint
    // whatever the channel says.
    case Cause::ReplyTimeout:
        if (!s.repliesSeen)
            return tr("Something accepts connections at %1 but sends no reply: the analyzer may "
                      "be busy or hung, or this may not be its control port.")
                .arg(control);
        return tr("The analyzer at %1 stopped replying: it may be busy or hung, or another "
                  "program may have taken it.")
            .arg(control);
    case Cause::StreamStalled:
        return tr("The analyzer keeps the stream connection %1 open but sends no samples: it "
                  "may have stopped streaming, or another program may have taken it.")
            .arg(stream);
    // BinaryOnControl has already returned above; it is listed so that the switch covers each
    // cause without a default. Protocol leaves here for the lines below, which name the port but
    // guess no cause.
    case Cause::BinaryOnControl:
    case Cause::Protocol:
        break;
    }
    if (onControl)
        return tr("At the analyzer's control port %1.").arg(control);
    return tr("At the analyzer's stream port %1.").arg(stream);
}

bool looksBinary(const QByteArray &bytes)
{
    for (const char c : bytes) {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and count as
        // control characters. As uchar they pass as text, so UTF-8 is not taken for binary. One
        // control byte is enough for true; empty input gives false.
        const auto byte = uchar(c);
        if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7f)
            return true;
    }
    return false;
}
