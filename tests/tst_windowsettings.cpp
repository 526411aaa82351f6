// The window remembers the settings it accepted and the choices made, shows
// the defaults on a first run and in place of a stored value it cannot use,
// and goes back to them on request.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "mainwindow.h"
#include "metatypes.h"
#include "rtlsessionhub.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDirIterator>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Every test function works on one settings store, which init() empties. Most tests build a
// window, change or start something, destroy it, and check what a second window takes from the
// store, because only a new window proves that a value was really stored.
class tst_WindowSettings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstRunShowsDefaults();
    void reopensWithTheLastSettings();
    void restoresDefaults();
    void nothingRememberedWithoutAnOrganisation();
    void remembersTheAutomaticReferenceLevel();
    void remembersAListedBandwidth();
    void unreadableValuesGiveDefaults_data();
    void unreadableValuesGiveDefaults();
    void choicesNoLongerListedGiveDefaults();

private:
    // Holds the whole settings tree for as long as the test object lives and is deleted with it,
    // so the user's own settings stay out of the run.
    QTemporaryDir settingsDir;
};

namespace {

struct Window {
    template <typename T> T *child(const char *name) const
    {
        // Searches the whole object tree, and both the object name and the type must match. A
        // renamed widget therefore gives null here, not a compile error.
        return window->findChild<T *>(QLatin1String(name));
    }
    QString text(const char *name) const { return child<QLineEdit>(name)->text(); }

    // The order of these two members matters: connector is looked up in window, so window must be
    // initialised first. The window's object tree owns the connector, so the pointer dangles once
    // window is reset.
    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>();
    VexaConnector *connector = window->findChild<VexaConnector *>();
};

QString freePort()
{
    // Port 0 lets the system pick an unused port. The server closes when the function returns,
    // which frees the number for the window to listen on. A failed listen gives an empty string.
    QTcpServer finder;
    return finder.listen(QHostAddress::LocalHost, 0) ? QString::number(finder.serverPort())
                                                     : QString();
}

// Streams from the fake analyzer with the given listen port, so that the
// reference level list arrives and a run is accepted.
bool runAgainst(Window &w, FakeAnalyzer &analyzer, const QString &listenPort)
{
    // The analyzer must already be listening, since its control port is typed into the window. The
    // click comes last because a start takes the fields as they stand at that moment.
    w.child<QLineEdit>("vexaIP")->setText(QStringLiteral("127.0.0.1"));
    w.child<QLineEdit>("vexaPort")->setText(QString::number(analyzer.controlPort()));
    w.child<QLineEdit>("rtlListenPort")->setText(listenPort);
    w.child<QPushButton>("startButton")->click();
    return runToReady(*w.connector, analyzer, 3);
}

// As runAgainst, answering whatever bandwidth the start-up asks for; returns
// that command, empty on a failure.
QByteArray runAnyBandwidth(Window &w, FakeAnalyzer &analyzer, const QString &listenPort)
{
    // The same fields as in runAgainst, but the command exchange is played out here, so that the
    // bandwidth command is handed back to the caller and not compared with a fixed one.
    w.child<QLineEdit>("vexaIP")->setText(QStringLiteral("127.0.0.1"));
    w.child<QLineEdit>("vexaPort")->setText(QString::number(analyzer.controlPort()));
    w.child<QLineEdit>("rtlListenPort")->setText(listenPort);
    w.child<QPushButton>("startButton")->click();
    if (!analyzer.waitForControl())
        return {};
    QByteArray bandwidth;
    for (;;) {
        // Commands are taken one at a time and each gets one reply. An empty command means that
        // none came, and ends the exchange as a failure.
        const QByteArray command = analyzer.nextCommand();
        if (command.isEmpty())
            return {};
        if (command.startsWith("DEV_INFO"))
            analyzer.reply(FakeAnalyzer::defaultDeviceInfo());
        else if (command.startsWith("IQSTREAM_RBW_LIST"))
            analyzer.reply(FakeAnalyzer::defaultRbwList());
        else if (command.startsWith("RL_LIST"))
            analyzer.reply(FakeAnalyzer::defaultReferenceLevelList());
        else
            analyzer.reply("0;\n");
        // The trailing space matters: without it the query IQSTREAM_RBW_LIST would match too and
        // be returned as if it were the setting.
        if (command.startsWith("IQSTREAM_RBW "))
            bandwidth = command;
        // Tested after the reply has gone out, so the command that starts the stream is answered
        // before the loop ends.
        if (command.startsWith("STREAM_STATE"))
            break;
    }
    // Also empty when the start-up reached the stream without ever setting a bandwidth, so a
    // comparison with an expected command fails in that case as well.
    return analyzer.waitForStream() ? bandwidth : QByteArray();
}

// What a window shows and sets up from its settings, one line each.
QStringList shown(const Window &w)
{
    const BandwidthChoice bandwidth = w.connector->bandwidthChoice();
    QStringList lines;
    // The widget name becomes the start of the line. unreadableValuesGiveDefaults finds lines by
    // such prefixes, so the names and the order here must agree with its list of defaults.
    for (const char *name : { "vexaIP", "vexaPort", "rtlListenIP", "rtlListenPort",
             "rtlAllowedClients", "rtlControllingClients" })
        lines << QLatin1String(name) + QLatin1Char('=') + w.text(name);
    lines << QStringLiteral("attenuation=%1")
                 .arg(w.child<QComboBox>("vexaAttenuation")->currentText());
    lines << QStringLiteral("output=%1").arg(int(w.connector->rtlSessions()->outputMode()));
    lines << QStringLiteral("clients=%1").arg(w.connector->rtlSessions()->clientLimit());
    // Kind and value share a line, so a choice that fell back to the right kind but kept a stale
    // value still differs from the default, which ends in 0.
    lines
        << QStringLiteral("bandwidth=%1 %2").arg(int(bandwidth.kind)).arg(double(bandwidth.value));
    lines << QStringLiteral("automatic level=%1")
                 .arg(w.child<QCheckBox>("vexaRefLvlAuto")->isChecked());
    return lines;
}

// Settings files under dir, other than the test's own store.
QStringList settingsFilesBesides(const QString &dir, const QString &ownFolder)
{
    QStringList files;
    // Hidden files are included because a settings file with a leading dot would otherwise escape
    // the search.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The closing slash limits the exception to that very folder: with RememberTest as the own
        // folder, a file under RememberTest2 would still be reported.
        if (!path.startsWith(dir + QLatin1Char('/') + ownFolder + QLatin1Char('/')))
            files << path;
    }
    return files;
}

} // namespace

