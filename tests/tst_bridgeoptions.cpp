// The console bridge's command line: values, defaults and the refusals
// that name the bad value.

#include "bridgeoptions.h"

#include <QTest>

#include <cmath>

namespace {

// Puts the program name in front, where a command line carries it, so the tables hold only what a
// user would type. An empty list still yields one entry, which is how the "no analyzer" row is
// run.
QStringList commandLine(const QStringList &arguments)
{
    return QStringList { QStringLiteral("vexa-rtltcp-bridge") } + arguments;
}

// Cuts at spaces and drops empty pieces, so neither an empty argument nor one containing a space
// can be written this way. clientLists() builds its list by hand because its --allow value has
// spaces after the commas.
QStringList split(const char *arguments)
{
    return QString::fromLatin1(arguments).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Unset optional values are NaN in the tables.
double orNan(const std::optional<float> &value) { return value ? double(*value) : std::nan(""); }

} // namespace

// The tests hand complete command lines to parseBridgeOptions() and look only at the returned
// BridgeOptions, with no socket or analyzer involved. Limits are tested from both sides: the last
// accepted value stands in an accepting test, the first refused one in rejected_data(), so a
// changed limit needs both edited.
class tst_BridgeOptions : public QObject {
    Q_OBJECT

private slots:
    void endpoints_data();
    void endpoints();
    void runSettings_data();
    void runSettings();
    void rejected_data();
    void rejected();
    void helpAndVersion();
    void bandwidth_data();
    void bandwidth();
    void centerFrequency_data();
    void centerFrequency();
    void clientLimit();
    void clientLists();
    void automaticReferenceLevel();
};

void tst_BridgeOptions::endpoints_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("listenAddress");
    QTest::addColumn<int>("listenPort");
    QTest::addColumn<QString>("vexaHost");
    QTest::addColumn<int>("vexaPort");

    QTest::newRow("defaults") << split("--vexa 192.168.1.20") << "127.0.0.1" << 1234
                              << "192.168.1.20" << 55555;
    QTest::newRow("IPv4 with port")
        << split("--vexa 10.0.0.5:6000") << "127.0.0.1" << 1234 << "10.0.0.5" << 6000;
    QTest::newRow("host name") << split("--vexa analyzer.lab.example:7000") << "127.0.0.1" << 1234
                               << "analyzer.lab.example" << 7000;
    // The brackets keep the address's own colons apart from the one before the port:
    // [fd00::17]:6000 gives fd00::17, without brackets, and 6000.
    QTest::newRow("bracketed IPv6 with port")
        << split("--vexa [fd00::17]:6000") << "127.0.0.1" << 1234 << "fd00::17" << 6000;
    QTest::newRow("bracketed IPv6")
        << split("--vexa [::1]") << "127.0.0.1" << 1234 << "::1" << 55555;
    // Without brackets the last colon must not be taken for a port separator. The 17 stays part of
    // the address and the port falls back to 55555.
    QTest::newRow("bare IPv6 is address only")
        << split("--vexa fd00::17") << "127.0.0.1" << 1234 << "fd00::17" << 55555;
    QTest::newRow("short listen options")
        << split("-a 0.0.0.0 -p 7373 --vexa 10.0.0.5") << "0.0.0.0" << 7373 << "10.0.0.5" << 55555;
    // Port 0 is valid for listening, where it asks the system for a free port. For the analyzer it
    // is refused, see "analyzer port 0" in rejected_data().
    QTest::newRow("long listen options, IPv6, free port")
        << split("--address :: --port 0 --vexa 10.0.0.5") << "::" << 0 << "10.0.0.5" << 55555;
    QTest::newRow("highest analyzer port")
        << split("--vexa 10.0.0.5:65535") << "127.0.0.1" << 1234 << "10.0.0.5" << 65535;
}

// The outcome is checked before the fields, so a row that is wrongly refused fails with the
// parser's own message instead of a puzzling mismatch further down.
void tst_BridgeOptions::endpoints()
{
    QFETCH(QStringList, arguments);
    const BridgeOptions options = parseBridgeOptions(commandLine(arguments));
    QVERIFY2(options.outcome == BridgeOptions::Run, qPrintable(options.message));
    QFETCH(QString, listenAddress);
    QFETCH(int, listenPort);
    QFETCH(QString, vexaHost);
    QFETCH(int, vexaPort);
    // The listen address is compared as a parsed address, so its spelling does not matter. The
    // analyzer's host is compared as text because it may be a name, as in the "host name" row.
    QCOMPARE(options.listenAddress, QHostAddress(listenAddress));
    QCOMPARE(int(options.listenPort), listenPort);
    QCOMPARE(options.vexaHost, vexaHost);
    QCOMPARE(int(options.vexaPort), vexaPort);
}

