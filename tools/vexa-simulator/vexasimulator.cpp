/*
 * Plays the analyzer on two TCP ports: text commands are answered on the control port, and packets
 * of I/Q samples leave on the stream port. Each command line runs through execute(), which changes
 * the settings and yields a Reply, and then formatReply(), which turns it into bytes and applies
 * the reply faults. A client switches remote control on, selects the I/Q mode, sets up the stream
 * port, turns streaming on and then connects to that port. From there pumpStream() sends packets,
 * driven by a timer or by the socket's progress, as far as clock and backlog allow. One control
 * and one stream connection exist at a time; a newer one replaces the older, and losing the
 * control connection ends the stream.
 */
#include "vexasimulator.h"

#include "samplesequence.h"
#include "streamprotocol.h"

#include <QList>
#include <QTextStream>
#include <QTime>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// The analyzer's status codes.
constexpr int CodeOk = 0;
// Also the answer to a line that does not end in a semicolon.
constexpr int CodeUnknownCommand = 1;
constexpr int CodeBadParameter = 2;
constexpr int CodeNotRemote = 4;
constexpr int CodeWrongMode = 5;
constexpr int CodeStreamNotSetUp = 6;
constexpr int CodeStreamPortBusy = 7;

// Several packets may fall due per tick: with 1024 samples a packet lasts 2.56 ms at 400 kHz,
// about two per tick, and 0.1024 ms at 10 MHz, about 49 per tick.
constexpr int PaceIntervalMs = 5;
// Data queued in the socket beyond this waits; the kernel buffer holds more.
constexpr qint64 WriteBacklogLimit = 256 * 1024;
// A command line longer than this without a line feed is garbage.
constexpr qint64 MaxCommandLength = 4096;
constexpr int PortAttempts = 50;
constexpr quint16 HighestPort = 65535;
constexpr double NanosecondsPerSecond = 1e9;

constexpr double LowestReferenceLevel = -130.0;
constexpr double HighestReferenceLevel = 30.0;
constexpr double HighestAttenuation = 70.0;

// Interleaved as a fault: a packet of another type whose body must be
// skipped, and an I/Q packet of another sample format.
constexpr quint16 OtherPacketType = 7;
// These sizes give a body of 10 + 3 * 2 = 16 bytes, unlike that of a normal packet, so a reader
// has to go by the header to find the next one.
constexpr quint32 OtherContextSize = 10;
constexpr quint32 OtherSampleCount = 3;
constexpr quint32 OtherSampleSize = 2;
constexpr quint16 OtherSampleFormat = 1;
constexpr quint32 OtherFormatSamples = 16;
constexpr char FillerByte = '\xEE';

// A line of a list reply: text is sent in quotes, value without. The bandwidth values are also
// parsed as numbers to check IQSTREAM_RBW, so they must stay plain numbers.
struct ListEntry {
    const char *text;
    const char *value;
};

// The stream's sample rate is the bandwidth set, as with the analyzer.
constexpr ListEntry RbwEntries[] = {
    { "100 kHz", "100000" },
    { "200 kHz", "200000" },
    { "400 kHz", "400000" },
    { "1 MHz", "1000000" },
    { "2.5 MHz", "2500000" },
    { "5 MHz", "5000000" },
    { "10 MHz", "10000000" },
};
// The rate reported in the device information: the widest bandwidth's.
constexpr int HighestSampleRate = 10000000;

// The first entry is the analyzer's default reference level.
constexpr ListEntry ReferenceLevelEntries[] = {
    { "0 dBm", "0" },
    { "-10 dBm", "-10" },
    { "-20 dBm", "-20" },
    { "-30 dBm", "-30" },
    { "-40 dBm", "-40" },
};

// listReply() recognises the bandwidth list by this text; any other name gets the reference
// levels.
constexpr char RbwListName[] = "IQSTREAM_RBW_LIST";
constexpr char ReferenceLevelListName[] = "RL_LIST";

// The stream uses the port after the control port, 55555 giving 55556. The highest port has no
// successor, so 65535 gives 65534.
quint16 streamPortFor(quint16 controlPort)
{
    return controlPort == HighestPort ? quint16(controlPort - 1) : quint16(controlPort + 1);
}

