/*
 * Keeps a scrolling picture in which addRow shifts the pixels down one row, dropping the bottom
 * one, and paints new powers across the top. A power becomes a colour through a 256-entry table
 * that is built once, on first use. resize has to give the image a size before addRow draws
 * anything, and a changed size starts again from black.
 */
#include "waterfallimage.h"

#include <QColor>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// The waterfall's colours span this power range.
constexpr float WaterfallTopDbfs = -20.0f;
constexpr float WaterfallBottomDbfs = -110.0f;
constexpr int ColourLevels = 256;
// Black through blue, cyan, yellow and red to white.
const std::array<QRgb, ColourLevels> &waterfallColours()
{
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
            // Stopping at the last pair of stops keeps s + 1 a valid index. For i = 51, x is 0.2,
            // t is 0.8 and blue becomes 128.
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

void WaterfallImage::resize(const QSize &size)
{
    if (size.isEmpty())
        rows = QImage();
    else if (rows.size() != size) {
        // A new QImage holds uninitialised pixels, hence the fill.
        rows = QImage(size, QImage::Format_RGB32);
        rows.fill(Qt::black);
    }
}

void WaterfallImage::addRow(const std::vector<float> &columnDb)
{
    // A row of another width is dropped whole, as the loop below reads one entry per pixel.
    if (rows.isNull() || int(columnDb.size()) != rows.width())
        return;
    const int rowBytes = rows.bytesPerLine();
    uchar *bits = rows.bits();
    // Source and destination overlap, which memmove allows and memcpy does not.
    std::memmove(bits + rowBytes, bits, std::size_t(rowBytes) * std::size_t(rows.height() - 1));
    auto *row = reinterpret_cast<QRgb *>(bits);
    const auto &colours = waterfallColours();
    const float span = WaterfallTopDbfs - WaterfallBottomDbfs;
    for (int x = 0; x < rows.width(); ++x) {
        const float share = (columnDb[std::size_t(x)] - WaterfallBottomDbfs) / span;
        // Clamping keeps the index inside the table; -65 dBFS gives share 0.5 and level 127.
        const int level = int(std::clamp(share, 0.0f, 1.0f) * (ColourLevels - 1));
        row[x] = colours[std::size_t(level)];
    }
}
