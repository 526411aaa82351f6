// The three programs' command lines as one table: help and version print
// and exit 0 (the window's without a display), a command line that cannot
// run exits 2, a failure at run time exits 1. The configuration errors
// found only after connecting are in tst_e2e_bridge.

#include <QProcess>
#include <QTcpServer>
#include <QTest>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
// A program still running after this many milliseconds fails its row instead of hanging the test.
constexpr int ExitBoundMs = 10000;

// Stand-ins in the table for ports the test makes at run time.
const QString ClosedPort = QStringLiteral("%closed%");
const QString BusyPort = QStringLiteral("%busy%");

// Cuts at spaces and drops empty parts, so no argument can itself contain a space. Rows that need
// a port marker build their list directly.
QStringList split(const char *arguments)
{
    return QString::fromLatin1(arguments).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

// Qt Test pairs the two slots by name: commandLine_data() fills the table, then commandLine() runs
// once for each row.
class tst_E2ePrograms : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
};

// Each row streams its values in the order of the addColumn calls, with matching types. An empty
// QByteArray puts no demand on that stream, because contains() is true for it.
void tst_E2ePrograms::commandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    // Whether a display is offered (offscreen); help and version need none.
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("exitCode");
    // Expected in standard output and in standard error.
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errors");

    const QString window = QStringLiteral(VEXA_CONNECTOR_PATH);
    const QString bridge = QStringLiteral(VEXA_BRIDGE_PATH);
    const QString simulator = QStringLiteral(VEXA_SIMULATOR_PATH);
    // The leading space and the newline tie the match to the program's name before it and the end
    // of the line after it, so extra text behind the version fails the row.
    const QByteArray version = " " VEXA_VERSION "\n";

    // Without a display the window would abort, so these show it is not made.
    QTest::newRow("window --help") << window << split("--help") << false << ExitOk
                                   << QByteArray("-V, --version") << QByteArray();
    QTest::newRow("window -h") << window << split("-h") << false << ExitOk
                               << QByteArray("~/.config/Belmor/vexa-rtltcp-connector.conf")
                               << QByteArray();
    QTest::newRow("window --version") << window << split("--version") << false << ExitOk
                                      << "vexa-rtltcp-connector" + version << QByteArray();
    QTest::newRow("window -V") << window << split("-V") << false << ExitOk
                               << "vexa-rtltcp-connector" + version << QByteArray();
    // Splits into three arguments, "-platform", "offscreen" and "-V": Qt's option and its value
    // must not be taken for an unknown option or a stray argument.
    QTest::newRow("window, Qt's option and -V")
        << window << split("-platform offscreen -V") << false << ExitOk
        << "vexa-rtltcp-connector" + version << QByteArray();
    // The window's usage errors run with a display offered, so exit code 2 can't be confused with
    // an abort for want of one.
    QTest::newRow("window unknown option") << window << split("--bogus") << true << ExitUsage
                                           << QByteArray() << QByteArray("Unknown option 'bogus'");
    QTest::newRow("window -v is no version")
        << window << split("-v") << true << ExitUsage << QByteArray() << QByteArray("Try --help");
    QTest::newRow("window argument") << window << split("lab1") << true << ExitUsage << QByteArray()
                                     << QByteArray("Unexpected argument \"lab1\"");

    QTest::newRow("bridge --help") << bridge << split("--help") << false << ExitOk
                                   << QByteArray("-f, --frequency") << QByteArray();
    QTest::newRow("bridge -V") << bridge << split("-V") << false << ExitOk
                               << "vexa-rtltcp-bridge" + version << QByteArray();
    // Here -v is accepted, and the run fails only because --vexa is absent, which the expected
    // message names. The simulator's row below expects -v to be unknown.
    QTest::newRow("bridge -v is verbose") << bridge << split("-v") << false << ExitUsage
                                          << QByteArray() << QByteArray("--vexa HOST[:PORT]");
    QTest::newRow("bridge unknown option")
        << bridge << split("--vexa 127.0.0.1 --bogus") << false << ExitUsage << QByteArray()
        << QByteArray("Unknown option 'bogus'");
    QTest::newRow("bridge -g") << bridge << split("--vexa 127.0.0.1 -g 40") << false << ExitUsage
                               << QByteArray() << QByteArray("--reference-level DBM or auto");
    // 5.8G is 5800000000 Hz, above the 32-bit limit of 4294967295.
    QTest::newRow("bridge frequency out of range")
        << bridge << split("--vexa 127.0.0.1 -f 5.8G") << false << ExitUsage << QByteArray()
        << QByteArray("not a frequency from 0 to 4294967295 Hz");
    // The command line is valid, so the refused connection must give 1, not 2. Port 0 lets the
    // system choose the listening port, which avoids a clash with other programs.
    QTest::newRow("bridge, nothing listening")
        << bridge
        << QStringList { QStringLiteral("--vexa"), QStringLiteral("127.0.0.1:") + ClosedPort,
               QStringLiteral("-p"), QStringLiteral("0") }
        << false << ExitFailed << QByteArray() << QByteArray("error: ");

    QTest::newRow("simulator --help") << simulator << split("--help") << false << ExitOk
                                      << QByteArray("-V, --version") << QByteArray();
    QTest::newRow("simulator -V") << simulator << split("-V") << false << ExitOk
                                  << "vexa-simulator" + version << QByteArray();
    QTest::newRow("simulator -v is no version") << simulator << split("-v") << false << ExitUsage
                                                << QByteArray() << QByteArray("Unknown option 'v'");
    // Ports end at 65535; the message must repeat the refused value.
    QTest::newRow("simulator bad port") << simulator << split("--port 70000") << false << ExitUsage
                                        << QByteArray() << QByteArray("70000");
    QTest::newRow("simulator, port taken")
        << simulator << QStringList { QStringLiteral("--port"), BusyPort } << false << ExitFailed
        << QByteArray() << QByteArray("vexa-simulator: ");
}

void tst_E2ePrograms::commandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);

    // Stays in scope, and so keeps its port taken, until the program has exited.
    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost));
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    // Read before close(), since a server that no longer listens reports port 0. The busy server
    // is already listening, so the two numbers differ.
    const QString closedPort = QString::number(closed.serverPort());
    closed.close();
    for (QString &argument : arguments)
        argument.replace(ClosedPort, closedPort)
            .replace(BusyPort, QString::number(busy.serverPort()));

    // Starts from the caller's environment so that the remaining settings still reach the program.
    // All three display variables go, or a developer's desktop would hide a window made in a row
    // without a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QLatin1String(name));
    if (display)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // The busy port's server must keep answering while the program runs.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, ExitBoundMs);
    const QByteArray printed = process.readAllStandardOutput();
    const QByteArray logged = process.readAllStandardError();
    const QByteArray both = "stdout:\n" + printed + "\nstderr:\n" + logged;
    // Checked before the exit code, which means something only after a normal exit.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, both.constData());
    QTEST(process.exitCode(), "exitCode");
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errors);
    // The two streams are read separately, so an error printed to standard output does not satisfy
    // the errors column.
    QVERIFY2(printed.contains(output), both.constData());
    QVERIFY2(logged.contains(errors), both.constData());
}

// Makes a QCoreApplication: the test itself runs without a display, yet has the event loop that
// QProcess and the busy server use.
QTEST_GUILESS_MAIN(tst_E2ePrograms)
#include "tst_e2e_programs.moc"
