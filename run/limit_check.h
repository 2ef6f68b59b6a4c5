// Limits on measurements: checked at the end of a test, and a measured
// value as the operator reads it.
#pragma once

#include <string>
#include <vector>

#include "measurements.h"
#include "plan.h"

namespace quillbench {

// Checks each measurement against the test's limits; a limit on a
// measurement that has no value is broken too.
void check_limits(std::vector<Measurement> &measurements, const TestSpec &test);

// "-73 dBm"; a count without its unit.
std::string value_text(double v, const std::string &unit, Statistic s = Statistic::value);

} // namespace quillbench
