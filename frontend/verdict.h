// The verdict of one test from everything that happened to it.
#pragma once

#include <string>

#include "results.h"

namespace quillbench {

// Sets t.passed and t.reason.
void decide(TestState &t);

// "SIGSEGV", or "signal N" for one without a common name.
std::string signal_name(int sig);

} // namespace quillbench
