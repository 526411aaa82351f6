/*
 * Runs the simulator and rtl_433 as child processes, drives the window in the test's own process
 * and analyses the bytes that come out. Since the bridge lives on this process's event loop, waits
 * that depend on it have to keep that loop turning. A run starts the simulator first, to learn its
 * control port, then the window, which picks a listen port, then the client. Its bytes are checked
 * either exactly, by alignOnSequence followed by firstSequenceMismatch, or by frequency, with
 * dominantFrequency and wideToneFault.
 */
#include "e2esupport.h"

#include "iqsamples.h"
#include "samplesequence.h"
#include "scene.h"
#include "tonelevels.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <cmath>
#include <complex>
#include <vector>

namespace {

constexpr int ProcessStartMs = 5000;
constexpr int ProcessStopMs = 3000;
constexpr int PortLineMs = 10000;
constexpr int PollMs = 20;
// Output bytes are offset by 128, so 0x80 stands for zero, and XOR with it converts between a byte
// and its two's complement form: 0x85 becomes 0x05.
constexpr uchar ZeroByte = 0x80;
constexpr int OutputPairsPerSample = 6;

// Asks the process to end and kills it only if it has not done so in time. The second wait lets
// the killed process be reaped before its QProcess is destroyed. A process that was not started
// returns at once.
void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(ProcessStopMs)) {
        process.kill();
        process.waitForFinished(ProcessStopMs);
    }
}

} // namespace

SimulatorProcess::SimulatorProcess(const QStringList &arguments)
    : extraArguments(arguments)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
}

SimulatorProcess::~SimulatorProcess() { stopProcess(process); }

bool SimulatorProcess::start()
{
    // Port 0 leaves the choice to the system, so parallel runs do not collide; the number chosen
    // is read back from the printed log.
    process.start(QStringLiteral(VEXA_SIMULATOR_PATH),
        QStringList { QStringLiteral("--port"), QStringLiteral("0") } + extraArguments);
    if (!process.waitForStarted(ProcessStartMs))
        return false;
    const QRegularExpression portLine(QStringLiteral("control port (\\d+)"));
    QDeadlineTimer deadline(PortLineMs);
    // The state check ends the loop early when the simulator exits, instead of waiting out the
    // deadline. Each pass searches the whole log so far, not just the newest read.
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        const QRegularExpressionMatch match = portLine.match(QString::fromUtf8(output()));
        if (match.hasMatch()) {
            port = quint16(match.captured(1).toUInt());
            return port != 0;
        }
        process.waitForReadyRead(PollMs);
    }
    return false;
}

// Moves what has arrived into the log and returns all of it, so reading here takes nothing away
// from commands() or waitForOutput().
QByteArray SimulatorProcess::output()
{
    log += process.readAll();
    return log;
}

QList<QByteArray> SimulatorProcess::commands()
{
    // Log lines of the form "hh:mm:ss.zzz #n COMMAND; -> reply".
    static const QRegularExpression commandLine(
        QStringLiteral("^\\S+ #\\d+ (.*;) -> "), QRegularExpression::MultilineOption);
    // The greedy match runs to the last "; -> " of a line, so commands sent together stay one
    // entry: "A; B; -> 0" gives "A; B;".
    QList<QByteArray> result;
    auto matches = commandLine.globalMatch(QString::fromUtf8(output()));
    while (matches.hasNext())
        result.append(matches.next().captured(1).toUtf8());
    return result;
}

// Searches the log from its beginning, so text printed before the call counts as well. The log is
// checked before the deadline, and qWait lets the bridge work between checks.
bool SimulatorProcess::waitForOutput(const QByteArray &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!output().contains(text)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(PollMs);
    }
    return true;
}

Rtl433Run::Rtl433Run(quint16 port, const QString &frequency, qint64 samples, const QString &file,
    const QString &sampleRate)
    : path(file)
    , sampleCount(samples)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    arguments << QStringLiteral("-d") << QStringLiteral("rtl_tcp:127.0.0.1:%1").arg(port)
              << QStringLiteral("-s") << sampleRate << QStringLiteral("-f") << frequency
              << QStringLiteral("-R") << QStringLiteral("0") << QStringLiteral("-n")
              << QString::number(samples) << QStringLiteral("-w") << file;
}

Rtl433Run::~Rtl433Run() { stopProcess(process); }

bool Rtl433Run::start()
{
    process.start(QStringLiteral(RTL_433_PATH), arguments);
    return process.waitForStarted(ProcessStartMs);
}

// True means only that the process is not running, which also holds for one that was not started;
// succeeded() judges the result. The last state check covers an end that the spy's wait did not
// report.
bool Rtl433Run::waitForFinished(int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    // The spy stores the signal's arguments, so their types must be known.
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    return finished.wait(timeoutMs) || process.state() == QProcess::NotRunning;
}

