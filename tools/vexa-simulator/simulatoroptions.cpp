/*
 * Turns the command line into a filled SimulatorOptions and a verdict for the caller: run, print
 * help or version, or report an error. The options are first registered with the parser, then the
 * arguments are parsed, and only then are the values checked and copied. Address and mode have
 * checks of their own, whole numbers go through one table of names, targets and ranges, and texts
 * and switches are copied last. The first failed check sets the error text and returns, so the
 * settings are complete only when the result is Run.
 */
#include "simulatoroptions.h"

#include <QCommandLineParser>

#include <climits>

namespace {

constexpr int MaxPort = 65535;
// 1048576 samples. At the largest sample size of 64 bytes a packet body is 67108864 bytes, which
// still fits the int used for buffer sizes.
constexpr int MaxPacketSamples = 1 << 20;
constexpr int MaxSampleRate = 100000000;
constexpr int MaxContextSize = 1 << 16;
constexpr int MaxSampleSize = 64;
// Beyond the widest bandwidth a tone is never seen.
constexpr int MaxToneOffset = 50000000;
// Whole dB; the highest level allowed is 0, full scale.
constexpr int MinBurstLevel = -120;

// One row of the table of numeric options: the option's name without dashes, the int that receives
// its value, and the lowest and highest value accepted, both inclusive. The target is written only
// if the option was given, so otherwise it keeps the value it had.
struct IntOption {
    const char *name;
    int *target;
    int lowest;
    int highest;
};

} // namespace

