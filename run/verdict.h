// The verdict of one test from everything that happened to it.
#pragma once

#include <string>
#include <vector>

#include "results.h"

namespace quillbench {

// Sets t.passed, t.outcome and t.reason from the lines and the program's end.
void decide(TestState &t);

// Measures the ended test into t.measurements and fails it, with the
// breaches as its reason, when a limit is broken.
void apply_limits(TestState &t);

// The whole verdict: decide(), then the limits on its measurements, then,
// for a failing test, the program's own last error words at the end of
// the reason ("exit status 255: can't open /dev/mtd0(No such file or
// directory)"). Sets t.judged.
void judge(TestState &t);

// "PASS", "FAIL", "ERROR": a verdict as the operator reads it.
const char *outcome_word(Outcome outcome);

// The run as a whole, once every test is judged: its outcome (an error
// when one of its tests is one, the run did not complete or a stray line
// came, else failed when a test failed, else passed), the counts and the
// run's own error text, into `run`.
void judge_run(const std::vector<TestState> &tests, RunOutcome &run);

// "stray line for test 1, which had ended: '1 1'", the line shown escaped.
std::string stray_text(const StrayLine &stray);

// Why the run as a whole failed when no test's verdict says it: "run
// timeout", "2 stray lines", both joined by "; ". Empty when nothing did.
std::string run_error_text(const RunOutcome &run);


} // namespace quillbench
