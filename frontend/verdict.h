// The verdict of one test from everything that happened to it.
#pragma once

#include "results.h"

namespace quillbench {

// Sets t.passed and t.reason.
void decide(TestState &t);

} // namespace quillbench
