// The analyzer control channel driven through real sockets by the fake
// analyzer: the start-up sequence, reply judgement, the query replies and
// the run-time tuning commands.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "logcatcher.h"
#include "metatypes.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Nine significant digits with 'g' bring a float back unchanged and keep whole numbers below a
// thousand million free of an exponent: 1000000 prints as "1000000", not "1e+06". An empty list
// gives just the name, a colon and a space, which is what the rows for empty lists expect.
QString listText(const char *name, const QList<QPair<QString, float>> &entries)
{
    QStringList parts;
    for (const auto &entry : entries)
        parts << entry.first + QLatin1Char('=') + QString::number(double(entry.second), 'g', 9);
    return QLatin1String(name) + QLatin1String(": ") + parts.join(QLatin1String(", "));
}

// Both list types pass through here, so that one formatter serves them. It needs no more of an
// entry than its text and value members, and keeps the order of the list.
template <typename List> QList<QPair<QString, float>> entriesOf(const List &list)
{
    QList<QPair<QString, float>> entries;
    for (const auto &entry : list)
        entries << qMakePair(entry.text, entry.value);
    return entries;
}

// The event that init() records for a failed command: the state name in front, then the
// connector's text. Code -1 marks a reply that could not be read as expected; other values are the
// analyzer's own codes passed on.
QString failure(int code)
{
    return QStringLiteral("error: Vexa command failed with code error %1").arg(code);
}

const QByteArray Ok = QByteArrayLiteral("0;\n");

} // namespace

// Each test starts with a connected control channel whose first command is still unread. A test
// drives the sequence to the state it needs, clears events, sends one reply and then compares the
// commands written, the events and the sequence state.
class tst_ControlChannel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    // Qt Test calls init() and cleanup() around each data row, not just each function, so no row
    // sees a connector that an earlier row has driven into an error.
    void init();
    void cleanup();

    void startupSequence();
    void statusReply_data();
    void statusReply();
    void replySplitAcrossSegments();
    void deviceInfoReply_data();
    void deviceInfoReply();
    void listReply_data();
    void listReply();
    void listEmptiedWhenQueriedAgain();
    void connectedStateOutsideConnecting();
    void newStartAfterError();
    void strayLineIsDropped();

    void startOfStreamingValues();
    void latestValueWinsWhileReplyAwaited();
    void refusedTuning_data();
    void refusedTuning();
    void tuningLogLines();

private:
    bool answerUntil(VexaConnector::SequenceState target);
    bool runToReady();

    std::unique_ptr<FakeAnalyzer> analyzer;
    std::unique_ptr<VexaConnector> connector;
    // What the connector reported, in order: state reports, device
    // information and the two lists.
    QStringList events;
};

void tst_ControlChannel::init()
{
    // The test object outlives the single test, so events left over from the one before have to go
    // here.
    events.clear();
    analyzer = std::make_unique<FakeAnalyzer>();
    QVERIFY(analyzer->listen());
    connector = std::make_unique<VexaConnector>();
    // The signals are connected before the start, because the "Connecting to Vexa" report is the
    // first event startupSequence() expects. The connections end with the connector, so the next
    // init() does not record events twice.
    connect(connector.get(), &VexaConnector::onStateReport, this,
        [this](VexaConnector::ConnectorState state, const QString &text) {
            // Indexed directly by ConnectorState: the order has to match the values of the
            // enumeration, and a new state needs a name here, or the lookup reads past the array.
            static const char *const names[] = { "idle", "error", "running" };
            events << QLatin1String(names[state]) + QLatin1String(": ") + text;
        });
    connect(connector.get(), &VexaConnector::onDeviceInfo, this,
        [this](const QString &productName, const QString &serial) {
            events << QStringLiteral("info: %1|%2").arg(productName, serial);
        });
    connect(connector.get(), &VexaConnector::onRBWList, this,
        [this](const VexaConnector::RBWList &list) { events << listText("rbw", entriesOf(list)); });
    connect(connector.get(), &VexaConnector::onReferenceLevelList, this,
        [this](const VexaConnector::ReferenceLevelList &list) {
            events << listText("rl", entriesOf(list));
        });
    startAgainst(*connector, *analyzer);
    QVERIFY(analyzer->waitForControl());
}

