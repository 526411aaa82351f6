// The window: its widgets and defaults, the check of the settings on start,
// the display of the connector's reports, and the level choices, the last
// ones followed to the commands a scripted analyzer receives.

#include "fakeanalyzer.h"
#include "logcatcher.h"
#include "mainwindow.h"
#include "metatypes.h"
#include "rtlprotocol.h"
#include "testhelpers.h"
#include "vexaconnector.h"
#include "vexaconnectorprobe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <functional>
#include <utility>

namespace {

// Tick of the timer in BoxCloser. A message box blocks the call that opened it and runs an event
// loop of its own, so a test can close it only from an event such as this timer's.
constexpr int BoxPollMs = 5;
// How long a test waits to show that something does not happen.
constexpr int QuietMs = 100;

// A loopback port that was free a moment ago.
QString freePort()
{
    // Port 0 makes the system choose. The server closes when it goes out of scope, which frees the
    // port for the window under test; the number is not reserved after that.
    QTcpServer probe;
    // A null string ends up as an empty listen port, which the settings check refuses with a box,
    // so a test that expects a running window fails visibly.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return QString();
    return QString::number(probe.serverPort());
}

// Copies of a box's properties, because the box itself may be gone by the time the test compares
// them. closeActiveBox fills the struct by position, so the order of the members matters there.
struct SeenBox {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // What the window showed while the box was open.
    QStringList scene;
};

// Presses OK on every modal message box that opens while it lives, the way
// a user would, and records the box.
class BoxCloser {
public:
    // The scene reader is optional and runs once for each recorded box. Readers usually capture
    // the window by reference, so declare the closer after the window; it is then destroyed first
    // and cannot read a dead one.
    explicit BoxCloser(std::function<QStringList()> sceneReader = {})
        : readScene(std::move(sceneReader))
    {
        // The timer is also the context object, so the connection ends with it. The lambda holds
        // this, which ties the closer to the place where it was built.
        QObject::connect(&poll, &QTimer::timeout, &poll, [this] { closeActiveBox(); });
        poll.start(BoxPollMs);
    }

    // Keeps each box open for a while, as a user reading it would, and
    // calls whileOpen once it is seen, so that the rest of the program can
    // make progress underneath.
    void holdOpen(int ms, std::function<void()> action = {})
    {
        // Both values stay in force for later boxes as well. The time runs from the moment the box
        // was recorded, so whatever the action spends counts towards it.
        holdMs = ms;
        whileOpen = std::move(action);
    }

    QList<SeenBox> boxes;

private:
    // Works in two stages over several ticks: the first tick that sees a box records it, and a
    // later tick closes it once the hold time is over. Between the ticks the box's event loop
    // runs, so sockets and timers of the program go on working.
    void closeActiveBox()
    {
        // The cast gives null both when nothing modal is open and when the modal widget is of
        // another kind; such a widget is left alone.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // heldBox is a QPointer and turns null when its box is destroyed. A second box therefore
        // counts as new even if it is allocated at the address of the first.
        if (box != heldBox) {
            heldBox = box;
            // Read before OK is pressed, while the code that opened the box is still waiting in
            // it. The scene thus shows what the window did before the box and none of what it does
            // afterwards.
            boxes.append({ box->windowTitle(), box->text(), box->textFormat(), box->icon(),
                box->standardButtons(), readScene ? readScene() : QStringList() });
            shownFor.start();
            if (whileOpen)
                whileOpen();
        }
        // hasExpired wants more than holdMs to have passed. With the default of 0 a box is usually
        // recorded on one tick and closed on the next; with 400 it stays open for about 80 ticks.
        if (!shownFor.hasExpired(holdMs))
            return;
        // A box without an OK button is rejected instead, so the test does not hang in it and can
        // still report the wrong buttons from the record.
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer poll;
    std::function<QStringList()> readScene;
    int holdMs = 0;
    std::function<void()> whileOpen;
    QPointer<QMessageBox> heldBox;
    QElapsedTimer shownFor;
};

// The window with its widgets looked up by object name.
struct Window {
    // Searches the whole tree below the window. The result is null when the name is missing or
    // belongs to a widget of another type, which found() reports before a test uses the pointers.
    template <typename T> T *child(const char *name) const
    {
        return window.findChild<T *>(QLatin1String(name));
    }

    // Must stay the first member: members are initialized in the order of declaration, and the
    // lookups below search this window.
    MainWindow window;
    QLineEdit *vexaIP = child<QLineEdit>("vexaIP");
    QLineEdit *vexaPort = child<QLineEdit>("vexaPort");
    QLineEdit *rtlListenIP = child<QLineEdit>("rtlListenIP");
    QLineEdit *rtlListenPort = child<QLineEdit>("rtlListenPort");
    QPushButton *startButton = child<QPushButton>("startButton");
    QLabel *status = child<QLabel>("status");
    QLabel *vexaDevInfo = child<QLabel>("vexaDevInfo");
    QLabel *vexaStreamBitrate = child<QLabel>("vexaStreamBitrate");
    QComboBox *vexaAttenuation = child<QComboBox>("vexaAttenuation");
    QComboBox *vexaRefLvl = child<QComboBox>("vexaRefLvl");
    // Looked up by type alone, as a child object of the window. Tests emit its signals directly to
    // play a report without a network.
    VexaConnector *connector = window.findChild<VexaConnector *>();

    // To be checked right after construction, since the other helpers use the pointers without a
    // test for null.
    bool found() const
    {
        return vexaIP && vexaPort && rtlListenIP && rtlListenPort && startButton && status
            && vexaDevInfo && vexaStreamBitrate && vexaAttenuation && vexaRefLvl && connector;
    }

    void fill(
        const QString &ip, const QString &port, const QString &listenIP, const QString &listenPort)
    {
        vexaIP->setText(ip);
        vexaPort->setText(port);
        rtlListenIP->setText(listenIP);
        rtlListenPort->setText(listenPort);
    }

    QStringList fields() const
    {
        return { vexaIP->text(), vexaPort->text(), rtlListenIP->text(), rtlListenPort->text() };
    }

    // Not the opposite of settingsLocked: with some fields enabled and others disabled both return
    // false, so either check demands that all four agree.
    bool settingsEditable() const
    {
        return vexaIP->isEnabled() && vexaPort->isEnabled() && rtlListenIP->isEnabled()
            && rtlListenPort->isEnabled();
    }

    bool settingsLocked() const
    {
        return !vexaIP->isEnabled() && !vexaPort->isEnabled() && !rtlListenIP->isEnabled()
            && !rtlListenPort->isEnabled();
    }

    // The idle layout apart from the status text.
    bool idleLayout() const
    {
        // The reference level box has to be empty as well as disabled, because its entries come
        // from an analyzer. The attenuation box only has to be disabled; it keeps its entries and
        // its choice between runs.
        return settingsEditable() && !startButton->isChecked() && vexaDevInfo->text().isEmpty()
            && vexaStreamBitrate->text().isEmpty() && vexaRefLvl->count() == 0
            && !vexaRefLvl->isEnabled() && !vexaAttenuation->isEnabled();
    }

