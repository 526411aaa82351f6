/*
 * Draws a spectrum trace over a scrolling waterfall, both fed from a signal monitor by a timer
 * that runs while the widget is shown. Each refresh that finds a new spectrum copies its bins,
 * reduces them to one value per pixel column, adds these as a waterfall row and asks for a
 * repaint. Painting then lays the trace and the waterfall image over a cached background of grid
 * and labels. The areas method is the one source of the layout, so resizing, refreshing and
 * painting agree on widths.
 */
#include "spectrumplot.h"

#include "signalmonitor.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <array>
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
// The waterfall's colours span this power range.
constexpr float WaterfallTopDbfs = -20.0f;
constexpr float WaterfallBottomDbfs = -110.0f;
constexpr int ColourLevels = 256;

const QColor Background(16, 18, 26);
const QColor GridColour(60, 66, 84);
const QColor LabelColour(170, 176, 190);
const QColor TraceColour(255, 214, 90);
const QColor CentreColour(110, 120, 150);

// Black through blue, cyan, yellow and red to white.
const std::array<QRgb, ColourLevels> &waterfallColours()
{
    // Built on the first call and kept, so the reference handed out stays valid.
    static const std::array<QRgb, ColourLevels> colours = [] {
        struct Stop {
            double at;
            QColor colour;
        };
        const Stop stops[] = { { 0.0, QColor(0, 0, 0) }, { 0.25, QColor(0, 0, 160) },
            { 0.5, QColor(0, 190, 220) }, { 0.7, QColor(240, 230, 0) },
            { 0.88, QColor(230, 40, 0) }, { 1.0, QColor(255, 255, 255) } };
        std::array<QRgb, ColourLevels> table {};
        for (int i = 0; i < ColourLevels; ++i) {
            const double x = double(i) / (ColourLevels - 1);
            int s = 0;
            // The index stops at the last but one stop, so a stop always follows it. For i = 128,
            // x is about 0.502, which lies between the stops at 0.5 and 0.7; t is about 0.01 and
            // the colour comes out as (2, 190, 218).
            while (s + 2 < int(std::size(stops)) && x > stops[s + 1].at)
                ++s;
            const Stop &a = stops[s];
            const Stop &b = stops[s + 1];
            const double t = (x - a.at) / (b.at - a.at);
            auto mix = [t](int from, int to) { return int(std::lround(from + t * (to - from))); };
            table[std::size_t(i)] = qRgb(mix(a.colour.red(), b.colour.red()),
                mix(a.colour.green(), b.colour.green()), mix(a.colour.blue(), b.colour.blue()));
        }
        return table;
    }();
    return colours;
}

} // namespace

SpectrumPlot::SpectrumPlot(SignalMonitor *source, QWidget *parent)
    : QWidget(parent)
    , monitor(source)
    , binDb(std::size_t(SignalMonitor::SpectrumSize), BottomDbfs)
{
    // Qt no longer clears the widget before a paint, so paintEvent must cover every exposed pixel;
    // the background pixmap, as large as the widget, does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(tr("Spectrum"));
    timer.setInterval(MillisecondsPerSecond / RefreshesPerSecond);
    connect(&timer, &QTimer::timeout, this, &SpectrumPlot::refresh);
}

QSize SpectrumPlot::sizeHint() const { return { PreferredWidth, PreferredHeight }; }

QSize SpectrumPlot::minimumSizeHint() const { return { MinimumWidth, MinimumHeight }; }

QString SpectrumPlot::megahertzText(double hertz, double stepHertz)
{
    const double stepMhz = stepHertz / HertzPerMegahertz;
    int decimals = 0;
    // Finds the fewest decimals that show the step: 50 kHz is 0.05 MHz, which gives 0.05, 0.5,
    // then 5, so two decimals. The small tolerance keeps a product rounded to just under 1 from
    // adding another digit.
    while (decimals < MostDecimals && stepMhz * std::pow(Decade, decimals) < 1.0 - 1e-9)
        ++decimals;
    return QString::number(hertz / HertzPerMegahertz, 'f', decimals);
}

double SpectrumPlot::niceStep(double minimumStep)
{
    // Written as a negation so that NaN, like zero and negative values, gets the fallback and
    // never reaches the logarithm.
    if (!(minimumStep > 0))
        return 1.0;
    // Rounds up to 1, 2 or 5 times a power of ten. For 300000 the decade is 100000 and the result
    // 500000; for 700000 no mantissa is enough, so the next decade, 1000000, is returned.
    const double decade = std::pow(Decade, std::floor(std::log10(minimumStep)));
    for (double mantissa : StepMantissas) {
        if (mantissa * decade >= minimumStep)
            return mantissa * decade;
    }
    return Decade * decade;
}

void SpectrumPlot::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    timer.start();
}

