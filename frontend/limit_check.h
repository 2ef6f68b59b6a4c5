// Limits on measurements: checked at the end of a test, and how they and
// the measurements show in the reports.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The limit as the plan wrote it: {"min": -95, "mean": {"max": 50}}.
nlohmann::json json_limit(const MeasurementLimit &limit);

// [{"name", "unit", "value", "count", "min", "mean", "max", "stddev",
// "limit", "passed"}], leaving out what does not apply.
nlohmann::json json_measurements(const std::vector<Measurement> &measurements);

// JUnit <property> lines inside the suite's <properties>, one a measurement,
// each named `prefix` (escaped already) followed by the measurement's name.
void junit_properties(FILE *file, const std::string &prefix, const std::vector<Measurement> &measurements);

} // namespace quillbench
