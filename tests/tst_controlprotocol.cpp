// The control protocol's pure parsing and formatting: status lines, the
// device-information line, list lines and the tuning commands.

#include "controlprotocol.h"

#include <QTest>

#include <cfloat>
#include <clocale>
#include <cstring>

using namespace VexaControl;

// Data columns carry their values as meta-types, so the enum is declared as one before
// tuningCommand_data() uses it as a column. The macro specialises a template of the global
// namespace, so it has to stay outside any namespace and give the type's full name.
Q_DECLARE_METATYPE(VexaControl::TuningKind)

class tst_ControlProtocol : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds the rows of a test by name, as the slot with "_data" added, and runs the test
    // once for each row. Renaming one slot of a pair without the other would leave QFETCH without
    // its columns.
    void statusLine_data();
    void statusLine();
    void quotedField_data();
    void quotedField();
    void deviceInfoLine_data();
    void deviceInfoLine();
    void listCountLine_data();
    void listCountLine();
    void listEntryLine_data();
    void listEntryLine();
    void listReply_data();
    void listReply();
    void tuningCommand_data();
    void tuningCommand();
    void bandwidthRule_data();
    void bandwidthRule();
    void tuningIgnoresNumericLocale();
};

// The accepted form is one decimal integer, with an optional minus sign, and one semicolon, with
// white space allowed around the whole. Any other row expects -1. A line "-1;" would give the same
// result as a refusal, so callers cannot tell these two apart.
void tst_ControlProtocol::statusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("code");
    QTest::newRow("zero") << QByteArray("0;\n") << 0;
    QTest::newRow("trimmed zero") << QByteArray("  0;\r\n") << 0;
    QTest::newRow("tabs around") << QByteArray("\t0;\t\n") << 0;
    QTest::newRow("device code") << QByteArray("5;\n") << 5;
    QTest::newRow("negative code") << QByteArray("-7;\n") << -7;
    QTest::newRow("no semicolon") << QByteArray("0\n") << -1;
    QTest::newRow("word") << QByteArray("ok;\n") << -1;
    QTest::newRow("semicolon only") << QByteArray(";\n") << -1;
    QTest::newRow("empty") << QByteArray("\n") << -1;
    QTest::newRow("two semicolons") << QByteArray("0;;\n") << -1;
    // Two replies run together must not pass as a success, although each half alone would be code
    // 0.
    QTest::newRow("two replies on one line") << QByteArray("0;0;\n") << -1;
    QTest::newRow("hexadecimal") << QByteArray("0x1;\n") << -1;
    // One more than the largest 32-bit int, 2147483647. It has to be refused, not wrapped round to
    // a negative code.
    QTest::newRow("beyond int") << QByteArray("2147483648;\n") << -1;
}

void tst_ControlProtocol::statusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, code);
    QCOMPARE(judgeStatusLine(line), code);
}

void tst_ControlProtocol::quotedField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("quoted");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QByteArray("\"Vexa 6G\"") << true << QStringLiteral("Vexa 6G");
    QTest::newRow("empty quotes") << QByteArray("\"\"") << true << QString();
    // A single character is both the first and the last one, so the field counts as quoted. Taking
    // one character off each end would leave a length of -1, hence the separate row that expects
    // an empty text.
    QTest::newRow("lone quote") << QByteArray("\"") << true << QString();
    // The final e is written as \x65 because a hexadecimal escape takes in all the hexadecimal
    // digits that follow it: "\x9fe" would be read as one oversized escape.
    QTest::newRow("utf-8") << QByteArray("\"Gr\xc3\xb6\xc3\x9f\x65\"") << true
                           << QStringLiteral("Gr\u00f6\u00dfe");
    // The length of 7 counts both quotes, the four letters and the NUL. Without it the constructor
    // would stop at the NUL and the field would have no closing quote. The field is judged quoted
    // by its last byte, yet its text ends at the NUL.
    QTest::newRow("stops at NUL") << QByteArray("\"ab\0cd\"", 7) << true << QStringLiteral("ab");
    QTest::newRow("unquoted") << QByteArray("SN1234") << false << QString();
    QTest::newRow("open only") << QByteArray("\"SN1234") << false << QString();
    QTest::newRow("close only") << QByteArray("SN1234\"") << false << QString();
    // The field is not trimmed before it is judged. Because of this, a space after a comma makes
    // deviceInfoLine_data() refuse its "space before field 3" row.
    QTest::newRow("space before quote") << QByteArray(" \"SN1234\"") << false << QString();
}

