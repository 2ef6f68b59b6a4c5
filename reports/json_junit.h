// A run's JUnit XML and JSON reports, written into a stream at its end,
// and the measurements as they show in both.
#pragma once

#include <cstdio>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "run/run.h"

namespace quillbench {

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
// The same all on one line, without a line feed (as the last of a run's
// events carries it).
void write_json_line(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);

// The limit as the plan wrote it: {"min": -95, "mean": {"max": 50}}.
nlohmann::json json_limit(const MeasurementLimit &limit);

// [{"name", "unit", "value", "count", "min", "mean", "max", "stddev",
// "limit", "passed"}], leaving out what does not apply.
nlohmann::json json_measurements(const std::vector<Measurement> &measurements);
// What the operator was asked and answered: the report's "prompt" object,
// and a line of text for JUnit's and HTML's readers.
nlohmann::json json_prompt(const TestSpec &test, const PromptState &prompt);
std::string prompt_text(const TestSpec &test, const PromptState &prompt);

// JUnit <property> lines inside the suite's <properties>, one a measurement,
// each named `prefix` (escaped already) followed by the measurement's name.
void junit_properties(FILE *file, const std::string &prefix, const std::vector<Measurement> &measurements);

// This machine's name as the reports give it ("localhost" when it has none).
std::string host_name();

// Version of the JSON report's layout; goes up when a field changes meaning
// or goes away.
constexpr int json_schema_version = 3;

} // namespace quillbench