void tst_BridgeOptions::runSettings_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The options hold floats that are widened to double for the comparison, so table values must
    // be exact in float, as 30 and -12.5 are. A value such as 0.1 would fail, since 0.1f widens to
    // about 0.1000000015.
    QTest::addColumn<double>("attenuation");
    QTest::addColumn<double>("referenceLevel");
    QTest::addColumn<int>("reconnectSeconds");
    QTest::addColumn<int>("statsSeconds");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<bool>("resample");

    const double unset = std::nan("");
    // Resampling is on without being asked for; only the zero-insertion output turns it off in
    // these rows.
    QTest::newRow("none") << split("--vexa 10.0.0.5") << unset << unset << 0 << 0 << false << true;
    // The -20 also checks that a value with a leading minus is taken as the value of the option
    // before it, not as an option of its own.
    QTest::newRow("all") << split("--vexa 10.0.0.5 --attenuation 30 --reference-level -20 "
                                  "--reconnect 5 --stats 10 -v --resample")
                         << 30.0 << -20.0 << 5 << 10 << true << true;
    // An attenuation of 0 must arrive as a value that was set. Code that tests the number instead
    // of the optional would mistake it for unset.
    QTest::newRow("lowest attenuation, long verbose")
        << split("--vexa 10.0.0.5 --attenuation 0 --verbose --output zero-insertion") << 0.0
        << unset << 0 << 0 << true << false;
    QTest::newRow("highest attenuation as decimal")
        << split("--vexa 10.0.0.5 --attenuation 50.0 --output resampled") << 50.0 << unset << 0
        << 0 << false << true;
    // Whether a level is offered is the analyzer's to say, at run time.
    QTest::newRow("fractional reference level")
        << split("--vexa 10.0.0.5 --reference-level -12.5 --output=zero-insertion") << unset
        << -12.5 << 0 << 0 << false << false;
    // 86400 seconds is the longest interval tested as accepted; rejected_data() has 86401 refused
    // for --stats.
    QTest::newRow("a day") << split("--vexa 10.0.0.5 --reconnect 86400 --stats 1") << unset << unset
                           << 86400 << 1 << false << true;
}

void tst_BridgeOptions::runSettings()
{
    QFETCH(QStringList, arguments);
    const BridgeOptions options = parseBridgeOptions(commandLine(arguments));
    QVERIFY2(options.outcome == BridgeOptions::Run, qPrintable(options.message));
    QFETCH(double, attenuation);
    QFETCH(double, referenceLevel);
    // First whether the option was set at all, then its value only where the row expects one. A
    // row that expects unset therefore fails if a value turns up, and the other way round.
    QCOMPARE(std::isnan(orNan(options.attenuation)), std::isnan(attenuation));
    if (!std::isnan(attenuation))
        QCOMPARE(orNan(options.attenuation), attenuation);
    QCOMPARE(std::isnan(orNan(options.referenceLevel)), std::isnan(referenceLevel));
    if (!std::isnan(referenceLevel))
        QCOMPARE(orNan(options.referenceLevel), referenceLevel);
    // QTEST compares with the column of that name in the current row. The column's type must be
    // the field's own type, so changing one means changing the other.
    QTEST(options.reconnectSeconds, "reconnectSeconds");
    QTEST(options.statsSeconds, "statsSeconds");
    QTEST(options.verbose, "verbose");
    QTEST(options.resample, "resample");
}

