// The reports of a run: JUnit XML and JSON written into a stream at the
// run's end (ReportFile puts them in place), the HTML page (html.h), the
// run's events as they happen (events.h) and the LAVA test cases of a
// JSON report (lava.h). Every writer prints what the run judged; none
// judges. This is the folder's entry: others include only it.
#pragma once

#include <cstdio>
#include <string>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "events.h"
#include "html.h"
#include "lava.h"
#include "lib/lib.h"
#include "run/run.h"

namespace quillbench {

// The run's report files, written when it ends, each where it was named
// (null: not asked for); a copy of the JSON for the results store too.
// Whether a file could be written is asked of the file itself.
class ReportWriter : public RunWatcher {
public:
    ReportFile *junit = nullptr, *json = nullptr, *html = nullptr;
    FILE *json_copy = nullptr;
    void run_end(const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome) override;
};

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
// The same all on one line, without a line feed (as the last of a run's
// events carries it).
void write_json_line(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);

// ---- measurement_text.cpp

// The limit as the plan wrote it: {"min": -95, "mean": {"max": 50}}.
nlohmann::json json_limit(const MeasurementLimit &limit);

// [{"name", "unit", "value", "count", "min", "mean", "max", "stddev",
// "limit", "passed"}], leaving out what does not apply.
nlohmann::json json_measurements(const std::vector<Measurement> &measurements);

// JUnit <property> lines inside the suite's <properties>, one a measurement,
// each named `prefix` (escaped already) followed by the measurement's name.
void junit_properties(FILE *file, const std::string &prefix, const std::vector<Measurement> &measurements);

// This machine's name as the reports give it ("localhost" when it has none).
std::string host_name();

// Version of the JSON report's layout; goes up when a field changes meaning
// or goes away.
constexpr int json_schema_version = 3;

} // namespace quillbench
