// What a run is given: where its programs are, what follows it (its
// watchers: events, reports), its display and limits, the board.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board_identity.h"
#include "plan.h"
#include "result_line.h"
#include "results.h"

namespace quillbench {

// What follows a run as it goes, beside the live display: its events, its
// reports. The run calls each in its own thread, in the order things
// happen; every test is judged before its test_end, and the run as a
// whole (RunOutcome's outcome and counts) before run_end, which is the
// last call.
class RunWatcher {
public:
    virtual ~RunWatcher() = default;
    virtual void run_start(const Plan &, const RunOutcome &) {}
    virtual void test_start(size_t /*index*/, const TestState &, double /*at*/) {}
    virtual void line(size_t /*index*/, const TestState &, const ResultLine &, double /*at*/) {}
    virtual void console(size_t /*index*/, const TestState &, const std::string & /*text*/, double /*at*/) {}
    virtual void test_end(size_t /*index*/, const TestState &, double /*at*/) {}
    // A prompt of the test opened, or settled (t.prompt says how).
    virtual void prompt(size_t /*index*/, const TestState &, double /*at*/) {}
    virtual void answer(size_t /*index*/, const TestState &, double /*at*/) {}
    // An attempt of the test failed and it runs again: the attempt is the
    // last of t.attempts.
    virtual void attempt_end(size_t /*index*/, const TestState &, double /*at*/) {}
    virtual void stray(const StrayLine &) {}
    virtual void run_end(const Plan &, const std::vector<TestState> &, const RunOutcome &) {}
    // Empty while all went well; else what failed, as the operator reads
    // it ("events.jsonl: can't write it(No space left on device)"): the
    // run then ends with exit status 2.
    virtual std::string error() const { return ""; }
};

struct RunOptions {
    std::string bin_dir;                      // the programs; the launcher is bin_dir/launcher
    std::map<std::string, std::string> env;   // extra environment for the launcher and its children
    std::vector<std::string> path_extra;      // directories put on PATH after the bin directory
    std::vector<RunWatcher *> watchers;       // the run's events and reports
    FILE *screen = stdout;                    // the live display and the summary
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
    // Where the operator's answers to prompts come from: "TEST=ANSWER"
    // lines on this descriptor (kept open by the caller), via "answers"
    // (a file, a pipe) or "terminal". None: a prompt finds nobody to answer.
    int answers_fd = -1;
    std::string answers_via;
    // A stand-in operator's answers by test (the demo's), each given once
    // its prompt has waited simulated_after seconds for another.
    std::map<std::string, std::string> simulated_answers;
    double simulated_after = 0;
};

} // namespace quillbench