void tst_ControlChannel::cleanup()
{
    // The connector goes before the analyzer, so it never sees the far end disappear while it is
    // still alive.
    connector.reset();
    analyzer.reset();
}

// Answers the start-up commands with well-formed replies until the command
// that leaves the connector in target, which is read and left unanswered.
bool tst_ControlChannel::answerUntil(VexaConnector::SequenceState target)
{
    const QList<QByteArray> commands = FakeAnalyzer::startupCommands(analyzer->streamPort());
    // Paired with commands by position: the third reply is the device information, the sixth and
    // seventh are the two lists. A command added to the sequence needs its reply at the same
    // index, or every later one answers the wrong command.
    const QList<QByteArray> replies = { Ok, Ok, FakeAnalyzer::defaultDeviceInfo(), Ok, Ok,
        FakeAnalyzer::defaultRbwList(), FakeAnalyzer::defaultReferenceLevelList(), Ok, Ok };
    for (int i = 0; i < commands.size(); ++i) {
        const QByteArray command = analyzer->nextCommand();
        if (command != commands.at(i)) {
            // A warning and a false result, because QCOMPARE returns without a value and cannot be
            // used in a function that returns bool. The caller's QVERIFY then fails the test.
            qWarning("expected %s, got %s", commands.at(i).constData(), command.constData());
            return false;
        }
        // Relies on the states following one another in command order from SeqNewlineSent. For
        // SeqDevInfoSent the loop answers commands 0 and 1, reads DEV_INFO? at i = 2 and returns
        // with that reply still owed.
        if (VexaConnector::SeqNewlineSent + i == target)
            return probe(*connector).sequenceState() == target;
        analyzer->reply(replies.at(i));
    }
    // Reached when target is none of the states that wait for a start-up reply; by then all the
    // commands have been answered.
    return false;
}

bool tst_ControlChannel::runToReady()
{
    // The leading :: is needed: the member of the same name hides the free function, and without
    // it the call would not compile.
    return ::runToReady(*connector, *analyzer);
}

void tst_ControlChannel::startupSequence()
{
    const QByteArray streamPort = QByteArray::number(analyzer->streamPort());
    QCOMPARE(analyzer->streamPort(), quint16(analyzer->controlPort() + 1));
    // The commands are written out here instead of being taken from
    // FakeAnalyzer::startupCommands(), so the exact bytes and their order are pinned independently
    // of the table answerUntil() uses.
    const QList<QPair<QByteArray, QByteArray>> script = {
        { "REMOTE_NEWLINE LF;\n", Ok },
        { "REMOTE ON;\n", Ok },
        { "DEV_INFO?;\n", "\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,0;\n" },
        { "MODE IQSTREAM;\n", Ok },
        { "STREAM_SETUP TCP,\"\"," + streamPort + ";\n", Ok },
        { "IQSTREAM_RBW_LIST?;\n", "2,\n\"400 kHz\",400000,\n\"1 MHz\",1000000,\n0;\n" },
        { "RL_LIST?;\n", "3,\n\"-20 dBm\",-20,\n\"-10 dBm\",-10,\n\"0 dBm\",0,\n0;\n" },
        { "IQSTREAM_RBW 400000;\n", Ok },
        { "STREAM_STATE ON;\n", Ok },
    };
    for (const auto &step : script) {
        QCOMPARE(analyzer->nextCommand(), step.first);
        analyzer->reply(step.second);
    }
    QVERIFY(analyzer->waitForStream());
    // Streaming starts by tuning the analyzer to the default frequency.
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_FCENT 100000000;\n"));
    QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqTuningSent);
    analyzer->reply(Ok);
    QTRY_COMPARE(probe(*connector).sequenceState(), VexaConnector::SeqReady);

    const QStringList expected = {
        QStringLiteral("running: Connecting to Vexa at 127.0.0.1:%1").arg(analyzer->controlPort()),
        QStringLiteral("running: Connection to Vexa established. Sending initial commands..."),
        QStringLiteral("info: Vexa 6G|SN1234"),
        QStringLiteral("rbw: 400 kHz=400000, 1 MHz=1000000"),
        QStringLiteral("rl: -20 dBm=-20, -10 dBm=-10, 0 dBm=0"),
        QStringLiteral("running: Starting Vexa stream..."),
        QStringLiteral("running: Vexa streaming active."),
    };
    // The whole list is compared, so a report that is repeated, missing or out of order fails as
    // well. Tuning to the default frequency adds no event of its own.
    QCOMPARE(events, expected);
    // No reference level or attenuation has been set, so nothing may follow the frequency.
    QVERIFY(analyzer->noCommandWithin(100));
}

