// How a spectrum of many bins meets a plot of fewer pixel columns.

#ifndef BANDCOLUMNS_H
#define BANDCOLUMNS_H

#include <vector>

// Fills columnDb (its size is the column count) with the strongest bin
// power of each column's share of the bins, in dB, so that a narrow
// carrier stays visible at any width.
void strongestBinPerColumn(const std::vector<float> &binPower, std::vector<float> &columnDb);

#endif // BANDCOLUMNS_H