void tst_ControlProtocol::quotedField()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, quoted);
    QFETCH(QString, text);
    QCOMPARE(isQuotedField(field), quoted);
    // The text is asked for only once the field is known to be quoted. For the other rows the text
    // column is a filler.
    if (quoted)
        QCOMPARE(quotedFieldText(field), text);
}

// A line identifies the device when it splits into exactly nine fields, the first and third are
// quoted and the last ends with a semicolon. The name comes from field 1, the serial from field 3
// and the code from field 9. A refused line gives empty texts and -1.
void tst_ControlProtocol::deviceInfoLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("identified");
    QTest::addColumn<QString>("productName");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("code");
    const QString product = QStringLiteral("Vexa 6G");
    const QString serial = QStringLiteral("SN1234");
    QTest::newRow("nine fields") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,0;\n")
                                 << true << product << serial << 0;
    QTest::newRow("white space around")
        << QByteArray(" \"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,0; \r\n") << true << product
        << serial << 0;
    // Being identified and being successful are separate: a code of 3 still yields the name and
    // the serial. A caller has to look at both.
    QTest::newRow("device code") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,3;\n")
                                 << true << product << serial << 3;
    // An unreadable code does not undo the identification. It gives -1, the same code as a refused
    // line, so here only the identified flag tells the two cases apart.
    QTest::newRow("code not a number")
        << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,x;\n") << true << product << serial
        << -1;
    // The eight commas make nine fields, most of them empty. Field 2 need not be quoted or even
    // filled, since the quotes matter for fields 1 and 3 alone.
    QTest::newRow("empty texts") << QByteArray("\"\",,\"\",,,,,,0;\n") << true << QString()
                                 << QString() << 0;
    QTest::newRow("eight fields") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,0;\n")
                                  << false << QString() << QString() << -1;
    QTest::newRow("ten fields") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,f,0;\n")
                                << false << QString() << QString() << -1;
    // The split takes no notice of quotes, so the comma inside the name makes ten fields and the
    // line is refused.
    QTest::newRow("comma in name") << QByteArray("\"Vexa,6G\",\"1.0\",\"SN1234\",a,b,c,d,e,0;\n")
                                   << false << QString() << QString() << -1;
    QTest::newRow("field 1 unquoted") << QByteArray("Vexa 6G,\"1.0\",\"SN1234\",a,b,c,d,e,0;\n")
                                      << false << QString() << QString() << -1;
    QTest::newRow("field 3 unquoted") << QByteArray("\"Vexa 6G\",\"1.0\",SN1234,a,b,c,d,e,0;\n")
                                      << false << QString() << QString() << -1;
    QTest::newRow("space before field 3")
        << QByteArray("\"Vexa 6G\",\"1.0\", \"SN1234\",a,b,c,d,e,0;\n") << false << QString()
        << QString() << -1;
    QTest::newRow("no semicolon") << QByteArray("\"Vexa 6G\",\"1.0\",\"SN1234\",a,b,c,d,e,0\n")
                                  << false << QString() << QString() << -1;
}

void tst_ControlProtocol::deviceInfoLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, identified);
    QFETCH(QString, productName);
    QFETCH(QString, serial);
    QFETCH(int, code);
    // All four members are compared for refused lines too, so a parser that filled in the name
    // before it noticed a bad serial would fail here.
    const DeviceInfoReply reply = parseDeviceInfoLine(line);
    QCOMPARE(reply.identified, identified);
    QCOMPARE(reply.productName, productName);
    QCOMPARE(reply.serial, serial);
    QCOMPARE(reply.code, code);
}

// A count line is an integer and a comma. Negative numbers pass at this level, because what they
// mean is settled while the whole reply is read; see the "count -1 asks again" row of
// listReply_data().
void tst_ControlProtocol::listCountLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("count");
    QTest::newRow("two") << QByteArray("2,\n") << true << 2;
    QTest::newRow("zero") << QByteArray("0,\n") << true << 0;
    QTest::newRow("minus one") << QByteArray("-1,\n") << true << -1;
    QTest::newRow("below minus one") << QByteArray("-5,\n") << true << -5;
    QTest::newRow("white space around") << QByteArray(" 3, \r\n") << true << 3;
    QTest::newRow("no comma") << QByteArray("2\n") << false << 0;
    QTest::newRow("status line instead") << QByteArray("5;\n") << false << 0;
    QTest::newRow("not a number") << QByteArray("two,\n") << false << 0;
    QTest::newRow("comma only") << QByteArray(",\n") << false << 0;
}

