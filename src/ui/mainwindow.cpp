#include "mainwindow.h"

#include "controlprotocol.h"
#include "frontendrules.h"
#include "rtlclientpanel.h"
#include "signalpanel.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace {

// A wrapped label's height as its text needs it, given as a plain minimum
// (the labels are built without height-for-width, which the window's grid
// would not honour), so a long error or hint is not cut off.
void setWrappedText(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setMinimumHeight(text.isEmpty() ? 0 : label->heightForWidth(label->width()));
    label->parentWidget()->updateGeometry();
    // The window's grid squeezes every row alike when the window is short
    // of the height its wrapped texts need: grow it, as far as the screen
    // allows.
    QWidget *window = label->window();
    if (QLayout *layout = window->layout(); layout && window->screen()) {
        layout->activate();
        const int needed = std::min(layout->totalHeightForWidth(window->width()),
            window->screen()->availableGeometry().height());
        if (needed > window->height())
            window->resize(window->width(), needed);
    }
}

// A fixed private-network address: the analyzer's usual place on a lab LAN.
const char DefaultVexaAddress[] = "192.168.1.100";
const char DefaultListenAddress[] = "127.0.0.1";
constexpr int BytesPerKiloBit = 128;
// The rows below the Processing Status group, across the grid's columns.
constexpr int RtlClientPanelRow = 2;
constexpr int SignalPanelRow = 3;
constexpr int RestoreDefaultsRow = 4;
constexpr int MainGridColumns = 3;
// The client lists below the listen address and port.
constexpr int AllowedClientsRow = 2;
constexpr int ControllingClientsRow = 3;
// List values are read from text such as "-10"; this absorbs float noise.

// Texts from the analyzer, the network stack or the user are shown as they
// are: rich-text guessing would hide "<A1>" or eat an "&".
void showCritical(
    QWidget *parent, const QString &title, const QString &text, const QString &details = QString())
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(details);
    // The informative text has a label of its own, which guesses the format.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::MainWindow)
{
    connector = new VexaConnector(this);
    ui->setupUi(this);
    // The RTL-TCP clients below the specified widgets, in a room of their own.
    auto *clientPanel = new RtlClientPanel(connector, this);
    clientPanel->setObjectName(QStringLiteral("rtlClientPanel"));
    ui->gridLayout->addWidget(clientPanel, RtlClientPanelRow, 0, 1, MainGridColumns);
    // The signal's levels and spectrum; height the window gains goes to it.
    auto *signalPanel = new SignalPanel(connector->signalMonitor(), this);
    signalPanel->setObjectName(QStringLiteral("signalPanel"));
    ui->gridLayout->addWidget(signalPanel, SignalPanelRow, 0, 1, MainGridColumns);
    ui->gridLayout->setRowStretch(SignalPanelRow, 1);
    // The panel does not count towards the window's minimum size, so the
    // window opens tall enough to show it, as far as the screen allows.
    const int wanted = ui->gridLayout->minimumSize().height() + ui->gridLayout->spacing()
        + signalPanel->sizeHint().height();
    resize(width(), std::min(std::max(height(), wanted), screen()->availableGeometry().height()));

    // Who may connect and who may tune, beside the listen address.
    const auto addListField = [this](int row, const QString &label, const QString &name,
                                  const QString &tip) {
        auto *field = new QLineEdit(ui->groupBox_2);
        field->setObjectName(name);
        field->setPlaceholderText(tr("anyone"));
        field->setToolTip(tip);
        auto *caption = new QLabel(label, ui->groupBox_2);
        caption->setBuddy(field);
        ui->gridLayout_3->addWidget(caption, row, 0);
        ui->gridLayout_3->addWidget(field, row, 1);
        return field;
    };
    allowedClients =
        addListField(AllowedClientsRow, tr("Allowed"), QStringLiteral("rtlAllowedClients"),
            tr("Addresses and prefixes that may connect, e.g. 192.168.10.0/24, 2001:db8::/48, "
               "127.0.0.1. Empty: anyone."));
    controllingClients =
        addListField(ControllingClientsRow, tr("Tuning"), QStringLiteral("rtlControllingClients"),
            tr("Allowed clients that may tune the analyzer; the others only listen. Empty: every "
               "allowed client."));

    // Back to what a first run shows, while no run is under way.
    restoreButton = new QPushButton(tr("Restore Defaults"), this);
    restoreButton->setObjectName(QStringLiteral("restoreDefaults"));
    ui->gridLayout->addWidget(restoreButton, RestoreDefaultsRow, MainGridColumns - 1);
    connect(restoreButton, &QPushButton::clicked, this, &MainWindow::restoreDefaults);

    connect(connector, &VexaConnector::onStateReport, this, &MainWindow::handleVexaStateReport);
    connect(connector, &VexaConnector::onDeviceInfo, this, &MainWindow::handleVexaDeviceInfo);
    connect(connector, &VexaConnector::onStreamRate, this, &MainWindow::handleVexaStreamRate);
    connect(connector, &VexaConnector::onReferenceLevelList, this,
        &MainWindow::handleVexaReferenceLevelList);
    connect(connector, &VexaConnector::onRBWList, this, [this] {
        bandwidthListKnown = true;
        fillBandwidthChoice();
    });
    connect(connector->rtlSessions(), &RtlSessionHub::outputModeChanged, this, [this] {
        if (bandwidthListKnown)
            fillBandwidthChoice();
    });
    connect(ui->vexaBandwidth, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &MainWindow::chooseBandwidth);
    connect(
        ui->vexaRefLvlAuto, &QCheckBox::toggled, this, &MainWindow::chooseAutomaticReferenceLevel);

    ui->status->setText(tr("Idle"));
    for (QLabel *label : { ui->status, ui->statusHint, ui->vexaDevInfo }) {
        QSizePolicy policy = label->sizePolicy();
        policy.setHeightForWidth(false);
        label->setSizePolicy(policy);
    }
    ui->statusHint->hide();

    const bool wasBlocked = ui->vexaAttenuation->blockSignals(true);
    for (int step = 0; step < VexaControl::AttenuationSteps; ++step) {
        const int db = step * VexaControl::AttenuationStepDb;
        ui->vexaAttenuation->addItem(tr("%1dB").arg(db), QVariant(db));
    }
    ui->vexaAttenuation->blockSignals(wasBlocked);

    accepted = WindowSettings::load(defaultSettings());
    applySettings(accepted);
    resetControls();
}