    // The analyzer must be listening already, because its port is read here. The click runs the
    // start handler before it returns, so the connector's listening port can be asked for right
    // afterwards.
    void startAgainst(const FakeAnalyzer &analyzer)
    {
        fill(QStringLiteral("127.0.0.1"), QString::number(analyzer.controlPort()),
            QStringLiteral("127.0.0.1"), freePort());
        startButton->click();
    }
};

// The next widget that Tab moves to; labels and frames sit in between.
QWidget *nextTabStop(QWidget *from)
{
    // The focus chain is a ring, so coming back to the start ends the search and returns the
    // widget itself. Only the focus policy is looked at: the attenuation and level boxes are
    // disabled in a fresh window and still have to be found.
    QWidget *next = from->nextInFocusChain();
    while (next != from && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

// Builds a list as the connector reports it, from pairs of the displayed text and the level as a
// number, such as "-7.5 dBm" and -7.5f.
VexaConnector::ReferenceLevelList levels(std::initializer_list<std::pair<const char *, float>> in)
{
    VexaConnector::ReferenceLevelList list;
    for (const auto &entry : in)
        list.append({ QLatin1String(entry.first), entry.second });
    return list;
}

} // namespace

// Qt Test runs the private slots in the order declared here and calls a slot ending in _data first
// to supply the rows of the test it is named after. initTestCase comes before them all, so the
// types are registered before a signal spy has to store a connector state.
class tst_MainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }
    void metaObject();
    void widgetTree_data();
    void widgetTree();
    void freshWindow();
    void settingsCheck_data();
    void settingsCheck();
    void listenPortInUse();
    void uncheckStopsOnce();
    void streamRate_data();
    void streamRate();
    void reportsThatKeepTheLayout_data();
    void reportsThatKeepTheLayout();
    void errorReport();
    void deviceInfo_data();
    void deviceInfo();
    void longTextsKeepTheWidth();
    void referenceLevelList();
    void endToEnd();
    void levelChoicesReachAnalyzer();
    void bandwidthChoice();
    void failedRunStopsMoving_data();
    void failedRunStopsMoving();
};

void tst_MainWindow::metaObject()
{
    // The static meta-object is enough to look up the slots, so no window is created.
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(QByteArray(meta.className()), QByteArray("MainWindow"));
    QCOMPARE(meta.superClass(), &QWidget::staticMetaObject);
    // These are connected by name to the form's widgets, so their names are
    // the interface: a slot renamed or retyped would never be called. The
    // window's other slots are connected through member-function pointers.
    for (const char *slot :
        { "on_startButton_toggled(bool)", "on_vexaAttenuation_currentIndexChanged(int)",
            "on_vexaRefLvl_currentIndexChanged(int)" }) {
        // The lookup compares text and needs the normalized signature, without spaces or parameter
        // names. It gives -1 when the name or the parameter type differs.
        const int index = meta.indexOfSlot(slot);
        QVERIFY2(index >= 0, slot);
        QCOMPARE(meta.method(index).methodType(), QMetaMethod::Slot);
    }
}

// One row for each widget: its class, the grid it sits in and the cell it covers. An empty text
// means that the text is not compared.
void tst_MainWindow::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("rowSpan");
    QTest::addColumn<int>("columnSpan");
    QTest::addColumn<QString>("text");

    // The object name serves as the row's tag too, so a failure names the widget. The four numbers
    // are row, column, row span and column span, in the order getItemPosition returns them.
    const auto row = [](const char *name, const char *className, const char *layout, int r, int c,
                         int rs, int cs, const char *text) {
        QTest::newRow(name) << QString::fromLatin1(name) << QByteArray(className)
                            << QString::fromLatin1(layout) << r << c << rs << cs
                            << QString::fromLatin1(text);
    };
    row("groupBox", "QGroupBox", "gridLayout", 0, 0, 1, 1, "Belmor Vexa Address");
    row("label", "QLabel", "gridLayout_2", 0, 0, 1, 1, "IP");
    row("vexaIP", "QLineEdit", "gridLayout_2", 0, 1, 1, 1, "");
    row("label_2", "QLabel", "gridLayout_2", 1, 0, 1, 1, "Port");
    row("vexaPort", "QLineEdit", "gridLayout_2", 1, 1, 1, 1, "");
    row("groupBox_2", "QGroupBox", "gridLayout", 0, 1, 1, 1, "RTL-TCP Interface");
    row("label_4", "QLabel", "gridLayout_3", 0, 0, 1, 1, "IP");
    row("rtlListenIP", "QLineEdit", "gridLayout_3", 0, 1, 1, 1, "");
    row("label_3", "QLabel", "gridLayout_3", 1, 0, 1, 1, "Port");
    row("rtlListenPort", "QLineEdit", "gridLayout_3", 1, 1, 1, 1, "");
    row("startButton", "QPushButton", "gridLayout", 0, 2, 1, 1, "Start!");
    row("groupBox_3", "QGroupBox", "gridLayout", 1, 0, 1, 3, "Processing Status");
    row("label_5", "QLabel", "gridLayout_4", 1, 0, 1, 1, "Status");
    row("status", "QLabel", "gridLayout_4", 1, 1, 1, 4, "");
    // Below the status: where an error happened and its likely cause.
    row("statusHint", "QLabel", "gridLayout_4", 2, 1, 1, 4, "");
    // Spans five columns, 0 to 4: one for the captions and four for the values. The value labels
    // start at column 1 and span four, so they end at the same edge.
    row("line", "QFrame", "gridLayout_4", 3, 0, 1, 5, "");
    row("label_6", "QLabel", "gridLayout_4", 4, 0, 1, 1, "Vexa Device Info");
    row("vexaDevInfo", "QLabel", "gridLayout_4", 4, 1, 1, 4, "");
    row("label_7", "QLabel", "gridLayout_4", 5, 0, 1, 1, "Vexa Stream Bitrate");
    row("vexaStreamBitrate", "QLabel", "gridLayout_4", 5, 1, 1, 4, "");
    row("label_9", "QLabel", "gridLayout_4", 6, 0, 1, 1, "Attenuation");
    row("vexaAttenuation", "QComboBox", "gridLayout_4", 6, 1, 1, 4, "");
    row("label_8", "QLabel", "gridLayout_4", 7, 0, 1, 1, "Reference Level");
    // Beyond the specified tree: the automatic reference level beside the
    // list, which gives it a column, the bandwidth, the stream's sample rate and
    // the RTL-TCP clients below it.
    row("vexaRefLvl", "QComboBox", "gridLayout_4", 7, 1, 1, 3, "");
    // Column 4 is the one left by the list, which covers columns 1 to 3. Together they are as wide
    // as the rows above and below.
    row("vexaRefLvlAuto", "QCheckBox", "gridLayout_4", 7, 4, 1, 1, "Automatic");
    row("label_10", "QLabel", "gridLayout_4", 8, 0, 1, 1, "Bandwidth");
    row("vexaBandwidth", "QComboBox", "gridLayout_4", 8, 1, 1, 4, "");
    row("label_11", "QLabel", "gridLayout_4", 9, 0, 1, 1, "Vexa Stream Sample Rate");
    row("vexaStreamSampleRate", "QLabel", "gridLayout_4", 9, 1, 1, 4, "");
    // The expected text is a group box title here, so the panel has to be a QGroupBox subclass for
    // widgetTree to read it.
    row("rtlClientPanel", "RtlClientPanel", "gridLayout", 2, 0, 1, 3, "RTL-TCP Clients");
}