// The state comes first because exit code and file size mean nothing until the process has ended.
// For 1000 samples the file must hold 2000 bytes. why has to point to a string and is written only
// on failure; the output added to it is used up by that read.
bool Rtl433Run::succeeded(QString *why)
{
    // rtl_433 writes one I/Q byte pair per sample.
    const qint64 expectedBytes = 2 * sampleCount;
    if (process.state() != QProcess::NotRunning) {
        *why = QStringLiteral("rtl_433 still runs");
    } else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *why = QStringLiteral("rtl_433 exit code %1").arg(process.exitCode());
    } else if (QFile(path).size() != expectedBytes) {
        *why = QStringLiteral("rtl_433 wrote %1 bytes, not %2")
                   .arg(QFile(path).size())
                   .arg(expectedBytes);
    } else {
        return true;
    }
    *why += QStringLiteral("; its output:\n") + QString::fromUtf8(output());
    return false;
}

QByteArray Rtl433Run::samples() const
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Unlike the simulator's output(), this keeps no log: each call returns only what arrived since
// the last one.
QByteArray Rtl433Run::output() { return process.readAll(); }

BridgeWindow::BridgeWindow() { window.show(); }

// Returns once the click is handled, without waiting for the analyzer, so callers poll status().
// The object names must match the window's widgets, as findChild returns null for an unknown name
// and the results are used directly.
void BridgeWindow::start(quint16 vexaPort)
{
    listenPort = freePort();
    window.findChild<QLineEdit *>(QStringLiteral("vexaIP"))->setText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("vexaPort"))->setText(QString::number(vexaPort));
    window.findChild<QLineEdit *>(QStringLiteral("rtlListenIP"))
        ->setText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("rtlListenPort"))
        ->setText(QString::number(listenPort));
    QTest::mouseClick(
        window.findChild<QPushButton *>(QStringLiteral("startButton")), Qt::LeftButton);
}

void BridgeWindow::useZeroInsertion()
{
    connector()->rtlSessions()->setOutputMode(RtlOutputMode::ZeroInsertion);
}

QComboBox *BridgeWindow::combo(const char *name) const
{
    return window.findChild<QComboBox *>(QLatin1String(name));
}

ModalBoxCloser::ModalBoxCloser()
{
    // A modal box runs its own event loop inside the call that opened it, so the test gets no
    // control back until the box closes. The timer still fires in that loop and closes it. The
    // closer must therefore exist before the box opens.
    connect(&timer, &QTimer::timeout, this, [this] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            titles.append(box->windowTitle());
            texts.append(box->text());
            box->done(QMessageBox::Ok);
        }
    });
    timer.start(PollMs);
}

// The probe stops listening on return, which frees the port for the caller; nothing reserves it
// until the caller binds it.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Tries each byte offset within one output sample, since a sample must start at one of them.
// Requiring both leading bytes to be nonzero rules out a start one byte early or late. With no
// match, or too little data, the offset stays -1.
SequenceAlignment alignOnSequence(const QByteArray &data, qint64 from)
{
    const auto byteAt = [&data](qint64 i) { return uchar(data.at(int(i))); };
    for (qint64 offset = from;
         offset < from + RtlBytesPerSample && offset + RtlBytesPerSample <= data.size();
         ++offset) {
        // A whole output sample: a pair that is not zero, then five zero pairs.
        bool whole = byteAt(offset) != ZeroByte && byteAt(offset + 1) != ZeroByte;
        for (int i = 2; whole && i < RtlBytesPerSample; ++i)
            whole = byteAt(offset + i) == ZeroByte;
        if (whole) {
            SequenceAlignment alignment;
            alignment.offset = offset;
            alignment.index = SampleSequence::indexOfHighBytes(
                byteAt(offset) ^ ZeroByte, byteAt(offset + 1) ^ ZeroByte);
            return alignment;
        }
    }
    return {};
}

// Rebuilds the expected bytes sample by sample from the aligned index and compares them up to the
// end, including a last sample that is cut short. The alignment must have been found: an offset of
// -1 would read before the data.
qint64 firstSequenceMismatch(const QByteArray &data, const SequenceAlignment &alignment)
{
    const uchar *bytes = reinterpret_cast<const uchar *>(data.constData());
    quint64 k = alignment.index;
    for (qint64 at = alignment.offset; at < data.size(); ++k) {
        uchar expected[RtlBytesPerSample];
        std::fill(std::begin(expected), std::end(expected), ZeroByte);
        expected[0] = SampleSequence::highI(k) ^ ZeroByte;
        expected[1] = SampleSequence::highQ(k) ^ ZeroByte;
        for (int i = 0; i < RtlBytesPerSample && at < data.size(); ++i, ++at) {
            if (bytes[at] != expected[i])
                return at;
        }
    }
    return -1;
}