// Header and context fields in the analyzer's byte order, or swapped.
template <typename T> void putField(uchar *bytes, int offset, T value, bool bigEndian)
{
    if (bigEndian)
        qToBigEndian<T>(value, bytes + offset);
    else
        qToLittleEndian<T>(value, bytes + offset);
}

// Builds everything in a packet that precedes the samples: the header and then contextBytes bytes
// of context. The normal encoders run first; for the swapped stream the multi-byte fields are then
// overwritten in place, so the offsets here must match the layout those encoders write.
QByteArray encodePrefix(const StreamPacketHeader &header, const StreamContext &context,
    int contextBytes, bool bigEndian)
{
    uchar headerBlock[StreamHeaderSize];
    encodeStreamPacketHeader(header, headerBlock);
    uchar contextBlock[StreamContextSize];
    encodeStreamContext(context, contextBlock);
    if (bigEndian) {
        putField<quint16>(headerBlock, 0, header.byteOrder, true);
        putField<quint16>(headerBlock, 2, header.headerVersion, true);
        putField<quint16>(headerBlock, 4, header.packetType, true);
        putField<quint32>(headerBlock, 16, header.contextSize, true);
        putField<quint32>(headerBlock, 20, header.sampleCount, true);
        putField<quint32>(headerBlock, 24, header.sampleSize, true);
        putField<quint16>(contextBlock, 16, context.sampleFormat, true);
        // The float is moved as its bit pattern, because passing it as an integer would convert
        // the value. 400000.0 has the bits 0x48C35000 and goes out as 48 C3 50 00.
        quint32 rateBits = 0;
        std::memcpy(&rateBits, &context.sampleRate, sizeof rateBits);
        putField<quint32>(contextBlock, 24, rateBits, true);
    }
    // A context of another size than the analyzer's is cut or padded with zeros.
    QByteArray bytes(reinterpret_cast<const char *>(headerBlock), StreamHeaderSize);
    bytes.append(
        reinterpret_cast<const char *>(contextBlock), std::min(contextBytes, StreamContextSize));
    // A size of 8 bytes more than the normal context adds 8 zeros here; a smaller one adds none.
    // Size 0 leaves the header alone, which rebuildPacketPrefix() uses for a packet that brings
    // its own body.
    bytes.append(std::max(contextBytes - StreamContextSize, 0), '\0');
    return bytes;
}

// Control bytes in a logged line are shown escaped, line feeds as spaces.
QString printable(const QByteArray &bytes)
{
    constexpr char FirstPrintable = ' ';
    constexpr char LastPrintable = '~';
    QString text;
    // Bytes from 0x80 up fail the range test whether char is signed or not, and so are escaped.
    // Going through uchar keeps them at two digits: 0xE9 becomes \xe9 instead of a sign-extended
    // number.
    for (const char c : bytes) {
        if (c == '\n')
            text += QLatin1Char(' ');
        else if (c >= FirstPrintable && c <= LastPrintable)
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    }
    return text;
}

} // namespace