void tst_WindowSettings::initTestCase()
{
    registerMetaTypes();
    QVERIFY(settingsDir.isValid());
    // Has to come before the first QSettings is created, since setPath does not affect existing
    // objects. The two names below then lead every default-constructed QSettings, in the tests and
    // in the window, to the same store.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("RememberTest"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_windowsettings"));
}

// Runs before every test function and every data row. The organisation name is set again because
// nothingRememberedWithoutAnOrganisation clears it, and a failed check there returns before the
// name is put back.
void tst_WindowSettings::init()
{
    QCoreApplication::setOrganizationName(QStringLiteral("RememberTest"));
    QSettings().clear();
}

void tst_WindowSettings::firstRunShowsDefaults()
{
    // init() has just emptied the store, so whatever this window shows comes from its built-in
    // defaults.
    Window w;
    QCOMPARE(w.text("vexaIP"), QStringLiteral("192.168.1.100"));
    QCOMPARE(w.text("vexaPort"), QStringLiteral("55555"));
    QCOMPARE(w.text("rtlListenIP"), QStringLiteral("127.0.0.1"));
    QCOMPARE(w.text("rtlListenPort"), QStringLiteral("1234"));
    QCOMPARE(w.child<QComboBox>("vexaAttenuation")->currentIndex(), 0);
    // A clean band at the client's rate, with the bandwidth following it.
    QCOMPARE(w.connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);
    QCOMPARE(w.connector->rtlSessions()->clientLimit(), 1);
    QCOMPARE(w.connector->bandwidthChoice(), BandwidthChoice::automatic());
}

