// Limits on measurements: checked at the end of a test, and how they and
// the measurements show in the reports.
#pragma once

#include <cstdio>
#include <string>
#include <vector>


#include "measurements.h"
#include "plan.h"

namespace quillbench {

struct TestState;

// Checks each measurement against the test's limits; a limit on a
// measurement that has no value is broken too.
void check_limits(std::vector<Measurement> &measurements, const TestSpec &test);

// Measures the ended test into t.measurements and fails it, with the
// breaches as its reason, when a limit is broken.
void apply_limits(TestState &t);

// "-73 dBm"; a count without its unit.
std::string value_text(double v, const std::string &unit, Statistic s = Statistic::value);

} // namespace quillbench
