// The rules the window, the console bridge and the SoapySDR module share:
// port checks, finding a value on the analyzer's lists, and the bandwidth
// choice each output mode can follow.

#include "bandwidthchoice.h"
#include "frontendrules.h"

#include <QList>
#include <QTest>

using namespace VexaControl;

namespace {

// The lookups accept a list of this local type, so they can depend on nothing but an entry's value
// member.
struct Entry {
    float value = 0.0f;
};

// Keeps the order of the values, since the tests compare positions in the list.
QList<Entry> entries(const QList<float> &values)
{
    QList<Entry> list;
    for (const float value : values)
        list.append(Entry { value });
    return list;
}

} // namespace

// The enums pass through the tables as int and are cast back in the tests, which spares them a
// meta-type declaration.
class tst_FrontEndRules : public QObject {
    Q_OBJECT

private slots:
    void ports_data();
    void ports();
    void listedLevel_data();
    void listedLevel();
    void listedBandwidth_data();
    void listedBandwidth();
    void effectiveChoice_data();
    void effectiveChoice();
};

void tst_FrontEndRules::ports_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("port");

    const int valid = int(PortCheck::Valid);
    const int range = int(PortCheck::OutOfRange);
    const int notNumber = int(PortCheck::NotANumber);
    QTest::newRow("default") << "55555" << 1 << valid << 55555;
    QTest::newRow("highest") << "65535" << 1 << valid << 65535;
    QTest::newRow("above highest") << "65536" << 1 << range << 0;
    // The caller sets the lowest port allowed. A listener may use 0, which lets the system pick a
    // free port, while a port to connect to starts at 1.
    QTest::newRow("zero for a listener") << "0" << 0 << valid << 0;
    QTest::newRow("zero for the analyzer") << "0" << 1 << range << 0;
    QTest::newRow("negative") << "-1" << 0 << range << 0;
    // Too large for an int, so it is reported as not a number. 65536 and -1 can be read as numbers
    // and are reported as out of range.
    QTest::newRow("beyond int") << "99999999999" << 1 << notNumber << 0;
    QTest::newRow("hexadecimal") << "0x10" << 1 << notNumber << 0;
    QTest::newRow("empty") << "" << 1 << notNumber << 0;
    QTest::newRow("name") << "http" << 1 << notNumber << 0;
}

void tst_FrontEndRules::ports()
{
    QFETCH(QString, text);
    QFETCH(int, lowest);
    QFETCH(int, check);
    QFETCH(int, port);
    // Refused rows expect 0 here, so a failed check must not leave the refused number in the
    // output.
    quint16 parsed = 0;
    QCOMPARE(int(checkPort(text, lowest, &parsed)), check);
    QCOMPARE(int(parsed), port);
}

void tst_FrontEndRules::listedLevel_data()
{
    QTest::addColumn<QList<float>>("list");
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("index");

    QTest::newRow("exact") << QList<float> { -20, -10, 0 } << -10.0f << 1;
    // A level 0.005 away still matches, and the next row's 0.02 does not. The tolerance lies
    // between the two.
    QTest::newRow("within tolerance") << QList<float> { -20, -10, 0 } << -9.995f << 1;
    QTest::newRow("beyond tolerance") << QList<float> { -20, -10, 0 } << -9.98f << -1;
    // Both entries are 0.004 away. The later one wins, unlike in findListedBandwidth(), where the
    // first match is taken.
    QTest::newRow("last of two matches") << QList<float> { -10.004f, -9.996f } << -10.0f << 1;
    QTest::newRow("empty list") << QList<float> {} << 0.0f << -1;
}

void tst_FrontEndRules::listedLevel()
{
    QFETCH(QList<float>, list);
    QFETCH(float, level);
    QFETCH(int, index);
    QCOMPARE(findListedLevel(entries(list), level), index);
}

void tst_FrontEndRules::listedBandwidth_data()
{
    QTest::addColumn<QList<float>>("list");
    QTest::addColumn<uint>("hz");
    QTest::addColumn<int>("index");

    QTest::newRow("listed") << QList<float> { 400e3f, 1e6f } << 1000000u << 1;
    // The list holds floats but the bandwidth is a whole number of hertz, so the entry is rounded
    // before it is compared: 400000.4 becomes 400000.
    QTest::newRow("rounded to whole hertz") << QList<float> { 400000.4f } << 400000u << 0;
    QTest::newRow("first of two") << QList<float> { 400000.2f, 400000.0f } << 400000u << 0;
    QTest::newRow("not listed") << QList<float> { 400e3f } << 2500000u << -1;
}

void tst_FrontEndRules::listedBandwidth()
{
    QFETCH(QList<float>, list);
    QFETCH(uint, hz);
    QFETCH(int, index);
    QCOMPARE(findListedBandwidth(entries(list), hz), index);
}

// Only the automatic choice without resampling is replaced. It becomes the listed bandwidth now in
// force, or the default when that one is not on the list. The other choices come back unchanged.
void tst_FrontEndRules::effectiveChoice_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<float>("value");
    QTest::addColumn<bool>("resampled");
    QTest::addColumn<uint>("inForce");
    QTest::addColumn<int>("expectedKind");
    QTest::addColumn<float>("expectedValue");

    const int automatic = BandwidthChoice::Automatic;
    const int listed = BandwidthChoice::Listed;
    const int usual = BandwidthChoice::Default;
    QTest::newRow("automatic, resampled")
        << automatic << 0.0f << true << 1000000u << automatic << 0.0f;
    QTest::newRow("automatic, zero insertion: the one in force")
        << automatic << 0.0f << false << 1000000u << listed << 1e6f;
    QTest::newRow("automatic, zero insertion, in force not listed")
        << automatic << 0.0f << false << 2500000u << usual << 0.0f;
    // An inForce of 0 stands for no bandwidth sent yet. It matches no entry and so leads to the
    // default as well.
    QTest::newRow("automatic, zero insertion, nothing sent yet")
        << automatic << 0.0f << false << 0u << usual << 0.0f;
    QTest::newRow("listed stays") << listed << 400e3f << false << 1000000u << listed << 400e3f;
    QTest::newRow("usual stays") << usual << 0.0f << false << 1000000u << usual << 0.0f;
}

void tst_FrontEndRules::effectiveChoice()
{
    QFETCH(int, kind);
    QFETCH(float, value);
    QFETCH(bool, resampled);
    QFETCH(uint, inForce);
    QFETCH(int, expectedKind);
    QFETCH(float, expectedValue);
    // The in-force values in the rows are chosen against this list: 1000000 is on it, while
    // 2500000 and 0 are not.
    const QList<Entry> list = entries({ 400e3f, 1e6f });
    const BandwidthChoice choice = effectiveBandwidthChoice(
        BandwidthChoice { BandwidthChoice::Kind(kind), value }, resampled, list, inForce);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between the macro's arguments.
    QCOMPARE(choice, (BandwidthChoice { BandwidthChoice::Kind(expectedKind), expectedValue }));
}

QTEST_GUILESS_MAIN(tst_FrontEndRules)
#include "tst_frontendrules.moc"