// The parser belongs to the caller because its help text is still needed after ShowHelp. The
// values already in options matter: model and serial become the parser's defaults, and numbers
// that are not given stay as they are.
SimulatorCommand parseSimulatorOptions(QCommandLineParser &parser, const QStringList &arguments,
    SimulatorOptions *options, QString *error)
{
    parser.setApplicationDescription(QStringLiteral(
        "Simulates a Vexa analyzer on the network: its control port (status line for every "
        "command, device information, RBW and reference-level lists) and, after "
        "\"STREAM_STATE ON;\", the I/Q stream on the port given by STREAM_SETUP. The stream's "
        "sample rate is the bandwidth of the last \"IQSTREAM_RBW\" (one of 100 kHz to 10 MHz, "
        "also while streaming; 400 kHz before any), and the scene is generated for the rate in "
        "force. Every command received is printed with a time stamp."));
    // The returned option is kept so that it can be queried after parsing; the parser's parse()
    // does not act on it by itself.
    const QCommandLineOption help = parser.addHelpOption();
    // Not addVersionOption(): -v is --verbose in the bridge, never --version.
    const QCommandLineOption version({ QStringLiteral("V"), QStringLiteral("version") },
        QStringLiteral("Displays version information."));

    // This default is what ends up in the settings when no address is given, since the value is
    // read unconditionally below.
    const QCommandLineOption address(QStringLiteral("address"),
        QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
        QStringLiteral("127.0.0.1"));
    // The default here only feeds the help text. Without --port the number table skips the option
    // and the struct's own controlPort stays, so the two must be kept equal; the same goes for the
    // other numeric options with a default.
    const QCommandLineOption port(QStringLiteral("port"),
        QStringLiteral("Control port (default 55555); the stream port is announced by "
                       "STREAM_SETUP. 0 picks a free port whose successor is free too."),
        QStringLiteral("port"), QStringLiteral("55555"));
    // There is no default on purpose of the table below: an absent option leaves sampleRate at 0,
    // which means that the rate follows the bandwidth. As the range starts at 1, that 0 cannot be
    // given explicitly.
    const QCommandLineOption rate(QStringLiteral("rate"),
        QStringLiteral("Stream at this fixed sample rate in samples/s, whatever the bandwidth "
                       "(default: the rate follows IQSTREAM_RBW)."),
        QStringLiteral("rate"));
    const QCommandLineOption packet(QStringLiteral("packet-samples"),
        QStringLiteral("Samples per I/Q packet (default 1024)."), QStringLiteral("count"),
        QStringLiteral("1024"));
    const QCommandLineOption mode(QStringLiteral("mode"),
        QStringLiteral("Signal: \"scene\" (carriers and noise around the centre frequency, "
                       "the default) or \"sequence\" (a deterministic test sequence)."),
        QStringLiteral("mode"), QStringLiteral("scene"));
    // Taking the default from the struct lets the value be copied back without asking whether the
    // option was given.
    const QCommandLineOption model(QStringLiteral("model"),
        QStringLiteral("Model name in the device information."), QStringLiteral("text"),
        options->model);
    const QCommandLineOption serial(QStringLiteral("serial"),
        QStringLiteral("Serial number in the device information."), QStringLiteral("text"),
        options->serial);
    const QCommandLineOption fast(QStringLiteral("fast"),
        QStringLiteral("Send samples as fast as the connection takes them, not in real "
                       "time."));
    const QCommandLineOption replyDelay(QStringLiteral("reply-delay"),
        QStringLiteral("Delay every control reply by ms."), QStringLiteral("ms"),
        QStringLiteral("0"));
    const QCommandLineOption toneOffset(QStringLiteral("tone-offset"),
        QStringLiteral("Add an unmodulated tone this many Hz from the default centre frequency "
                       "of 100 MHz (negative below it), at -20 dBm."),
        QStringLiteral("hz"));
    const QCommandLineOption burst(QStringLiteral("burst"),
        QStringLiteral("Add an OOK packet every second at 433.92 MHz, at this level in dB "
                       "relative to full scale at the default reference level and attenuation "
                       "(-120 to 0; --burst=-40), "
                       "moving with them: 32 bits of pulse width modulation (a 400 us pulse "
                       "for 1, 800 us for 0, one bit every 1200 us), data b53c9a61. rtl_433 "
                       "decodes it with -X \"n=burst,m=OOK_PWM,s=400,l=800,r=2000,bits=32\"."),
        QStringLiteral("dbfs"));
    const QCommandLineOption logFile(QStringLiteral("log-file"),
        QStringLiteral("Also append the printed log to this file."), QStringLiteral("path"));

    const QCommandLineOption failCommand(QStringLiteral("fail-command"),
        QStringLiteral("Fault: answer the n-th command (counted from 1 over the "
                       "simulator's life) with the code of --fail-code."),
        QStringLiteral("n"));
    const QCommandLineOption failCode(QStringLiteral("fail-code"),
        QStringLiteral("Code for --fail-command (default 3)."), QStringLiteral("code"),
        QStringLiteral("3"));
    const QCommandLineOption malformed(QStringLiteral("malformed-reply"),
        QStringLiteral("Fault: answer the n-th command with a status line without \";\"."),
        QStringLiteral("n"));
    const QCommandLineOption brokenInfo(QStringLiteral("broken-device-info"),
        QStringLiteral("Fault: send a device information line of eight fields."));
    const QCommandLineOption shortList(QStringLiteral("short-list"),
        QStringLiteral("Fault: send one list entry fewer than the count line announces."));
    const QCommandLineOption swap(
        QStringLiteral("swap-byte-order"), QStringLiteral("Fault: send the stream big-endian."));
    const QCommandLineOption headerVersion(QStringLiteral("header-version"),
        QStringLiteral("Fault: packet header version (1)."), QStringLiteral("version"),
        QStringLiteral("1"));
    const QCommandLineOption contextSize(QStringLiteral("context-size"),
        QStringLiteral("Fault: I/Q context block size (52)."), QStringLiteral("bytes"),
        QStringLiteral("52"));
    const QCommandLineOption sampleSize(QStringLiteral("sample-size"),
        QStringLiteral("Fault: bytes per sample (4)."), QStringLiteral("bytes"),
        QStringLiteral("4"));
    const QCommandLineOption interleave(QStringLiteral("interleave"),
        QStringLiteral("Fault: follow every I/Q packet by a packet of another type and an "
                       "I/Q packet of another sample format."));
    // The struct's -1 means that this never happens. A delay of 0 is valid and differs from
    // leaving the option out; the two close options work the same way.
    const QCommandLineOption rateChange(QStringLiteral("rate-change-after"),
        QStringLiteral("Fault: switch to --changed-rate this long after the stream starts."),
        QStringLiteral("ms"));
    const QCommandLineOption changedRate(QStringLiteral("changed-rate"),
        QStringLiteral("Sample rate for --rate-change-after (default 200000)."),
        QStringLiteral("rate"), QStringLiteral("200000"));
    const QCommandLineOption closeStream(QStringLiteral("close-stream-after"),
        QStringLiteral("Fault: close the stream connection this long after it starts."),
        QStringLiteral("ms"));
    const QCommandLineOption closeControl(QStringLiteral("close-control-after"),
        QStringLiteral("Fault: close the control connection this long after the stream "
                       "starts."),
        QStringLiteral("ms"));

    // Registration has to come before parsing, or the names would be reported as unknown. The help
    // option is missing here because addHelpOption() has already added it.
    parser.addOptions({ version, address, port, rate, packet, mode, model, serial, fast, replyDelay,
        toneOffset, burst, logFile, failCommand, failCode, malformed, brokenInfo, shortList, swap,
        headerVersion, contextSize, sampleSize, interleave, rateChange, changedRate, closeStream,
        closeControl });
    // parse() only reports a failure, whereas process() would print the message and end the
    // program itself.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return SimulatorCommand::Invalid;
    }
    // Help and version are answered before any value is checked, so "--help --port=abc" still
    // shows the help. An unknown option has already failed above.
    if (parser.isSet(help))
        return SimulatorCommand::ShowHelp;
    if (parser.isSet(version))
        return SimulatorCommand::ShowVersion;
    if (!parser.positionalArguments().isEmpty()) {
        *error =
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
        return SimulatorCommand::Invalid;
    }
    // Only numeric IPv4 or IPv6 addresses are accepted; no host name is looked up, so "localhost"
    // is an error.
    if (!options->address.setAddress(parser.value(address))) {
        *error = QStringLiteral("invalid address \"%1\"").arg(parser.value(address));
        return SimulatorCommand::Invalid;
    }
    const QString modeName = parser.value(mode);
    if (modeName == QLatin1String("scene")) {
        options->mode = SimulatorOptions::SignalMode::Scene;
    } else if (modeName == QLatin1String("sequence")) {
        options->mode = SimulatorOptions::SignalMode::Sequence;
    } else {
        *error = QStringLiteral("unknown mode \"%1\"").arg(modeName);
        return SimulatorCommand::Invalid;
    }

    // The table writes through int pointers while the field is a quint16, so the port takes a
    // detour through this variable. It starts with the field's value, which therefore survives
    // when --port is absent.
    int controlPort = options->controlPort;
    // Each name must be spelled as registered above, since a name the parser does not know counts
    // as not set. An upper limit of INT_MAX means that only the type bounds the value.
    const IntOption numbers[] = {
        { "port", &controlPort, 0, MaxPort },
        { "rate", &options->sampleRate, 1, MaxSampleRate },
        { "packet-samples", &options->packetSamples, 1, MaxPacketSamples },
        { "reply-delay", &options->replyDelayMs, 0, INT_MAX },
        { "tone-offset", &options->toneOffsetHz, -MaxToneOffset, MaxToneOffset },
        { "burst", &options->burstLevelDb, MinBurstLevel, 0 },
        { "fail-command", &options->failCommand, 1, INT_MAX },
        { "fail-code", &options->failCode, INT_MIN, INT_MAX },
        { "malformed-reply", &options->malformedCommand, 1, INT_MAX },
        { "header-version", &options->headerVersion, 0, 0xFFFF },
        { "context-size", &options->contextSize, 0, MaxContextSize },
        { "sample-size", &options->sampleSize, 1, MaxSampleSize },
        { "rate-change-after", &options->rateChangeAfterMs, 0, INT_MAX },
        { "changed-rate", &options->changedRate, 1, MaxSampleRate },
        { "close-stream-after", &options->closeStreamAfterMs, 0, INT_MAX },
        { "close-control-after", &options->closeControlAfterMs, 0, INT_MAX },
    };
    for (const IntOption &number : numbers) {
        const QString name = QLatin1String(number.name);
        if (!parser.isSet(name))
            continue;
        bool ok = false;
        // Parsing in 64 bits lets the range check see values an int cannot hold: 3000000000 is
        // refused instead of wrapping in the cast below. Empty text, "400k" and "0x10" clear ok.
        const qlonglong value = parser.value(name).toLongLong(&ok, 10);
        if (!ok || value < number.lowest || value > number.highest) {
            *error = QStringLiteral("--%1: \"%2\" is not a number from %3 to %4")
                         .arg(name, parser.value(name))
                         .arg(number.lowest)
                         .arg(number.highest);
            return SimulatorCommand::Invalid;
        }
        *number.target = int(value);
    }
    // The cast loses nothing, as the table has limited the value to 0 to 65535.
    options->controlPort = quint16(controlPort);

    options->model = parser.value(model);
    options->serial = parser.value(serial);
    options->fast = parser.isSet(fast);
    // A separate flag is needed because 0 is a valid offset, a tone exactly on the default centre
    // frequency. The burst has one for the same reason: 0 dB is a valid level.
    options->hasToneOffset = parser.isSet(toneOffset);
    options->hasBurst = parser.isSet(burst);
    options->logFile = parser.value(logFile);
    options->brokenDeviceInfo = parser.isSet(brokenInfo);
    options->shortList = parser.isSet(shortList);
    options->swapByteOrder = parser.isSet(swap);
    options->interleave = parser.isSet(interleave);
    return SimulatorCommand::Run;
}
