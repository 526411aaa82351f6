// The band plot's waterfall: one row of colour per spectrum, the newest on
// top, in an image the size of its area.

#ifndef WATERFALLIMAGE_H
#define WATERFALLIMAGE_H

#include <QImage>
#include <QSize>

#include <vector>

class WaterfallImage {
public:
    // The image for an area of this size, black; empty for an empty area.
    // The rows shown stay while the size does not change.
    void resize(const QSize &size);
    // Moves the rows down by one and colours the top row, a column per
    // entry of columnDb (powers in dBFS, one per pixel column).
    void addRow(const std::vector<float> &columnDb);
    const QImage &image() const { return rows; }

private:
    QImage rows;
};

#endif // WATERFALLIMAGE_H