void tst_WindowSettings::reopensWithTheLastSettings()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    const QString listenPort = freePort();
    {
        // The inner block destroys this window before the next one is opened. The values differ
        // from a first run's, such as ZeroInsertion for Resampled and a limit of 4 for 1, so a
        // window that stored nothing would fail the checks below.
        Window w;
        // The entries go up in steps of 10 dB from 0dB, so index 2 is the 20dB that the second
        // window must show and send.
        w.child<QComboBox>("vexaAttenuation")->setCurrentIndex(2);
        w.connector->rtlSessions()->setOutputMode(RtlOutputMode::ZeroInsertion);
        w.connector->rtlSessions()->setClientLimit(4);
        w.connector->setBandwidthChoice(BandwidthChoice());
        w.child<QLineEdit>("rtlAllowedClients")->setText(QStringLiteral("127.0.0.0/8, ::1"));
        w.child<QLineEdit>("rtlControllingClients")->setText(QStringLiteral("127.0.0.1"));
        QVERIFY(runAgainst(w, analyzer, listenPort));
        // The second of the analyzer's reference levels.
        w.child<QComboBox>("vexaRefLvl")->setCurrentIndex(1);
        // Choosing a level during a run sends it at once. The command must be read and answered
        // here, or it would still be waiting when the run ends.
        QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_RL -10.000000;\n"));
        analyzer.reply("0;\n");
        w.child<QPushButton>("startButton")->click();
        // Typed but never accepted by a start: not remembered.
        w.child<QLineEdit>("rtlListenIP")->setText(QStringLiteral("::1"));
    }

    Window again;
    QCOMPARE(again.text("vexaIP"), QStringLiteral("127.0.0.1"));
    QCOMPARE(again.text("vexaPort"), QString::number(analyzer.controlPort()));
    QCOMPARE(again.text("rtlListenIP"), QStringLiteral("127.0.0.1"));
    QCOMPARE(again.text("rtlListenPort"), listenPort);
    QCOMPARE(again.child<QComboBox>("vexaAttenuation")->currentText(), QStringLiteral("20dB"));
    QCOMPARE(again.connector->rtlSessions()->outputMode(), RtlOutputMode::ZeroInsertion);
    QCOMPARE(again.connector->rtlSessions()->clientLimit(), 4);
    QCOMPARE(again.connector->bandwidthChoice(), BandwidthChoice());
    QCOMPARE(again.text("rtlAllowedClients"), QStringLiteral("127.0.0.0/8, ::1"));
    QCOMPARE(again.text("rtlControllingClients"), QStringLiteral("127.0.0.1"));

    // The remembered level is the one shown, and sent, when the list comes.
    QVERIFY(runAgainst(again, analyzer, listenPort));
    // In the start-up's tuning commands the reference level is entry 1 and the attenuation entry
    // 2. value() gives an empty array for a missing entry, so a short list fails the comparison
    // and does not read out of range.
    QCOMPARE(analyzer.initialTuning.value(1), QByteArray("IQSTREAM_RL -10.000000;\n"));
    QCOMPARE(analyzer.initialTuning.value(2), QByteArray("IQSTREAM_ATT 20.000000;\n"));
    QCOMPARE(again.child<QComboBox>("vexaRefLvl")->currentIndex(), 1);
    // The lists are in force for the run.
    QCOMPARE(again.connector->rtlSessions()->access().allowed().text(),
        QStringLiteral("127.0.0.0/8, ::1/128"));
    QVERIFY(!again.connector->rtlSessions()->access().mayControl(
        QHostAddress(QStringLiteral("127.0.0.2"))));
    again.child<QPushButton>("startButton")->click();
}