// Each row answers the first command, REMOTE_NEWLINE. The written column holds the commands that
// must follow, the reported column the events; a row that fails expects no command at all.
void tst_ControlChannel::statusReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArrayList>("written");
    QTest::addColumn<QStringList>("reported");
    const QByteArray remoteOn = "REMOTE ON;\n";
    const QByteArray devInfo = "DEV_INFO?;\n";
    QTest::newRow("zero") << Ok << QByteArrayList { remoteOn } << QStringList();
    // White space around the status is ignored, including the carriage return in front of the line
    // feed.
    QTest::newRow("trimmed zero") << QByteArray("  0;\r\n") << QByteArrayList { remoteOn }
                                  << QStringList();
    // The number alone is not enough: without the semicolon even a zero counts as malformed.
    QTest::newRow("no semicolon") << QByteArray("0\n") << QByteArrayList()
                                  << QStringList { failure(-1) };
    QTest::newRow("word") << QByteArray("ok;\n") << QByteArrayList() << QStringList { failure(-1) };
    QTest::newRow("semicolon only")
        << QByteArray(";\n") << QByteArrayList() << QStringList { failure(-1) };
    QTest::newRow("device code") << QByteArray("5;\n") << QByteArrayList()
                                 << QStringList { failure(5) };
    QTest::newRow("negative code")
        << QByteArray("-7;\n") << QByteArrayList() << QStringList { failure(-7) };
    // The first line releases REMOTE ON, and the second, already received, is then taken as the
    // answer to it. That is why two commands go out for one segment.
    QTest::newRow("two replies in one segment")
        << QByteArray("0;\n0;\n") << QByteArrayList { remoteOn, devInfo } << QStringList();
    // Only 31 bytes are taken as the line; the rest is the next reply, so
    // both commands go out where a whole-line reader would fail.
    QTest::newRow("longer than 31 bytes") << QByteArray("0;" + QByteArray(29, ' ') + "0;\n")
                                          << QByteArrayList { remoteOn, devInfo } << QStringList();
    // The receive buffer holds 65536 bytes: a line that fills it with its
    // line feed is judged, one without ends the run.
    const int bufferSize = VexaConnector::ControlReadBufferSize;
    // 65535 spaces and the line feed make exactly 65536 bytes. The line is complete, so it fails
    // as a malformed status and not as an overlong line.
    QTest::newRow("line feed at the end of a full buffer") << QByteArray(bufferSize - 1, ' ')
            + '\n' << QByteArrayList() << QStringList { failure(-1) };
    QTest::newRow("full buffer without a line feed")
        << QByteArray(bufferSize, '0') << QByteArrayList()
        << QStringList { QStringLiteral("error: Vexa reply line longer than 65536 bytes") };
}

void tst_ControlChannel::statusReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArrayList, written);
    QFETCH(QStringList, reported);
    QVERIFY(answerUntil(VexaConnector::SeqNewlineSent));
    // Drops the connection reports, so that only what the reply causes is compared.
    events.clear();
    analyzer->reply(reply);
    for (const QByteArray &command : written)
        QCOMPARE(analyzer->nextCommand(), command);
    // An expected error arrives through the event loop and has to be waited for. With nothing
    // expected there is nothing to wait for; the silence check below gives an unwanted event time
    // to show up before the second comparison.
    if (!reported.isEmpty())
        QTRY_COMPARE(events, reported);
    QVERIFY(analyzer->noCommandWithin(100));
    QCOMPARE(events, reported);
    if (reported.isEmpty()) {
        // Each command written moves the state on by one: after REMOTE ON alone it is
        // SeqNewlineSent + 1, after DEV_INFO? as well it is SeqNewlineSent + 2. The cast gives
        // QCOMPARE the same type on both sides.
        QCOMPARE(
            int(probe(*connector).sequenceState()), VexaConnector::SeqNewlineSent + written.size());
    } else {
        QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);
        QVERIFY(!connector->isListening());
    }
}