void tst_MainWindow::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    QFETCH(QString, layout);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, rowSpan);
    QFETCH(int, columnSpan);
    QFETCH(QString, text);

    MainWindow window;
    // Found by name as any QWidget, so that a widget of the wrong class fails at the class
    // comparison and not here.
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    // Compares the exact class, which the casts further down would not do: they accept subclasses
    // too.
    QCOMPARE(QByteArray(widget->metaObject()->className()), className);
    auto *grid = window.findChild<QGridLayout *>(layout);
    QVERIFY(grid);
    // indexOf is -1 for a widget that exists but belongs to another grid, so this also checks the
    // nesting.
    const int index = grid->indexOf(widget);
    QVERIFY2(index >= 0, "not in this layout");
    int r = -1, c = -1, rs = -1, cs = -1;
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    QCOMPARE(QList<int>({ r, c, rs, cs }), QList<int>({ row, column, rowSpan, columnSpan }));
    // Without an alignment the widget fills its cell instead of keeping its preferred size at one
    // side of it.
    QCOMPARE(grid->itemAt(index)->alignment(), Qt::Alignment());

    // Widgets whose initial content is more than a fixed caption, such as the status or the
    // address fields, are checked in freshWindow.
    if (text.isEmpty())
        return;
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    else if (auto *group = qobject_cast<QGroupBox *>(widget))
        QCOMPARE(group->title(), text);
    else
        QCOMPARE(qobject_cast<QAbstractButton *>(widget)->text(), text);
}

