/*
 * Turns what happened to one test into a verdict, and rolls the verdicts of all tests into one
 * outcome for the run. The inputs are the program's end, its result lines, and whether the run cut
 * it short. decide first sets the outcome to fail and then picks one of three deciders. The choice
 * depends on whether the program's end carries a failure text, whether the test is a tool, and the
 * plan's pass rule. Each decider writes passed and reason, and marks as an error the cases that
 * say nothing about the board; a passed test is then raised to pass. Result lines with status 0
 * count as values, and a last line with status 1 is the test's own failure.
 */
#include "verdict.h"

#include <csignal>
#include <cstdio>

namespace quillbench {

const char *run_end_text(RunEnd end)
{
    switch (end) {
    case RunEnd::complete: return "complete";
    case RunEnd::timeout: return "timeout";
    case RunEnd::interrupted: return "interrupted";
    case RunEnd::terminated: return "terminated";
    case RunEnd::launcher_failed: return "launcher failed";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "?";
}

const char *outcome_text(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pass: return "pass";
    case Outcome::fail: return "fail";
    case Outcome::error: return "error";
    }
    return "?";
}

const char *outcome_word(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pass: return "PASS";
    case Outcome::fail: return "FAIL";
    case Outcome::error: return "ERROR";
    }
    return "?";
}

// An error on any test returns at once, but a fail is only remembered, because a later error
// outranks it. A complete run with no tests passes.
Outcome run_outcome(const std::vector<TestState> &tests, const RunOutcome &run)
{
    if (run.end != RunEnd::complete)
        return Outcome::error;
    Outcome result = Outcome::pass;
    for (const auto &t : tests) {
        if (t.outcome == Outcome::error)
            return Outcome::error;
        if (t.outcome == Outcome::fail)
            result = Outcome::fail;
    }
    return result;
}

// Only status-0 lines count as values; failure lines with status 1 and any other status are left
// out.
int TestState::values() const
{
    int n = 0;
    for (const auto &r : lines)
        n += r.line.status == 0 ? 1 : 0;
    return n;
}

// Walks from the newest line back, so the latest value wins. It gives an empty string when no line
// has status 0, which a caller cannot tell from an empty value.
std::string TestState::last_value() const
{
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->line.status == 0)
            return it->line.text;
    }
    return "";
}

