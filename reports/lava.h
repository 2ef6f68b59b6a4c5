// `quillbench report --lava REPORT.json [--dry-run]`: the tests of a run's
// JSON report as LAVA test cases, each recorded through LAVA's own
// lava-test-case helper (found on PATH), or printed with --dry-run.
#pragma once

#include <string>

namespace quillbench {

// Returns 0 when every call succeeded, 1 when one failed, 2 when the
// report cannot be read.
int lava_report(const std::string &report_path, bool dry_run);

} // namespace quillbench
