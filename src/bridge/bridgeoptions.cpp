/*
 * Turns the bridge's command line into one BridgeOptions value whose outcome says whether to run,
 * show the help, show the version or report an error. Small parsers in the unnamed namespace each
 * check one kind of text and hand the value back through a pointer, with a bool for success.
 * parseBridgeOptions declares the options, lets QCommandLineParser split the arguments, then
 * checks the values in a fixed order and stops at the first one it refuses. Nothing here prints,
 * exits or opens a connection: the text to show travels in the message member, and a host name is
 * judged by its form alone.
 */
#include "bridgeoptions.h"

#include "controlprotocol.h"

#include "vexaconnector.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace {

// Longer than a day is a typing mistake rather than a plan.
constexpr int LongestIntervalSeconds = 24 * 60 * 60;
// The centre-frequency command carries an unsigned 32-bit number of hertz.
constexpr double HighestCenterFrequency = double(std::numeric_limits<quint32>::max());

QString tr(const char *text) { return QCoreApplication::translate("BridgeOptions", text); }

QString invalidValue(const QString &option, const QString &value, const QString &expected)
{
    // All three texts go into one arg() call, which fills the places in a single pass. With
    // chained calls, a typed value that itself contains "%2" would be taken for a place to fill.
    return tr("Invalid value \"%1\" for --%2: %3.").arg(value, option, expected);
}

// The lowest port depends on the use: 0 is allowed for listening, where it asks for a free port,
// but not for the analyzer, which has to be reached at a known one.
bool parsePort(const QString &text, int lowest, quint16 *port)
{
    return VexaControl::checkPort(text, lowest, port) == VexaControl::PortCheck::Valid;
}

bool isHostName(const QString &text)
{
    // Dotted labels of 1 to 63 ASCII letters, digits and hyphens, with no hyphen at either end of
    // a label; one closing dot is allowed. An underscore or a space makes the name invalid. Being
    // static, both patterns are built once.
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,"
                       "61}[A-Za-z0-9])?)*\\.?$"));
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
    // All digits and dots is an IPv4 address, and this one did not parse.
    return label.match(text).hasMatch() && !numeric.match(text).hasMatch();
}

// HOST, HOST:PORT, [IPV6]:PORT, [IPV6] or a bare IPv6 address.
bool parseVexaEndpoint(const QString &text, QString *host, quint16 *port)
{
    // Without any colon no branch below applies and the whole text stays the host. The port is
    // then left unwritten, so the caller's value remains as the default.
    QString hostPart = text;
    QString portPart;
    if (text.startsWith(QLatin1Char('['))) {
        // For "[::1]:5000" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", the rest is ":5000" and the port text "5000".
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        hostPart = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            // Only a colon may follow the bracket, so "[::1]5000" is refused instead of losing its
            // tail.
            if (!rest.startsWith(QLatin1Char(':')))
                return false;
            portPart = rest.mid(1);
        }
        if (QHostAddress(hostPart).protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else if (text.count(QLatin1Char(':')) == 1) {
        // A single colon can only part host and port, because an IPv6 address has at least two.
        const int colon = text.indexOf(QLatin1Char(':'));
        hostPart = text.left(colon);
        portPart = text.mid(colon + 1);
    } else if (text.contains(QLatin1Char(':'))) {
        // Several colons and no brackets: an IPv6 address without a port.
        if (QHostAddress(text).protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    }
    // The empty host comes from input such as ":5000" or an empty value. Anything that is no
    // address must at least look like a host name.
    if (hostPart.isEmpty() || (QHostAddress(hostPart).isNull() && !isHostName(hostPart)))
        return false;
    // "host:" leaves the port text empty, just as "host" does, so the closing colon has to be
    // looked for in the text itself; otherwise a forgotten port would quietly become the default.
    if (text.endsWith(QLatin1Char(':')) || (!portPart.isEmpty() && !parsePort(portPart, 1, port)))
        return false;
    *host = hostPart;
    return true;
}

// Used for both --reconnect and --stats. The target is written only on success.
bool parseSeconds(const QString &text, int *seconds)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // toInt also reports failure for a fraction such as "1.5" and for a number too large for an
    // int, so the range test sees only whole numbers; 1 and 86400 are both accepted.
    if (!ok || value < 1 || value > LongestIntervalSeconds)
        return false;
    *seconds = value;
    return true;
}

bool parseNumber(const QString &text, double *number)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return false;
    *number = value;
    return true;
}