void tst_BridgeOptions::rejected_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The message must name what was wrong.
    QTest::addColumn<QString>("named");

    QTest::newRow("no analyzer") << QStringList() << "--vexa";
    QTest::newRow("unknown option") << split("--vexa 10.0.0.5 --bogus") << "bogus";
    QTest::newRow("value missing") << split("--vexa") << "vexa";
    QTest::newRow("positional") << split("--vexa 10.0.0.5 extra") << "\"extra\"";
    QTest::newRow("analyzer port 0") << split("--vexa 10.0.0.5:0") << "\"10.0.0.5:0\"";
    QTest::newRow("no clients") << split("--vexa 10.0.0.5 --clients 0") << "\"0\"";
    QTest::newRow("too many clients") << split("--vexa 10.0.0.5 --clients 65") << "\"65\"";
    QTest::newRow("clients not a number") << split("--vexa 10.0.0.5 --clients two") << "\"two\"";
    QTest::newRow("analyzer port too high") << split("--vexa 10.0.0.5:65536") << "65536";
    QTest::newRow("analyzer port not a number") << split("--vexa 10.0.0.5:http") << "http";
    // A colon with nothing after it must not quietly fall back to the default port.
    QTest::newRow("empty analyzer port") << split("--vexa 10.0.0.5:") << "\"10.0.0.5:\"";
    QTest::newRow("unclosed bracket") << split("--vexa [fd00::17:6000") << "[fd00::17:6000";
    QTest::newRow("IPv4 in brackets") << split("--vexa [10.0.0.5]:6000") << "[10.0.0.5]:6000";
    QTest::newRow("junk after bracket") << split("--vexa [::1]6000") << "[::1]6000";
    // Digits and dots alone could also pass as a host name, so a mistyped IPv4 address has to be
    // refused here rather than left to a name lookup.
    QTest::newRow("bad IPv4") << split("--vexa 10.0.0.500") << "10.0.0.500";
    QTest::newRow("bad host name") << split("--vexa ana_lyzer") << "ana_lyzer";
    QTest::newRow("bad IPv6") << split("--vexa fd00::17::1") << "fd00::17::1";
    QTest::newRow("listen address") << split("-a localhost --vexa 10.0.0.5") << "\"localhost\"";
    QTest::newRow("listen port") << split("-p 70000 --vexa 10.0.0.5") << "70000";
    // The quoted -1 shows that it was read as the port and refused as such, not reported as an
    // unknown option.
    QTest::newRow("negative listen port") << split("-p -1 --vexa 10.0.0.5") << "\"-1\"";
    // 15 lies between the accepted 0 and 50, so a range check alone would let it through.
    QTest::newRow("attenuation off step") << split("--vexa 10.0.0.5 --attenuation 15") << "15";
    QTest::newRow("attenuation too high") << split("--vexa 10.0.0.5 --attenuation 60") << "60";
    QTest::newRow("attenuation negative")
        << split("--vexa 10.0.0.5 --attenuation -10") << "\"-10\"";
    QTest::newRow("attenuation not a number")
        << split("--vexa 10.0.0.5 --attenuation high") << "high";
    QTest::newRow("reference level not a number")
        << split("--vexa 10.0.0.5 --reference-level loud") << "loud";
    // Qt's text-to-number conversion accepts "inf", so a successful conversion is not enough; the
    // value must be finite too.
    QTest::newRow("reference level infinite")
        << split("--vexa 10.0.0.5 --reference-level inf") << "\"inf\"";
    QTest::newRow("bandwidth not a number")
        << split("--vexa 10.0.0.5 --bandwidth wide") << "\"wide\"";
    QTest::newRow("bandwidth zero") << split("--vexa 10.0.0.5 --bandwidth 0") << "\"0\"";
    // The automatic choice follows the client's rate, which decides nothing in zero insertion, so
    // the pair is refused.
    QTest::newRow("automatic bandwidth without resampling")
        << split("--vexa 10.0.0.5 --bandwidth auto --output zero-insertion") << "zero-insertion";
    QTest::newRow("unknown output") << split("--vexa 10.0.0.5 --output zero") << "zero";
    // Resampling is the default, but asking for it by name contradicts the other output. The pair
    // is refused instead of letting one option win.
    QTest::newRow("resample with zero insertion")
        << split("--vexa 10.0.0.5 --resample --output zero-insertion") << "--resample";
    // 0 is what the field holds when the option is absent, so it cannot also be given as an
    // interval.
    QTest::newRow("reconnect 0") << split("--vexa 10.0.0.5 --reconnect 0") << "reconnect";
    QTest::newRow("reconnect fraction") << split("--vexa 10.0.0.5 --reconnect 0.5") << "0.5";
    QTest::newRow("stats too long") << split("--vexa 10.0.0.5 --stats 86401") << "86401";
    // The first entry is valid; the message must quote the entry that is wrong, not the whole
    // list.
    QTest::newRow("allowed prefix too long")
        << split("--vexa 10.0.0.5 --allow 127.0.0.1,10.0.0.0/33") << "\"10.0.0.0/33\" for --allow";
    QTest::newRow("controlling host name")
        << split("--vexa 10.0.0.5 --control lab-pc") << "\"lab-pc\" for --control";
    QTest::newRow("stats not a number") << split("--vexa 10.0.0.5 --stats often") << "often";
    // The centre-frequency command carries 32 bits of hertz.
    QTest::newRow("frequency too high")
        << split("--vexa 10.0.0.5 -f 4294967296") << "\"4294967296\" for --frequency";
    // 5.8G is 5800000000 Hz, above the 32-bit limit of 4294967295. The limit applies after the
    // unit is multiplied in.
    QTest::newRow("frequency in gigahertz too high")
        << split("--vexa 10.0.0.5 --frequency 5.8G") << "0 to 4294967295 Hz";
    QTest::newRow("negative frequency") << split("--vexa 10.0.0.5 -f -1M") << "\"-1M\"";
    QTest::newRow("frequency unit unknown") << split("--vexa 10.0.0.5 -f 433MHz") << "433MHz";
    QTest::newRow("frequency twice multiplied") << split("--vexa 10.0.0.5 -f 1kM") << "1kM";
    // rtl_tcp's gain has no counterpart: the refusal says what to use.
    QTest::newRow("tuner gain") << split("--vexa 10.0.0.5 -g 40") << "--reference-level";
}

