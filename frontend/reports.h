// The run's reports: JUnit XML and JSON, written at its end.
#pragma once

#include <cstdio>
#include <vector>

#include "plan.h"
#include "results.h"

namespace quillbench {

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);

} // namespace quillbench
