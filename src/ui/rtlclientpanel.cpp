#include "rtlclientpanel.h"

#include "vexaconnector.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>

namespace {

constexpr int PanelMargin = 11;
// Room for one client's entry in the list (five lines) and the blank line
// before the next.
constexpr int EntryLines = 6;
// Client limits offered besides one.
constexpr int ClientLimitChoices[] = { 2, 3, 4, 6, 8 };
constexpr int PanelSpacing = 6;
constexpr quint32 Kilo = 1000;
constexpr quint32 Mega = 1000 * 1000;
constexpr int KiloDigits = 3;
constexpr int MegaDigits = 6;
// Decimals always shown with megahertz and mega-samples, as "2.048 MS/s".
constexpr int MegaMinDecimals = 3;

// value / unit written out exactly, with trailing zeros of the fraction
// dropped down to minDecimals; unit is 10 to the power unitDigits.
QString decimal(quint32 value, quint32 unit, int unitDigits, int minDecimals)
{
    QString fraction = QStringLiteral("%1").arg(value % unit, unitDigits, 10, QLatin1Char('0'));
    while (fraction.size() > minDecimals && fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    const QString whole = QString::number(value / unit);
    return fraction.isEmpty() ? whole : whole + QLatin1Char('.') + fraction;
}

// The value in the largest unit it reaches, each unit a text with "%1".
QString scaledText(quint32 value, const QString &mega, const QString &kilo, const QString &one)
{
    if (value >= Mega)
        return mega.arg(decimal(value, Mega, MegaDigits, MegaMinDecimals));
    if (value >= Kilo)
        return kilo.arg(decimal(value, Kilo, KiloDigits, 0));
    return one.arg(value);
}

} // namespace

RtlClientPanel::RtlClientPanel(VexaConnector *source, QWidget *parent)
    : QGroupBox(tr("RTL-TCP Clients"), parent)
    , connector(source)
    , modeBox(new QComboBox(this))
    , limitBox(new QComboBox(this))
    , clientsLabel(new QLabel(this))
{
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("rtlClientGrid"));
    grid->setContentsMargins(PanelMargin, PanelMargin, PanelMargin, PanelMargin);
    grid->setSpacing(PanelSpacing);
    grid->setColumnStretch(1, 1);

    auto *modeLabel = new QLabel(tr("Output Mode"), this);
    modeBox->setObjectName(QStringLiteral("rtlOutputMode"));
    modeBox->addItem(tr("Zero insertion"), int(RtlOutputMode::ZeroInsertion));
    modeBox->setItemData(0,
        tr("Each analyzer sample followed by five zero samples: exact, but the client must "
           "use six times the analyzer's rate and sees five images of every signal."),
        Qt::ToolTipRole);
    modeBox->addItem(tr("Resampled to the client's rate"), int(RtlOutputMode::Resampled));
    modeBox->setItemData(1,
        tr("The rate the client asks for, one clean band; the client's own sample-rate "
           "setting works."),
        Qt::ToolTipRole);
    modeLabel->setBuddy(modeBox);
    grid->addWidget(modeLabel, 0, 0);
    grid->addWidget(modeBox, 0, 1);

    auto *limitLabel = new QLabel(tr("Clients"), this);
    limitBox->setObjectName(QStringLiteral("rtlClientLimit"));
    limitBox->addItem(tr("1, the newest connection replaces it"), 1);
    for (int limit : ClientLimitChoices)
        limitBox->addItem(tr("Up to %1 at once, the first controls the tuning").arg(limit), limit);
    limitLabel->setBuddy(limitBox);
    grid->addWidget(limitLabel, 1, 0);
    grid->addWidget(limitBox, 1, 1);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    grid->addWidget(line, 2, 0, 1, 2);

