// A test's measurements from its lines as they stand: for its verdict, the
// live display and the plots.
#pragma once

#include <string>
#include <vector>

#include "measurements.h"
#include "results.h"

namespace quillbench {

// The test's measurements, its limits checked (see check_limits).
std::vector<Measurement> measure(const TestState &t);

// "-73 dBm", "(12,-4,16390) counts, 49.9 Hz": the latest value and unit for
// the live table and the summary; with " LIMIT name ..." when one is broken
// and `breaches` is set.
std::string live_value(const TestState &t, bool breaches = true);


// The plotted series of a stream test: each axis and the norm.
std::vector<Series> series_of(const TestState &t);

} // namespace quillbench