void tst_ControlProtocol::listCountLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ok);
    QFETCH(int, count);
    int parsed = 0;
    QCOMPARE(parseListCountLine(line, &parsed), ok);
    // What a refused line leaves in the output variable is not tested, so callers should not rely
    // on it.
    if (ok)
        QCOMPARE(parsed, count);
}

// An entry is a quoted text, a number with a decimal point and a final comma. Without that comma
// the line is refused, even when the text and number are complete.
void tst_ControlProtocol::listEntryLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text");
    QTest::addColumn<float>("value");
    QTest::newRow("bandwidth") << QByteArray("\"400 kHz\",400000,\n") << true
                               << QStringLiteral("400 kHz") << 400000.0f;
    QTest::newRow("negative level")
        << QByteArray("\"-20 dBm\",-20,\n") << true << QStringLiteral("-20 dBm") << -20.0f;
    QTest::newRow("fraction") << QByteArray("\"-7.5 dBm\",-7.5,\n") << true
                              << QStringLiteral("-7.5 dBm") << -7.5f;
    QTest::newRow("white space around")
        << QByteArray("\"1 MHz\",1000000, \r\n") << true << QStringLiteral("1 MHz") << 1000000.0f;
    QTest::newRow("lone quote") << QByteArray("\",5,\n") << true << QString() << 5.0f;
    QTest::newRow("value not a number") << QByteArray("\"a\",abc,\n") << false << QString() << 0.0f;
    QTest::newRow("value empty") << QByteArray("\"a\",,\n") << false << QString() << 0.0f;
    // A number written with a decimal comma falls apart into the fields 7 and 5. The extra field
    // makes the line invalid, where a looser parser would take it for the value 7.
    QTest::newRow("decimal comma") << QByteArray("\"a\",7,5,\n") << false << QString() << 0.0f;
    QTest::newRow("no final comma") << QByteArray("\"a\",1\n") << false << QString() << 0.0f;
    QTest::newRow("unquoted text") << QByteArray("a,1,\n") << false << QString() << 0.0f;
    QTest::newRow("status line instead") << QByteArray("0;\n") << false << QString() << 0.0f;
}

void tst_ControlProtocol::listEntryLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ok);
    QFETCH(QString, text);
    QFETCH(float, value);
    // The starting text differs from every expected one. The "lone quote" row expects an empty
    // text, so it passes only if the parser really writes its output.
    QString parsedText = QStringLiteral("untouched");
    float parsedValue = 0.0f;
    QCOMPARE(parseListEntryLine(line, &parsedText, &parsedValue), ok);
    if (ok) {
        QCOMPARE(parsedText, text);
        QCOMPARE(parsedValue, value);
    }
}

// The frequency and bandwidth kinds take their number from fcent and print it as a whole number.
// The reference level and attenuation take theirs from level and print six decimals. Each row sets
// the argument its kind does not use to zero.
void tst_ControlProtocol::tuningCommand_data()
{
    QTest::addColumn<TuningKind>("kind");
    QTest::addColumn<uint>("fcent");
    QTest::addColumn<float>("level");
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("frequency") << TuningKind::CenterFrequency << 100000000u << 0.0f
                               << QByteArray("IQSTREAM_FCENT 100000000;\n");
    QTest::newRow("frequency zero")
        << TuningKind::CenterFrequency << 0u << 0.0f << QByteArray("IQSTREAM_FCENT 0;\n");
    // The largest 32-bit unsigned value. Formatting it as a signed int would print -1.
    QTest::newRow("largest frequency") << TuningKind::CenterFrequency << 4294967295u << 0.0f
                                       << QByteArray("IQSTREAM_FCENT 4294967295;\n");
    QTest::newRow("level") << TuningKind::ReferenceLevel << 0u << -20.0f
                           << QByteArray("IQSTREAM_RL -20.000000;\n");
    QTest::newRow("level fraction")
        << TuningKind::ReferenceLevel << 0u << -7.5f << QByteArray("IQSTREAM_RL -7.500000;\n");
    // Widened to double, 0.1f is about 0.1000000015; six decimals hide the difference.
    QTest::newRow("level widened")
        << TuningKind::ReferenceLevel << 0u << 0.1f << QByteArray("IQSTREAM_RL 0.100000;\n");
    QTest::newRow("bandwidth") << TuningKind::Bandwidth << 2500000u << 0.0f
                               << QByteArray("IQSTREAM_RBW 2500000;\n");
    // The expected text is the header's own constant, so this row ties DefaultRbw to that command
    // without spelling it out.
    QTest::newRow("default bandwidth")
        << TuningKind::Bandwidth << DefaultRbw << 0.0f << QByteArray(CommandDefaultRbw);
    QTest::newRow("attenuation") << TuningKind::Attenuation << 0u << 10.0f
                                 << QByteArray("IQSTREAM_ATT 10.000000;\n");
    // The nearest float is about 2.9999995, which rounds up at the sixth decimal. Cutting the
    // digits off would print 2.999999.
    QTest::newRow("attenuation rounds")
        << TuningKind::Attenuation << 0u << 2.9999996f << QByteArray("IQSTREAM_ATT 3.000000;\n");
    // The longest command there is: it must fit the buffer whole.
    QTest::newRow("most negative float")
        << TuningKind::Attenuation << 0u << -FLT_MAX
        << QByteArray("IQSTREAM_ATT -340282346638528859811704183484516925440.000000;\n");
}