MainWindow::~MainWindow()
{
    rememberSettings();
    delete ui;
}

WindowSettings MainWindow::defaultSettings()
{
    WindowSettings defaults;
    defaults.vexaAddress = QLatin1String(DefaultVexaAddress);
    defaults.vexaPort = QString::number(VexaControl::DefaultControlPort);
    defaults.listenAddress = QLatin1String(DefaultListenAddress);
    defaults.listenPort = QString::number(VexaControl::DefaultRtlListenPort);
    return defaults;
}

void MainWindow::applySettings(const WindowSettings &settings)
{
    ui->vexaIP->setText(settings.vexaAddress);
    ui->vexaPort->setText(settings.vexaPort);
    ui->rtlListenIP->setText(settings.listenAddress);
    ui->rtlListenPort->setText(settings.listenPort);
    allowedClients->setText(settings.allowedClients);
    controllingClients->setText(settings.controllingClients);
    // Shown, not sent: the analyzer takes the attenuation when a run starts.
    const int attenuation = std::max(0, ui->vexaAttenuation->findData(settings.attenuationDb));
    const bool wasBlocked = ui->vexaAttenuation->blockSignals(true);
    ui->vexaAttenuation->setCurrentIndex(attenuation);
    ui->vexaAttenuation->blockSignals(wasBlocked);
    // The clients panel follows the session hub.
    connector->rtlSessions()->setClientLimit(settings.clientLimit);
    connector->rtlSessions()->setOutputMode(settings.outputMode);
    connector->setBandwidthChoice(settings.bandwidth);
    // Checked with signals: the connector takes the choice at once.
    ui->vexaRefLvlAuto->setChecked(settings.automaticReferenceLevel);
}

void MainWindow::rememberSettings()
{
    WindowSettings current = accepted;
    current.outputMode = connector->rtlSessions()->outputMode();
    current.clientLimit = connector->rtlSessions()->clientLimit();
    current.attenuationDb = ui->vexaAttenuation->currentData().toInt();
    current.bandwidth = connector->bandwidthChoice();
    current.automaticReferenceLevel = ui->vexaRefLvlAuto->isChecked();
    current.save();
}

