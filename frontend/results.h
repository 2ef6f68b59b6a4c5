// What a run collects: per test the result lines and console lines that
// arrived, how its program ended, its verdict; and how the run itself ended.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "board_identity.h"
#include "measurements.h"
#include "plan.h"
#include "result_line.h"

namespace quillbench {

enum class RunEnd {
    complete,        // the launcher wrote "done" and exited with 0
    timeout,         // the run's time limit passed
    interrupted,     // SIGINT
    terminated,      // SIGTERM or SIGHUP
    launcher_failed, // the launcher ended without a complete run
};

// "complete", "timeout", "interrupted", "terminated", "launcher failed".
const char *run_end_text(RunEnd end);

enum class Phase { waiting, running, ended };

// What a test's verdict says about the board: it passed; it failed (a
// failure line, a broken limit, a timeout, a stream that ended by itself);
// or the test could not judge it (its program could not be started or was
// killed by a signal it did not ask for, or the run ended before it did).
enum class Outcome { pass, fail, error };

// "pass", "fail", "error".
const char *outcome_text(Outcome outcome);

struct ReceivedLine {
    ResultLine line;
    double at = 0; // seconds since the run started
};

struct ConsoleLine {
    std::string text; // without the line feed
    double at = 0;
};

// How the test's program ended, as its case runner saw it.
struct ProgramEnd {
    bool started = false;   // the program was started
    int group = 0;          // its process group, as the case runner made it
    bool ended = false;     // and its end is known
    bool exited = false;    // exited (code) or was ended by a signal (signal)
    int code = 0;
    int signal = 0;
    bool timed_out = false; // ended by its own time limit
    bool stopped = false;   // ended because the run ended
    std::string failure;    // why it could not be started
    double started_at = 0;  // seconds since the run started
    double duration = 0;    // seconds
};

struct TestState {
    const TestSpec *planned = nullptr;
    std::vector<ReceivedLine> lines;
    std::vector<ConsoleLine> console;
    ProgramEnd program;
    Phase phase = Phase::waiting;
    bool cut_short = false; // still running (or never started) when the run was ended
    std::string cut_reason;
    bool passed = false;
    Outcome outcome = Outcome::fail;
    std::string reason;

    // Status-0 lines so far.
    int values() const;
    const ResultLine *last() const { return lines.empty() ? nullptr : &lines.back().line; }
    // Text of the last status-0 line; empty when there is none.
    std::string last_value() const;

    // Measurements: taken in as lines arrive (measurements.h), and the
    // final ones with their limits checked, set when the test is decided.
    mutable Tally tally;
    std::vector<Measurement> measurements;
};

struct RunOutcome {
    std::string run_id; // a UUID, in every report
    BoardIdentity board;
    RunEnd end = RunEnd::complete;
    double elapsed = 0;    // seconds
    time_t started = 0;    // wall clock
    bool done_seen = false;
    int launcher_status = 0; // as waitpid gave it
};

} // namespace quillbench
