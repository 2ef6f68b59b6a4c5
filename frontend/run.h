// Running one batch: FIFO, segments, the case runners, the launcher, live
// display, verdicts, reports and cleanup.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_identity.h"
#include "plan.h"
#include "report_file.h"
#include "result_line.h"

namespace quillbench {

// Exit statuses of quillbench.
constexpr int exit_passed = 0;
constexpr int exit_failed = 1;
constexpr int exit_setup = 2;

struct RunOptions {
    std::string bin_dir;                      // the programs; the launcher is bin_dir/launcher
    std::map<std::string, std::string> env;   // extra environment for the launcher and its children
    std::vector<std::string> path_extra;      // directories put on PATH after the bin directory
    ReportFile *junit = nullptr;              // prepared by the caller, written at the end
    ReportFile *json = nullptr;
    ReportFile *html = nullptr;               // the page of html.h
    FILE *json_copy = nullptr;                // the JSON report once more, for the results store
    FILE *screen = stdout;                    // the live display and the summary
    int events_fd = -1;                       // the run's events (events.h), opened by the caller; the run closes it
    std::string events_path;                  // for messages
    enum class Display { automatic, table, plain } display = Display::automatic;
    std::string console;                      // file for the programs' console output; empty: see run_plan
    int console_fd = -1;                      // or a descriptor for it, opened by the caller (kept open)
    double timeout = -1;                      // whole run, seconds; < 0: the plan's
    // Called after the launcher has started, and once more (with false)
    // when the run is over, before cleanup.
    std::function<void(bool started)> on_launch;
    std::string case_runner;                  // quillbench-case; empty: next to quillbench
    std::string run_id;                       // empty: a new one
    BoardIdentity board;                      // the board's serial, the station, the operator
};

// Runs the plan; returns exit_passed, exit_failed or exit_setup. Every
// resource it creates is gone when it returns, also after SIGINT, SIGTERM
// or SIGHUP (which must be blocked by the caller; see block_run_signals).
int run_plan(const Plan &plan, const RunOptions &options);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and in threads
// it starts later) so that run_plan can take them in its loop.
void block_run_signals();

// The directory of the running quillbench program.
std::string own_dir();


// Where the test's program is: a path as it stands, else the first of
// bin_dir and the PATH directories that holds it; the name itself when none.
std::string resolve_program(const std::string &program, const std::string &bin_dir);

// Name of the case runner's link for the test at `index` (0-based), as the
// launcher's table holds it: at most 19 characters.
std::string case_link_name(const TestSpec &test, size_t index);

} // namespace quillbench
