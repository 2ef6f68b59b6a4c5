// The verdict of one test from everything that happened to it.
#pragma once

#include <string>
#include <vector>

#include "results.h"

namespace quillbench {

// Sets t.passed, t.outcome and t.reason.
void decide(TestState &t);

// "PASS", "FAIL", "ERROR": a verdict as the operator reads it.
const char *outcome_word(Outcome outcome);

// The run as a whole: an error when one of its tests is one or the run did
// not complete, else failed when a test failed, else passed.
Outcome run_outcome(const std::vector<TestState> &tests, const RunOutcome &run);

// "SIGSEGV", or "signal N" for one without a common name.
std::string signal_name(int sig);

} // namespace quillbench