void tst_ControlChannel::replySplitAcrossSegments()
{
    QVERIFY(answerUntil(VexaConnector::SeqNewlineSent));
    analyzer->reply("0");
    // The pause makes sure the lone "0" is read by itself. The connector has to keep it, without
    // judging it, until the rest of the line is there.
    QVERIFY(analyzer->noCommandWithin(100));
    QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqNewlineSent);
    analyzer->reply(";\n");
    QCOMPARE(analyzer->nextCommand(), QByteArray("REMOTE ON;\n"));
}

// A valid reply has nine comma-separated fields. The first and third, in quotes, become the
// reported product name and serial, and the ninth is the status with its semicolon.
void tst_ControlChannel::deviceInfoReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("reported");
    const QString info = QStringLiteral("info: Vexa 6G|SN1234");
    QTest::newRow("nine fields") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,0;\r\n")
                                 << QStringList { info };
    // The identity is reported before the closing code is judged, so a refused reply still leaves
    // an info event ahead of the error.
    QTest::newRow("device code after identity")
        << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,3;\n")
        << QStringList { info, failure(3) };
    QTest::newRow("code not a number")
        << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,x;\n")
        << QStringList { info, failure(-1) };
    // With the wrong number of fields nothing is reported but the error, although the name and
    // serial themselves are well formed.
    QTest::newRow("eight fields") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,0;\n")
                                  << QStringList { failure(-1) };
    QTest::newRow("ten fields") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,f,0;\n")
                                << QStringList { failure(-1) };
    QTest::newRow("field 3 unquoted")
        << QByteArray("\"Vexa 6G\",\"1.0\",SN1234,a,b,c,d,e,0;\n") << QStringList { failure(-1) };
    // Fields are not trimmed before the quotes are checked: the space in front makes this one
    // count as unquoted.
    QTest::newRow("space before field 3")
        << QByteArray("\"Vexa 6G\",\"1.0\", \"SN1234\",a,b,c,d,e,0;\n")
        << QStringList { failure(-1) };
    QTest::newRow("status line instead") << Ok << QStringList { failure(-1) };
}

void tst_ControlChannel::deviceInfoReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, reported);
    QVERIFY(answerUntil(VexaConnector::SeqDevInfoSent));
    events.clear();
    analyzer->reply(reply);
    // The last event tells success from failure, since an error may follow an info event. Each row
    // has to list at least one event, because last() must not be called on an empty list.
    if (reported.last().startsWith(QLatin1String("error"))) {
        QTRY_COMPARE(events, reported);
        QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);
    } else {
        QCOMPARE(analyzer->nextCommand(), QByteArray("MODE IQSTREAM;\n"));
        // No waiting here: the information has to be reported by the time the next command has
        // arrived.
        QCOMPARE(events, reported);
    }
}