// Wires the signals, sizes the buffers and hands the starting settings to the scene. Nothing
// listens until start() is called.
VexaSimulator::VexaSimulator(const SimulatorOptions &simulatorOptions, QObject *parent)
    : QObject(parent)
    , options(simulatorOptions)
{
    connect(
        &controlServer, &QTcpServer::newConnection, this, &VexaSimulator::handleControlConnection);
    connect(
        &streamServer, &QTcpServer::newConnection, this, &VexaSimulator::handleStreamConnection);
    // Qt's default timer type may be several percent off, which would make the packets leave less
    // evenly.
    paceTimer.setTimerType(Qt::PreciseTimer);
    paceTimer.setInterval(PaceIntervalMs);
    connect(&paceTimer, &QTimer::timeout, this, &VexaSimulator::pumpStream);
    // These three carry the timed faults. startStreaming() arms them and stopStreaming() stops
    // them, so their delays count from the start of each stream.
    for (QTimer *timer : { &rateChangeTimer, &closeStreamTimer, &closeControlTimer })
        timer->setSingleShot(true);
    connect(&rateChangeTimer, &QTimer::timeout, this, &VexaSimulator::changeSampleRate);
    connect(&closeStreamTimer, &QTimer::timeout, this,
        [this] { stopStreaming(QStringLiteral("closed as asked (--close-stream-after)")); });
    // Closing the control connection also ends the stream, through handleControlDisconnected().
    connect(&closeControlTimer, &QTimer::timeout, this, [this] {
        if (control) {
            log(QStringLiteral("closing the control connection (--close-control-after)"));
            control->disconnectFromHost();
        }
    });

    const int samples = options.packetSamples;
    // The packet size never changes after this, so both buffers are allocated once and reused for
    // each packet.
    sampleScratch.resize(samples * SampleSequence::BytesPerSample);
    expandedScratch.resize(samples * options.sampleSize);
    if (options.mode == SimulatorOptions::SignalMode::Sequence) {
        // One full period plus one packet, so that a packet starting anywhere in the period can be
        // read in one piece. Starting at the last sample of the period, 1024 samples end at index
        // Period + 1022, still inside the table.
        const quint64 tableSamples = SampleSequence::Period + quint64(samples);
        sequenceTable.resize(int(tableSamples * SampleSequence::BytesPerSample));
        uchar *table = reinterpret_cast<uchar *>(sequenceTable.data());
        for (quint64 k = 0; k < tableSamples; ++k)
            SampleSequence::writeSample(k, table + k * SampleSequence::BytesPerSample);
    }
    scene.setCenterFrequency(centerFrequency);
    if (options.hasToneOffset)
        scene.setExtraTone(Scene::DefaultCenterFrequencyHz + options.toneOffsetHz);
    if (options.hasBurst)
        scene.setBurst(options.burstLevelDb);
    scene.setAttenuation(attenuation);
    scene.setReferenceLevel(referenceLevel);

    // A log file that cannot be opened does not stop the simulator: the message goes to standard
    // output, and log() skips the file from then on.
    if (!options.logFile.isEmpty()) {
        logOutput.setFileName(options.logFile);
        if (!logOutput.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            log(QStringLiteral("cannot open log file %1: %2")
                    .arg(options.logFile, logOutput.errorString()));
    }
}

// Fails only when the control port cannot be opened. With a fixed control port, a busy stream port
// is merely logged, because STREAM_SETUP can name another one or try again.
bool VexaSimulator::start(QString *error)
{
    if (options.controlPort == 0) {
        // The system picks a free control port, and the port derived from it is tried for the
        // stream. If that one is taken, the control port is given up and another pair is tried;
        // after the last failed attempt the server is closed, which the check below reports.
        for (int attempt = 0; attempt < PortAttempts; ++attempt) {
            if (!controlServer.listen(options.address, 0))
                break;
            if (listenForStream(streamPortFor(controlServer.serverPort())))
                break;
            // A server that is already listening refuses another listen(), so it has to be closed
            // before the next attempt.
            controlServer.close();
        }
    } else if (controlServer.listen(options.address, options.controlPort)) {
        listenForStream(streamPortFor(options.controlPort));
    }
    if (!controlServer.isListening()) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(options.address.toString())
                     .arg(options.controlPort)
                     .arg(controlServer.errorString());
        return false;
    }
    // The port comes from the server and not from the options, since with port 0 the number is
    // known only now.
    log(QStringLiteral("listening on %1, control port %2, %3, %4 mode%5")
            .arg(options.address.toString())
            .arg(controlServer.serverPort())
            .arg(options.sampleRate > 0 ? QStringLiteral("%1 samples/s").arg(options.sampleRate)
                                        : QStringLiteral("rate follows the bandwidth"))
            .arg(options.mode == SimulatorOptions::SignalMode::Scene ? QStringLiteral("scene")
                                                                     : QStringLiteral("sequence"))
            .arg(options.fast ? QStringLiteral(", fast") : QString()));
    return true;
}

// Both outputs are flushed after each line, so a program reading them sees a command as soon as it
// is handled.
void VexaSimulator::log(const QString &text)
{
    const QString line =
        QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz ")) + text + QLatin1Char('\n');
    static QTextStream out(stdout);
    out << line;
    out.flush();
    if (logOutput.isOpen()) {
        logOutput.write(line.toUtf8());
        logOutput.flush();
    }
}