void MainWindow::restoreDefaults()
{
    WindowSettings::forget();
    accepted = defaultSettings();
    applySettings(accepted);
}

void MainWindow::resetControls()
{
    restoreButton->setEnabled(true);
    ui->vexaIP->setEnabled(true);
    ui->vexaPort->setEnabled(true);
    ui->rtlListenIP->setEnabled(true);
    ui->rtlListenPort->setEnabled(true);
    allowedClients->setEnabled(true);
    controllingClients->setEnabled(true);
    ui->vexaDevInfo->clear();
    ui->vexaStreamBitrate->clear();
    referenceLevelListKnown = false;
    ui->vexaRefLvl->clear();
    ui->vexaRefLvl->setEnabled(false);
    ui->vexaAttenuation->setEnabled(false);
    ui->vexaStreamSampleRate->clear();
    // Emptied without a choice: the connector keeps the one made.
    bandwidthListKnown = false;
    const bool wasBlocked = ui->vexaBandwidth->blockSignals(true);
    ui->vexaBandwidth->clear();
    ui->vexaBandwidth->setEnabled(false);
    ui->vexaBandwidth->blockSignals(wasBlocked);
}

void MainWindow::fillBandwidthChoice()
{
    const bool resampled = connector->rtlSessions()->outputMode() == RtlOutputMode::Resampled;
    const VexaConnector::RBWList &list = connector->bandwidthList();
    const auto indexOf = [&list](quint32 hz) { return VexaControl::findListedBandwidth(list, hz); };
    BandwidthChoice choice = effectiveBandwidthChoice(
        connector->bandwidthChoice(), resampled, list, connector->bandwidthInForce());
    // A bandwidth remembered from an earlier run that this analyzer does not
    // list gives way to a first run's choice, before the start-up sends it.
    if (choice.kind == BandwidthChoice::Listed && indexOf(bandwidthHertz(choice.value)) < 0)
        choice = effectiveBandwidthChoice(
            defaultSettings().bandwidth, resampled, list, connector->bandwidthInForce());
    if (choice != connector->bandwidthChoice())
        connector->setBandwidthChoice(choice);

    const bool wasBlocked = ui->vexaBandwidth->blockSignals(true);
    ui->vexaBandwidth->clear();
    // An item without data stands for the automatic choice.
    if (resampled)
        ui->vexaBandwidth->addItem(tr("Automatic (client's rate)"));
    const int firstListed = ui->vexaBandwidth->count();
    for (const VexaConnector::RBWEntry &entry : list)
        ui->vexaBandwidth->addItem(entry.text, QVariant(entry.value));
    int current = -1;
    switch (choice.kind) {
    case BandwidthChoice::Automatic:
        current = 0;
        break;
    case BandwidthChoice::Listed:
        current = indexOf(bandwidthHertz(choice.value));
        break;
    case BandwidthChoice::Default:
        current = indexOf(VexaControl::DefaultRbw);
        break;
    }
    ui->vexaBandwidth->setCurrentIndex(
        current < 0 || choice.kind == BandwidthChoice::Automatic ? current : firstListed + current);
    ui->vexaBandwidth->setEnabled(true);
    ui->vexaBandwidth->blockSignals(wasBlocked);
}

void MainWindow::chooseBandwidth(int index)
{
    if (index < 0)
        return;
    const QVariant value = ui->vexaBandwidth->itemData(index);
    connector->setBandwidthChoice(
        value.isValid() ? BandwidthChoice::listed(value.toFloat()) : BandwidthChoice::automatic());
}

void MainWindow::showConfigurationError(const QString &message)
{
    showCritical(this, tr("Configuration Error"), message);
    // Not blocked: the toggle runs again and stops the connector.
    ui->startButton->setChecked(false);
}