// Hertz as a number with an optional k, M or G, as rtl_433 writes them:
// "433.92M", "100e6", "868300000".
bool parseFrequency(const QString &text, quint32 *hertz)
{
    // The suffixes are case-sensitive: "433.92m" or "100K" keeps its letter and then fails as a
    // number.
    static const QPair<QChar, double> multipliers[] = {
        { QLatin1Char('k'), 1e3 },
        { QLatin1Char('M'), 1e6 },
        { QLatin1Char('G'), 1e9 },
    };
    QString number = text;
    double multiplier = 1;
    for (const auto &[suffix, factor] : multipliers) {
        if (number.endsWith(suffix)) {
            number.chop(1);
            multiplier = factor;
            // One suffix at most. Without the break, "1GM" would lose the M and then the G and
            // pass as 1 GHz; with it, "1G" is left over and refused as a number.
            break;
        }
    }
    double value = 0;
    if (!parseNumber(number, &value))
        return false;
    // Rounded, not cut off, because a product such as 433.92 times 1e6 may land a hair below the
    // whole number and lose a hertz in the conversion.
    const double rounded = std::round(value * multiplier);
    // The range is tested on the double, since converting one that does not fit into quint32 is
    // undefined. "4.3G" gives 4300000000, above 4294967295, and is refused; so is a product that
    // overflows to infinity.
    if (!(rounded >= 0 && rounded <= HighestCenterFrequency))
        return false;
    *hertz = quint32(rounded);
    return true;
}

// Starts from fresh options, so values already taken from the command line before the error do not
// reach the caller.
BridgeOptions invalid(const QString &message)
{
    BridgeOptions options;
    options.outcome = BridgeOptions::Invalid;
    options.message = message;
    return options;
}

} // namespace

