// The run's reports: JUnit XML and JSON, written into a stream at the
// run's end (report_file.h puts them in place).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "plan.h"
#include "results.h"

namespace quillbench {

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
// The same all on one line, without a line feed (as the last of a run's
// events carries it).
void write_json_line(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);

// This machine's name as the reports give it ("localhost" when it has none).
std::string host_name();

// Version of the JSON report's layout; goes up when a field changes meaning
// or goes away.
constexpr int json_schema_version = 3;

} // namespace quillbench