void tst_MainWindow::freshWindow()
{
    Window w;
    QVERIFY(w.found());
    QCOMPARE(w.window.windowTitle(), QStringLiteral("RTL-TCP Connector for Belmor Vexa"));

    const QHostAddress vexaAddress(w.vexaIP->text());
    // An empty or unparsable text gives an address of unknown protocol, so this line refuses those
    // as well.
    QCOMPARE(vexaAddress.protocol(), QAbstractSocket::IPv4Protocol);
    QVERIFY2(vexaAddress.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")))
            || vexaAddress.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")))
            || vexaAddress.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16"))),
        qPrintable(w.vexaIP->text()));
    QCOMPARE(w.fields().mid(1),
        QStringList(
            { QStringLiteral("55555"), QStringLiteral("127.0.0.1"), QStringLiteral("1234") }));
    // The fields take any text. Wrong input is answered when the start button is pressed, with the
    // messages listed in settingsCheck_data.
    for (QLineEdit *edit : { w.vexaIP, w.vexaPort, w.rtlListenIP, w.rtlListenPort }) {
        QVERIFY(!edit->validator());
        QVERIFY(edit->inputMask().isEmpty());
    }

    QCOMPARE(w.status->text(), QStringLiteral("Idle"));
    QVERIFY(w.idleLayout());
    QVERIFY(w.startButton->isCheckable());
    // Texts from the analyzer and the network are shown as they are.
    for (QLabel *label : { w.status, w.vexaDevInfo, w.vexaStreamBitrate })
        QCOMPARE(label->textFormat(), Qt::PlainText);

    QCOMPARE(w.vexaAttenuation->count(), 6);
    QCOMPARE(w.vexaAttenuation->currentIndex(), 0);
    // Entry i stands for i times 10 dB: entry 3 reads "30dB" and carries 30, and the last of the
    // six carries 50.
    for (int i = 0; i < w.vexaAttenuation->count(); ++i) {
        QCOMPARE(w.vexaAttenuation->itemText(i), QStringLiteral("%1dB").arg(i * 10));
        const QVariant data = w.vexaAttenuation->itemData(i);
        // The type is compared separately because toInt would also convert a string or a
        // floating-point number.
        QCOMPARE(data.userType(), int(QMetaType::Int));
        QCOMPARE(data.toInt(), i * 10);
    }

    // Nothing reached the connector.
    QVERIFY(!w.connector->isListening());
    // Adding the first item to an empty combo box moves its index from -1 to 0 and emits
    // currentIndexChanged. Filling the attenuation box must not pass for a choice by the user.
    QVERIFY(!probe(*w.connector).isAttenuationPending());
    QVERIFY(!probe(*w.connector).isReferenceLevelPending());
    QVERIFY(!probe(*w.connector).isFCenterPending());

    // The order Tab is expected to follow, compared pair by pair. Labels between two stops do not
    // matter, but any other widget that takes Tab would break the pair.
    const QList<QWidget *> tabOrder = { w.startButton, w.vexaIP, w.vexaPort, w.rtlListenIP,
        w.rtlListenPort, w.vexaAttenuation, w.vexaRefLvl };
    for (int i = 1; i < tabOrder.size(); ++i)
        QCOMPARE(nextTabStop(tabOrder.at(i - 1)), tabOrder.at(i));

    // Each grid has to be installed on the widget named beside it, which rules out a grid of the
    // right name in the wrong group box.
    const QList<std::pair<const char *, QWidget *>> layouts = {
        { "gridLayout", &w.window },
        { "gridLayout_2", w.child<QGroupBox>("groupBox") },
        { "gridLayout_3", w.child<QGroupBox>("groupBox_2") },
        { "gridLayout_4", w.child<QGroupBox>("groupBox_3") },
    };
    for (const auto &layout : layouts) {
        auto *grid = w.child<QGridLayout>(layout.first);
        QVERIFY2(grid && grid->parentWidget() == layout.second, layout.first);
        QCOMPARE(grid->contentsMargins(), QMargins(11, 11, 11, 11));
        QCOMPARE(grid->horizontalSpacing(), 6);
        QCOMPARE(grid->verticalSpacing(), 6);
    }
    // The value column takes the extra width when the window grows, while the caption column has
    // no stretch set here.
    QCOMPARE(w.child<QGridLayout>("gridLayout_4")->columnStretch(1), 1);
    const QSizePolicy policy = w.startButton->sizePolicy();
    QCOMPARE(policy.horizontalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(policy.verticalPolicy(), QSizePolicy::Minimum);
}

void tst_MainWindow::settingsCheck_data()
{
    QTest::addColumn<QStringList>("typed");
    // Empty when the settings pass and the connector starts.
    QTest::addColumn<QString>("message");
    // The fields when the box shows and afterwards, or once started.
    QTest::addColumn<QStringList>("shown");

    const QString lo = QStringLiteral("127.0.0.1");
    const QString vexaPort = QStringLiteral("55555");
    // The rows that pass really listen, so they need a free port. The failing rows can use a fixed
    // 1234, because the check stops before anything is opened.
    const QString listen = freePort();
    const auto fields = [](const char *ip, const char *port, const char *listenIP,
                            const char *listenPort) {
        return QStringList({ QLatin1String(ip), QLatin1String(port), QLatin1String(listenIP),
            QLatin1String(listenPort) });
    };

    QTest::newRow("loopback") << QStringList({ lo, vexaPort, lo, listen }) << QString()
                              << QStringList({ lo, vexaPort, lo, listen });
    // The highest port a TCP address can hold; 65536 further down is the first one too high.
    QTest::newRow("analyzer port 65535")
        << QStringList({ lo, QStringLiteral("65535"), lo, listen }) << QString()
        << QStringList({ lo, QStringLiteral("65535"), lo, listen });
    // Leading zeros do not make the number octal: "0080" becomes "80", and the two zeros before
    // the listen port disappear the same way.
    QTest::newRow("leading zeros dropped")
        << QStringList({ lo, QStringLiteral("0080"), lo, QStringLiteral("00") + listen })
        << QString() << QStringList({ lo, QStringLiteral("80"), lo, listen });
    QTest::newRow("addresses made canonical")
        << QStringList({ QStringLiteral("::FFFF:127.0.0.1"), vexaPort,
               QStringLiteral("127.000.000.001"), listen })
        << QString() << QStringList({ QStringLiteral("::ffff:127.0.0.1"), vexaPort, lo, listen });

    const auto error = [](const char *name, const QStringList &typed, const char *message,
                           const QStringList &shown) {
        QTest::newRow(name) << typed << QString::fromUtf8(message) << shown;
    };
    // Two messages tell the failures apart. Text that converts to an int but lies outside 1 to
    // 65535, such as 0 or -1, is out of range; text that does not convert at all is invalid.
    const QStringList port0 = fields("127.0.0.1", "0", "127.0.0.1", "1234");
    error("analyzer port 0", port0, "Vexa port number \"0\" is out of range.", port0);
    const QStringList port65536 = fields("127.0.0.1", "65536", "127.0.0.1", "1234");
    error(
        "analyzer port 65536", port65536, "Vexa port number \"65536\" is out of range.", port65536);
    const QStringList portMinus1 = fields("127.0.0.1", "-1", "127.0.0.1", "1234");
    error("analyzer port -1", portMinus1, "Vexa port number \"-1\" is out of range.", portMinus1);
    const QStringList portEmpty = fields("127.0.0.1", "", "127.0.0.1", "1234");
    error("analyzer port empty", portEmpty, "Vexa port number \"\" is invalid.", portEmpty);
    // 12345678901 is larger than 2147483647, the largest 32-bit int, so the conversion itself
    // fails and the message says invalid, not out of range.
    const QStringList portHuge = fields("127.0.0.1", "12345678901", "127.0.0.1", "1234");
    error("analyzer port beyond int", portHuge, "Vexa port number \"12345678901\" is invalid.",
        portHuge);
    // Ports are read as decimal numbers, so a 0x prefix is not understood although 0x50 would be a
    // valid port.
    const QStringList portHex = fields("127.0.0.1", "0x50", "127.0.0.1", "1234");
    error("analyzer port in hex", portHex, "Vexa port number \"0x50\" is invalid.", portHex);
    const QStringList ipEmpty = fields("", "55555", "127.0.0.1", "1234");
    error("analyzer address empty", ipEmpty, "Vexa IP address \"\" is invalid.", ipEmpty);
    // Addresses have to be numeric; a host name is refused without a lookup, even one that would
    // resolve.
    const QStringList ipName = fields("localhost", "55555", "127.0.0.1", "1234");
    error("analyzer host name", ipName, "Vexa IP address \"localhost\" is invalid.", ipName);
    // The message repeats what was typed. Together with the plain text format checked in
    // settingsCheck this shows that tags appear as characters and are not rendered.
    const QStringList ipMarkup = fields("<b>1.2.3.4</b>", "55555", "127.0.0.1", "1234");
    error("analyzer address with markup", ipMarkup,
        "Vexa IP address \"<b>1.2.3.4</b>\" is invalid.", ipMarkup);
    const QStringList ipOctet = fields("256.1.1.1", "55555", "127.0.0.1", "1234");
    error("analyzer octet too big", ipOctet, "Vexa IP address \"256.1.1.1\" is invalid.", ipOctet);
    // The address is rewritten before the port fails; the listen fields,
    // both wrong, are never looked at.
    error("listen fields not examined", fields("10.000.0.1", "0", "::FFFF:1.2.3.4", "x"),
        "Vexa port number \"0\" is out of range.", fields("10.0.0.1", "0", "::FFFF:1.2.3.4", "x"));

    // The fields are checked from analyzer address to listen port, and those that pass are
    // rewritten on the way. Here the port has become "80" by the time the listen address fails.
    error("listen host name", fields("127.0.0.1", "0080", "localhost", "1234"),
        "RTL-TCP listen IP \"localhost\" is invalid.",
        fields("127.0.0.1", "80", "localhost", "1234"));
    error("listen address empty", fields("127.0.0.1", "55555", "", "1234"),
        "RTL-TCP listen IP \"\" is invalid.", fields("127.0.0.1", "55555", "", "1234"));
    // The listen address is already in its short form when the empty port stops the check.
    error("listen port empty", fields("127.0.0.1", "55555", "127.000.000.001", ""),
        "RTL-TCP listen port \"\" is invalid.", fields("127.0.0.1", "55555", "127.0.0.1", ""));
    error("listen port beyond int", fields("127.0.0.1", "55555", "127.0.0.1", "99999999999"),
        "RTL-TCP listen port \"99999999999\" is invalid.",
        fields("127.0.0.1", "55555", "127.0.0.1", "99999999999"));
    error("listen port 0", fields("127.0.0.1", "55555", "127.0.0.1", "0"),
        "RTL-TCP listen port number \"0\" is out of range.",
        fields("127.0.0.1", "55555", "127.0.0.1", "0"));
    error("listen port 65536", fields("127.0.0.1", "55555", "127.0.0.1", "65536"),
        "RTL-TCP listen port number \"65536\" is out of range.",
        fields("127.0.0.1", "55555", "127.0.0.1", "65536"));
    error("listen port -1", fields("127.0.0.1", "55555", "127.0.0.1", "-1"),
        "RTL-TCP listen port number \"-1\" is out of range.",
        fields("127.0.0.1", "55555", "127.0.0.1", "-1"));
}

void tst_MainWindow::settingsCheck()
{
    QFETCH(QStringList, typed);
    QFETCH(QString, message);
    QFETCH(QStringList, shown);

    Window w;
    QVERIFY(w.found());
    w.fill(typed.at(0), typed.at(1), typed.at(2), typed.at(3));
    // An earlier error must give way to "Idle".
    w.status->setText(QStringLiteral("Error: earlier"));
    QSignalSpy reports(w.connector, &VexaConnector::onStateReport);
    // Records the four fields and the button at the moment the box is open, which shows that valid
    // fields are rewritten before the box appears and that the button is released after it.
    BoxCloser closer([&w] {
        return w.fields() << QLatin1String(w.startButton->isChecked() ? "checked" : "unchecked");
    });

    // Returns after the whole start has run, including the box and its event loop if one opened,
    // so the results can be compared without waiting.
    w.startButton->click();

    if (message.isEmpty()) {
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(w.fields(), shown);
        QVERIFY(w.startButton->isChecked());
        // The settings cannot be edited during a run. The attenuation can be chosen at once, but
        // the reference levels stay disabled until the analyzer has sent its list.
        QVERIFY(w.settingsLocked());
        QVERIFY(w.vexaAttenuation->isEnabled());
        QVERIFY(!w.vexaRefLvl->isEnabled());
        QCOMPARE(reports.count(), 1);
        QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateRunning);
        // No analyzer is needed at this address: the status is read straight after the click,
        // before the event loop can deliver the outcome of the connection attempt.
        QCOMPARE(w.status->text(),
            QStringLiteral("Running: Connecting to Vexa at %1:%2").arg(shown.at(0), shown.at(1)));
        QVERIFY(w.connector->isListening());
        QCOMPARE(QString::number(w.connector->listeningPort()), shown.at(3));
        return;
    }

    QCOMPARE(closer.boxes.size(), 1);
    const SeenBox box = closer.boxes.at(0);
    QCOMPARE(box.title, QStringLiteral("Configuration Error"));
    QCOMPARE(box.text, message);
    QCOMPARE(box.format, Qt::PlainText);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Five strings: the fields as they should look, then the button, which is still pressed while
    // the user reads the message.
    QCOMPARE(box.scene, QStringList(shown) << QStringLiteral("checked"));

    QCOMPARE(w.fields(), shown);
    QCOMPARE(w.status->text(), QStringLiteral("Idle"));
    QVERIFY(w.idleLayout());
    // The unchecking stopped the connector once; start was never called.
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateIdle);
    QVERIFY(!w.connector->isListening());
}