SpectrumPeak dominantFrequency(const QByteArray &data, double analyzerRate, int points)
{
    using Complex = std::complex<double>;
    const uchar *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qint64 pairs = data.size() / 2;

    // The analyzer's samples are the pairs that are not always zero.
    int phase = 0;
    double strongest = -1.0;
    // The data may begin anywhere within a group of six pairs. Zero pairs add nothing to the sum,
    // so the position with the most energy is the one that carries samples.
    for (int p = 0; p < OutputPairsPerSample; ++p) {
        double energy = 0.0;
        for (qint64 pair = p; pair < pairs; pair += OutputPairsPerSample)
            energy += std::abs(bytes[2 * pair] - 128) + std::abs(bytes[2 * pair + 1] - 128);
        if (energy > strongest) {
            strongest = energy;
            phase = p;
        }
    }
    // Rounds up so a last, incomplete group counts if it reaches the phase: 20 pairs at phase 3
    // give 3 samples, at pairs 3, 9 and 15.
    const qint64 available = (pairs - phase + OutputPairsPerSample - 1) / OutputPairsPerSample;
    if (available < points)
        return {};
    std::vector<Complex> x(static_cast<size_t>(points));
    const qint64 first = available - points;
    Complex mean;
    for (int n = 0; n < points; ++n) {
        const qint64 pair = phase + (first + n) * OutputPairsPerSample;
        x[size_t(n)] = Complex(bytes[2 * pair] - 128.0, bytes[2 * pair + 1] - 128.0);
        mean += x[size_t(n)];
    }
    // Subtracting the mean keeps a constant offset from winning as a peak at 0 Hz; the Hann window
    // limits the leakage of tones that fall between bins.
    mean /= double(points);
    const double pi = std::acos(-1.0);
    for (int n = 0; n < points; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * pi * n / points);
        x[size_t(n)] = (x[size_t(n)] - mean) * hann;
    }

    // Radix-2 FFT, in place.
    for (int i = 1, j = 0; i < points; ++i) {
        // j counts in step with i but with its bits reversed, so the carry moves down from the top
        // bit: for 8 points, i = 1, 2, 3 gives j = 4, 2, 6. Testing i < j swaps each pair once; a
        // second swap would undo it.
        int bit = points >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[size_t(i)], x[size_t(j)]);
    }
    // Each pass joins neighbouring transforms of half the length, which works only on the
    // reordered input and when points is a power of two.
    for (int length = 2; length <= points; length <<= 1) {
        const Complex step = std::polar(1.0, -2.0 * pi / length);
        for (int start = 0; start < points; start += length) {
            Complex w(1.0, 0.0);
            for (int k = 0; k < length / 2; ++k) {
                const Complex even = x[size_t(start + k)];
                const Complex odd = x[size_t(start + k + length / 2)] * w;
                x[size_t(start + k)] = even + odd;
                x[size_t(start + k + length / 2)] = even - odd;
                w *= step;
            }
        }
    }

    int peak = 0;
    for (int bin = 1; bin < points; ++bin) {
        if (std::abs(x[size_t(bin)]) > std::abs(x[size_t(peak)]))
            peak = bin;
    }
    SpectrumPeak result;
    // The upper half of the bins holds the negative frequencies: with 1024 points, bin 1000 is
    // -24.
    const int signedBin = peak < points / 2 ? peak : peak - points;
    result.frequencyHz = signedBin * analyzerRate / points;
    // The small addend keeps the logarithm finite when the spectrum is all zero. The level is not
    // divided by points, so it compares only between calls with the same length.
    result.levelDb = 20.0 * std::log10(std::abs(x[size_t(peak)]) + 1e-12);
    return result;
}

QString wideToneFault(const QByteArray &rtlBytes, int points, double clientRate, double toneOffsetHz)
{
    constexpr double ToneWithinDb = 3.0;
    constexpr double MirrorBelowDb = -30.0;
    const auto samples = Spectrum::fromRtlBytes(rtlBytes.right(2 * points));
    // The samples are centred on the tuned frequency, so this offset is right only for a client
    // tuned to the scene's default centre.
    const double carrierHz =
        Scene::UnmodulatedCarrier.frequencyHz - Scene::DefaultCenterFrequencyHz;
    const double carrier = Spectrum::amplitudeAt(samples, carrierHz, clientRate);
    const double tone = Spectrum::amplitudeAt(samples, toneOffsetHz, clientRate);
    const double mirror = Spectrum::amplitudeAt(samples, -toneOffsetHz, clientRate);
    // The tone may differ from the carrier by under 3 dB either way, and its mirror must lie over
    // 30 dB below the tone. Levels of -20, -21 and -55 dB pass; a mirror at -45 dB does not.
    if (std::abs(Spectrum::decibels(tone / carrier)) < ToneWithinDb
        && Spectrum::decibels(mirror / tone) < MirrorBelowDb)
        return QString();
    return QStringLiteral("carrier %1 dB, tone %2 dB, mirror %3 dB")
        .arg(Spectrum::decibels(carrier))
        .arg(Spectrum::decibels(tone))
        .arg(Spectrum::decibels(mirror));
}
