/*
 * Paints the averaged spectrum as a trace over a grid, with a waterfall below it when the widget
 * is tall enough. A timer that runs while the widget is shown calls refresh, which copies a new
 * spectrum from the monitor, reduces it to one level and one row per pixel column, feeds the
 * waterfall and requests a repaint. Painting uses two cached layers: the background holds the
 * frame, grid and labels, and the trace image is a copy of its spectrum area with the trace on
 * top. The background therefore has to be current before the trace is drawn.
 */
#include "bandplot.h"

#include "bandcolumns.h"
#include "signalmonitor.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int MillisecondsPerSecond = 1000;
constexpr int PreferredWidth = 480;
constexpr int PreferredHeight = 200;
constexpr int MinimumWidth = 120;
constexpr int MinimumHeight = 60;
// The waterfall takes this share of the height once the plot is tall
// enough for both.
constexpr int WaterfallMinimumPlotHeight = 120;
constexpr double WaterfallShare = 0.4;
constexpr double GridStepDb = 20.0;
constexpr int LabelGap = 4;
constexpr int MinimumTickSpacingLabels = 2;
constexpr double HertzPerMegahertz = 1e6;
constexpr int MostDecimals = 6;
constexpr double StepMantissas[] = { 1.0, 2.0, 5.0 };
constexpr double Decade = 10.0;
const QColor Background(16, 18, 26);
const QColor GridColour(60, 66, 84);
const QColor LabelColour(170, 176, 190);
const QColor TraceColour(255, 214, 90);
const QColor CentreColour(110, 120, 150);

} // namespace

BandPlot::BandPlot(SignalMonitor *source, QWidget *parent)
    : QWidget(parent)
    , monitor(source)
    , binPower(std::size_t(SignalMonitor::SpectrumSize), 0.0f)
{
    // Qt does not clear the widget before a paint event, so paintEvent has to cover every exposed
    // pixel itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(tr("Spectrum"));
    timer.setInterval(MillisecondsPerSecond / RefreshesPerSecond);
    connect(&timer, &QTimer::timeout, this, &BandPlot::refresh);
    layOut();
}

QSize BandPlot::sizeHint() const { return { PreferredWidth, PreferredHeight }; }

QSize BandPlot::minimumSizeHint() const { return { MinimumWidth, MinimumHeight }; }

QString BandPlot::megahertzText(double hertz, double stepHertz)
{
    const double stepMhz = stepHertz / HertzPerMegahertz;
    int decimals = 0;
    // A step of 0.05 MHz gives 0.05, 0.5 and then 5, so two decimals. The small tolerance keeps a
    // product that rounding leaves just under 1 from adding a digit.
    while (decimals < MostDecimals && stepMhz * std::pow(Decade, decimals) < 1.0 - 1e-9)
        ++decimals;
    return QString::number(hertz / HertzPerMegahertz, 'f', decimals);
}

double BandPlot::niceStep(double minimumStep)
{
    // Written as a negation so that NaN is caught along with zero and negative steps, before the
    // logarithm.
    if (!(minimumStep > 0))
        return 1.0;
    // For 300000 the decade is 100000; 1 and 2 times that are too small, so the step is 500000.
    // For 700000 even 5 times falls short, and the next decade, 1000000, is returned.
    const double decade = std::pow(Decade, std::floor(std::log10(minimumStep)));
    for (double mantissa : StepMantissas) {
        if (mantissa * decade >= minimumStep)
            return mantissa * decade;
    }
    return Decade * decade;
}

void BandPlot::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    timer.start();
}

void BandPlot::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    timer.stop();
}

void BandPlot::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layOut();
}

void BandPlot::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The labels' font sets the margins around the areas.
    if (event->type() == QEvent::FontChange) {
        layOut();
        update();
    }
}

void BandPlot::layOut()
{
    // The areas come first because the waterfall and trace images take their sizes from them. An
    // empty spectrum area leaves the trace image null, which drawTrace and paintEvent take as
    // nothing to draw.
    areas = computeAreas();
    waterfall.resize(areas.waterfall.size());
    if (areas.spectrum.isEmpty())
        traceImage = QImage();
    else if (traceImage.size() != areas.spectrum.size())
        traceImage = QImage(areas.spectrum.size(), QImage::Format_RGB32);
    backgroundStale = true;
    traceStale = true;
    // The columns depend on the area's width and height, so the last spectrum is mapped again
    // without waiting for a new one.
    if (hasData)
        computeColumns();
}