// A list reply is a count line, then that many lines of quoted text and value, then a status line.
// Values and counts end in a comma, the status in a semicolon.
void tst_ControlChannel::listReply_data()
{
    QTest::addColumn<int>("query");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("reported");
    const int rbw = VexaConnector::SeqRbwListSent;
    const int rl = VexaConnector::SeqRlListSent;
    QTest::newRow("empty") << rbw << QByteArray("0,\n0;\n")
                           << QStringList { QStringLiteral("rbw: ") };
    // Entries are passed on in the order received, not sorted by value.
    QTest::newRow("two entries in order")
        << rbw << QByteArray("2,\n\"1 MHz\",1000000,\n\"400 kHz\",400000,\n0;\n")
        << QStringList { QStringLiteral("rbw: 1 MHz=1000000, 400 kHz=400000") };
    QTest::newRow("white space around") << rbw << QByteArray("1, \r\n\"a\",1,\t\r\n 0; \r\n")
                                        << QStringList { QStringLiteral("rbw: a=1") };
    // The single quote character serves as both the opening and the closing one, which leaves an
    // empty text instead of an error.
    QTest::newRow("lone quote") << rbw << QByteArray("1,\n\",5,\n0;\n")
                                << QStringList { QStringLiteral("rbw: =5") };
    // Treated like an empty list: the line after the count is read as the closing status.
    QTest::newRow("count below -1")
        << rbw << QByteArray("-5,\n0;\n") << QStringList { QStringLiteral("rbw: ") };
    // -1 leaves both counters at zero: the next line is a count line again.
    QTest::newRow("count -1") << rbw << QByteArray("-1,\n1,\n\"a\",1,\n0;\n")
                              << QStringList { QStringLiteral("rbw: a=1") };
    // No analyzer lists more than 1024 entries; a longer list is refused
    // before any entry is read.
    QTest::newRow("1024 entries") << rbw
                                  << "1024,\n" + QByteArray("\"a\",1,\n").repeated(1024) + "0;\n"
                                  << QStringList { QStringLiteral("rbw: ")
                                         + QStringLiteral("a=1, ").repeated(1023)
                                         + QStringLiteral("a=1") };
    // 1024 is still within the limit, so the failure comes later, when "0;" stands where the
    // second entry is due.
    QTest::newRow("1024 announced, 1 sent")
        << rbw << QByteArray("1024,\n\"a\",1,\n0;\n") << QStringList { failure(-1) };
    QTest::newRow("1025 announced")
        << rbw << QByteArray("1025,\n\"a\",1,\n0;\n")
        << QStringList { QStringLiteral("error: Vexa list reply announces 1025 entries, "
                                        "more than 1024") };
    // Sent to the level query, so the limit is checked for both lists, here with the largest value
    // a 32-bit signed count can hold.
    QTest::newRow("largest count")
        << rl << QByteArray("2147483647,\n0;\n")
        << QStringList { QStringLiteral("error: Vexa list reply announces 2147483647 entries, "
                                        "more than 1024") };
    // "0;" is read as the third entry and fails; a short list is never accepted early.
    QTest::newRow("fewer than announced")
        << rbw << QByteArray("3,\n\"a\",1,\n\"b\",2,\n0;\n") << QStringList { failure(-1) };
    // After the one announced entry the status is due, so the second entry is judged as a status
    // line and fails.
    QTest::newRow("more than announced")
        << rbw << QByteArray("1,\n\"a\",1,\n\"b\",2,\n0;\n") << QStringList { failure(-1) };
    QTest::newRow("value not a number")
        << rbw << QByteArray("1,\n\"a\",abc,\n0;\n") << QStringList { failure(-1) };
    QTest::newRow("closing code") << rbw << QByteArray("1,\n\"a\",1,\n4;\n")
                                  << QStringList { failure(4) };
    // The code 5 is not passed on: where a count is due, a status line is simply malformed and
    // gives -1.
    QTest::newRow("status line instead of count")
        << rbw << QByteArray("5;\n") << QStringList { failure(-1) };
    QTest::newRow("levels") << rl << QByteArray("2,\n\"-7.5 dBm\",-7.5,\n\"0 dBm\",0,\n0;\n")
                            << QStringList { QStringLiteral("rl: -7.5 dBm=-7.5, 0 dBm=0") };
    QTest::newRow("levels closing code")
        << rl << QByteArray("1,\n\"a\",1,\n-2;\n") << QStringList { failure(-2) };
}

void tst_ControlChannel::listReply()
{
    QFETCH(int, query);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, reported);
    QVERIFY(answerUntil(VexaConnector::SequenceState(query)));
    events.clear();
    analyzer->reply(reply);
    if (reported.last().startsWith(QLatin1String("error"))) {
        QTRY_COMPARE(events, reported);
        QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);
        return;
    }
    // The bandwidth list is followed by the level query, the level list by the choice of
    // bandwidth.
    const QByteArray next = query == VexaConnector::SeqRbwListSent
        ? QByteArray("RL_LIST?;\n")
        : QByteArray("IQSTREAM_RBW 400000;\n");
    QCOMPARE(analyzer->nextCommand(), next);
    QCOMPARE(events, reported);
}