// Does nothing if the port is already open, so a client announcing the port opened at the start
// does not disturb connections waiting there. On failure the stream server stays closed, and
// STREAM_STATE ON is then answered with CodeStreamNotSetUp.
bool VexaSimulator::listenForStream(quint16 port)
{
    if (streamServer.isListening() && streamServer.serverPort() == port)
        return true;
    streamServer.close();
    if (streamServer.listen(options.address, port))
        return true;
    log(QStringLiteral("cannot listen for the stream on port %1: %2")
            .arg(port)
            .arg(streamServer.errorString()));
    return false;
}

void VexaSimulator::handleControlConnection()
{
    while (QTcpSocket *socket = controlServer.nextPendingConnection()) {
        if (control) {
            log(QStringLiteral("control connection replaced by a newer one"));
            // The signals are cut first: abort() would otherwise emit disconnected and run
            // handleControlDisconnected() in the middle of the replacement.
            control->disconnect(this);
            control->abort();
            control->deleteLater();
            stopStreaming(QStringLiteral("control connection replaced"));
        }
        control = socket;
        connect(socket, &QIODevice::readyRead, this, &VexaSimulator::handleControlReadyRead);
        connect(socket, &QAbstractSocket::disconnected, this,
            &VexaSimulator::handleControlDisconnected);
        // A new session starts outside remote control and streaming.
        remote = false;
        // Only the session flags are reset. Frequency, levels, bandwidth, the announced stream
        // port and the command count carry over from the previous connection.
        iqMode = false;
        newlineCrLf = false;
        streamOn = false;
        log(QStringLiteral("control connection from %1:%2")
                .arg(socket->peerAddress().toString())
                .arg(socket->peerPort()));
    }
}

void VexaSimulator::handleControlDisconnected()
{
    log(QStringLiteral("control connection closed"));
    stopStreaming(QStringLiteral("control connection closed"));
    streamOn = false;
    if (control) {
        control->disconnect(this);
        // Deletion is deferred because this runs inside a signal of the same socket.
        control->deleteLater();
        control.clear();
    }
}

void VexaSimulator::handleControlReadyRead()
{
    // An incomplete line stays in the socket's buffer until its line feed arrives. The pointer is
    // tested on each turn because handling a command may lose the connection.
    while (control && control->canReadLine()) {
        const QByteArray command = control->readLine().trimmed();
        // Blank lines get no reply and no number, so they do not shift the commands that the fault
        // options count.
        if (command.isEmpty())
            continue;
        const int number = ++commandCount;
        // The command is carried out before its reply is formatted. The reply to REMOTE_NEWLINE
        // thus already has the new line ending, and a command failed on purpose still takes
        // effect; only its code is replaced.
        const Reply reply = execute(command);
        const QByteArray bytes = formatReply(reply, number);
        log(QStringLiteral("#%1 %2 -> %3")
                .arg(number)
                .arg(printable(command), printable(bytes.trimmed())));
        if (options.replyDelayMs > 0) {
            // The delayed reply belongs to the connection that asked, even if a newer one has
            // taken over. With the socket as the timer's context object, the reply is dropped if
            // the socket is deleted first.
            QTcpSocket *socket = control;
            QTimer::singleShot(
                options.replyDelayMs, socket, [socket, bytes] { socket->write(bytes); });
        } else {
            control->write(bytes);
        }
    }
    // All complete lines have been read by now, so what is left is a single unfinished one.
    if (control && control->bytesAvailable() > MaxCommandLength) {
        log(QStringLiteral("control input without line feed, dropping the connection"));
        control->abort();
    }
}