void BandPlot::refresh()
{
    // A minimised window is still "visible" to its widgets.
    if (!isVisible() || window()->isMinimized())
        return;
    if (monitor->updateSpectrum()) {
        monitor->spectrumPower(binPower.data());
        shownCenter = monitor->centerFrequency();
        shownRate = monitor->sampleRate();
        hasData = true;
        // Has to run before addWaterfallRow, which passes on the levels computed here.
        computeColumns();
        addWaterfallRow();
        traceStale = true;
        // A new centre frequency or rate, or the first spectrum after a gap, makes the background
        // outdated, and the whole widget is repainted for its labels.
        if (backgroundIsCurrent()) {
            // The labels stand; only the trace and the waterfall move.
            update(areas.spectrum);
            update(areas.waterfall);
        } else
            update();
    } else if (hasData && !monitor->hasSpectrum()) {
        // The stream ended or moved: its spectrum is no longer the band's.
        hasData = false;
        traceStale = true;
        update();
    }
}

BandPlot::Areas BandPlot::computeAreas() const
{
    const QFontMetrics metrics = fontMetrics();
    // The left margin fits the longest power label with a gap on either side.
    const int left = metrics.horizontalAdvance(QStringLiteral("-120")) + 2 * LabelGap;
    const QRect full = rect().adjusted(left, LabelGap, -LabelGap, -LabelGap);
    // The frequency labels sit in a strip under the spectrum.
    const int strip = metrics.height() + LabelGap;
    const int plotHeight = full.height() - strip;
    Areas result;
    // Both areas stay empty when there is no room, and the drawing code checks for that.
    if (full.width() <= 0 || plotHeight <= 0)
        return result;
    if (plotHeight < WaterfallMinimumPlotHeight) {
        result.spectrum = QRect(full.left(), full.top(), full.width(), plotHeight);
        return result;
    }
    // A plot height of 200 gives the waterfall 80 rows and the spectrum 120.
    const int waterfallHeight = int(plotHeight * WaterfallShare);
    result.spectrum = QRect(full.left(), full.top(), full.width(), plotHeight - waterfallHeight);
    // QRect's bottom is its last row, hence the 1; the waterfall starts below the strip of
    // frequency labels.
    result.waterfall =
        QRect(full.left(), result.spectrum.bottom() + 1 + strip, full.width(), waterfallHeight);
    return result;
}

void BandPlot::computeColumns()
{
    const int width = areas.spectrum.width();
    if (width <= 0)
        return;
    columnDb.resize(std::size_t(width));
    columnRow.resize(std::size_t(width));
    strongestBinPerColumn(binPower, columnDb);
    for (int x = 0; x < width; ++x)
        columnRow[std::size_t(x)] = rowForDb(columnDb[std::size_t(x)], areas.spectrum.height());
}

void BandPlot::addWaterfallRow()
{
    // The levels keep their old count while the spectrum area is empty, so a row that does not
    // match the image's width is dropped.
    if (int(columnDb.size()) == waterfall.image().width())
        waterfall.addRow(columnDb);
}

int BandPlot::rowForDb(float db, int height)
{
    // Powers outside the range stick to the first or last row. In an area 121 rows high, -60 dB is
    // a share of 0.5 and lands on row 60.
    const float share = (TopDbfs - std::clamp(db, BottomDbfs, TopDbfs)) / (TopDbfs - BottomDbfs);
    return int(std::lround(share * float(height - 1)));
}

bool BandPlot::backgroundIsCurrent() const
{
    // The size and band are compared directly; a font change alters neither, so layOut sets the
    // stale flag for it.
    return !backgroundStale && background.size() == size() && backgroundCenter == shownCenter
        && backgroundRate == shownRate && backgroundHasData == hasData;
}

void BandPlot::drawBackground()
{
    if (background.size() != size())
        background = QImage(size(), QImage::Format_RGB32);
    background.fill(Background);
    if (!areas.spectrum.isEmpty()) {
        QPainter painter(&background);
        painter.setFont(font());
        drawGrid(painter, areas.spectrum);
    }
    backgroundStale = false;
    backgroundCenter = shownCenter;
    backgroundRate = shownRate;
    backgroundHasData = hasData;
    // The trace image holds a copy of the old background's pixels, so it has to be rebuilt as
    // well.
    traceStale = true;
}

void BandPlot::paintEvent(QPaintEvent *event)
{
    // Text is the dearest part of a frame; the labels change only with
    // the size, the band or the arrival of a stream.
    if (!backgroundIsCurrent())
        drawBackground();
    if (traceStale)
        drawTrace();
    QPainter painter(this);
    // The trace and the waterfall cover their areas whole.
    for (const QRect &rect : event->region()) {
        // An exposed rectangle is skipped only when it lies wholly inside one area; one that
        // straddles an edge gets the background first and the images over it.
        if (!areas.spectrum.contains(rect) && !areas.waterfall.contains(rect))
            painter.drawImage(rect, background, rect);
    }
    if (!traceImage.isNull())
        painter.drawImage(areas.spectrum.topLeft(), traceImage);
    if (!waterfall.image().isNull())
        painter.drawImage(areas.waterfall.topLeft(), waterfall.image());
}