void tst_MainWindow::listenPortInUse()
{
    // Keeps its port bound until the end of the test, so the connector's own attempt to listen
    // there has to fail.
    QTcpServer occupier;
    QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
    QTcpServer analyzer; // must see no connection attempt
    QVERIFY(analyzer.listen(QHostAddress::LocalHost, 0));

    Window w;
    QVERIFY(w.found());
    w.fill(QStringLiteral("127.0.0.1"), QString::number(analyzer.serverPort()),
        QStringLiteral("127.0.0.1"), QString::number(occupier.serverPort()));
    QSignalSpy reports(w.connector, &VexaConnector::onStateReport);
    BoxCloser closer;

    w.startButton->click();

    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Vexa Connector Error"));
    // Only the beginning is fixed. What follows the last colon is the system's description of the
    // error, which differs between platforms.
    const QString prefix =
        QStringLiteral("Error: Could not listen on TCP 127.0.0.1:%1: ").arg(occupier.serverPort());
    QVERIFY2(closer.boxes.at(0).text.startsWith(prefix), qPrintable(closer.boxes.at(0).text));
    // The label and the box carry the same text, and the label keeps it after the box is gone,
    // unlike a settings error, which leaves "Idle".
    QCOMPARE(w.status->text(), closer.boxes.at(0).text);
    QVERIFY(w.idleLayout());
    // The error report itself returned the window to idle: no stop call.
    QCOMPARE(reports.count(), 1);
    // A timeout is the expected result: the connector must not turn to the analyzer when it could
    // not open its own port.
    QVERIFY(!analyzer.waitForNewConnection(QuietMs));
}

void tst_MainWindow::uncheckStopsOnce()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    Window w;
    QVERIFY(w.found());
    w.startAgainst(analyzer);
    // Wait for the control connection first, so that unchecking has something to close.
    QVERIFY(analyzer.waitForControl());
    // Both spies are created after the start, so what they count belongs to the stop alone.
    QSignalSpy controlGone(analyzer.control(), &QAbstractSocket::disconnected);
    QSignalSpy reports(w.connector, &VexaConnector::onStateReport);

    w.startButton->click();

    QCOMPARE(reports.count(), 1);
    QCOMPARE(reportedState(reports.at(0).at(0)), VexaConnector::StateIdle);
    QCOMPARE(w.status->text(), QStringLiteral("Idle"));
    QVERIFY(w.idleLayout());
    QVERIFY(!w.connector->isListening());
    // The disconnect may have been delivered already. Waiting alone would then miss it and run
    // into the timeout, so the count is looked at first.
    QVERIFY(controlGone.count() || controlGone.wait());
    // wait returns false when no further signal arrives, which shows that the closing connection
    // causes no second report.
    QVERIFY(!reports.wait(QuietMs));
}

void tst_MainWindow::streamRate_data()
{
    // The label shows the rate divided by 128 without the remainder. For bytes per second that is
    // 8 bits over 1024: 127 gives 0, 128 gives 1, 1000 gives 7 and 1000000 gives 7812.
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("shown");
    QTest::newRow("nothing") << 0 << QStringLiteral("0 kBit/s");
    QTest::newRow("just below one") << 127 << QStringLiteral("0 kBit/s");
    QTest::newRow("one") << 128 << QStringLiteral("1 kBit/s");
    QTest::newRow("fraction dropped") << 1000 << QStringLiteral("7 kBit/s");
    QTest::newRow("a megabyte") << 1000000 << QStringLiteral("7812 kBit/s");
}

void tst_MainWindow::streamRate()
{
    QFETCH(int, rate);
    QFETCH(QString, shown);
    Window w;
    QVERIFY(w.found());
    // Emitted from the test in place of the connector. The window's slot runs within this
    // statement, so the label can be read next.
    emit w.connector->onStreamRate(rate);
    QCOMPARE(w.vexaStreamBitrate->text(), shown);
}

void tst_MainWindow::reportsThatKeepTheLayout_data()
{
    // An int and not the enum, so that rows can hold values that are no known state. Those must
    // leave the window as it was, the status text included.
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const QString before = QStringLiteral("Running: before");
    // An empty and a null text both drop the colon, leaving "Running" alone; with a text the label
    // reads "Running: x".
    QTest::newRow("running, empty") << 2 << QStringLiteral("") << QStringLiteral("Running");
    QTest::newRow("running, null") << 2 << QString() << QStringLiteral("Running");
    QTest::newRow("running, text") << 2 << QStringLiteral("x") << QStringLiteral("Running: x");
    QTest::newRow("running, markup")
        << 2 << QStringLiteral("<i>x</i> & y") << QStringLiteral("Running: <i>x</i> & y");
    QTest::newRow("state 3") << 3 << QStringLiteral("x") << before;
    QTest::newRow("state -1") << -1 << QStringLiteral("x") << before;
}

void tst_MainWindow::reportsThatKeepTheLayout()
{
    QFETCH(int, state);
    QFETCH(QString, text);
    QFETCH(QString, shown);

    Window w;
    QVERIFY(w.found());
    // A window that looks like a running one, without a run.
    emit w.connector->onStateReport(VexaConnector::StateRunning, QStringLiteral("before"));
    emit w.connector->onDeviceInfo(QStringLiteral("Vexa 6G"), QStringLiteral("SN1"));
    // 1280 divided by 128 gives the 10 kBit/s that has to be still there at the end.
    emit w.connector->onStreamRate(1280);
    emit w.connector->onReferenceLevelList(levels({ { "0 dBm", 0.0f } }));
    // With signals on, setChecked would emit toggled and start a real run through the window's
    // slot. The earlier blocking state is put back afterwards.
    const bool wasBlocked = w.startButton->blockSignals(true);
    w.startButton->setChecked(true);
    w.startButton->blockSignals(wasBlocked);
    BoxCloser closer;

    // The cast lets the numbers from the rows through unchanged, 3 and -1 included.
    emit w.connector->onStateReport(VexaConnector::ConnectorState(state), text);

    QCOMPARE(w.status->text(), shown);
    QVERIFY(closer.boxes.isEmpty());
    QVERIFY(w.startButton->isChecked());
    QCOMPARE(w.vexaDevInfo->text(), QStringLiteral("Model Vexa 6G, S/N SN1"));
    QCOMPARE(w.vexaStreamBitrate->text(), QStringLiteral("10 kBit/s"));
    QCOMPARE(w.vexaRefLvl->count(), 1);
    QVERIFY(w.vexaRefLvl->isEnabled());
}