void tst_ControlProtocol::tuningCommand()
{
    QFETCH(TuningKind, kind);
    QFETCH(uint, fcent);
    QFETCH(float, level);
    QFETCH(QByteArray, command);
    // The widest row needs 63 bytes: 13 for the command word and its space, 1 for the sign, 39
    // digits, 7 for the point and decimals, 2 for the semicolon and newline, and 1 for the
    // terminator. A smaller CommandBufferSize would cut it short.
    char buffer[CommandBufferSize];
    // The filling holds no zero byte, so a terminator found afterwards was written by the
    // formatter. That check has to come before QByteArray(buffer), which would otherwise read on
    // past the end of the array.
    std::memset(buffer, 'X', sizeof buffer);
    formatTuningCommand(buffer, sizeof buffer, kind, fcent, level);
    QVERIFY(std::memchr(buffer, '\0', sizeof buffer));
    QCOMPARE(QByteArray(buffer), command);
}

// The rule picks the narrowest listed bandwidth that is not below the rate, or the widest one if
// all are below it. An empty list gives 0.
void tst_ControlProtocol::bandwidthRule_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<QList<quint32>>("bandwidths");
    QTest::addColumn<quint32>("chosen");
    // The list is out of order, so the choice cannot rest on position: for a rate of 1.0 the first
    // entry that fits is 1000000, while 100000 is expected.
    const QList<quint32> listed = { 1000000, 100000, 400000, 10000000 };
    QTest::newRow("exactly listed") << 400000.0 << listed << 400000u;
    QTest::newRow("next wider") << 400001.0 << listed << 1000000u;
    QTest::newRow("below every one") << 1.0 << listed << 100000u;
    QTest::newRow("above every one") << 2e7 << listed << 10000000u;
    QTest::newRow("none listed") << 400000.0 << QList<quint32>() << 0u;
}

void tst_ControlProtocol::bandwidthRule()
{
    QFETCH(double, rate);
    QFETCH(QList<quint32>, bandwidths);
    // QTEST fetches the expected value from the named column itself. The column has to hold the
    // type that chooseBandwidth() returns.
    QTEST(chooseBandwidth(rate, bandwidths), "chosen");
}

void tst_ControlProtocol::tuningIgnoresNumericLocale()
{
    // The same locale goes by different names on different systems. One that works is enough.
    const char *commaLocales[] = { "de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8",
        "fr_FR.utf8" };
    bool switched = false;
    for (const char *name : commaLocales) {
        // setlocale() returns null for a locale that is not installed. The second condition makes
        // sure that the decimal sign really became a comma, without which the test would prove
        // nothing.
        if (std::setlocale(LC_NUMERIC, name)
            && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            switched = true;
            break;
        }
    }
    if (!switched) {
        // QSKIP returns from the function, so the locale is put back first. A locale from the list
        // may have been set even though its decimal sign was no comma.
        std::setlocale(LC_NUMERIC, "C");
        QSKIP("No locale with a decimal comma is installed");
    }
    char level[CommandBufferSize];
    char attenuation[CommandBufferSize];
    formatTuningCommand(level, sizeof level, TuningKind::ReferenceLevel, 0, -7.5f);
    formatTuningCommand(attenuation, sizeof attenuation, TuningKind::Attenuation, 0, 10.25f);
    // The locale belongs to the whole process and a failing QCOMPARE returns at once, so it is
    // restored before the comparisons. Output that followed the locale would read "-7,500000".
    std::setlocale(LC_NUMERIC, "C");
    QCOMPARE(QByteArray(level), QByteArray("IQSTREAM_RL -7.500000;\n"));
    QCOMPARE(QByteArray(attenuation), QByteArray("IQSTREAM_ATT 10.250000;\n"));
}