void BandPlot::drawGrid(QPainter &painter, const QRect &area)
{
    const QFontMetrics metrics = fontMetrics();
    painter.setPen(GridColour);
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    // The lines run from -20 to -100 dB; the frame already marks the top and bottom of the range.
    for (double db = TopDbfs - GridStepDb; db > BottomDbfs; db -= GridStepDb) {
        const int y = area.top() + rowForDb(float(db), area.height());
        painter.setPen(GridColour);
        painter.drawLine(area.left(), y, area.right(), y);
    }
    painter.setPen(LabelColour);
    // The bottom line's label would run into the frequency labels.
    for (double db = TopDbfs; db > BottomDbfs; db -= GridStepDb) {
        const int y = area.top() + rowForDb(float(db), area.height());
        // Centred on its line, but moved down where the label would start above the widget's top
        // edge.
        const QRect label(0, std::max(0, y - metrics.height() / 2), area.left() - LabelGap,
            metrics.height());
        painter.drawText(label, Qt::AlignRight | Qt::AlignVCenter, QString::number(int(db)));
    }
    // A positive rate is needed below, where the width of the band is a divisor.
    if (shownRate <= 0 || !hasData)
        return;

    // Frequency ticks at a round step, as many as their labels leave room for.
    const double low = double(shownCenter) - shownRate / 2.0;
    const double high = double(shownCenter) + shownRate / 2.0;
    // Measured with a 1 Hz step, which gives the full six decimals, so the labels drawn at the
    // real step are no wider. The factor leaves a label's width free between ticks.
    const int labelWidth =
        metrics.horizontalAdvance(megahertzText(high, 1.0)) * MinimumTickSpacingLabels;
    const int maxTicks = std::max(1, area.width() / std::max(1, labelWidth));
    // A band of 2.4 MHz with room for 4 ticks needs at least 600 kHz between them, which becomes 1
    // MHz. Around a centre of 100 MHz the first tick is then 99 MHz, the first multiple of the
    // step above 98.8.
    const double step = niceStep((high - low) / maxTicks);
    const int labelTop = area.bottom() + LabelGap / 2;
    for (double f = std::ceil(low / step) * step; f <= high; f += step) {
        const int x = area.left() + int(std::lround((f - low) / (high - low) * area.width()));
        painter.setPen(GridColour);
        painter.drawLine(x, area.top(), x, area.bottom());
        const QString text = megahertzText(f, step);
        const int width = metrics.horizontalAdvance(text);
        // Clamped to the widget, not the plot area, so a label near an edge may reach into the
        // margin but is not cut off.
        const int textLeft = std::clamp(x - width / 2, 0, std::max(0, this->width() - width));
        painter.setPen(LabelColour);
        painter.drawText(QRect(textLeft, labelTop, width, metrics.height()),
            Qt::AlignCenter, text);
    }
    const int centreX = area.left() + area.width() / 2;
    painter.setPen(QPen(CentreColour, 1, Qt::DashLine));
    painter.drawLine(centreX, area.top(), centreX, area.bottom());
}

void BandPlot::drawTrace()
{
    traceStale = false;
    if (traceImage.isNull())
        return;
    const int width = traceImage.width();
    const int height = traceImage.height();
    const int rowBytes = traceImage.bytesPerLine();
    uchar *bits = traceImage.bits();
    // The copy works on raw bytes: both images are RGB32 with four bytes a pixel, and the
    // background must already have the widget's size.
    const std::size_t backgroundLeft = std::size_t(areas.spectrum.left()) * sizeof(QRgb);
    for (int y = 0; y < height; ++y) {
        std::memcpy(bits + std::size_t(y) * std::size_t(rowBytes),
            background.constScanLine(areas.spectrum.top() + y) + backgroundLeft,
            std::size_t(width) * sizeof(QRgb));
    }
    if (!hasData) {
        QPainter painter(&traceImage);
        painter.setFont(font());
        painter.setPen(LabelColour);
        painter.drawText(traceImage.rect(), Qt::AlignCenter, tr("No stream"));
        return;
    }
    // Without one row per image column there is no trace to draw, and the copied background stands
    // alone.
    if (int(columnRow.size()) != width)
        return;
    // Set by hand, a line per column: a stroked polyline costs more than
    // the rest of the frame together.
    const QRgb colour = TraceColour.rgb();
    for (int x = 0; x < width; ++x) {
        const int row = columnRow[std::size_t(x)];
        // Each column runs from its own row to just short of the next
        // column's, as a stroked polyline does.
        const int next = x + 1 < width ? columnRow[std::size_t(x + 1)] : row;
        // From row 10 to a next row of 14 this fills rows 10 to 13; from 14 to 10 it fills 11 to
        // 14. Equal rows, and the last column, give a single pixel.
        const int top = next < row ? next + 1 : row;
        const int bottom = next > row ? next - 1 : row;
        for (int y = top; y <= bottom; ++y)
            reinterpret_cast<QRgb *>(bits + std::size_t(y) * std::size_t(rowBytes))[x] = colour;
    }
}