void tst_BridgeOptions::rejected()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    const BridgeOptions options = parseBridgeOptions(commandLine(arguments));
    QCOMPARE(options.outcome, BridgeOptions::Invalid);
    QVERIFY2(options.message.contains(named), qPrintable(options.message));
}

void tst_BridgeOptions::helpAndVersion()
{
    const BridgeOptions help = parseBridgeOptions(commandLine(split("--help")));
    QCOMPARE(help.outcome, BridgeOptions::ShowHelp);
    // The option text doubles as the failure message, so a failing run names the entry missing
    // from the help.
    for (const char *option : { "--address", "--port", "--vexa", "-f, --frequency", "--attenuation",
             "--reference-level", "-s, --bandwidth", "auto", "--reconnect", "--stats", "--output",
             "zero-insertion", "--resample", "-v, --verbose", "-V, --version" })
        QVERIFY2(help.message.contains(QLatin1String(option)), option);
    // Refused, not offered.
    QVERIFY(!help.message.contains(QLatin1String("-g <")));
    // Help and version need no analyzer, and -v is --verbose, not --version.
    QCOMPARE(
        parseBridgeOptions(commandLine(split("--version"))).outcome, BridgeOptions::ShowVersion);
    QCOMPARE(parseBridgeOptions(commandLine(split("-V"))).outcome, BridgeOptions::ShowVersion);
    // A lone -v lacks the required --vexa, so Invalid shows it was read as an ordinary option.
    QCOMPARE(parseBridgeOptions(commandLine(split("-v"))).outcome, BridgeOptions::Invalid);
}

void tst_BridgeOptions::bandwidth_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<double>("bandwidth");
    QTest::addColumn<bool>("automatic");
    const double unset = std::nan("");
    QTest::newRow("until chosen") << split("--vexa 10.0.0.5") << unset << false;
    // Whether it is offered is the analyzer's to say, at run time.
    QTest::newRow("in hertz") << split("--vexa 10.0.0.5 --bandwidth 2500000") << 2500000.0 << false;
    // With auto the number stays unset and only the flag is raised, so code using the options must
    // look at both.
    QTest::newRow("automatic") << split("--vexa 10.0.0.5 --resample --bandwidth auto") << unset
                               << true;
    // rtl_tcp's -s: the analyzer's rate is its bandwidth.
    QTest::newRow("short form") << split("--vexa 10.0.0.5 -s 1000000") << 1000000.0 << false;
    QTest::newRow("short form automatic") << split("--vexa 10.0.0.5 -s auto") << unset << true;
}

void tst_BridgeOptions::bandwidth()
{
    QFETCH(QStringList, arguments);
    QFETCH(double, bandwidth);
    const BridgeOptions options = parseBridgeOptions(commandLine(arguments));
    QVERIFY2(options.outcome == BridgeOptions::Run, qPrintable(options.message));
    QCOMPARE(std::isnan(orNan(options.bandwidth)), std::isnan(bandwidth));
    if (!std::isnan(bandwidth))
        QCOMPARE(orNan(options.bandwidth), bandwidth);
    QTEST(options.automaticBandwidth, "automatic");
}

