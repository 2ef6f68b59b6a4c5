// `quillbench check`: the plan's tests as they would run, and what would
// fail when they do (a missing bin directory or launcher, a program found
// nowhere, a sensor tester without its sensor arguments).
#pragma once

#include <string>

#include "plan.h"

namespace quillbench {

// Lists the plan and reports each problem as FILE:LINE: error: TEXT on
// standard error; returns the exit status (0, or 2 when there is one).
int check(const Plan &plan, const std::string &bin_dir);

} // namespace quillbench