void SpectrumPlot::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    timer.stop();
}

void SpectrumPlot::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const QRect area = areas().waterfall;
    // A null image marks that there is no room for a waterfall. A new size starts again from black
    // and loses the history, while an unchanged strip keeps its rows.
    if (area.isEmpty())
        waterfall = QImage();
    else if (waterfall.size() != area.size()) {
        waterfall = QImage(area.size(), QImage::Format_RGB32);
        waterfall.fill(Qt::black);
    }
}

void SpectrumPlot::refresh()
{
    // A minimised window is still "visible" to its widgets.
    if (!isVisible() || window()->isMinimized())
        return;
    if (monitor->updateSpectrum()) {
        monitor->spectrumDb(binDb.data());
        shownCenter = monitor->centerFrequency();
        shownRate = monitor->sampleRate();
        hasData = true;
        // Must come before the new row, which is coloured from these columns. The spectrum and the
        // waterfall have the same width, so one set of columns serves both.
        computeColumns(areas().spectrum.width());
        addWaterfallRow();
        update();
    } else if (hasData && !monitor->hasSpectrum()) {
        // The stream ended or moved: its spectrum is no longer the band's.
        hasData = false;
        update();
    }
}

SpectrumPlot::Areas SpectrumPlot::areas() const
{
    const QFontMetrics metrics = fontMetrics();
    const int left = metrics.horizontalAdvance(QStringLiteral("-120")) + 2 * LabelGap;
    const QRect full = rect().adjusted(left, LabelGap, -LabelGap, -LabelGap);
    // The frequency labels sit in a strip under the spectrum.
    const int strip = metrics.height() + LabelGap;
    const int plotHeight = full.height() - strip;
    // Rectangles left empty mean no room, and callers test for that: both when nothing fits, the
    // waterfall alone when the plot is too low for two parts.
    Areas result;
    if (full.width() <= 0 || plotHeight <= 0)
        return result;
    if (plotHeight < WaterfallMinimumPlotHeight) {
        result.spectrum = QRect(full.left(), full.top(), full.width(), plotHeight);
        return result;
    }
    // A plot height of 200 gives 80 rows to the waterfall and 120 to the spectrum.
    const int waterfallHeight = int(plotHeight * WaterfallShare);
    result.spectrum = QRect(full.left(), full.top(), full.width(), plotHeight - waterfallHeight);
    result.waterfall =
        QRect(full.left(), result.spectrum.bottom() + 1 + strip, full.width(), waterfallHeight);
    return result;
}

void SpectrumPlot::computeColumns(int width)
{
    if (width <= 0)
        return;
    columnDb.resize(std::size_t(width));
    const int bins = int(binDb.size());
    for (int x = 0; x < width; ++x) {
        const int first = int(qint64(x) * bins / width);
        // Each column takes the highest of its bins, so a narrow peak survives the reduction. With
        // 1000 bins on 300 columns, the first three cover bins 0 to 2, 3 to 5 and 6 to 9. With
        // fewer bins than columns the range is held at one bin, since the maximum of an empty
        // range can't be read.
        const int last = std::max(first + 1, int(qint64(x + 1) * bins / width));
        columnDb[std::size_t(x)] = *std::max_element(
            binDb.begin() + first, binDb.begin() + std::min(last, bins));
    }
}

void SpectrumPlot::addWaterfallRow()
{
    // Columns of another width would be read past their end below, so such a row is skipped.
    if (waterfall.isNull() || int(columnDb.size()) != waterfall.width())
        return;
    const int rowBytes = waterfall.bytesPerLine();
    uchar *bits = waterfall.bits();
    // Moves every row down by one, dropping the oldest at the bottom and freeing the top for the
    // newest. The two ranges overlap, which memmove allows and memcpy does not.
    std::memmove(bits + rowBytes, bits, std::size_t(rowBytes) * std::size_t(waterfall.height() - 1));
    auto *row = reinterpret_cast<QRgb *>(bits);
    const auto &colours = waterfallColours();
    const float span = WaterfallTopDbfs - WaterfallBottomDbfs;
    for (int x = 0; x < waterfall.width(); ++x) {
        // The range maps to 0 to 1: -65 dBFS gives 45 / 90 = 0.5 and so level 127. Powers outside
        // it take the end colours.
        const float share = (columnDb[std::size_t(x)] - WaterfallBottomDbfs) / span;
        const int level = int(std::clamp(share, 0.0f, 1.0f) * (ColourLevels - 1));
        row[x] = colours[std::size_t(level)];
    }
}

int SpectrumPlot::yForDb(float db, const QRect &area) const
{
    // Clamping keeps the result inside the area: TopDbfs falls on its first row, BottomDbfs on its
    // last.
    const float share = (TopDbfs - std::clamp(db, BottomDbfs, TopDbfs)) / (TopDbfs - BottomDbfs);
    return area.top() + int(std::lround(share * float(area.height() - 1)));
}

