/*
 * Reduces a spectrum to one decibel value per pixel column; without bins the output is left as it
 * was.
 */
#include "bandcolumns.h"

#include "bandpower.h"

#include <QtGlobal>

#include <algorithm>

void strongestBinPerColumn(const std::vector<float> &binPower, std::vector<float> &columnDb)
{
    const int width = int(columnDb.size());
    const int bins = int(binPower.size());
    if (bins == 0)
        return;
    for (int x = 0; x < width; ++x) {
        const int first = int(qint64(x) * bins / width);
        // With more columns than bins a share can be empty: 4 bins over 8 columns give column 0
        // the range 0 to 0, widened here to one bin.
        const int last = std::max(first + 1, int(qint64(x + 1) * bins / width));
        // The logarithm keeps the order, so it is taken once per column.
        const float power =
            *std::max_element(binPower.begin() + first, binPower.begin() + std::min(last, bins));
        columnDb[std::size_t(x)] = BandPower::decibels(power);
    }
}
