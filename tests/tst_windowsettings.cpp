// The window remembers the settings it accepted and the choices made, shows
// the defaults on a first run, and goes back to them on request.

#include "connectorrig.h"
#include "fakeanalyzer.h"
#include "mainwindow.h"
#include "metatypes.h"
#include "rtlsessionhub.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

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

private:
    QTemporaryDir settingsDir;
};

namespace {

struct Window {
    template <typename T> T *child(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    QString text(const char *name) const { return child<QLineEdit>(name)->text(); }

    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>();
    VexaConnector *connector = window->findChild<VexaConnector *>();
};

QString freePort()
{
    QTcpServer finder;
    return finder.listen(QHostAddress::LocalHost, 0) ? QString::number(finder.serverPort())
                                                     : QString();
}

// Streams from the fake analyzer with the given listen port, so that the
// reference level list arrives and a run is accepted.
bool runAgainst(Window &w, FakeAnalyzer &analyzer, const QString &listenPort)
{
    w.child<QLineEdit>("vexaIP")->setText(QStringLiteral("127.0.0.1"));
    w.child<QLineEdit>("vexaPort")->setText(QString::number(analyzer.controlPort()));
    w.child<QLineEdit>("rtlListenPort")->setText(listenPort);
    w.child<QPushButton>("startButton")->click();
    return runToReady(*w.connector, analyzer, 3);
}

} // namespace

void tst_WindowSettings::initTestCase()
{
    registerMetaTypes();
    QVERIFY(settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("RememberTest"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_windowsettings"));
}

void tst_WindowSettings::init()
{
    QCoreApplication::setOrganizationName(QStringLiteral("RememberTest"));
    QSettings().clear();
}

void tst_WindowSettings::firstRunShowsDefaults()
{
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
        Window w;
        w.child<QComboBox>("vexaAttenuation")->setCurrentIndex(2);
        w.connector->rtlSessions()->setOutputMode(RtlOutputMode::ZeroInsertion);
        w.connector->rtlSessions()->setClientLimit(4);
        w.connector->setBandwidthChoice(BandwidthChoice());
        w.child<QLineEdit>("rtlAllowedClients")->setText(QStringLiteral("127.0.0.0/8, ::1"));
        w.child<QLineEdit>("rtlControllingClients")->setText(QStringLiteral("127.0.0.1"));
        QVERIFY(runAgainst(w, analyzer, listenPort));
        // The second of the analyzer's reference levels.
        w.child<QComboBox>("vexaRefLvl")->setCurrentIndex(1);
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
        QSettings stored;
        stored.setValue(QStringLiteral("vexa/address"), QStringLiteral("10.0.0.7"));
        stored.setValue(QStringLiteral("rtl/outputMode"), QStringLiteral("zero-insertion"));
        stored.setValue(QStringLiteral("bandwidth/kind"), QStringLiteral("default"));
        stored.setValue(QStringLiteral("levels/attenuationDb"), 50);
    }
    Window w;
    QCOMPARE(w.text("vexaIP"), QStringLiteral("10.0.0.7"));
    auto *restore = w.child<QPushButton>("restoreDefaults");
    QVERIFY(restore && restore->isEnabled());
    restore->click();
    QCOMPARE(w.text("vexaIP"), QStringLiteral("192.168.1.100"));
    QCOMPARE(w.child<QComboBox>("vexaAttenuation")->currentIndex(), 0);
    QCOMPARE(w.connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);
    QCOMPARE(w.connector->bandwidthChoice(), BandwidthChoice::automatic());
    w.window.reset();

    Window again;
    QCOMPARE(again.text("vexaIP"), QStringLiteral("192.168.1.100"));
    QCOMPARE(again.connector->rtlSessions()->outputMode(), RtlOutputMode::Resampled);
    QCOMPARE(again.connector->bandwidthChoice(), BandwidthChoice::automatic());
}

void tst_WindowSettings::nothingRememberedWithoutAnOrganisation()
{
    QCoreApplication::setOrganizationName(QString());
    {
        Window w;
        w.child<QLineEdit>("vexaIP")->setText(QStringLiteral("10.0.0.8"));
        w.child<QComboBox>("vexaAttenuation")->setCurrentIndex(3);
    }
    QCoreApplication::setOrganizationName(QStringLiteral("RememberTest"));
    QVERIFY(QSettings().allKeys().isEmpty());
}

void tst_WindowSettings::remembersTheAutomaticReferenceLevel()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    const QString listenPort = freePort();
    {
        Window w;
        QVERIFY(!w.connector->automaticReferenceLevel());
        w.child<QCheckBox>("vexaRefLvlAuto")->setChecked(true);
        QVERIFY(w.connector->automaticReferenceLevel());
        QVERIFY(runAgainst(w, analyzer, listenPort));
        // It starts at the highest listed level, not at the one shown, and
        // the list only shows the level in force.
        QCOMPARE(analyzer.initialTuning.value(1), QByteArray("IQSTREAM_RL 0.000000;\n"));
        QVERIFY(!w.child<QComboBox>("vexaRefLvl")->isEnabled());
        QTRY_COMPARE(w.child<QComboBox>("vexaRefLvl")->currentText(), QStringLiteral("0 dBm"));
        w.child<QPushButton>("startButton")->click();
    }
    Window again;
    QVERIFY(again.child<QCheckBox>("vexaRefLvlAuto")->isChecked());
    QVERIFY(again.connector->automaticReferenceLevel());
    again.child<QPushButton>("restoreDefaults")->click();
    QVERIFY(!again.child<QCheckBox>("vexaRefLvlAuto")->isChecked());
    QVERIFY(!again.connector->automaticReferenceLevel());
}

QTEST_MAIN(tst_WindowSettings)
#include "tst_windowsettings.moc"