void MainWindow::on_startButton_toggled(bool checked)
{
    if (!checked) {
        connector->stop();
        return;
    }

    QHostAddress vexaAddress;
    if (!vexaAddress.setAddress(ui->vexaIP->text())) {
        showConfigurationError(tr("Vexa IP address \"%1\" is invalid.").arg(ui->vexaIP->text()));
        return;
    }
    ui->vexaIP->setText(vexaAddress.toString());

    quint16 vexaPort = 0;
    switch (VexaControl::checkPort(ui->vexaPort->text(), 1, &vexaPort)) {
    case VexaControl::PortCheck::NotANumber:
        showConfigurationError(tr("Vexa port number \"%1\" is invalid.").arg(ui->vexaPort->text()));
        return;
    case VexaControl::PortCheck::OutOfRange:
        showConfigurationError(tr("Vexa port number \"%1\" is out of range.")
                                   .arg(ui->vexaPort->text().toInt(nullptr, 10)));
        return;
    case VexaControl::PortCheck::Valid:
        break;
    }
    ui->vexaPort->setText(tr("%1").arg(vexaPort));

    QHostAddress listenAddress;
    if (!listenAddress.setAddress(ui->rtlListenIP->text())) {
        showConfigurationError(
            tr("RTL-TCP listen IP \"%1\" is invalid.").arg(ui->rtlListenIP->text()));
        return;
    }
    ui->rtlListenIP->setText(listenAddress.toString());

    quint16 listenPort = 0;
    switch (VexaControl::checkPort(ui->rtlListenPort->text(), 1, &listenPort)) {
    case VexaControl::PortCheck::NotANumber:
        showConfigurationError(
            tr("RTL-TCP listen port \"%1\" is invalid.").arg(ui->rtlListenPort->text()));
        return;
    case VexaControl::PortCheck::OutOfRange:
        showConfigurationError(tr("RTL-TCP listen port number \"%1\" is out of range.")
                                   .arg(ui->rtlListenPort->text().toInt(nullptr, 10)));
        return;
    case VexaControl::PortCheck::Valid:
        break;
    }
    ui->rtlListenPort->setText(tr("%1").arg(listenPort));

    // Each list names its own field when an entry is malformed.
    ClientAddressRule allowed;
    ClientAddressRule controlling;
    const std::tuple<QLineEdit *, ClientAddressRule *, QString> lists[] = {
        { allowedClients, &allowed,
            tr("Allowed RTL-TCP client \"%1\" is not an address or a prefix such as "
               "192.168.10.0/24.") },
        { controllingClients, &controlling,
            tr("Tuning RTL-TCP client \"%1\" is not an address or a prefix such as "
               "192.168.10.0/24.") },
    };
    for (const auto &[field, rule, message] : lists) {
        QString badEntry;
        if (!rule->parse(field->text(), &badEntry)) {
            showConfigurationError(message.arg(badEntry));
            return;
        }
    }

    restoreButton->setEnabled(false);
    ui->vexaIP->setEnabled(false);
    ui->vexaPort->setEnabled(false);
    ui->rtlListenIP->setEnabled(false);
    ui->rtlListenPort->setEnabled(false);
    allowedClients->setEnabled(false);
    controllingClients->setEnabled(false);
    ui->vexaAttenuation->setEnabled(true);

    accepted.vexaAddress = ui->vexaIP->text();
    accepted.vexaPort = ui->vexaPort->text();
    accepted.listenAddress = ui->rtlListenIP->text();
    accepted.listenPort = ui->rtlListenPort->text();
    accepted.allowedClients = allowedClients->text();
    accepted.controllingClients = controllingClients->text();
    rememberSettings();

    // Clients that stayed connected through a stop are judged again.
    RtlSessionHub *sessions = connector->rtlSessions();
    if (!allowed.isEmpty() || !controlling.isEmpty() || !sessions->access().allowed().isEmpty()
        || !sessions->access().controlling().isEmpty())
        sessions->setAccess(allowed, controlling);

    connector->start(vexaAddress, ushort(vexaPort), listenAddress, ushort(listenPort));
    // The analyzer takes the attenuation shown once it streams.
    if (ui->startButton->isChecked())
        connector->setAttenuation(ui->vexaAttenuation->currentData().toFloat());
}