    auto *clientsCaption = new QLabel(tr("Connected"), this);
    clientsCaption->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(clientsCaption, 3, 0);
    clientsLabel->setObjectName(QStringLiteral("rtlClients"));
    // Peers and numbers come from the network.
    clientsLabel->setTextFormat(Qt::PlainText);
    clientsLabel->setWordWrap(true);
    clientsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    clientsLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    // A layout does not grow a window for text that wraps, so the list
    // scrolls in the room the window has instead of being cut off; the room
    // holds one client's entry.
    auto *clientsArea = new QScrollArea(this);
    clientsArea->setObjectName(QStringLiteral("rtlClientsArea"));
    clientsArea->setFrameShape(QFrame::NoFrame);
    clientsArea->setWidgetResizable(true);
    clientsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    clientsArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    clientsArea->setMinimumHeight(clientsLabel->fontMetrics().lineSpacing() * EntryLines);
    clientsArea->setWidget(clientsLabel);
    // Drawn on the group box like the other labels, not on a filled pane.
    clientsArea->viewport()->setAutoFillBackground(false);
    clientsLabel->setAutoFillBackground(false);
    grid->addWidget(clientsArea, 3, 1);

    connect(modeBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &RtlClientPanel::chooseMode);
    // Applies to the next connection; the clients connected stay.
    connect(limitBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        [this](int index) { connector->rtlSessions()->setClientLimit(limitBox->itemData(index).toInt()); });
    connect(
        connector->rtlSessions(), &RtlSessionHub::changed, this, &RtlClientPanel::refresh);
    // Dropped blocks and the output rate change without a signal of their
    // own; the stream rate report comes once a second while streaming.
    connect(connector, &VexaConnector::onStreamRate, this, &RtlClientPanel::refresh);
    connect(connector, &VexaConnector::onStateReport, this, &RtlClientPanel::refresh);

    refresh();
}

void RtlClientPanel::refresh()
{
    const RtlOutputMode mode = connector->rtlSessions()->outputMode();
    const int index = modeBox->findData(int(mode));
    if (index != modeBox->currentIndex()) {
        const bool wasBlocked = modeBox->blockSignals(true);
        modeBox->setCurrentIndex(index);
        modeBox->blockSignals(wasBlocked);
    }
    const int limitIndex = limitBox->findData(connector->rtlSessions()->clientLimit());
    if (limitIndex >= 0 && limitIndex != limitBox->currentIndex()) {
        const bool wasBlocked = limitBox->blockSignals(true);
        limitBox->setCurrentIndex(limitIndex);
        limitBox->blockSignals(wasBlocked);
    }
    clientsLabel->setText(clientsText(connector->rtlSessions()->clients(), mode));
}

void RtlClientPanel::chooseMode(int index)
{
    // Takes effect at the next block, also while streaming.
    connector->rtlSessions()->setOutputMode(RtlOutputMode(modeBox->itemData(index).toInt()));
}

QString RtlClientPanel::clientsText(const QList<RtlClientInfo> &clients, RtlOutputMode mode)
{
    if (clients.isEmpty())
        return tr("No client connected.");
    QStringList entries;
    for (const RtlClientInfo &client : clients)
        entries << clientText(client, mode);
    return entries.join(QStringLiteral("\n\n"));
}

QString RtlClientPanel::clientText(const RtlClientInfo &client, RtlOutputMode mode)
{
    const QString modeName =
        mode == RtlOutputMode::Resampled ? tr("resampled") : tr("zero insertion");
    QStringList lines;
    lines << (client.controlling ? tr("%1, controls the tuning").arg(client.peer) : client.peer);
    lines << (client.frequencyRequested
            ? tr("Frequency asked: %1").arg(frequencyText(client.frequency))
            : tr("Frequency asked: none yet"));
    lines << (client.requestedRate != 0
            ? tr("Sample rate asked: %1").arg(rateText(client.requestedRate))
            : tr("Sample rate asked: none yet"));
    lines << (client.outputRate > 0
            ? tr("Output: %1, %2").arg(rateText(quint32(client.outputRate)), modeName)
            : tr("Output: no stream, %1").arg(modeName));
    // Zero insertion applies no gain.
    if (mode == RtlOutputMode::Resampled)
        lines << tr("Gain: %1").arg(formatGain(client.gainAutomatic, client.gainDb));
    lines << tr("Blocks dropped: %1").arg(client.droppedBlocks);
    return lines.join(QLatin1Char('\n'));
}

QString RtlClientPanel::frequencyText(quint32 hertz)
{
    return scaledText(hertz, tr("%1 MHz"), tr("%1 kHz"), tr("%1 Hz"));
}

QString RtlClientPanel::rateText(quint32 samplesPerSecond)
{
    return scaledText(samplesPerSecond, tr("%1 MS/s"), tr("%1 kS/s"), tr("%1 S/s"));
}