// Splits "MODE IQSTREAM;" at the first space into the name "MODE" and the argument "IQSTREAM". The
// order of the tests is part of the protocol: the first group works at any time, MODE needs remote
// control, and the rest also needs the I/Q mode. An unknown name therefore gets code 4, then 5,
// and only with both conditions met code 1.
VexaSimulator::Reply VexaSimulator::execute(const QByteArray &line)
{
    Reply reply;
    if (!line.endsWith(';')) {
        reply.code = CodeUnknownCommand;
        return reply;
    }
    const QByteArray body = line.left(line.size() - 1).trimmed();
    const int space = body.indexOf(' ');
    const QByteArray name = space < 0 ? body : body.left(space);
    const QByteArray argument = space < 0 ? QByteArray() : body.mid(space + 1).trimmed();
    // Sets only the code; the kind of reply stays at its default.
    auto status = [&reply](int code) {
        reply.code = code;
        return reply;
    };

    if (name == "REMOTE_NEWLINE") {
        if (argument != "LF" && argument != "CRLF")
            return status(CodeBadParameter);
        newlineCrLf = argument == "CRLF";
        return status(CodeOk);
    }
    if (name == "REMOTE") {
        if (argument != "ON" && argument != "OFF")
            return status(CodeBadParameter);
        remote = argument == "ON";
        return status(CodeOk);
    }
    if (name == "DEV_INFO?") {
        reply.kind = ReplyKind::DeviceInfo;
        return reply;
    }
    if (name == "RL_LIST?" || name == "IQSTREAM_RBW_LIST?") {
        reply.kind = ReplyKind::List;
        reply.listName = name == "RL_LIST?" ? ReferenceLevelListName : RbwListName;
        return reply;
    }
    // Everything below needs remote control, so a command that must work without it belongs above
    // this line.
    if (!remote)
        return status(CodeNotRemote);

    if (name == "MODE") {
        if (argument != "IQSTREAM" && argument != "SA")
            return status(CodeBadParameter);
        iqMode = argument == "IQSTREAM";
        return status(CodeOk);
    }
    if (!iqMode)
        return status(CodeWrongMode);

    if (name == "STREAM_SETUP") {
        // The argument has three fields: TCP, an address in quotes and the port. Of the address
        // only the quotes are checked; the server listens on the address from the options.
        const QList<QByteArray> fields = argument.split(',');
        bool ok = false;
        const uint port = fields.size() == 3 ? fields.at(2).toUInt(&ok, 10) : 0;
        if (fields.size() != 3 || fields.at(0) != "TCP" || !fields.at(1).startsWith('"')
            || !fields.at(1).endsWith('"') || !ok || port == 0 || port > HighestPort)
            return status(CodeBadParameter);
        announcedStreamPort = quint16(port);
        return status(listenForStream(announcedStreamPort) ? CodeOk : CodeStreamPortBusy);
    }
    if (name == "STREAM_STATE") {
        if (argument == "ON") {
            // The stream server may already be listening since start(), so this also asks for a
            // STREAM_SETUP to have announced the port.
            if (announcedStreamPort == 0 || !streamServer.isListening())
                return status(CodeStreamNotSetUp);
            // This only permits streaming. Samples flow once the client connects to the stream
            // port, and a connection made earlier is refused.
            streamOn = true;
            return status(CodeOk);
        }
        if (argument == "OFF") {
            streamOn = false;
            stopStreaming(QStringLiteral("STREAM_STATE OFF"));
            return status(CodeOk);
        }
        return status(CodeBadParameter);
    }
    bool ok = false;
    if (name == "IQSTREAM_RBW") {
        const double value = argument.toDouble(&ok);
        // Numbers are compared, not texts, so "4e5" selects the 400 kHz entry as well. Text that
        // is no number yields 0, which is not in the list.
        const bool offered = std::any_of(
            std::begin(RbwEntries), std::end(RbwEntries), [value](const ListEntry &entry) {
                return QByteArray(entry.value).toDouble() == value;
            });
        if (!ok || !offered)
            return status(CodeBadParameter);
        rbw = value;
        // Without a stream the bandwidth is only remembered and startStreaming() picks it up; a
        // fixed --rate is never overridden.
        if (stream && options.sampleRate == 0)
            setSampleRate(int(rbw), QStringLiteral("IQSTREAM_RBW"));
        return status(CodeOk);
    }
    if (name == "IQSTREAM_FCENT") {
        // Whole Hz in decimal, up to 4294967295; "100e6" is a bad parameter.
        const qulonglong value = argument.toULongLong(&ok, 10);
        if (!ok || value > 0xFFFFFFFFull)
            return status(CodeBadParameter);
        centerFrequency = double(value);
        scene.setCenterFrequency(centerFrequency);
        return status(CodeOk);
    }
    if (name == "IQSTREAM_RL") {
        const double value = argument.toDouble(&ok);
        if (!ok || value < LowestReferenceLevel || value > HighestReferenceLevel)
            return status(CodeBadParameter);
        // A lower reference level makes the samples larger: a -20 dBm carrier without attenuation
        // lies 20 dB below full scale at 0 dBm and 10 dB below at -10 dBm.
        referenceLevel = value;
        scene.setReferenceLevel(referenceLevel);
        return status(CodeOk);
    }
    if (name == "IQSTREAM_ATT") {
        const double value = argument.toDouble(&ok);
        if (!ok || value < 0.0 || value > HighestAttenuation)
            return status(CodeBadParameter);
        // Each dB lowers the carriers by one dB: the -20 dBm carrier at 10 dB attenuation and
        // reference level 0 ends up 30 dB below full scale.
        attenuation = value;
        scene.setAttenuation(attenuation);
        return status(CodeOk);
    }
    return status(CodeUnknownCommand);
}