void MainWindow::handleVexaStateReport(VexaConnector::ConnectorState state, QString text)
{
    // Where a failure happened and its likely cause, until the next report.
    const QString hint =
        state == VexaConnector::StateError ? connector->lastFailureHint() : QString();
    ui->statusHint->setVisible(!hint.isEmpty());
    setWrappedText(ui->statusHint, hint);
    switch (state) {
    case VexaConnector::StateIdle:
        setWrappedText(ui->status, tr("Idle"));
        break;
    case VexaConnector::StateError:
        setWrappedText(ui->status, tr("Error: %1").arg(text));
        showCritical(this, tr("Vexa Connector Error"), tr("Error: %1").arg(text), hint);
        break;
    case VexaConnector::StateRunning:
        setWrappedText(ui->status, text.isEmpty() ? tr("Running") : tr("Running: %1").arg(text));
        return;
    default:
        return;
    }

    const bool wasBlocked = ui->startButton->blockSignals(true);
    ui->startButton->setChecked(false);
    ui->startButton->blockSignals(wasBlocked);
    resetControls();
}

void MainWindow::handleVexaDeviceInfo(QString productName, QString serial)
{
    // One substitution: a "%1" in the product name must stay as it is.
    setWrappedText(ui->vexaDevInfo, tr("Model %1, S/N %2").arg(productName, serial));
}

void MainWindow::handleVexaStreamRate(int rate)
{
    ui->vexaStreamBitrate->setText(tr("%1 kBit/s").arg(rate / BytesPerKiloBit));
    const int sampleRate = connector->streamSampleRate();
    if (sampleRate > 0)
        ui->vexaStreamSampleRate->setText(RtlClientPanel::rateText(quint32(sampleRate)));
    showReferenceLevelInForce();
}

void MainWindow::chooseAutomaticReferenceLevel(bool on)
{
    connector->setAutomaticReferenceLevel(on);
    // The list stays a choice only while the level is the user's; while it
    // is automatic, the list shows the level in force.
    ui->vexaRefLvl->setEnabled(!on && referenceLevelListKnown);
    showReferenceLevelInForce();
}

void MainWindow::showReferenceLevelInForce()
{
    const std::optional<float> level = connector->referenceLevelInForce();
    if (!ui->vexaRefLvlAuto->isChecked() || !level)
        return;
    for (int i = 0; i < ui->vexaRefLvl->count(); ++i) {
        if (std::fabs(ui->vexaRefLvl->itemData(i).toFloat() - *level) < VexaControl::LevelTolerance) {
            const bool wasBlocked = ui->vexaRefLvl->blockSignals(true);
            ui->vexaRefLvl->setCurrentIndex(i);
            ui->vexaRefLvl->blockSignals(wasBlocked);
            return;
        }
    }
}

void MainWindow::handleVexaReferenceLevelList(VexaConnector::ReferenceLevelList rlList)
{
    const bool wasBlocked = ui->vexaRefLvl->blockSignals(true);
    for (const VexaConnector::ReferenceLevelEntry &entry : std::as_const(rlList))
        ui->vexaRefLvl->addItem(entry.text, QVariant(entry.value));
    // The level chosen in an earlier run, when the analyzer still lists it.
    const int listed = accepted.referenceLevel
        ? VexaControl::findListedLevel(rlList, *accepted.referenceLevel)
        : -1;
    const int shown = std::max(listed, 0);
    ui->vexaRefLvl->setCurrentIndex(shown);
    referenceLevelListKnown = true;
    const bool automatic = ui->vexaRefLvlAuto->isChecked();
    ui->vexaRefLvl->setEnabled(!automatic);
    ui->vexaRefLvl->blockSignals(wasBlocked);
    // The analyzer takes the level shown once it streams, as if chosen;
    // the automatic level starts on its own.
    if (!rlList.isEmpty() && !automatic)
        connector->setReferenceLevel(ui->vexaRefLvl->currentData().toFloat());
}

void MainWindow::on_vexaAttenuation_currentIndexChanged(int index)
{
    connector->setAttenuation(ui->vexaAttenuation->itemData(index).toFloat());
}

void MainWindow::on_vexaRefLvl_currentIndexChanged(int index)
{
    const float level = ui->vexaRefLvl->itemData(index).toFloat();
    connector->setReferenceLevel(level);
    // Remembered only when chosen; emptying the list chooses nothing.
    if (index >= 0 && ui->vexaRefLvl->isEnabled())
        accepted.referenceLevel = level;
}