void tst_WindowSettings::restoresDefaults()
{
    {
        // Written before the window exists, because the window takes its settings while it is
        // being built. The block ends the QSettings object first.
        QSettings stored;
        stored.setValue(QStringLiteral("vexa/address"), QStringLiteral("10.0.0.7"));
        stored.setValue(QStringLiteral("rtl/outputMode"), QStringLiteral("zero-insertion"));
        stored.setValue(QStringLiteral("bandwidth/kind"), QStringLiteral("default"));
        stored.setValue(QStringLiteral("levels/attenuationDb"), 50);
    }
    Window w;
    QCOMPARE(w.text("vexaIP"), QStringLiteral("10.0.0.7"));
    // The pointer is checked before use, so a missing button is reported as a failure and does not
    // crash the test.
    auto *restore = w.child<QPushButton>("restoreDefaults");
    QVERIFY(restore && restore->isEnabled());
    restore->click();
    // Forgotten at once, not only overwritten when the window closes.
    QVERIFY2(QSettings().allKeys().isEmpty(), qPrintable(QSettings().allKeys().join(u' ')));
    QCOMPARE(w.text("vexaIP"), QStringLiteral("192.168.1.100"));
    QCOMPARE(w.child<QComboBox>("vexaAttenuation")->currentIndex(), 0);
    QCOMPARE(w.connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);
    QCOMPARE(w.connector->bandwidthChoice(), BandwidthChoice::automatic());
    // Closed by hand, as w would otherwise outlive the second window. Closing may write settings
    // again, and what it writes must still amount to the defaults.
    w.window.reset();

    Window again;
    QCOMPARE(again.text("vexaIP"), QStringLiteral("192.168.1.100"));
    QCOMPARE(again.connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);
    QCOMPARE(again.connector->bandwidthChoice(), BandwidthChoice::automatic());
}

void tst_WindowSettings::nothingRememberedWithoutAnOrganisation()
{
    // Without an organisation QSettings would still write, under a folder
    // of its own choosing ("Unknown Organization"): no file may appear
    // anywhere in the settings folder. The other window tests rely on this.
    QCoreApplication::setOrganizationName(QString());
    {
        // Goes through the actions that could write: a changed choice, a restore, and another
        // change after it, so that the window also closes with something other than the defaults.
        Window w;
        w.child<QLineEdit>("vexaIP")->setText(QStringLiteral("10.0.0.8"));
        w.child<QComboBox>("vexaAttenuation")->setCurrentIndex(3);
        w.child<QPushButton>("restoreDefaults")->click();
        w.child<QComboBox>("vexaAttenuation")->setCurrentIndex(3);
    }
    // Looked up only after the window is gone, so files written on closing are found too. The
    // test's own folder is left out because init() may have created a file there.
    const QStringList written =
        settingsFilesBesides(settingsDir.path(), QStringLiteral("RememberTest"));
    QVERIFY2(written.isEmpty(), qPrintable(written.join(u' ')));
    QCoreApplication::setOrganizationName(QStringLiteral("RememberTest"));
    // With the name back, this opens the test's own store, the one folder the file search skipped.
    // It must have stayed empty as well.
    QVERIFY(QSettings().allKeys().isEmpty());
}

void tst_WindowSettings::remembersTheAutomaticReferenceLevel()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    const QString listenPort = freePort();
    {
        Window w;
        // Off on a first run, so the checks on the second window can only pass through the store.
        QVERIFY(!w.connector->automaticReferenceLevel());
        w.child<QCheckBox>("vexaRefLvlAuto")->setChecked(true);
        QVERIFY(w.connector->automaticReferenceLevel());
        QVERIFY(runAgainst(w, analyzer, listenPort));
        // It starts at the highest listed level, not at the one shown, and
        // the list only shows the level in force.
        QCOMPARE(analyzer.initialTuning.value(1), QByteArray("IQSTREAM_RL 0.000000;\n"));
        QVERIFY(!w.child<QComboBox>("vexaRefLvl")->isEnabled());
        // The list follows the level through the event loop, so the check is repeated until the
        // text arrives or the time runs out.
        QTRY_COMPARE(w.child<QComboBox>("vexaRefLvl")->currentText(), QStringLiteral("0 dBm"));
        w.child<QPushButton>("startButton")->click();
    }
    Window again;
    QVERIFY(again.child<QCheckBox>("vexaRefLvlAuto")->isChecked());
    QVERIFY(again.connector->automaticReferenceLevel());
    // Restoring must reach both the check box and the connector. If only one changed, the window
    // would show a mode that is not in force.
    again.child<QPushButton>("restoreDefaults")->click();
    QVERIFY(!again.child<QCheckBox>("vexaRefLvlAuto")->isChecked());
    QVERIFY(!again.connector->automaticReferenceLevel());
}

