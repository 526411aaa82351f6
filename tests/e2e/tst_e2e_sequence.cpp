// The whole road of the samples and of a retune, with the simulator's
// deterministic sequence: simulator process -> the window's bridge ->
// rtl_433, whose sample file must be the sequence's exact conversion.

#include "e2esupport.h"
#include "metatypes.h"
#include "samplesequence.h"
#include "vexaconnectorprobe.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

constexpr int StartupMs = 15000;
constexpr int ClientMs = 30000;
// Half a second of the bridge's 2.4 MS/s output.
constexpr qint64 ClientSamples = 1200000;
// The bridge forwards whole blocks of a twentieth of a second.
constexpr quint64 BlockSamples = 400000 / 20;
constexpr int SequenceReplyDelayMs = 300;

QStringList debugMessages;
QtMessageHandler previousHandler = nullptr;

void captureMessages(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtDebugMsg)
        debugMessages.append(text);
    previousHandler(type, context, text);
}

// Whether stream-start index k mod Period can be the first sample of one of
// the first blocks of the stream.
bool startsABlock(quint32 index)
{
    constexpr int BlocksSearched = 2000;
    for (quint64 block = 0; block < BlocksSearched; ++block) {
        if ((block * BlockSamples) % SampleSequence::Period == index)
            return true;
    }
    return false;
}

} // namespace

class tst_E2eSequence : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        registerMetaTypes();
        previousHandler = qInstallMessageHandler(captureMessages);
        QVERIFY(tempDir.isValid());
    }
    void samplesArriveExactly();
    void frequencyBeforeStreamingIsKept();

private:
    QTemporaryDir tempDir;
};

void tst_E2eSequence::samplesArriveExactly()
{
    SimulatorProcess simulator(
        { QStringLiteral("--mode"), QStringLiteral("sequence"), QStringLiteral("--model"),
            QStringLiteral("E2E Model"), QStringLiteral("--serial"), QStringLiteral("E2E-42") });
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeWindow bridge;
    bridge.useZeroInsertion();
    bridge.start(simulator.controlPort());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.status(), StreamingStatus, StartupMs);
    QCOMPARE(bridge.window.findChild<QLabel *>(QStringLiteral("vexaDevInfo"))->text(),
        QStringLiteral("Model E2E Model, S/N E2E-42"));
    QCOMPARE(bridge.combo("vexaRefLvl")->count(), 5);

    debugMessages.clear();
    Rtl433Run client(bridge.listenPort, QStringLiteral("101.5M"), ClientSamples,
        tempDir.filePath(QStringLiteral("sequence.cu8")));
    QVERIFY(client.start());
    QVERIFY(client.waitForFinished(ClientMs));
    QString why;
    QVERIFY2(client.succeeded(&why), qPrintable(why));

    // rtl_433 asks for its rate and automatic gain, which are only logged,
    // and its frequency, which reaches the analyzer after the start of
    // streaming has sent the default frequency and the levels shown.
    QVERIFY2(debugMessages.contains(QStringLiteral("RTL: set sample rate 2400000")),
        qPrintable(debugMessages.join(QLatin1Char('\n'))));
    QVERIFY(debugMessages.contains(QStringLiteral("RTL: set gain mode 0")));
    QVERIFY(simulator.waitForOutput("IQSTREAM_FCENT 101500000; -> 0", StartupMs));
    const QList<QByteArray> commands = simulator.commands();
    QCOMPARE(commands.size(), 13);
    QCOMPARE(commands.at(4),
        QByteArray("STREAM_SETUP TCP,\"\",%1;")
            .replace("%1", QByteArray::number(simulator.controlPort() + 1)));
    QCOMPARE(commands.at(9), QByteArray("IQSTREAM_FCENT 100000000;"));
    const QList<QByteArray> tuning = commands.mid(10);
    QVERIFY(tuning.contains("IQSTREAM_ATT 0.000000;"));
    QVERIFY(tuning.contains("IQSTREAM_FCENT 101500000;"));
    QCOMPARE(std::count_if(tuning.cbegin(), tuning.cend(),
                 [](const QByteArray &command) { return command.startsWith("IQSTREAM_RL "); }),
        1);

    const QByteArray samples = client.samples();
    const SequenceAlignment alignment = alignOnSequence(samples, 0);
    QVERIFY2(alignment.offset >= 0, "no sample of the sequence at the start of the file");
    QVERIFY2(startsABlock(alignment.index), qPrintable(QString::number(alignment.index)));
    const qint64 mismatch = firstSequenceMismatch(samples, alignment);
    QVERIFY2(mismatch < 0,
        qPrintable(QStringLiteral("byte %1 of %2 differs (aligned at %3, index %4)")
                       .arg(mismatch)
                       .arg(samples.size())
                       .arg(alignment.offset)
                       .arg(alignment.index)));
    QCOMPARE(probe(*bridge.connector()).droppedBlockCount(), 0);
}

void tst_E2eSequence::frequencyBeforeStreamingIsKept()
{
    // Slow replies leave time for rtl_433 to connect and tune while the
    // bridge still runs the analyzer's start-up commands.
    SimulatorProcess simulator({ QStringLiteral("--mode"), QStringLiteral("sequence"),
        QStringLiteral("--reply-delay"), QString::number(SequenceReplyDelayMs) });
    QVERIFY2(simulator.start(), simulator.output().constData());
    BridgeWindow bridge;
    bridge.useZeroInsertion();
    bridge.start(simulator.controlPort());
    QTRY_VERIFY_WITH_TIMEOUT(
        bridge.status().startsWith(QStringLiteral("Running: Connection to Vexa established")),
        StartupMs);

    Rtl433Run client(bridge.listenPort, QStringLiteral("433.92M"), ClientSamples / 4,
        tempDir.filePath(QStringLiteral("early.cu8")));
    QVERIFY(client.start());
    VexaConnector *connector = bridge.connector();
    QTRY_VERIFY_WITH_TIMEOUT(probe(*connector).pendingFCenter() == 433920000u, StartupMs);
    QVERIFY2(bridge.status() != StreamingStatus, "streaming began before rtl_433 tuned");

    QTRY_COMPARE_WITH_TIMEOUT(bridge.status(), StreamingStatus, StartupMs);
    QVERIFY(client.waitForFinished(ClientMs));
    QString why;
    QVERIFY2(client.succeeded(&why), qPrintable(why));

    // Streaming began at the client's frequency, and a later level change
    // does not move the analyzer away from it.
    bridge.combo("vexaAttenuation")->setCurrentIndex(1);
    QVERIFY(simulator.waitForOutput("IQSTREAM_ATT 10.000000; -> 0", StartupMs));
    const QList<QByteArray> commands = simulator.commands();
    QCOMPARE(commands.at(9), QByteArray("IQSTREAM_FCENT 433920000;"));
    for (const QByteArray &command : commands)
        QVERIFY2(!command.startsWith("IQSTREAM_FCENT ") || command == "IQSTREAM_FCENT 433920000;",
            command.constData());
    QCOMPARE(commands.last(), QByteArray("IQSTREAM_ATT 10.000000;"));
}

QTEST_MAIN(tst_E2eSequence)
#include "tst_e2e_sequence.moc"
