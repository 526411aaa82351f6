// Pieces shared by the end-to-end tests: the simulator and rtl_433 as child
// processes, the window driven through its widgets, and the checks on what
// rtl_433 wrote.

#ifndef E2ESUPPORT_H
#define E2ESUPPORT_H

#include "mainwindow.h"

#include <QByteArray>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

// The window's status once the analyzer streams.
inline const QString StreamingStatus = QStringLiteral("Running: Vexa streaming active.");

// The simulator, started on a free control port; its printed log is kept.
class SimulatorProcess {
public:
    explicit SimulatorProcess(const QStringList &arguments);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    bool start();
    quint16 controlPort() const { return port; }
    QByteArray output();
    // The commands it received, in order, as the bridge wrote them.
    QList<QByteArray> commands();
    bool waitForOutput(const QByteArray &text, int timeoutMs);

private:
    QProcess process;
    QStringList extraArguments;
    QByteArray log;
    quint16 port = 0;
};

// One run of rtl_433 against the bridge, writing its samples to a file.
class Rtl433Run {
public:
    // sampleRate as rtl_433 writes it, "2400k" by default.
    Rtl433Run(quint16 port, const QString &frequency, qint64 samples, const QString &file,
        const QString &sampleRate = QStringLiteral("2400k"));
    ~Rtl433Run();
    Rtl433Run(const Rtl433Run &) = delete;
    Rtl433Run &operator=(const Rtl433Run &) = delete;

    bool start();
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    // Keeps the event loop (and so the bridge) running while it waits.
    bool waitForFinished(int timeoutMs);
    // Exit code 0 and exactly the samples asked for in the file.
    bool succeeded(QString *why);
    QByteArray samples() const;
    QByteArray output();

private:
    QProcess process;
    QStringList arguments;
    QString path;
    qint64 sampleCount;
};

// The window, reached through its widgets by object name.
struct BridgeWindow {
    BridgeWindow();
    // Fills in the simulator's address and port and a free listen port, and
    // presses the start button.
    void start(quint16 vexaPort);
    // Zero insertion in place of the first run's resampled output, for the
    // checks that read the analyzer's samples exactly.
    void useZeroInsertion();
    QString status() const { return window.findChild<QLabel *>(QStringLiteral("status"))->text(); }
    QComboBox *combo(const char *name) const;
    VexaConnector *connector() const { return window.findChild<VexaConnector *>(); }

    MainWindow window;
    quint16 listenPort = 0;
};

// Closes every modal box that opens and keeps its title and text.
class ModalBoxCloser : public QObject {
public:
    ModalBoxCloser();
    QStringList titles;
    QStringList texts;

private:
    QTimer timer;
};

quint16 freePort();

// Sequence checks on the client's 8-bit output: each analyzer sample is
// one converted I/Q pair and five pairs of 0x80.
struct SequenceAlignment {
    qint64 offset = -1; // where the first whole output sample starts
    quint32 index = 0; // its sample index modulo SampleSequence::Period
};
SequenceAlignment alignOnSequence(const QByteArray &data, qint64 from);
// The first byte from the alignment on that differs from the sequence's
// conversion, or -1 when all match.
qint64 firstSequenceMismatch(const QByteArray &data, const SequenceAlignment &alignment);

// The strongest frequency among the analyzer's samples in the client's
// output (every sixth pair), from the last 'points' of them; points is a
// power of two.
struct SpectrumPeak {
    double frequencyHz = 0.0;
    double levelDb = 0.0;
};
SpectrumPeak dominantFrequency(const QByteArray &data, double analyzerRate, int points);

// In the last 'points' I/Q pairs of a resampled client's output of the
// simulator's scene with a tone at toneOffsetHz: the tone as strong as the
// scene's carrier (both -20 dBm) and nothing at its mirror. Empty when so,
// the levels found when not.
QString wideToneFault(const QByteArray &rtlBytes, int points, double clientRate, double toneOffsetHz);

#endif // E2ESUPPORT_H
