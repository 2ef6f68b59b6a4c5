// The run: a plan file read (plan.h), its batch run on the board (the
// launcher, a case runner per test, the result pipe and the channel
// watched in one loop, a live display), every test judged once (verdict.h)
// and the run as a whole; `check` over a plan. This is the folder's entry:
// others include only it. The reports, the store and the station stand
// above it; the run knows nothing of them, and tells its watchers
// (run_options.h) what happens.
#pragma once

#include "board_identity.h"
#include "check.h"
#include "limit_check.h"
#include "measurements.h"
#include "plan.h"
#include "programs.h"
#include "readings.h"
#include "result_line.h"
#include "results.h"
#include "run_options.h"
#include "test_values.h"
#include "verdict.h"

namespace quillbench {

// Runs the plan; returns exit_passed, exit_failed or exit_setup. Every
// resource it creates is gone when it returns, also after SIGINT, SIGTERM
// or SIGHUP (which must be blocked by the caller; see block_run_signals).
int run_plan(const Plan &plan, const RunOptions &options);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and in threads
// it starts later) so that run_plan can take them in its loop.
void block_run_signals();

} // namespace quillbench
