// The reports of a run: JUnit XML and JSON written into a stream at the
// run's end (ReportFile puts them in place), the HTML page (html.h), the
// run's events as they happen (events.h) and the LAVA test cases of a
// JSON report (lava.h). Every writer prints what the run judged; none
// judges. This is the folder's entry: others include only it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "events.h"
#include "html.h"
#include "json_junit.h"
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

} // namespace quillbench