void tst_MainWindow::errorReport()
{
    // A real connection is needed here, to show at the end that an error report changes the window
    // but leaves the connector's run alone.
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    Window w;
    QVERIFY(w.found());
    w.startAgainst(analyzer);
    QVERIFY(analyzer.waitForControl());
    emit w.connector->onDeviceInfo(QStringLiteral("Vexa 6G"), QStringLiteral("SN1"));
    emit w.connector->onReferenceLevelList(levels({ { "0 dBm", 0.0f } }));
    // Created after the start, so the one report expected below is the one the test emits itself.
    QSignalSpy reports(w.connector, &VexaConnector::onStateReport);
    BoxCloser closer([&w] {
        return QStringList({ w.status->text(),
            QLatin1String(w.startButton->isChecked() ? "checked" : "unchecked") });
    });

    const QString text = QStringLiteral("<b>bad</b> & co");
    // Does not return until the closer has pressed OK, because the window opens its box while
    // handling the signal.
    emit w.connector->onStateReport(VexaConnector::StateError, text);

    const QString shown = QStringLiteral("Error: <b>bad</b> & co");
    QCOMPARE(closer.boxes.size(), 1);
    const SeenBox box = closer.boxes.at(0);
    QCOMPARE(box.title, QStringLiteral("Vexa Connector Error"));
    QCOMPARE(box.text, shown);
    QCOMPARE(box.format, Qt::PlainText);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The status is set before the box; the layout changes only after it.
    QCOMPARE(box.scene, QStringList({ shown, QStringLiteral("checked") }));

    QCOMPARE(w.status->text(), shown);
    QVERIFY(w.idleLayout());
    // The window did not stop the connector: the run is still up.
    QCOMPARE(reports.count(), 1);
    QVERIFY(w.connector->isListening());
    QVERIFY(probe(*w.connector).sequenceState() != VexaConnector::SeqIdle);
}

void tst_MainWindow::deviceInfo_data()
{
    QTest::addColumn<QString>("productName");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QStringLiteral("Vexa 6G") << QStringLiteral("SN1234")
                           << QStringLiteral("Model Vexa 6G, S/N SN1234");
    QTest::newRow("markup") << QStringLiteral("<b>Vexa</b> & Co") << QStringLiteral("<A1>")
                            << QStringLiteral("Model <b>Vexa</b> & Co, S/N <A1>");
    // Null strings leave the fixed parts of the text in place, with nothing between them.
    QTest::newRow("empty") << QString() << QString() << QStringLiteral("Model , S/N ");
    // Names that contain %1 or %2 must come out unchanged. Filling "Model %1, S/N %2" with one arg
    // call after another would put the serial number into the product name's own placeholder.
    QTest::newRow("placeholders") << QStringLiteral("Vexa %1 %2") << QStringLiteral("SN%1")
                                  << QStringLiteral("Model Vexa %1 %2, S/N SN%1");
}

void tst_MainWindow::deviceInfo()
{
    QFETCH(QString, productName);
    QFETCH(QString, serial);
    QFETCH(QString, shown);
    Window w;
    QVERIFY(w.found());
    emit w.connector->onDeviceInfo(productName, serial);
    QCOMPARE(w.vexaDevInfo->text(), shown);
    QCOMPARE(w.vexaDevInfo->textFormat(), Qt::PlainText);
}

void tst_MainWindow::longTextsKeepTheWidth()
{
    Window w;
    QVERIFY(w.found());
    // The window has to be on screen for its layouts to react to longer texts, and the width is
    // taken only after it is exposed.
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    const int shownWidth = w.window.width();
    // 36 characters four times make 144. The device label gets them twice, once as the name and
    // once as the serial, far more than the window is laid out for.
    const QString words = QStringLiteral("The bound address is already in use ").repeated(4);
    emit w.connector->onStateReport(VexaConnector::StateRunning, words);
    emit w.connector->onDeviceInfo(words, words);
    // The labels' layout requests are posted events; no signal tells that
    // the window kept its size, so give them time to grow it.
    QTest::qWait(QuietMs);
    QCOMPARE(w.window.width(), shownWidth);
}

void tst_MainWindow::referenceLevelList()
{
    Window w;
    QVERIFY(w.found());
    // The overload is chosen explicitly because currentIndexChanged also has a variant with a
    // string in Qt 5.
    QSignalSpy picks(w.vexaRefLvl, QOverload<int>::of(&QComboBox::currentIndexChanged));

    // An empty list still enables the box: it is the arrival of the list that counts, not its
    // length.
    emit w.connector->onReferenceLevelList({});
    QCOMPARE(w.vexaRefLvl->count(), 0);
    QVERIFY(w.vexaRefLvl->isEnabled());

    emit w.connector->onReferenceLevelList(
        levels({ { "-20 dBm", -20.0f }, { "-7.5 dBm", -7.5f } }));
    QCOMPARE(w.vexaRefLvl->count(), 2);
    QCOMPARE(w.vexaRefLvl->currentIndex(), 0);
    QCOMPARE(w.vexaRefLvl->itemText(1), QStringLiteral("-7.5 dBm"));
    // The level is stored as a float, not as the text shown, so the value does not have to be read
    // back from "-7.5 dBm".
    QCOMPARE(w.vexaRefLvl->itemData(1).userType(), int(QMetaType::Float));
    QCOMPARE(w.vexaRefLvl->itemData(1).toFloat(), -7.5f);
    // Filling picks nothing, but the level shown is what the analyzer gets
    // once it streams.
    QCOMPARE(picks.count(), 0);
    QVERIFY(probe(*w.connector).isReferenceLevelPending());

    // An idle report empties the box, which asks for 0.0 once.
    emit w.connector->onStateReport(VexaConnector::StateIdle, QString());
    QCOMPARE(w.status->text(), QStringLiteral("Idle"));
    QVERIFY(w.idleLayout());
    QCOMPARE(picks.count(), 1);
    // Clearing a filled combo box moves its index from 0 to -1, and the window's slot sees that as
    // a choice without an item.
    QCOMPARE(picks.at(0).at(0).toInt(), -1);
    QVERIFY(probe(*w.connector).isReferenceLevelPending());

    // The box is empty already and its index stays at -1, so a second idle report emits no change.
    emit w.connector->onStateReport(VexaConnector::StateIdle, QString());
    QCOMPARE(picks.count(), 1);
}

void tst_MainWindow::endToEnd()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    Window w;
    QVERIFY(w.found());
    QStringList statusSeen;
    // Connected after the window, so the label already shows the report.
    connect(
        w.connector, &VexaConnector::onStateReport, this, [&] { statusSeen << w.status->text(); });
    QSignalSpy rates(w.connector, &VexaConnector::onStreamRate);
    BoxCloser closer;

    w.startAgainst(analyzer);
    // Streaming starts with the default frequency and the levels shown.
    QVERIFY(analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), 3));
    // The order is part of the check: frequency, reference level, attenuation. -20 is the first
    // entry of the level list, which the box shows after filling, and 0 is the first attenuation.
    QCOMPARE(analyzer.initialTuning,
        QByteArrayList({ "IQSTREAM_FCENT 100000000;\n", "IQSTREAM_RL -20.000000;\n",
            "IQSTREAM_ATT 0.000000;\n" }));
    // The report arrives through the event loop some time after the analyzer has done its part, so
    // the comparison is repeated until it holds or times out.
    QTRY_COMPARE(w.status->text(), QStringLiteral("Running: Vexa streaming active."));
    // The whole list is compared, so a report that is repeated, missing or out of order fails.
    QCOMPARE(statusSeen,
        QStringList({ QStringLiteral("Running: Connecting to Vexa at 127.0.0.1:%1")
                          .arg(analyzer.controlPort()),
            QStringLiteral("Running: Connection to Vexa established. Sending "
                           "initial commands..."),
            QStringLiteral("Running: Starting Vexa stream..."),
            QStringLiteral("Running: Vexa streaming active.") }));
    QCOMPARE(w.vexaDevInfo->text(), QStringLiteral("Model Vexa 6G, S/N SN1234"));

    QVERIFY(w.vexaRefLvl->isEnabled());
    QCOMPARE(w.vexaRefLvl->count(), 3);
    const QStringList texts = { QStringLiteral("-20 dBm"), QStringLiteral("-10 dBm"),
        QStringLiteral("0 dBm") };
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(w.vexaRefLvl->itemText(i), texts.at(i));
        // Entries 0, 1 and 2 give -20, -10 and 0, matching the texts above.
        QCOMPARE(w.vexaRefLvl->itemData(i).toFloat(), -20.0f + 10.0f * i);
    }
    QVERIFY(w.startButton->isChecked());
    QVERIFY(w.settingsLocked());
    QVERIFY(w.vexaAttenuation->isEnabled());

    constexpr quint32 SampleCount = 1000;
    constexpr float SampleRate = 1e6f;
    for (int i = 0; i < 3; ++i)
        analyzer.sendStream(FakeAnalyzer::packet(SampleCount, SampleRate));
    // A rate of 0 may be reported before the packets are counted, so wait for one above it. The
    // label is then compared with that same last report.
    QTRY_VERIFY_WITH_TIMEOUT(!rates.isEmpty() && rates.last().at(0).toInt() > 0, 3000);
    QCOMPARE(w.vexaStreamBitrate->text(),
        QStringLiteral("%1 kBit/s").arg(rates.last().at(0).toInt() / 128));
    QVERIFY(closer.boxes.isEmpty());
    // Filling the boxes and streaming must not cause commands beyond those of the start-up.
    QVERIFY(analyzer.noCommandWithin(QuietMs));
}