void tst_ControlChannel::listEmptiedWhenQueriedAgain()
{
    // Two entries land in the list before the reply fails.
    QVERIFY(answerUntil(VexaConnector::SeqRbwListSent));
    // Three entries are announced, but the status line comes after two, so the run ends with "a"
    // and "b" already read.
    analyzer->reply("3,\n\"a\",1,\n\"b\",2,\n0;\n");
    QTRY_COMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);

    // The analyzer may still hold the first run's socket right after the restart. Waiting for a
    // different one keeps answerUntil() from reading commands on the old connection.
    QPointer<QTcpSocket> oldControl = analyzer->control();
    events.clear();
    startAgainst(*connector, *analyzer);
    QTRY_VERIFY(analyzer->control() != oldControl);
    QVERIFY(answerUntil(VexaConnector::SeqRlListSent));
    // The match is on the whole event, so leftovers from the first run, such as "a=1, b=2" in
    // front, would make it fail. Other events, like the connection reports, may stand beside it.
    QVERIFY(events.contains(QStringLiteral("rbw: 400 kHz=400000, 1 MHz=1000000")));
}

void tst_ControlChannel::connectedStateOutsideConnecting()
{
    QVERIFY(answerUntil(VexaConnector::SeqRemoteSent));
    events.clear();
    // The slot is called by name. QVERIFY catches a renamed slot or changed argument, and as both
    // objects live in one thread the call has finished when it returns. In mid-sequence the state
    // must neither restart the commands nor be reported.
    QVERIFY(QMetaObject::invokeMethod(connector.get(), "handleVexaConnectionState",
        Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::ConnectedState)));
    QVERIFY(analyzer->noCommandWithin(100));
    QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqRemoteSent);
    QVERIFY(events.isEmpty());

    connector->stop();
    // Whatever stop() itself reports is not part of this check.
    events.clear();
    QVERIFY(QMetaObject::invokeMethod(connector.get(), "handleVexaConnectionState",
        Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::ConnectedState)));
    QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);
    QVERIFY(events.isEmpty());
}

void tst_ControlChannel::newStartAfterError()
{
    // The failure comes halfway, with the device information already taken, so the second run has
    // to get through all the steps on a connector that carries state from the first.
    QVERIFY(answerUntil(VexaConnector::SeqModeSent));
    analyzer->reply("2;\n");
    QTRY_COMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);

    QPointer<QTcpSocket> oldControl = analyzer->control();
    startAgainst(*connector, *analyzer);
    QTRY_VERIFY(analyzer->control() != oldControl);
    QVERIFY(runToReady());
}

void tst_ControlChannel::strayLineIsDropped()
{
    QVERIFY(runToReady());
    events.clear();
    // A line that answers no command; it must not be taken for the reply
    // to the next one.
    analyzer->reply("7;\n");
    // Also gives the connector time to read and drop the line before the next command is written.
    // If it were still unread then, it would pass for the reply to IQSTREAM_FCENT and end the run
    // with code 7.
    QVERIFY(analyzer->noCommandWithin(100));
    connector->setFCenter(5);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_FCENT 5;\n"));
    analyzer->reply(Ok);
    QTRY_COMPARE(probe(*connector).sequenceState(), VexaConnector::SeqReady);
    QVERIFY(events.isEmpty());
}

void tst_ControlChannel::startOfStreamingValues()
{
    // Recorded while the start-up sequence runs and sent, the frequency
    // first, as soon as the stream is up: the analyzer is where the client
    // and the window say it is.
    connector->setAttenuation(30.0f);
    connector->setReferenceLevel(-20.0f);
    connector->setFCenter(5);
    connector->setReferenceLevel(-10.0f);
    // The last argument is the number of tuning commands to expect after the start-up sequence:
    // three, one for each kind of value, although four values were set.
    QVERIFY(analyzer->runStartup(FakeAnalyzer::defaultDeviceInfo(), 3));
    // The order is fixed and does not follow the calls above, where the attenuation came first. Of
    // the two reference levels only the later one, -10, is sent.
    QCOMPARE(analyzer->initialTuning,
        QByteArrayList(
            { "IQSTREAM_FCENT 5;\n", "IQSTREAM_RL -10.000000;\n", "IQSTREAM_ATT 30.000000;\n" }));
    QTRY_COMPARE(probe(*connector).sequenceState(), VexaConnector::SeqReady);
    QVERIFY(analyzer->noCommandWithin(100));
}