// Linear search of a fixed table of common signals; a number the table lacks, such as 64, comes
// back as "signal 64".
std::string signal_name(int sig)
{
    static const struct {
        int number;
        const char *name;
    } names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
                 {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
                 {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
                 {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
                 {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"}};
    for (const auto &entry : names) {
        if (entry.number == sig)
            return entry.name;
    }
    return "signal " + std::to_string(sig);
}

namespace {

std::string seconds_text(double seconds)
{
    char buf[32];
    // %g drops trailing zeros and keeps at most six significant digits, so 30.0 prints as "30" and
    // 2.5 as "2.5".
    snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

std::string count_text(int n, const char *what)
{
    // The plural is a bare 's': 1 gives "1 value" and 0 gives "0 values".
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Ended by the front end: its own time limit or the run's end.
bool stopped(const TestState &t)
{
    // A program cut short that had already ended on its own does not count as stopped; its own end
    // decides.
    return t.program.timed_out || t.program.stopped || (t.cut_short && !t.program.ended);
}

void decide_tool(TestState &t)
{
    const ProgramEnd &program = t.program;
    if (program.timed_out) {
        t.passed = false;
        // A tool's timeout leaves the outcome at the fail that decide set, not an error.
        t.reason = "timeout after " + seconds_text(t.planned->timeout) + " s";
    } else if (!program.exited) {
        t.passed = false;
        t.outcome = Outcome::error;
        t.reason = "killed by " + signal_name(program.signal);
    } else {
        // The tools say how they did only in their exit status: 0 passes,
        // 255 (their -1), 126 and 127 fail, and other values (a driver's
        // non-negative answer) pass.
        t.passed = program.code != 255 && program.code != 126 && program.code != 127;
        // Exit 255 gives "exit status 255" and a fail, while exit 3 passes with "exit status 3".
        t.reason = "exit status " + std::to_string(program.code);
    }
}

// A stream passes when the front end ended it after enough values; one that
// ended by itself (its bare failure line, a crash) did not hold up.
void decide_values(TestState &t)
{
    const ProgramEnd &program = t.program;
    const ResultLine *last = t.last();
    int values = t.values();
    int wanted = t.planned->min_values;
    if (stopped(t)) {
        // With min_values 60, a stream stopped at 60 values passes and one stopped at 59 does not.
        t.passed = values >= wanted;
        // Too few values when the run's end cut the stream short says
        // nothing about the board.
        if (!t.passed && !program.timed_out)
            t.outcome = Outcome::error;
        if (t.passed)
            t.reason = "stopped after " + count_text(values, "value");
        else if (values == 0 && t.cut_short)
            t.reason = t.cut_reason;
        else if (values == 0 && program.timed_out)
            t.reason = "timeout after " + seconds_text(t.planned->timeout) + " s";
        else
            t.reason = count_text(values, "value line") + ", at least " + std::to_string(wanted) + " wanted";
        return;
    }
    // A stream that ended without being stopped never passes, whatever its count.
    t.passed = false;
    // A signal that was not the front end's own stop is an error, since the crash says nothing
    // about the board.
    if (program.ended && !program.exited) {
        t.outcome = Outcome::error;
        t.reason = "killed by " + signal_name(program.signal) + " after " + count_text(values, "value");
    }
    else if (last == nullptr)
        t.reason = program.ended && program.code != 0 ? "exit status " + std::to_string(program.code) : "no result";
    else
        t.reason = "stream ended after " + count_text(values, "value");
}

void decide_status(TestState &t)
{
    const ProgramEnd &program = t.program;
    const ResultLine *last = t.last();
    // Starts as failed; only the last branch passes, which needs a last line that is no failure
    // line and no nonzero exit.
    t.passed = false;
    if (program.timed_out) {
        t.reason = "timeout after " + seconds_text(t.planned->timeout) + " s";
    } else if (t.cut_short && !(last != nullptr && last->status == 1)) {
        t.outcome = Outcome::error;
        t.reason = t.cut_reason;
    } else if (last != nullptr && last->status == 1) {
        // The failure line's text is the reason, and an empty one reads "failed".
        t.reason = last->text.empty() ? "failed" : last->text;
    } else if (program.ended && !program.exited) {
        t.outcome = Outcome::error;
        // For example "killed by SIGSEGV after 'x'" when the last line read x, or just "killed by
        // SIGSEGV" with no lines.
        t.reason = "killed by " + signal_name(program.signal) + (last ? " after '" + last->text + "'" : "");
    } else if (last == nullptr) {
        t.reason = program.ended && program.code != 0 ? "exit status " + std::to_string(program.code) : "no result";
    } else if (program.ended && program.code != 0) {
        // A test case program exits with 0 when it has done its work.
        t.reason = "exit status " + std::to_string(program.code);
    } else {
        t.passed = true;
        // The passing reason is the last line's text, whatever that line's status is, other than
        // 1.
        t.reason = last->text;
    }
}

} // namespace

void decide(TestState &t)
{
    // Fail is the default outcome: branches may raise it to error, and a pass at the end overrides
    // both.
    t.outcome = Outcome::fail;
    // A failure text recorded on the program's end outranks anything the program itself did.
    if (!t.program.failure.empty()) {
        t.passed = false;
        t.outcome = Outcome::error;
        t.reason = t.program.failure;
    } else if (t.planned->tool && t.program.ended) {
        decide_tool(t);
    } else if (t.planned->tool && t.cut_short) {
        t.passed = false;
        t.outcome = Outcome::error;
        t.reason = t.cut_reason;
    } else if (t.planned->pass == PassRule::values) {
        decide_values(t);
    } else {
        decide_status(t);
    }
    if (t.passed)
        t.outcome = Outcome::pass;
}

} // namespace quillbench