void tst_MainWindow::levelChoicesReachAnalyzer()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    Window w;
    QVERIFY(w.found());
    BoxCloser closer;
    w.startAgainst(analyzer);
    QVERIFY(analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), 3));
    QTRY_COMPARE(w.status->text(), QStringLiteral("Running: Vexa streaming active."));
    QCOMPARE(w.vexaRefLvl->count(), 3);
    // The scripted analyzer's answer to a command that sets something. Each one is answered before
    // the test makes its next choice.
    const QByteArray ok = QByteArrayLiteral("0;\n");

    // Index 3 is the entry "30dB"; its stored 30 is sent with six decimals.
    w.vexaAttenuation->setCurrentIndex(3);
    QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_ATT 30.000000;\n"));
    analyzer.reply(ok);

    w.vexaRefLvl->setCurrentIndex(1);
    QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_RL -10.000000;\n"));
    analyzer.reply(ok);

    // An idle report empties the filled box: 0.0 goes out exactly once, and
    // the report does not stop the run.
    emit w.connector->onStateReport(VexaConnector::StateIdle, QString());
    // The window looks idle although the connector is still running, because the report came from
    // the test and not from a stop.
    QVERIFY(w.idleLayout());
    QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_RL 0.000000;\n"));
    analyzer.reply(ok);
    QVERIFY(analyzer.noCommandWithin(QuietMs));
    QVERIFY(w.connector->isListening());

    // The attenuation keeps its choice while idle, and starting again sends
    // it once the analyzer streams; the emptied level box's 0.0 is not sent.
    QCOMPARE(w.vexaAttenuation->currentText(), QStringLiteral("30dB"));
    // The idle report had released the button, so this click presses it again and starts anew on
    // top of the run that is still up.
    w.startButton->click();
    QVERIFY(w.startButton->isChecked());
    QVERIFY(w.vexaAttenuation->isEnabled());
    QCOMPARE(w.vexaAttenuation->currentText(), QStringLiteral("30dB"));
    // Pending means kept until the analyzer streams. The attenuation box still has an entry to
    // send, while the level box is empty and has none.
    QVERIFY(probe(*w.connector).isAttenuationPending());
    QVERIFY(!probe(*w.connector).isReferenceLevelPending());
    QVERIFY(closer.boxes.isEmpty());
}

void tst_MainWindow::bandwidthChoice()
{
    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    Window w;
    QVERIFY(w.found());
    auto *bandwidth = w.child<QComboBox>("vexaBandwidth");
    auto *sampleRate = w.child<QLabel>("vexaStreamSampleRate");
    QVERIFY(bandwidth && sampleRate);
    QVERIFY(!bandwidth->isEnabled());
    BoxCloser closer;
    w.connector->rtlSessions()->setOutputMode(RtlOutputMode::Resampled);
    w.startAgainst(analyzer);
    // The first run's automatic choice: until a client asks for a rate, the
    // start-up sequence asks for 400 kHz as ever (runStartup checks it),
    // and the filled box sends nothing.
    QVERIFY(analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), 3));
    QTRY_COMPARE(w.status->text(), QStringLiteral("Running: Vexa streaming active."));
    // Reads the box anew on every call, because its entries change when the output mode does.
    const auto items = [bandwidth] {
        QStringList texts;
        for (int i = 0; i < bandwidth->count(); ++i)
            texts << bandwidth->itemText(i);
        return texts;
    };
    QCOMPARE(items(),
        QStringList({ QStringLiteral("Automatic (client's rate)"), QStringLiteral("400 kHz"),
            QStringLiteral("1 MHz") }));
    QCOMPARE(bandwidth->currentText(), QStringLiteral("Automatic (client's rate)"));
    QVERIFY(bandwidth->isEnabled());
    QVERIFY(analyzer.noCommandWithin(QuietMs));

    // Index 2 is "1 MHz", after the automatic entry and "400 kHz", and is sent in hertz.
    bandwidth->setCurrentIndex(2);
    QCOMPARE(analyzer.nextCommand(), QByteArray("IQSTREAM_RBW 1000000;\n"));
    analyzer.reply(QByteArrayLiteral("0;\n"));
    // The label takes its value from the stream, not from the choice: a packet marked with 1e6
    // samples per second shows as "1.000 MS/s".
    analyzer.sendStream(FakeAnalyzer::packet(1000, 1e6f));
    QTRY_COMPARE_WITH_TIMEOUT(sampleRate->text(), QStringLiteral("1.000 MS/s"), 3000);

    // The automatic choice is offered in the resampled mode only; leaving
    // that mode keeps the bandwidth in force.
    bandwidth->setCurrentIndex(0);
    QCOMPARE(w.connector->bandwidthChoice().kind, BandwidthChoice::Automatic);
    w.connector->rtlSessions()->setOutputMode(RtlOutputMode::ZeroInsertion);
    // The automatic entry was the current one, so its removal forces another. The window has to
    // settle on the 1 MHz in force and not on the first entry left.
    QCOMPARE(items(), QStringList({ QStringLiteral("400 kHz"), QStringLiteral("1 MHz") }));
    QCOMPARE(bandwidth->currentText(), QStringLiteral("1 MHz"));
    QVERIFY(analyzer.noCommandWithin(QuietMs));

    // Stopping empties the box without a choice; the next run starts with
    // the one made.
    w.startButton->click();
    QVERIFY(w.idleLayout());
    QCOMPARE(bandwidth->count(), 0);
    QVERIFY(sampleRate->text().isEmpty());
    // The automatic choice has been replaced by the listed bandwidth, and emptying the box has not
    // changed that.
    QCOMPARE(w.connector->bandwidthChoice(), BandwidthChoice::listed(1e6f));
    QVERIFY(closer.boxes.isEmpty());
}

