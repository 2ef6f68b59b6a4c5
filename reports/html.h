// The run as one self-contained HTML page: header, the tests with their
// measurements against their limits, and an inline SVG plot of every
// stream, the modem's level and the storage throughput.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "run/run.h"

namespace quillbench {

void write_html(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);


} // namespace quillbench
