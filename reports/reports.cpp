/*
 * Writes each requested report once the run ends: JUnit, JSON and HTML each go through their
 * ReportFile's write, and the JSON copy goes straight into its open stream. A report that was not
 * asked for stays null and is skipped.
 */
#include "reports.h"

namespace quillbench {

void ReportWriter::run_end(const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    if (junit != nullptr)
        junit->write([&](FILE *file) { write_junit(file, plan, tests, outcome); });
    if (json != nullptr)
        json->write([&](FILE *file) { write_json(file, plan, tests, outcome); });
    if (html != nullptr)
        html->write([&](FILE *file) { write_html(file, plan, tests, outcome); });
    if (json_copy != nullptr)
        write_json(json_copy, plan, tests, outcome);
}

} // namespace quillbench
