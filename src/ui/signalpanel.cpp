/*
 * Stacks a line of level figures, a hint and a plot in a group box, and keeps the two texts in
 * step with the monitor. While the panel is shown, a timer calls refreshLevels, which turns the
 * monitor's levels into both texts; hiding the panel stops the timer. The plot gets the same
 * monitor pointer and takes no part in this refresh.
 */
#include "signalpanel.h"

#include "bandplot.h"

#include <QGridLayout>
#include <QLabel>

namespace {

constexpr int PanelMargin = 11;
constexpr int PanelSpacing = 6;

} // namespace

SignalPanel::SignalPanel(SignalMonitor *source, QWidget *parent)
    : QGroupBox(tr("Signal"), parent)
    , monitor(source)
    , levelsLabel(new QLabel(this))
    , hintLabel(new QLabel(this))
    , plot(new BandPlot(source, this))
{
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("signalGrid"));
    grid->setContentsMargins(PanelMargin, PanelMargin, PanelMargin, PanelMargin);
    grid->setSpacing(PanelSpacing);
    grid->setColumnStretch(1, 1);

    auto *levelsCaption = new QLabel(tr("Input Levels"), this);
    levelsLabel->setObjectName(QStringLiteral("inputLevels"));
    levelsLabel->setTextFormat(Qt::PlainText);
    // Wraps rather than widen the window.
    levelsLabel->setWordWrap(true);
    levelsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    levelsCaption->setBuddy(levelsLabel);
    grid->addWidget(levelsCaption, 0, 0);
    grid->addWidget(levelsLabel, 0, 1);

    hintLabel->setObjectName(QStringLiteral("levelHint"));
    hintLabel->setTextFormat(Qt::PlainText);
    hintLabel->setWordWrap(true);
    grid->addWidget(hintLabel, 1, 0, 1, 2);

    plot->setObjectName(QStringLiteral("spectrumPlot"));
    grid->addWidget(plot, 2, 0, 1, 2);
    grid->setRowStretch(2, 1);

    // Left out of the window's minimum size: the window keeps the smallest
    // size it had without the panel, and the panel takes what it gains.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);

    levelTimer.setInterval(LevelRefreshMs);
    connect(&levelTimer, &QTimer::timeout, this, &SignalPanel::refreshLevels);
    refreshLevels();
}

QString SignalPanel::levelsText(const SignalLevels &levels)
{
    // One level that tests false is enough for the fallback text, so a line with only half its
    // figures is never shown.
    if (!levels.peakDbfs || !levels.rmsDbfs)
        return tr("No signal");
    // The three texts go in with a single arg call, and the last percent sign stays literal
    // because no digit follows it.
    return tr("Peak %1 dBFS, RMS %2 dBFS, clipped %3 %")
        .arg(SignalMonitor::decibelText(levels.peakDbfs),
            SignalMonitor::decibelText(levels.rmsDbfs),
            SignalMonitor::percentText(levels.clippedPercent));
}

QString SignalPanel::hintText(const SignalLevels &levels)
{
    return SignalMonitor::levelHint(levels);
}

void SignalPanel::refreshLevels()
{
    // One reading serves both texts, so the hint always matches the figures beside it.
    const SignalLevels levels = monitor->levels();
    // Set only on change: a new text may lay the window out again.
    const QString text = levelsText(levels);
    if (levelsLabel->text() != text)
        levelsLabel->setText(text);
    const QString hint = hintText(levels);
    if (hintLabel->text() != hint)
        hintLabel->setText(hint);
}

void SignalPanel::showEvent(QShowEvent *event)
{
    QGroupBox::showEvent(event);
    // Without this, the texts from before the panel was hidden would stay until the first tick,
    // 500 ms later.
    refreshLevels();
    levelTimer.start();
}

void SignalPanel::hideEvent(QHideEvent *event)
{
    QGroupBox::hideEvent(event);
    levelTimer.stop();
}