// Expects the program name as the first argument, as QCommandLineParser does. Values are only
// meaningful when the outcome is Run; for the other outcomes the message holds the text to show.
BridgeOptions parseBridgeOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Serves RTL-TCP clients from a Vexa spectrum analyzer, without a window. The log goes "
           "to standard error; SIGINT or SIGTERM stops the bridge. Exit status: 0 when stopped, "
           "1 when a run fails (without --reconnect), 2 for a configuration error (a bad option, "
           "or a bandwidth or reference level the analyzer does not offer)."));
    const QCommandLineOption help = parser.addHelpOption();
    // Not addVersionOption(): -v is --verbose, and never --version in our programs.
    const QCommandLineOption version(
        { QStringLiteral("V"), QStringLiteral("version") }, tr("Displays version information."));

    // Options with a default value here can be read below without asking isSet; those without one
    // are read only when given, so that BridgeOptions keeps its own initial value otherwise.
    const QCommandLineOption address({ QStringLiteral("a"), QStringLiteral("address") },
        tr("Address RTL-TCP clients connect to (default 127.0.0.1; 0.0.0.0 or :: for every "
           "interface)."),
        tr("ADDR"), QStringLiteral("127.0.0.1"));
    // The help text spells the default port out, while the value comes from the constant: a change
    // to one needs the other.
    const QCommandLineOption port({ QStringLiteral("p"), QStringLiteral("port") },
        tr("Port RTL-TCP clients connect to (default 1234; 0 picks a free one)."), tr("PORT"),
        QString::number(DefaultListenPort));
    const QCommandLineOption vexa(QStringLiteral("vexa"),
        tr("The analyzer's address or host name and control port (default port 55555); an "
           "IPv6 address with a port as [ADDR]:PORT. Required."),
        tr("HOST[:PORT]"));
    const QCommandLineOption frequency({ QStringLiteral("f"), QStringLiteral("frequency") },
        tr("The centre frequency in Hz the analyzer starts at (default 100000000), from 0 to "
           "4294967295; k, M and G multiply (433.92M). A client that tunes replaces it, and a "
           "new run keeps the frequency last asked for."),
        tr("HZ"));
    const QCommandLineOption attenuation(
        QStringLiteral("attenuation"), tr("Attenuation in dB: 0, 10, 20, 30, 40 or 50."), tr("DB"));
    const QCommandLineOption referenceLevel(QStringLiteral("reference-level"),
        tr("Reference level in dBm, one of the analyzer's list, or \"auto\": the lowest listed "
           "level at which the input peaks a few dB below full scale without clipping, "
           "following the signal at most once a second."),
        tr("DBM|auto"));
    const QCommandLineOption bandwidth({ QStringLiteral("s"), QStringLiteral("bandwidth") },
        tr("The analyzer's I/Q bandwidth in Hz, which is also the rate it streams at: one of "
           "the analyzer's list (default 400000), or \"auto\": the smallest listed bandwidth "
           "at least as wide as the controlling client's sample rate, following it when it "
           "changes (needs the resampled output). Each client still receives the rate it asks "
           "for."),
        tr("HZ|auto"));
    const QCommandLineOption reconnect(QStringLiteral("reconnect"),
        tr("After a failed run, start a new one after this delay, for ever. Without it a "
           "failed run ends the program."),
        tr("SECONDS"));
    const QCommandLineOption stats(QStringLiteral("stats"),
        tr("Log a status line at this interval: stream rate, client, delivered rate, dropped "
           "blocks."),
        tr("SECONDS"));
    const QCommandLineOption output(QStringLiteral("output"),
        tr("\"resampled\" (the default): one clean band at the rate each client asks for, with "
           "the client's gain. \"zero-insertion\": each analyzer sample followed by five zero "
           "samples, at six times the analyzer's rate, which the client must be set to by hand; "
           "for clients that expect exactly that."),
        tr("MODE"), QStringLiteral("resampled"));
    const QCommandLineOption resample(
        QStringLiteral("resample"), tr("The same as --output resampled."));
    const QCommandLineOption clients(QStringLiteral("clients"),
        tr("How many clients may connect at once (default 1, where the newest connection "
           "replaces the client). With more, the first connected client controls the tuning."),
        tr("N"));
    const QCommandLineOption allow(QStringLiteral("allow"),
        tr("Only clients from these addresses and prefixes may connect, e.g. "
           "\"192.168.10.0/24, 2001:db8::/48, 127.0.0.1\"; others are closed at once and "
           "logged at most once a minute per address (default: anyone)."),
        tr("LIST"));
    const QCommandLineOption control(QStringLiteral("control"),
        tr("Only clients from these addresses and prefixes may tune the analyzer (frequency, "
           "and sample rate where it sets the bandwidth); the others receive the stream and "
           "their tuning commands are logged and ignored (default: every allowed client)."),
        tr("LIST"));
    const QCommandLineOption verbose({ QStringLiteral("v"), QStringLiteral("verbose") },
        tr("Also log the client's commands and the tuning commands."));
    // rtl_tcp's gain: known, so that the refusal can say what to use instead.
    QCommandLineOption tunerGain(QStringLiteral("g"), QString(), tr("GAIN"));
    // The option takes a value so that "-g 40" is read as a whole. As a plain flag it would leave
    // "40" as a positional argument, and the check for those would answer first with a less
    // helpful message.
    tunerGain.setFlags(QCommandLineOption::HiddenFromHelp);
    // The help option is absent because addHelpOption has already registered it. Any other option
    // must be listed here, or the parser treats it as unknown.
    parser.addOptions(
        { version, address, port, vexa, frequency, attenuation, referenceLevel, bandwidth,
            reconnect, stats, output, resample, clients, allow, control, verbose, tunerGain });

    // parse() returns its failure, where process() would print it and end the program. An unknown
    // option is therefore reported even when --help is given too.
    if (!parser.parse(arguments))
        return invalid(parser.errorText());

    BridgeOptions options;
    // Help and version come before the value checks, so they work without the required --vexa.
    // With both given, help wins.
    if (parser.isSet(help)) {
        options.outcome = BridgeOptions::ShowHelp;
        options.message = parser.helpText();
        return options;
    }
    if (parser.isSet(version)) {
        options.outcome = BridgeOptions::ShowVersion;
        options.message = QCoreApplication::applicationName() + QLatin1Char(' ')
            + QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return options;
    }
    if (!parser.positionalArguments().isEmpty())
        return invalid(tr("Unexpected argument \"%1\".").arg(parser.positionalArguments().first()));
    if (parser.isSet(tunerGain))
        return invalid(tr("-g: the analyzer has no tuner gain to set. Its sensitivity is the "
                          "reference level (--reference-level DBM or auto), and each client's "
                          "own gain setting scales the samples it receives."));

    // A null address means the text did not parse. Names are not looked up, so "localhost" is
    // refused here, unlike for --vexa.
    options.listenAddress = QHostAddress(parser.value(address));
    if (options.listenAddress.isNull())
        return invalid(invalidValue(
            QStringLiteral("address"), parser.value(address), tr("not an IPv4 or IPv6 address")));
    if (!parsePort(parser.value(port), 0, &options.listenPort))
        return invalid(invalidValue(
            QStringLiteral("port"), parser.value(port), tr("not a port from 0 to 65535")));

    if (!parser.isSet(vexa))
        return invalid(tr("The analyzer's address is missing: give --vexa HOST[:PORT]."));
    if (!parseVexaEndpoint(parser.value(vexa), &options.vexaHost, &options.vexaPort))
        return invalid(invalidValue(QStringLiteral("vexa"), parser.value(vexa),
            tr("not HOST, HOST:PORT or [IPV6]:PORT with a port from 1 to 65535")));

    if (parser.isSet(frequency)) {
        quint32 hertz = 0;
        if (!parseFrequency(parser.value(frequency), &hertz))
            return invalid(invalidValue(QStringLiteral("frequency"), parser.value(frequency),
                tr("not a frequency from 0 to 4294967295 Hz")));
        options.centerFrequency = hertz;
    }
    if (parser.isSet(attenuation)) {
        double value = 0;
        // The text is read as a number first, so "10", "10.0" and "1e1" all name the same step.
        if (!parseNumber(parser.value(attenuation), &value)
            || !VexaControl::isAttenuationStep(value))
            return invalid(invalidValue(QStringLiteral("attenuation"), parser.value(attenuation),
                tr("not one of 0, 10, 20, 30, 40 and 50")));
        options.attenuation = float(value);
    }
    if (parser.isSet(referenceLevel)) {
        double value = 0;
        // "auto" must be compared before the number is tried, and exactly: "Auto" ends up as an
        // invalid number. A number is checked for its form only, not against the analyzer's list,
        // and may be negative.
        if (parser.value(referenceLevel) == QLatin1String("auto"))
            options.automaticReferenceLevel = true;
        else if (!parseNumber(parser.value(referenceLevel), &value))
            return invalid(invalidValue(QStringLiteral("reference-level"),
                parser.value(referenceLevel), tr("not a number or \"auto\"")));
        else
            options.referenceLevel = float(value);
    }
    const QString mode = parser.value(output);
    if (mode != QLatin1String("resampled") && mode != QLatin1String("zero-insertion"))
        return invalid(invalidValue(
            QStringLiteral("output"), mode, tr("not \"resampled\" or \"zero-insertion\"")));
    // Must be settled before the bandwidth is read, because "auto" there depends on it.
    options.resample = mode == QLatin1String("resampled");
    // --resample alone, or beside --output resampled, changes nothing; only the contradiction with
    // zero insertion is an error.
    if (parser.isSet(resample) && !options.resample)
        return invalid(tr("--resample asks for the resampled output, --output for zero insertion: "
                          "give one of them."));
    if (parser.isSet(bandwidth)) {
        const QString text = parser.value(bandwidth);
        double value = 0;
        if (text == QLatin1String("auto")) {
            if (!options.resample)
                return invalid(tr("--bandwidth auto follows the client's sample rate, which "
                                  "only the resampled output serves: leave out --output "
                                  "zero-insertion."));
            options.automaticBandwidth = true;
        } else if (!parseNumber(text, &value) || value <= 0) {
            // Zero and negative numbers are refused along with text that is no number; whether the
            // analyzer offers the bandwidth is not checked here.
            return invalid(invalidValue(
                QStringLiteral("bandwidth"), text, tr("not a bandwidth in Hz or \"auto\"")));
        } else {
            options.bandwidth = float(value);
        }
    }
    if (parser.isSet(reconnect)
        && !parseSeconds(parser.value(reconnect), &options.reconnectSeconds))
        return invalid(invalidValue(QStringLiteral("reconnect"), parser.value(reconnect),
            tr("not a whole number of seconds from 1 to 86400")));
    if (parser.isSet(clients)) {
        bool ok = false;
        // toInt stores 0 here on failure, which does no harm because invalid() returns a separate
        // object.
        options.clients = parser.value(clients).toInt(&ok, 10);
        // The limit and the message both use RtlSessionHub::MaxClients, so they cannot drift
        // apart.
        if (!ok || options.clients < 1 || options.clients > RtlSessionHub::MaxClients)
            return invalid(invalidValue(QStringLiteral("clients"), parser.value(clients),
                tr("not a whole number from 1 to %1").arg(RtlSessionHub::MaxClients)));
    }
    // Pairs each option with the rule it fills, so that both lists share one check and one
    // message; the pointers refer to locals of this function.
    const QPair<const QCommandLineOption *, ClientAddressRule *> rules[] = {
        { &allow, &options.allowedClients },
        { &control, &options.controllingClients },
    };
    for (const auto &[option, rule] : rules) {
        QString badEntry;
        // The message quotes badEntry instead of the whole list, to point at the entry at fault.
        // The rule of an option not given is left untouched.
        if (parser.isSet(*option) && !rule->parse(parser.value(*option), &badEntry))
            return invalid(invalidValue(option->names().constFirst(), badEntry,
                tr("not an IPv4 or IPv6 address or a prefix such as 192.168.10.0/24")));
    }
    if (parser.isSet(stats) && !parseSeconds(parser.value(stats), &options.statsSeconds))
        return invalid(invalidValue(QStringLiteral("stats"), parser.value(stats),
            tr("not a whole number of seconds from 1 to 86400")));
    options.verbose = parser.isSet(verbose);
    // Set last: reaching this line means that no check above has returned.
    options.outcome = BridgeOptions::Run;
    return options;
}
