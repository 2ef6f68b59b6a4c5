// What a run collects: per test the result lines and console lines that
// arrived, how its program ended, its verdict; and how the run itself ended.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "board_identity.h"
#include "line_log.h"
#include "measurements.h"
#include "program_end.h"
#include "plan.h"
#include "result_line.h"

namespace quillbench {

enum class RunEnd {
    complete,        // the launcher wrote "done" and exited with 0
    timeout,         // the run's time limit passed
    interrupted,     // SIGINT
    terminated,      // SIGTERM or SIGHUP
    launcher_failed, // the launcher ended without a complete run
    critical,        // a critical test failed
};

// "complete", "timeout", "interrupted", "terminated", "launcher failed",
// "critical test failed".
const char *run_end_text(RunEnd end);

enum class Phase { waiting, running, ended };

// What a test's verdict says about the board: it passed; it failed (a
// failure line, a broken limit, a timeout, a stream that ended by itself);
// or the test could not judge it (its program could not be started or was
// killed by a signal it did not ask for, or the run ended before it did).
enum class Outcome { pass, fail, error };

// "pass", "fail", "error".
const char *outcome_text(Outcome outcome);

// A line of the result pipe that belongs to no running test: its id is no
// test of the plan, or its test had not started or had ended, or it is no
// result line at all. It changes no verdict, and it fails the run.
struct StrayLine {
    std::string text; // as it came, without its line feed
    double at = 0;    // seconds since the run started
    std::string why;  // "test 1 had ended"
};

// A prompt of one attempt of a test, as it went.
struct PromptState {
    int id = 0;            // the run's number for it, from 1, in the events
    bool open = false;     // shown, its answer awaited
    bool settled = false;  // answered, or given up
    double shown_at = 0;   // seconds since the run started
    double seconds = 0;    // from shown to answered (or given up)
    bool answered = false;
    std::string answer;    // as given: "ok", "pass", "3.31", a text, a choice
    std::string by;        // who answered: the operator named for the run, else empty
    std::string via;       // where the answer came from: "terminal", "answers", "page"
    bool fails = false;    // the answer, or that none came, fails the test
    std::string failure;   // "operator did not answer 'Cover it' within 15 s"
    bool has_number = false;
    double number = 0;     // a number prompt's answer
};

struct TestState;

// An earlier attempt of a test that ran again: its verdict as it was.
struct Attempt {
    bool passed = false;
    Outcome outcome = Outcome::fail;
    std::string reason;
    std::vector<Measurement> measurements;
    PromptState prompt;
    double started_at = 0, ended_at = 0; // seconds since the run started
};

struct TestState {
    const TestSpec *planned = nullptr;
    LineLog lines;
    ConsoleLog console;
    ProgramEnd program;
    Phase phase = Phase::waiting;
    bool cut_short = false; // still running (or never started) when the run was ended
    std::string cut_reason;
    // The run was ended by a failed critical test: not running is this
    // test's failure, not an error of the tester.
    bool cut_by_failure = false;
    bool passed = false;
    Outcome outcome = Outcome::fail;
    std::string reason; // once judged, visible text (lib.h's visible_text)
    bool marginal = false; // a measurement lies inside a guard band of its limit

    bool judged = false; // passed, outcome and reason are set, once its program has ended

    // Status-0 lines so far.
    int values() const { return values_; }
    std::optional<KeptLine> last() const;
    // Text of the last status-0 line; empty when there is none.
    std::string last_value() const;
    // Keeps a result line of the test.
    void add_line(const ResultLine &r, double at);

    // Measurements: taken in as lines arrive (measurements.h), and the
    // final ones with their limits checked, set when the test is decided.
    mutable Tally tally;
    std::vector<Measurement> measurements;

    PromptState prompt;
    std::vector<Attempt> attempts; // the earlier ones; the test's own state is its last
    double ended_at = 0;           // seconds since the run started, once judged
    // Keeps this attempt's verdict in `attempts` and makes ready for the next.
    void start_again();

private:
    int values_ = 0;
    size_t last_value_ = SIZE_MAX; // index of the last status-0 line
};

struct RunOutcome {
    std::string run_id; // a UUID, in every report
    BoardIdentity board;
    RunEnd end = RunEnd::complete;
    double elapsed = 0;    // seconds
    time_t started = 0;    // wall clock
    bool done_seen = false;
    int launcher_status = 0; // as waitpid gave it
    std::vector<StrayLine> strays;

    // The run as a whole, judged once when it is over (judge_run), for
    // every report to print as it stands.
    Outcome outcome = Outcome::error;
    int passed = 0, failed = 0, errors = 0; // tests; failed counts every test that did not pass
    std::string error_text;                 // "run timeout; 2 stray lines", or empty
};

} // namespace quillbench