void tst_ControlProtocol::listReply_data()
{
    // Lines of one reply, "|"-separated, fed in turn; the texts and values
    // appended, and the code of the line that ended it (0 when the reply is
    // complete, -1 when it was refused). kinds names the line each one is
    // read as: c a count line and e an entry, each read up to the list's
    // line limit, and s the closing status line, read up to a status line's.
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("kinds");
    QTest::newRow("two entries") << QByteArray("2,|\"100 kHz\",100000,|\"1 MHz\",1e6,|0;")
                                 << QStringList { QStringLiteral("100 kHz"),
                                        QStringLiteral("1 MHz") }
                                 << 0 << QByteArray("cees");
    QTest::newRow("empty list") << QByteArray("0,|0;") << QStringList() << 0 << QByteArray("cs");
    // After -1 the reader stays at the count line and waits for another, hence two c in kinds.
    QTest::newRow("count -1 asks again")
        << QByteArray("-1,|1,|\"a\",1,|0;") << QStringList { QStringLiteral("a") } << 0
        << QByteArray("cces");
    // A non-zero closing code ends the reply after its entries were handed out, so a caller may
    // already hold entries of a reply that did not succeed.
    QTest::newRow("analyzer code") << QByteArray("1,|\"a\",1,|5;")
                                   << QStringList { QStringLiteral("a") } << 5 << QByteArray("ces");
    QTest::newRow("status line for a count")
        << QByteArray("5;") << QStringList() << -1 << QByteArray("c");
    // One of the two entries is still due, so "0;" is read as an entry and refused. The first
    // entry has been handed out by then.
    QTest::newRow("fewer entries than announced")
        << QByteArray("2,|\"a\",1,|0;") << QStringList { QStringLiteral("a") } << -1
        << QByteArray("cee");
    // With the one announced entry read, the next line can only be the closing one. The second
    // entry is refused there and its text is not handed out.
    QTest::newRow("more entries than announced")
        << QByteArray("1,|\"a\",1,|\"b\",2,") << QStringList { QStringLiteral("a") } << -1
        << QByteArray("ces");
    QTest::newRow("announces too many")
        << QByteArray("1025,") << QStringList() << -1 << QByteArray("c");
    // The upper limit itself is accepted. No entries follow in this row, so the reply is still
    // open when the lines run out.
    QTest::newRow("the most entries")
        << QByteArray("1024,") << QStringList() << 0 << QByteArray("c");
}

void tst_ControlProtocol::listReply()
{
    QFETCH(QByteArray, lines);
    QFETCH(QStringList, texts);
    QFETCH(int, code);
    QFETCH(QByteArray, kinds);
    // The progress carries the state from line to line. It starts out expecting a count line and
    // serves one reply.
    ListReplyProgress progress;
    QStringList appended;
    ListReplyLine last;
    int fed = 0;
    for (const QByteArray &line : lines.split('|')) {
        const char kind = kinds.at(fed++);
        // The kind and the size limit are asked for before the line is read, since
        // readListReplyLine() moves the progress on to the next line.
        QCOMPARE(nextListLineKind(progress),
            kind == 'c'       ? ListLineKind::Count
                : kind == 'e' ? ListLineKind::Entry
                              : ListLineKind::Closing);
        QCOMPARE(listLineMaxSize(progress), kind == 's' ? StatusLineMaxSize : ListLineMaxSize);
        // The split leaves lines without an ending, so the newline is put back as it would arrive.
        last = readListReplyLine(&progress, line + '\n');
        if (last.hasEntry)
            appended << last.text;
        if (!last.more)
            break;
    }
    // Each row has one letter for each line, so a reader that ends the reply too early leaves this
    // count short.
    QCOMPARE(fed, kinds.size());
    QCOMPARE(appended, texts);
    if (code == 0 && last.more) {
        // The reply is still open: the last line was an accepted count line.
        QCOMPARE(last.code, 0);
        return;
    }
    QCOMPARE(last.code, code);
    // A reply ended by an analyzer code such as 5 is over but not complete.
    QCOMPARE(last.complete, code == 0);
    QCOMPARE(last.tooManyEntries, lines == "1025,");
}

QTEST_GUILESS_MAIN(tst_ControlProtocol)
#include "tst_controlprotocol.moc"