void tst_WindowSettings::remembersAListedBandwidth()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    const QString listenPort = freePort();
    {
        Window w;
        QVERIFY(runAgainst(w, analyzer, listenPort));
        auto *bandwidth = w.child<QComboBox>("vexaBandwidth");
        // findText gives -1 for a missing entry, which selects nothing, and the command check
        // below then fails. The entry 1 MHz is sent as 1000000 Hz.
        bandwidth->setCurrentIndex(bandwidth->findText(QStringLiteral("1 MHz")));
        QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_RBW 1000000;\n"));
        analyzer.reply("0;\n");
        w.child<QPushButton>("startButton")->click();
    }
    // The run below uses runAnyBandwidth because the start-up check behind runAgainst expects the
    // first run's bandwidth, not a remembered one.
    Window again;
    // Comparing floats for equality is exact here: 1000000 is a whole number below 2^24, which a
    // float holds without rounding.
    QCOMPARE(again.connector->bandwidthChoice(), BandwidthChoice::listed(1e6f));
    // Sent by the start-up and shown once the list has come.
    QCOMPARE(runAnyBandwidth(again, analyzer, listenPort), QByteArray("IQSTREAM_RBW 1000000;\n"));
    QTRY_COMPARE(again.child<QComboBox>("vexaBandwidth")->currentText(), QStringLiteral("1 MHz"));
    again.child<QPushButton>("startButton")->click();
}

void tst_WindowSettings::unreadableValuesGiveDefaults_data()
{
    // Stored values the window cannot use, each in place of a valid store,
    // and the line of shown() that must show its first-run value.
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QString>("setting");
    // The setting is a line prefix of shown(), equals sign included. It must match exactly, or the
    // row would check no line against its default.
    const auto row = [](const char *name, const char *setting, QVariantMap stored) {
        QTest::newRow(name) << stored << QString::fromLatin1(setting);
    };
    // Pairs a valid kind with the given value, so that the value alone is the reason to refuse the
    // entry.
    const auto listed = [](const QVariant &value) {
        return QVariantMap { { QStringLiteral("bandwidth/kind"), QStringLiteral("listed") },
            { QStringLiteral("bandwidth/value"), value } };
    };
    row("output mode",
        "output=", { { QStringLiteral("rtl/outputMode"), QStringLiteral("stereo") } });
    row("client limit text",
        "clients=", { { QStringLiteral("rtl/clientLimit"), QStringLiteral("many") } });
    // Reads as a number but lies far beyond the range of an int, so it must be refused before any
    // conversion to one.
    row("client limit huge",
        "clients=", { { QStringLiteral("rtl/clientLimit"), QStringLiteral("1e30") } });
    // Text that converts to a floating-point NaN. Every ordering comparison with NaN is false, so
    // a check that only rejects values below or above the limits would let it pass.
    row("client limit nan",
        "clients=", { { QStringLiteral("rtl/clientLimit"), QStringLiteral("nan") } });
    row("attenuation text",
        "attenuation=", { { QStringLiteral("levels/attenuationDb"), QStringLiteral("loud") } });
    // A number within the range of the list but between two of its entries, 20 and 30 dB. It must
    // give 0dB, not the nearest step.
    row("attenuation off the steps",
        "attenuation=", { { QStringLiteral("levels/attenuationDb"), 25 } });
    row("attenuation huge",
        "attenuation=", { { QStringLiteral("levels/attenuationDb"), QStringLiteral("-1e30") } });
    row("automatic level text", "automatic level=",
        { { QStringLiteral("levels/automaticReferenceLevel"), QStringLiteral("perhaps") } });
    row("bandwidth kind",
        "bandwidth=", { { QStringLiteral("bandwidth/kind"), QStringLiteral("sideways") } });
    row("listed bandwidth text", "bandwidth=", listed(QStringLiteral("wide")));
    row("listed bandwidth negative", "bandwidth=", listed(-400000));
    // The store the test writes around this row has no bandwidth/value key either, so the kind
    // really stands without its value.
    row("listed bandwidth missing",
        "bandwidth=", { { QStringLiteral("bandwidth/kind"), QStringLiteral("listed") } });
}