// The code ends each kind of reply, so --fail-command also works on the device information and the
// lists.
QByteArray VexaSimulator::formatReply(const Reply &reply, int commandNumber) const
{
    const QByteArray eol = newlineCrLf ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    // This fault comes first and replaces the whole reply, whatever its kind and code. Commands
    // count from 1, so the default of 0 matches none.
    if (commandNumber == options.malformedCommand)
        return QByteArrayLiteral("0") + eol;
    const int code = commandNumber == options.failCommand ? options.failCode : reply.code;
    const QByteArray codeText = QByteArray::number(code);
    switch (reply.kind) {
    case ReplyKind::Status:
        break;
    case ReplyKind::DeviceInfo: {
        // Model, firmware, serial, hardware revision, lowest and highest
        // frequency, highest sample rate, options, code.
        QList<QByteArray> fields = { '"' + options.model.toUtf8() + '"',
            QByteArrayLiteral("\"1.0.0\""), '"' + options.serial.toUtf8() + '"',
            QByteArrayLiteral("\"B\""), QByteArrayLiteral("9000"), QByteArrayLiteral("6000000000"),
            QByteArray::number(options.sampleRate > 0 ? options.sampleRate : HighestSampleRate),
            QByteArrayLiteral("0"), codeText };
        // Dropping the hardware revision leaves eight of the nine fields, with the code still
        // last.
        if (options.brokenDeviceInfo)
            fields.removeAt(3);
        return fields.join(',') + ';' + eol;
    }
    case ReplyKind::List:
        return listReply(reply.listName, code);
    }
    return codeText + ';' + eol;
}

// A list is a count line, one line per entry and a final code line. Each line but the last ends in
// a comma, so the bandwidth list starts with 7, then "100 kHz",100000, and ends in 0; when all is
// well.
QByteArray VexaSimulator::listReply(const char *name, int code) const
{
    const QByteArray eol = newlineCrLf ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    const bool rbwList = std::strcmp(name, RbwListName) == 0;
    const ListEntry *entries = rbwList ? RbwEntries : ReferenceLevelEntries;
    const int count = rbwList ? int(std::size(RbwEntries)) : int(std::size(ReferenceLevelEntries));
    // With the fault, the count line promises one entry more than follows.
    QByteArray bytes = QByteArray::number(options.shortList ? count + 1 : count) + ',' + eol;
    for (int i = 0; i < count; ++i)
        bytes += '"' + QByteArray(entries[i].text) + "\"," + entries[i].value + ',' + eol;
    return bytes + QByteArray::number(code) + ';' + eol;
}

