// The run as one self-contained HTML page: header, the tests with their
// measurements against their limits, and an inline SVG plot of every
// stream, the modem's level and the storage throughput.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "plan.h"
#include "results.h"

namespace quillbench {

// The text with &, <, >, " and ' as entities, and control characters other
// than line feed and tab as '?'.
std::string html_escaped(const std::string &text);
// The number with `decimals` decimals ("%.*f").
std::string html_fixed(double v, int decimals = 1);
// A tick step of 1, 2 or 5 times a power of ten, about span / 5.
double tick_step(double span);

void write_html(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);

// At most 2 * buckets + 2 points with the shape of the series: the first
// and the last sample, and the lowest and the highest of each of `buckets`
// equal time slices, in time order. A short series comes back as it is.
void decimate(const std::vector<double> &at, const std::vector<double> &values, size_t buckets, std::vector<double> &out_at,
              std::vector<double> &out_values);

} // namespace quillbench