void tst_WindowSettings::unreadableValuesGiveDefaults()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QString, setting);
    // What a first run shows (firstRunShowsDefaults), line by line.
    const QStringList defaults = { QStringLiteral("vexaIP=192.168.1.100"),
        QStringLiteral("vexaPort=55555"), QStringLiteral("rtlListenIP=127.0.0.1"),
        QStringLiteral("rtlListenPort=1234"), QStringLiteral("rtlAllowedClients="),
        QStringLiteral("rtlControllingClients="), QStringLiteral("attenuation=0dB"),
        QStringLiteral("output=%1").arg(int(RtlOutputMode::Resampled)), QStringLiteral("clients=1"),
        QStringLiteral("bandwidth=%1 0").arg(int(BandwidthChoice::Automatic)),
        QStringLiteral("automatic level=0") };
    // Confirms the list against a window on the empty store before anything is written. The
    // temporary window is destroyed at the end of this statement, so nothing it writes on closing
    // can replace the values stored below.
    QCOMPARE(shown(Window()), defaults);
    {
        // A store that differs from the defaults in the values around, so
        // that a value taken from the wrong key shows.
        QSettings settings;
        settings.setValue(QStringLiteral("rtl/outputMode"), QStringLiteral("zero-insertion"));
        settings.setValue(QStringLiteral("rtl/clientLimit"), 3);
        settings.setValue(QStringLiteral("levels/attenuationDb"), 40);
        settings.setValue(QStringLiteral("levels/automaticReferenceLevel"), true);
        settings.setValue(QStringLiteral("bandwidth/kind"), QStringLiteral("default"));
        // Applied last, so the row's values replace the valid ones: in the row "client limit text"
        // the limit 3 becomes "many", while the output mode stays zero-insertion.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    const QStringList loaded = shown(Window());
    // Checked first because the loop reads both lists by the same index.
    QCOMPARE(loaded.size(), defaults.size());
    // The line under test must equal its default and the other stored settings must differ from
    // theirs, so one bad value may not reset its neighbours. The six text fields are skipped, as
    // this store leaves them unset. The match is case-sensitive: "Clients=" skips
    // rtlAllowedClients= and rtlControllingClients= but still checks clients=1.
    for (int i = 0; i < defaults.size(); ++i) {
        if (defaults.at(i).startsWith(setting))
            QCOMPARE(loaded.at(i), defaults.at(i));
        else if (!defaults.at(i).contains(QLatin1String("IP="))
            && !defaults.at(i).contains(QLatin1String("Port="))
            && !defaults.at(i).contains(QLatin1String("Clients=")))
            QVERIFY2(loaded.at(i) != defaults.at(i), qPrintable(loaded.at(i)));
    }
}

void tst_WindowSettings::choicesNoLongerListedGiveDefaults()
{
    // Chosen from an earlier analyzer's lists: neither 2.5 MHz nor -15 dBm
    // is on this one's.
    {
        QSettings settings;
        settings.setValue(QStringLiteral("bandwidth/kind"), QStringLiteral("listed"));
        settings.setValue(QStringLiteral("bandwidth/value"), 2.5e6);
        settings.setValue(QStringLiteral("levels/referenceLevel"), -15.0);
    }
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    Window w;
    // The choice is taken over as stored, because no list has arrived yet to hold it against. It
    // can only be dropped during the run.
    QCOMPARE(w.connector->bandwidthChoice(), BandwidthChoice::listed(2.5e6f));
    // The start-up asks for the first run's bandwidth (runStartup checks
    // it), and the first listed level is shown and sent.
    QVERIFY(runAgainst(w, analyzer, freePort()));
    QCOMPARE(analyzer.initialTuning.value(1), QByteArray("IQSTREAM_RL -20.000000;\n"));
    QCOMPARE(w.child<QComboBox>("vexaRefLvl")->currentText(), QStringLiteral("-20 dBm"));
    QCOMPARE(w.child<QComboBox>("vexaBandwidth")->currentText(),
        QStringLiteral("Automatic (client's rate)"));
    // The connector's choice must go back too, not just the entry shown, or the next start would
    // again ask for 2.5 MHz.
    QCOMPARE(w.connector->bandwidthChoice(), BandwidthChoice::automatic());
    w.child<QPushButton>("startButton")->click();
}

// The test class is declared in this source file, so its moc output has to be included below for
// the Q_OBJECT class to link.
QTEST_MAIN(tst_WindowSettings)
#include "tst_windowsettings.moc"