void VexaSimulator::handleStreamConnection()
{
    while (QTcpSocket *socket = streamServer.nextPendingConnection()) {
        if (!streamOn) {
            log(QStringLiteral("stream connection refused: streaming is off"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The old stream has to end before startStreaming() overwrites the pointer to its socket.
        stopStreaming(QStringLiteral("replaced by a newer stream connection"));
        startStreaming(socket);
    }
}

// Begins a stream on a newly accepted connection, with the counters at zero so that the test
// sequence and the pacing start afresh.
void VexaSimulator::startStreaming(QTcpSocket *socket)
{
    stream = socket;
    connect(socket, &QAbstractSocket::disconnected, this,
        [this] { stopStreaming(QStringLiteral("closed by the peer")); });
    // In fast mode there is no timer: each time the socket has written data, the queue is filled
    // up again.
    if (options.fast)
        connect(socket, &QIODevice::bytesWritten, this, &VexaSimulator::pumpStream);

    sampleRate = options.sampleRate > 0 ? options.sampleRate : int(rbw);
    scene.setSampleRate(sampleRate);
    // The prefix contains the sample rate, so it is built only after the rate is settled.
    rebuildPacketPrefix();
    samplesSent = 0;
    samplesAtRateStart = 0;
    rateClock.start();
    if (!options.fast)
        paceTimer.start();
    // A negative delay means that the fault is off; 0 fires as soon as the event loop runs again.
    if (options.rateChangeAfterMs >= 0)
        rateChangeTimer.start(options.rateChangeAfterMs);
    if (options.closeStreamAfterMs >= 0)
        closeStreamTimer.start(options.closeStreamAfterMs);
    if (options.closeControlAfterMs >= 0)
        closeControlTimer.start(options.closeControlAfterMs);
    log(QStringLiteral("stream connection from %1:%2, streaming at %3 samples/s, centre %4 Hz")
            .arg(socket->peerAddress().toString())
            .arg(socket->peerPort())
            .arg(sampleRate)
            .arg(qulonglong(centerFrequency)));
    // Fast mode depends on this call: without a first packet queued, bytesWritten would never
    // come.
    pumpStream();
}

// Can be called at any time and does nothing without a stream. streamOn is left alone, so after
// losing the stream connection a client can connect again without another STREAM_STATE ON.
void VexaSimulator::stopStreaming(const QString &why)
{
    if (!stream)
        return;
    paceTimer.stop();
    rateChangeTimer.stop();
    closeStreamTimer.stop();
    closeControlTimer.stop();
    QTcpSocket *socket = stream;
    // The pointer is cleared and the signals are cut before closing, so that the socket's
    // disconnected signal does not lead back here and log the stop twice.
    stream.clear();
    socket->disconnect(this);
    socket->disconnectFromHost();
    socket->deleteLater();
    log(QStringLiteral("stream stopped after %1 samples: %2").arg(samplesSent).arg(why));
}

// Prepares the bytes that are the same for each packet at a given rate, so that sendPacket() only
// adds samples. It must run again whenever the rate changes.
void VexaSimulator::rebuildPacketPrefix()
{
    StreamPacketHeader header;
    header.byteOrder = StreamByteOrderMark;
    header.headerVersion = quint16(options.headerVersion);
    header.packetType = StreamPacketTypeIQ;
    // The header announces the sizes really sent, faulty ones included, so a reader that follows
    // it still finds the next packet.
    header.contextSize = quint32(options.contextSize);
    header.sampleCount = quint32(options.packetSamples);
    header.sampleSize = quint32(options.sampleSize);
    StreamContext context;
    context.sampleFormat = StreamSampleFormatIQ16;
    context.sampleRate = float(sampleRate);
    packetPrefix = encodePrefix(header, context, options.contextSize, options.swapByteOrder);

    interleavedPackets.clear();
    if (!options.interleave)
        return;
    StreamPacketHeader other = header;
    other.packetType = OtherPacketType;
    other.contextSize = OtherContextSize;
    other.sampleCount = OtherSampleCount;
    other.sampleSize = OtherSampleSize;
    // No context is encoded here: the filler below stands for both the context and the samples.
    interleavedPackets = encodePrefix(other, context, 0, options.swapByteOrder);
    interleavedPackets +=
        QByteArray(int(OtherContextSize + OtherSampleCount * OtherSampleSize), FillerByte);
    StreamPacketHeader otherFormat = header;
    // This packet has the normal sizes even if the main packets have faulty ones, so that it
    // stands out by its sample format.
    otherFormat.contextSize = StreamContextSize;
    otherFormat.sampleCount = OtherFormatSamples;
    otherFormat.sampleSize = StreamSampleSize;
    StreamContext otherContext = context;
    otherContext.sampleFormat = OtherSampleFormat;
    interleavedPackets +=
        encodePrefix(otherFormat, otherContext, StreamContextSize, options.swapByteOrder);
    interleavedPackets += QByteArray(int(OtherFormatSamples) * StreamSampleSize, FillerByte);
}

// Sends packets until the clock says that the next one is not yet due or the socket has enough
// queued. The backlog is tested before each packet, so it can exceed the limit by one packet.
void VexaSimulator::pumpStream()
{
    const quint64 packet = quint64(options.packetSamples);
    while (stream && stream->state() == QAbstractSocket::ConnectedState
        && stream->bytesToWrite() < WriteBacklogLimit) {
        if (!options.fast) {
            // The number of samples that should have left by now. After 5 ms at 400000 samples/s
            // this is 2000: one packet of 1024 goes out, but a second would make 2048 and waits
            // for a later tick.
            const quint64 due = samplesAtRateStart
                + quint64(double(rateClock.nsecsElapsed()) * sampleRate / NanosecondsPerSecond);
            if (due < samplesSent + packet)
                return;
            // After a stall (a slow reader, a suspended process) the stream
            // goes on at its rate instead of bursting to catch up.
            if (due > samplesSent + quint64(sampleRate)) {
                // More than a second behind, the schedule restarts from what has been sent; the
                // current packet still goes out.
                samplesAtRateStart = samplesSent;
                rateClock.restart();
            }
        }
        sendPacket();
    }
}

void VexaSimulator::sendPacket()
{
    const int count = options.packetSamples;
    const char *samples = nullptr;
    if (options.mode == SimulatorOptions::SignalMode::Sequence) {
        // The position in the endless sequence is reduced to one period, which the table covers
        // with a packet to spare.
        const quint64 offset = samplesSent % SampleSequence::Period;
        samples = sequenceTable.constData() + offset * SampleSequence::BytesPerSample;
    } else {
        // Rendered with the settings in force now, so a change of frequency or level shows from
        // the next packet on.
        scene.render(reinterpret_cast<uchar *>(sampleScratch.data()), count);
        samples = sampleScratch.constData();
    }

    stream->write(packetPrefix);
    if (options.sampleSize == SampleSequence::BytesPerSample && !options.swapByteOrder) {
        stream->write(samples, qint64(count) * SampleSequence::BytesPerSample);
    } else {
        // Each sample in the faulty size and byte order: its bytes, cut or
        // padded with zeros.
        const int size = options.sampleSize;
        // With a size of 6 each sample keeps its 4 bytes and gets 2 zeros from the memset below;
        // with a size of 2 only the first component remains.
        const int kept = std::min(size, SampleSequence::BytesPerSample);
        char *out = expandedScratch.data();
        std::memset(out, 0, size_t(count) * size_t(size));
        for (int n = 0; n < count; ++n) {
            const char *in = samples + n * SampleSequence::BytesPerSample;
            char sample[SampleSequence::BytesPerSample];
            std::memcpy(sample, in, sizeof sample);
            if (options.swapByteOrder) {
                std::swap(sample[0], sample[1]);
                std::swap(sample[2], sample[3]);
            }
            std::memcpy(out + n * size, sample, size_t(kept));
        }
        stream->write(out, qint64(count) * size);
    }
    if (!interleavedPackets.isEmpty())
        stream->write(interleavedPackets);
    // Interleaved packets are not counted, so they change neither the pacing nor the position in
    // the sequence.
    samplesSent += quint64(count);
}

void VexaSimulator::changeSampleRate()
{
    setSampleRate(options.changedRate, QStringLiteral("--rate-change-after"));
}

// Changes the rate of a running stream without a break in the samples. The new rate has to be
// stored before the prefix is rebuilt from it.
void VexaSimulator::setSampleRate(int rate, const QString &why)
{
    sampleRate = rate;
    scene.setSampleRate(sampleRate);
    rebuildPacketPrefix();
    // The schedule gets a new origin because the elapsed time belongs to the old rate. After 2 s
    // at 400000 samples/s, 800000 are sent; at 200000 the old clock would call only 400000 due and
    // the stream would pause for 2 s.
    samplesAtRateStart = samplesSent;
    rateClock.restart();
    log(QStringLiteral("sample rate changed to %1 samples/s (%2)").arg(sampleRate).arg(why));
}