void tst_BridgeOptions::centerFrequency_data()
{
    QTest::addColumn<QStringList>("arguments");
    // -1: none given, the connector's default stands.
    QTest::addColumn<qint64>("hertz");
    QTest::newRow("until chosen") << split("--vexa 10.0.0.5") << qint64(-1);
    QTest::newRow("hertz") << split("--vexa 10.0.0.5 --frequency 868300000") << qint64(868300000);
    // 433.92 has no exact binary form, so the product with 1000000 may fall slightly short of a
    // whole number. Rounding gives 433920000 where truncating could lose a hertz.
    QTest::newRow("megahertz, short") << split("--vexa 10.0.0.5 -f 433.92M") << qint64(433920000);
    QTest::newRow("kilohertz") << split("--vexa 10.0.0.5 -f 27255k") << qint64(27255000);
    // 2400000000 is beyond a signed 32-bit integer, whose maximum is 2147483647.
    QTest::newRow("gigahertz") << split("--vexa 10.0.0.5 -f 2.4G") << qint64(2400000000);
    // The value is 100000000.04 Hz and rounds to 100000000. The e belongs to the number and is not
    // a unit.
    QTest::newRow("exponent, rounded")
        << split("--vexa 10.0.0.5 -f 1.0000000004e8") << qint64(100000000);
    // 0 Hz is a frequency that was given and must not be confused with none, which shows as -1.
    QTest::newRow("lowest") << split("--vexa 10.0.0.5 -f 0") << qint64(0);
    QTest::newRow("highest") << split("--vexa 10.0.0.5 -f 4294967295") << qint64(4294967295);
}

void tst_BridgeOptions::centerFrequency()
{
    QFETCH(QStringList, arguments);
    QFETCH(qint64, hertz);
    const BridgeOptions options = parseBridgeOptions(commandLine(arguments));
    QVERIFY2(options.outcome == BridgeOptions::Run, qPrintable(options.message));
    QCOMPARE(options.centerFrequency ? qint64(*options.centerFrequency) : qint64(-1), hertz);
}

// Covers the default of one client and the upper limit of 64; 0 and 65 are refused in
// rejected_data().
void tst_BridgeOptions::clientLimit()
{
    QCOMPARE(parseBridgeOptions(commandLine(split("--vexa 10.0.0.5"))).clients, 1);
    const BridgeOptions options =
        parseBridgeOptions(commandLine(split("--vexa 10.0.0.5 --clients 64")));
    QVERIFY2(options.outcome == BridgeOptions::Run, qPrintable(options.message));
    QCOMPARE(options.clients, 64);
}

void tst_BridgeOptions::clientLists()
{
    const BridgeOptions anyone = parseBridgeOptions(commandLine(split("--vexa 10.0.0.5")));
    QVERIFY(anyone.allowedClients.isEmpty() && anyone.controllingClients.isEmpty());
    const BridgeOptions options =
        parseBridgeOptions(commandLine({ QStringLiteral("--vexa"), QStringLiteral("10.0.0.5"),
            QStringLiteral("--allow"), QStringLiteral("192.168.10.0/24, 2001:db8::/48, 127.0.0.1"),
            QStringLiteral("--control"), QStringLiteral("192.168.10.5") }));
    QVERIFY2(options.outcome == BridgeOptions::Run, qPrintable(options.message));
    // The text is normalised: an address without a prefix is a single host and gains /32, while
    // the order of entries is kept.
    QCOMPARE(options.allowedClients.text(),
        QStringLiteral("192.168.10.0/24, 2001:db8::/48, 127.0.0.1/32"));
    QCOMPARE(options.controllingClients.text(), QStringLiteral("192.168.10.5/32"));
}

void tst_BridgeOptions::automaticReferenceLevel()
{
    const BridgeOptions automatic =
        parseBridgeOptions(commandLine(split("--vexa 10.0.0.5 --reference-level auto")));
    QVERIFY2(automatic.outcome == BridgeOptions::Run, qPrintable(automatic.message));
    QVERIFY(automatic.automaticReferenceLevel);
    // Automatic leaves the number unset, so no manual level can be applied beside it.
    QVERIFY(!automatic.referenceLevel);
    // Manual stays the default.
    const BridgeOptions manual =
        parseBridgeOptions(commandLine(split("--vexa 10.0.0.5 --reference-level -20")));
    QVERIFY(!manual.automaticReferenceLevel);
    QVERIFY(!parseBridgeOptions(commandLine(split("--vexa 10.0.0.5"))).automaticReferenceLevel);
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it; without that the test would not link.
QTEST_GUILESS_MAIN(tst_BridgeOptions)
#include "tst_bridgeoptions.moc"