void SpectrumPlot::paintEvent(QPaintEvent *event)
{
    const Areas area = areas();
    // Text is the dearest part of a frame; the labels change only with
    // the size, the band or the arrival of a stream.
    if (background.size() != size() || backgroundCenter != shownCenter
        || backgroundRate != shownRate || backgroundHasData != hasData) {
        background = QPixmap(size());
        background.fill(Background);
        if (!area.spectrum.isEmpty()) {
            QPainter backgroundPainter(&background);
            drawGrid(backgroundPainter, area.spectrum);
        }
        backgroundCenter = shownCenter;
        backgroundRate = shownRate;
        backgroundHasData = hasData;
    }
    QPainter painter(this);
    painter.drawPixmap(event->rect(), background, event->rect());
    if (area.spectrum.isEmpty())
        return;
    if (hasData)
        drawTrace(painter, area.spectrum);
    else {
        painter.setPen(LabelColour);
        painter.drawText(area.spectrum, Qt::AlignCenter, tr("No stream"));
    }
    // Rows already drawn stay on view after the stream ends, as refresh drops only the trace.
    if (!area.waterfall.isEmpty() && !waterfall.isNull())
        painter.drawImage(area.waterfall.topLeft(), waterfall);
}

void SpectrumPlot::drawGrid(QPainter &painter, const QRect &area)
{
    const QFontMetrics metrics = fontMetrics();
    painter.setPen(GridColour);
    // The outline reaches one pixel beyond the rectangle's size, so it is shrunk to stay inside
    // the area.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    for (double db = TopDbfs - GridStepDb; db > BottomDbfs; db -= GridStepDb) {
        const int y = yForDb(float(db), area);
        painter.setPen(GridColour);
        painter.drawLine(area.left(), y, area.right(), y);
    }
    painter.setPen(LabelColour);
    // The bottom line's label would run into the frequency labels.
    for (double db = TopDbfs; db > BottomDbfs; db -= GridStepDb) {
        const int y = yForDb(float(db), area);
        const QRect label(0, std::max(0, y - metrics.height() / 2), area.left() - LabelGap,
            metrics.height());
        painter.drawText(label, Qt::AlignRight | Qt::AlignVCenter, QString::number(int(db)));
    }
    if (shownRate <= 0 || !hasData)
        return;

    // Frequency ticks at a round step, as many as their labels leave room for.
    const double low = double(shownCenter) - shownRate / 2.0;
    const double high = double(shownCenter) + shownRate / 2.0;
    // Measured with a 1 Hz step, which gives six decimals, the longest form a label can take.
    const int labelWidth =
        metrics.horizontalAdvance(megahertzText(high, 1.0)) * MinimumTickSpacingLabels;
    const int maxTicks = std::max(1, area.width() / std::max(1, labelWidth));
    // At 100 MHz and 2.4 MS/s with room for six ticks, the least step of 400 kHz becomes 500 kHz,
    // and the ticks run from 99.0 to 101.0 MHz.
    const double step = niceStep((high - low) / maxTicks);
    const int labelTop = area.bottom() + LabelGap / 2;
    for (double f = std::ceil(low / step) * step; f <= high; f += step) {
        const int x = area.left() + int(std::lround((f - low) / (high - low) * area.width()));
        painter.setPen(GridColour);
        painter.drawLine(x, area.top(), x, area.bottom());
        const QString text = megahertzText(f, step);
        const int width = metrics.horizontalAdvance(text);
        // Labels near the edges are pushed inwards. The inner maximum keeps the upper bound from
        // falling below zero, as std::clamp needs ordered bounds.
        const int textLeft = std::clamp(x - width / 2, 0, std::max(0, this->width() - width));
        painter.setPen(LabelColour);
        painter.drawText(QRect(textLeft, labelTop, width, metrics.height()),
            Qt::AlignCenter, text);
    }
    const int centreX = area.left() + area.width() / 2;
    painter.setPen(QPen(CentreColour, 1, Qt::DashLine));
    painter.drawLine(centreX, area.top(), centreX, area.bottom());
}

void SpectrumPlot::drawTrace(QPainter &painter, const QRect &area)
{
    // After a resize the columns still have the old width; they are made again from the stored
    // bins instead of waiting for the next spectrum.
    if (int(columnDb.size()) != area.width())
        computeColumns(area.width());
    trace.resize(int(columnDb.size()));
    for (int x = 0; x < trace.size(); ++x)
        trace[x] = QPointF(area.left() + x, yForDb(columnDb[std::size_t(x)], area));
    painter.setPen(TraceColour);
    painter.drawPolyline(trace.constData(), trace.size());
}