void tst_ControlChannel::latestValueWinsWhileReplyAwaited()
{
    QVERIFY(runToReady());
    // The largest 32-bit unsigned value: if it were formatted as signed, the command would carry
    // -1.
    connector->setFCenter(4294967295u);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_FCENT 4294967295;\n"));
    // The flag clears when the command is written, not on its reply.
    QVERIFY(!probe(*connector).isFCenterPending());
    // While the first reply is owed these calls only record. The 2 replaces the 1, which never
    // reaches the analyzer.
    connector->setFCenter(1);
    connector->setFCenter(2);
    connector->setAttenuation(20.0f);
    connector->setReferenceLevel(-7.5f);
    QVERIFY(analyzer->noCommandWithin(100));

    // Each reply releases one command, in the order frequency, reference level, attenuation, even
    // though the attenuation was set before the level.
    analyzer->reply(Ok);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_FCENT 2;\n"));
    analyzer->reply(Ok);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_RL -7.500000;\n"));
    analyzer->reply(Ok);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_ATT 20.000000;\n"));
    analyzer->reply(Ok);
    QVERIFY(analyzer->noCommandWithin(100));
}

void tst_ControlChannel::refusedTuning_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("code");
    QTest::newRow("refused") << QByteArray("3;\n") << 3;
    // Neither a number nor a semicolon, so it is reported as -1, just as during the start-up
    // sequence.
    QTest::newRow("malformed") << QByteArray("OK\n") << -1;
}

void tst_ControlChannel::refusedTuning()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, code);
    QVERIFY(runToReady());
    events.clear();
    // The connector is ready, so the attenuation is written at once and the reference level has to
    // wait for its reply.
    connector->setAttenuation(10.0f);
    connector->setReferenceLevel(-20.0f);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_ATT 10.000000;\n"));
    analyzer->reply(reply);
    QTRY_COMPARE(events, QStringList { failure(code) });
    QCOMPARE(probe(*connector).sequenceState(), VexaConnector::SeqIdle);
    // The attenuation's flag was cleared when its command was written; the reference level never
    // went out, so its flag outlives the failure.
    QVERIFY(!probe(*connector).isAttenuationPending());
    QVERIFY(probe(*connector).isReferenceLevelPending());
    // Nothing of the failed run is written afterwards.
    connector->setFCenter(7);
    // Neither the new frequency nor the reference level still marked as pending may be sent while
    // the connector is idle.
    QVERIFY(analyzer->noCommandWithin(100));
}

void tst_ControlChannel::tuningLogLines()
{
    // Catches messages from here on, with the connection made but no start-up command answered
    // yet.
    LogCatcher log;
    // Outside streaming nothing is written, so nothing is logged.
    connector->setReferenceLevel(-3.0f);
    QVERIFY(log.lines.isEmpty());
    // Two tuning commands this time: the default frequency and the level recorded above.
    QVERIFY(analyzer->runStartup(FakeAnalyzer::defaultDeviceInfo(), 2));
    QCOMPARE(analyzer->initialTuning,
        QByteArrayList({ "IQSTREAM_FCENT 100000000;\n", "IQSTREAM_RL -3.000000;\n" }));
    connector->setReferenceLevel(-7.5f);
    QCOMPARE(analyzer->nextCommand(), QByteArray("IQSTREAM_RL -7.500000;\n"));
    // A line holds the command as sent, its line feed included, between square brackets. The
    // start-up commands ran under the same catcher and must not appear.
    const QStringList expected = { QStringLiteral("[IQSTREAM_FCENT 100000000;\n]"),
        QStringLiteral("[IQSTREAM_RL -3.000000;\n]"),
        QStringLiteral("[IQSTREAM_RL -7.500000;\n]") };
    QCOMPARE(log.lines, expected);
    QVERIFY(log.locationEmpty);
    // One category for each of the three lines; "default" is the one Qt uses for messages logged
    // without a category of their own.
    QCOMPARE(log.categories, QByteArrayList({ "default", "default", "default" }));
}

// The sockets need an event loop but no window system, so a core application is enough and the
// test runs without a display.
QTEST_GUILESS_MAIN(tst_ControlChannel)
#include "tst_controlchannel.moc"