void tst_MainWindow::failedRunStopsMoving_data()
{
    QTest::addColumn<bool>("streamFails");
    QTest::addColumn<QString>("cause");
    // %1 the control port, %2 the stream port.
    QTest::addColumn<QString>("hint");
    // The first case ends during the start-up, on the control connection; the second fails on a
    // stream that is already active.
    QTest::newRow("control closed after STREAM_STATE ON")
        << false << QStringLiteral("Vexa connection error: The remote host closed the connection")
        << QStringLiteral("The analyzer at 127.0.0.1:%1 closed the connection during start-up: "
                          "another program may have taken it.");
    // aa55 is the value the test puts in its packet. The stream closes right behind it, and the
    // cause shown must still be the byte order and not the disconnect.
    QTest::newRow("wrong byte order, then stream closed")
        << true << QStringLiteral("Unsupported stream byte order aa55 detected")
        << QStringLiteral("At the analyzer's stream port 127.0.0.1:%2.");
}

// A run that fails stops moving while its error box is open: one box with
// the first cause, no later report, no tuning for the analyzer. After the
// box the window is idle, and the next run starts where the client asked.
void tst_MainWindow::failedRunStopsMoving()
{
    QFETCH(bool, streamFails);
    QFETCH(QString, cause);
    QFETCH(QString, hint);
    // Long enough for the stream to connect and report, and for the
    // client's command to arrive, underneath the box.
    constexpr int HoldMs = 400;
    constexpr quint32 ClientFrequency = 433920000;

    FakeAnalyzer analyzer;
    QVERIFY(analyzer.listen());
    Window w;
    QVERIFY(w.found());
    BoxCloser closer([&w] {
        return QStringList({ w.status->text(),
            QLatin1String(w.startButton->isChecked() ? "checked" : "unchecked") });
    });
    QTcpSocket client;
    LogCatcher log;
    // Set-frequency: code 1, the frequency big-endian.
    QByteArray setFrequency(RtlCommandSize, '\x01');
    // Overwrites the four bytes after the code: 433920000 is hex 19dd1800, so the command reads 01
    // 19 dd 18 00.
    qToBigEndian(ClientFrequency, setFrequency.data() + 1);
    // Sent only once the box is seen, so the command reaches the connector after the failure.
    // flush hands the bytes to the system without waiting for the event loop.
    closer.holdOpen(HoldMs, [&client, &setFrequency] {
        client.write(setFrequency);
        client.flush();
    });
    QSignalSpy reports(w.connector, &VexaConnector::onStateReport);

    w.startAgainst(analyzer);
    int linesBefore = 0;
    client.connectToHost(QHostAddress::LocalHost, w.connector->listeningPort());
    QVERIFY(client.waitForConnected());
    // waitForConnected shows only that the system has completed the connection. The connector
    // takes it over in its own event loop, so wait until it knows the client.
    QTRY_VERIFY(probe(*w.connector).rtlConnection());
    if (streamFails) {
        QVERIFY(analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), 3));
        QTRY_COMPARE(w.status->text(), QStringLiteral("Running: Vexa streaming active."));
        // The start-up has logged lines of its own by now; only those that come after the failure
        // are examined below.
        linesBefore = int(log.lines.size());
        analyzer.sendStream(FakeAnalyzer::packet(1000, 400000, {}, 1, 52, 4, 2, 0xAA55));
        analyzer.stream()->disconnectFromHost();
    } else {
        // Played by hand instead of through runStartup, because this run has to break off right
        // after the last start-up command has been answered.
        const QList<QByteArray> commands = FakeAnalyzer::startupCommands(analyzer.streamPort());
        for (const QByteArray &command : commands) {
            // The commands must come in this order, and the three queries get their data while
            // everything else gets a plain acknowledgement.
            QCOMPARE(analyzer.nextCommand(), command);
            if (command.startsWith("DEV_INFO"))
                analyzer.reply(FakeAnalyzer::defaultDeviceInfo());
            else if (command.startsWith("IQSTREAM_RBW_LIST"))
                analyzer.reply(FakeAnalyzer::defaultRbwList());
            else if (command.startsWith("RL_LIST"))
                analyzer.reply(FakeAnalyzer::defaultReferenceLevelList());
            else
                analyzer.reply("0;\n");
        }
        analyzer.control()->disconnectFromHost();
    }
    // In the stream case the report that streaming is active has rightly come before this point
    // and is skipped. In the control case the run never gets that far, so all its reports are
    // searched.
    const int reportsBefore = streamFails ? reports.count() : 0;
    QTRY_COMPARE(closer.boxes.size(), 1);
    // The box stays open for HoldMs. The idle layout appears only after it closes, so the checks
    // below have to wait for that.
    QTRY_VERIFY(!QApplication::activeModalWidget());

    const QString shown = QStringLiteral("Error: ") + cause;
    QCOMPARE(closer.boxes.at(0).text, shown);
    QCOMPARE(closer.boxes.at(0).scene, QStringList({ shown, QStringLiteral("checked") }));
    // The error is the last report of the run.
    QVERIFY(reports.count() > reportsBefore);
    QCOMPARE(reportedState(reports.last().at(0)), VexaConnector::StateError);
    QCOMPARE(reports.last().at(1).toString(), cause);
    for (const QList<QVariant> &report : reports.mid(reportsBefore))
        QVERIFY(report.at(1).toString() != QLatin1String("Vexa streaming active."));
    // Once the box has closed, the rest of the torn-down connections must stay silent too.
    QVERIFY(!reports.wait(QuietMs));
    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(w.status->text(), shown);
    // The place and the likely cause below the status.
    const auto *hintLabel = w.child<QLabel>("statusHint");
    // Replaced by name, since each hint holds just one of the two. arg would fill the lowest
    // placeholder present and put the control port where %2 stands.
    QCOMPARE(hintLabel->text(),
        QString(hint)
            .replace(QLatin1String("%1"), QString::number(analyzer.controlPort()))
            .replace(QLatin1String("%2"), QString::number(analyzer.streamPort())));
    // The window is not shown in this test, so isVisible would be false in any case; isHidden
    // tells whether the label itself was hidden.
    QVERIFY(!hintLabel->isHidden());
    QVERIFY(w.idleLayout());
    QCOMPARE(probe(*w.connector).sequenceState(), VexaConnector::SeqIdle);
    // The client's frequency was kept for later, not sent or logged.
    QCOMPARE(probe(*w.connector).pendingFCenter(), ClientFrequency);
    // Looks for tuning commands in the log after the failure; the client's request must not have
    // produced one.
    for (const QString &line : log.lines.mid(linesBefore))
        QVERIFY2(!line.startsWith(QLatin1String("[IQSTREAM_")), qPrintable(line));

    // A new run works and starts where the client asked.
    analyzer.initialTuning.clear();
    // Start again with the fields as they are: the same analyzer, and the settings that are
    // editable again after the failure.
    w.startButton->click();
    QVERIFY(analyzer.runStartup(FakeAnalyzer::defaultDeviceInfo(), 3));
    // value gives an empty array if no tuning arrived, so the comparison fails instead of reading
    // past the end. The frequency is the client's, not the 100000000 of a first run.
    QCOMPARE(analyzer.initialTuning.value(0), QByteArray("IQSTREAM_FCENT 433920000;\n"));
    QTRY_COMPARE(w.status->text(), QStringLiteral("Running: Vexa streaming active."));
    QVERIFY(w.startButton->isChecked());
    QCOMPARE(closer.boxes.size(), 1);
    // A new run takes back the hint of the failed one, both its text and its place in the layout.
    QVERIFY(hintLabel->text().isEmpty());
    QVERIFY(hintLabel->isHidden());
}

// Creates the QApplication that the widgets need and runs the slots. The moc output is included
// below because the test class is declared in this source file and not in a header.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
