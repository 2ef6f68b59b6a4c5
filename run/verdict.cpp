#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>

#include "limit_check.h"
#include "test_values.h"
#include "lib/lib.h"

namespace quillbench {

const char *run_end_text(RunEnd end)
{
    switch (end) {
    case RunEnd::complete: return "complete";
    case RunEnd::timeout: return "timeout";
    case RunEnd::interrupted: return "interrupted";
    case RunEnd::terminated: return "terminated";
    case RunEnd::launcher_failed: return "launcher failed";
    case RunEnd::critical: return "critical test failed";
    }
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

std::string stray_text(const StrayLine &stray)
{
    return "stray line " + stray.why + ": '" + visible_text(stray.text) + "'";
}

std::string run_error_text(const RunOutcome &run)
{
    std::string text;
    // A run that a failed critical test ended has judged its board.
    if (run.end != RunEnd::complete && run.end != RunEnd::critical)
        text = std::string("run ") + run_end_text(run.end);
    if (!run.strays.empty()) {
        size_t n = run.strays.size();
        text += (text.empty() ? "" : "; ") + std::to_string(n) + " stray line" + (n == 1 ? "" : "s");
    }
    return text;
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

void judge_run(const std::vector<TestState> &tests, RunOutcome &run)
{
    run.passed = run.failed = run.errors = 0;
    Outcome result = Outcome::pass;
    for (const auto &t : tests) {
        run.passed += t.passed ? 1 : 0;
        run.failed += t.passed ? 0 : 1;
        run.errors += t.outcome == Outcome::error ? 1 : 0;
        if (t.outcome == Outcome::error)
            result = Outcome::error;
        else if (t.outcome == Outcome::fail && result == Outcome::pass)
            result = Outcome::fail;
    }
    run.error_text = run_error_text(run);
    run.outcome = run.error_text.empty() ? result : Outcome::error;
}

void TestState::add_line(const ResultLine &r, double at)
{
    if (r.status == 0) {
        values_++;
        last_value_ = lines.size();
    }
    lines.add(r.status, r.has_text, r.text, at);
}

void TestState::start_again()
{
    Attempt done;
    done.passed = passed;
    done.outcome = outcome;
    done.reason = reason;
    done.measurements = std::move(measurements);
    done.prompt = std::move(prompt);
    done.started_at = program.started_at;
    done.ended_at = ended_at;
    attempts.push_back(std::move(done));
    lines = LineLog();
    program = ProgramEnd();
    phase = Phase::waiting;
    passed = false;
    outcome = Outcome::fail;
    reason.clear();
    judged = false;
    tally = Tally();
    measurements.clear();
    prompt = PromptState();
    ended_at = 0;
    values_ = 0;
    last_value_ = SIZE_MAX;
}

std::optional<KeptLine> TestState::last() const
{
    if (lines.empty())
        return std::nullopt;
    return lines.back();
}

std::string TestState::last_value() const
{
    return last_value_ < lines.size() ? std::string(lines[last_value_].view()) : "";
}


namespace {

std::string count_text(int n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Ended by the front end: its own time limit or the run's end.
bool stopped(const TestState &t)
{
    return t.program.timed_out || t.program.stopped || (t.cut_short && !t.program.ended);
}

void decide_tool(TestState &t)
{
    const ProgramEnd &program = t.program;
    if (program.timed_out) {
        t.passed = false;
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
        t.reason = "exit status " + std::to_string(program.code);
    }
}

// A stream passes when the front end ended it after enough values; one that
// ended by itself (its bare failure line, a crash) did not hold up.
void decide_values(TestState &t)
{
    const ProgramEnd &program = t.program;
    std::optional<KeptLine> last = t.last();
    int values = t.values();
    int wanted = t.planned->min_values;
    if (stopped(t)) {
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
    t.passed = false;
    if (program.ended && !program.exited) {
        t.outcome = Outcome::error;
        t.reason = "killed by " + signal_name(program.signal) + " after " + count_text(values, "value");
    } else if (!last)
        t.reason = program.ended && program.code != 0 ? "exit status " + std::to_string(program.code) : "no result";
    else
        t.reason = "stream ended after " + count_text(values, "value");
}

// "value 4 below 20", "value 60 above 50", "value changed 12 (from 81 to
// 69)": what a field did when the response came.
std::string held_text(const ResponseField &field)
{
    const ResponseCondition &c = *field.condition;
    switch (c.kind) {
    case ResponseCondition::Kind::below:
        return c.field + " " + number_text(field.value) + " below " + number_text(c.bound);
    case ResponseCondition::Kind::above:
        return c.field + " " + number_text(field.value) + " above " + number_text(c.bound);
    case ResponseCondition::Kind::change:
        break;
    }
    return c.field + " changed " + number_text(std::fabs(field.value - field.first)) + " (from " + number_text(field.first) +
           " to " + number_text(field.value) + ")";
}

// What the fields did instead of responding: "value stayed 81 (wanted
// below 20)", the closest they came.
std::string missed_text(const Response &response)
{
    if (std::none_of(response.fields.begin(), response.fields.end(), [](const ResponseField &f) { return f.seen > 0; }))
        return "no values came";
    std::string text, held;
    for (const auto &field : response.fields) {
        const ResponseCondition &c = *field.condition;
        if (field.held) {
            held += (held.empty() ? "" : " and ") + c.field;
            continue;
        }
        std::string clause;
        if (field.seen == 0)
            clause = c.field + " had none";
        else if (c.kind == ResponseCondition::Kind::below)
            clause = c.field + " stayed " + number_text(field.lowest) + " (wanted below " + number_text(c.bound) + ")";
        else if (c.kind == ResponseCondition::Kind::above)
            clause = c.field + " stayed " + number_text(field.highest) + " (wanted above " + number_text(c.bound) + ")";
        else
            clause = c.field + " changed at most " + number_text(field.widest) + " (wanted a change of " + number_text(c.bound) + ")";
        text += (text.empty() ? "" : "; ") + clause;
    }
    // Each held alone, never all on one line.
    if (text.empty())
        text = held + " never held at once";
    return text;
}

// A response test passes as soon as its conditions all hold on one value
// line (the front end then stops its program); it fails when its time limit
// or its stream's own end comes first.
void decide_response(TestState &t)
{
    const ProgramEnd &program = t.program;
    const Response &response = t.tally.response();
    if (response.came) {
        t.passed = true;
        std::string text;
        for (const auto &field : response.fields)
            text += (text.empty() ? "" : ", ") + held_text(field);
        char after[32];
        snprintf(after, sizeof after, "%.1f", response.at - program.started_at);
        t.reason = text + " after " + after + " s";
        return;
    }
    t.passed = false;
    if (program.timed_out) {
        t.reason = "no response within " + seconds_text(t.planned->timeout) + " s: " + missed_text(response);
    } else if (stopped(t)) {
        // The run's end cut it short: that says nothing about the board.
        t.outcome = Outcome::error;
        t.reason = t.cut_short ? t.cut_reason : "stopped after " + count_text(t.values(), "value");
    } else if (program.ended && !program.exited) {
        t.outcome = Outcome::error;
        t.reason = "killed by " + signal_name(program.signal) + " after " + count_text(t.values(), "value");
    } else if (!program.ended) {
        t.reason = "no result";
    } else {
        char within[32];
        snprintf(within, sizeof within, "%.1f", program.duration);
        t.reason = std::string("no response within ") + within + " s: " + missed_text(response);
    }
}

void decide_status(TestState &t)
{
    const ProgramEnd &program = t.program;
    std::optional<KeptLine> last = t.last();
    bool failure_line = last && last->status == 1;
    t.passed = false;
    if (program.timed_out) {
        t.reason = "timeout after " + seconds_text(t.planned->timeout) + " s";
    } else if (t.cut_short && !failure_line) {
        t.outcome = Outcome::error;
        t.reason = t.cut_reason;
    } else if (failure_line) {
        t.reason = last->size == 0 ? "failed" : std::string(last->view());
    } else if (program.ended && !program.exited) {
        t.outcome = Outcome::error;
        t.reason = "killed by " + signal_name(program.signal) + (last ? " after '" + std::string(last->view()) + "'" : "");
    } else if (!last) {
        t.reason = program.ended && program.code != 0 ? "exit status " + std::to_string(program.code) : "no result";
    } else if (program.ended && program.code != 0) {
        // A test case program exits with 0 when it has done its work.
        t.reason = "exit status " + std::to_string(program.code);
    } else {
        t.passed = true;
        t.reason = last->view();
    }
}

} // namespace

namespace {

// What the program said last about what went wrong, short enough for a
// reason (cut on a character boundary).
std::string error_words(const TestState &t)
{
    constexpr size_t longest = 240;
    std::string words = t.console.last_error_words();
    if (words.size() > longest) {
        size_t cut = longest;
        while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xc0) == 0x80)
            cut--;
        words = words.substr(0, cut) + "...";
    }
    return words;
}

} // namespace

// Measures the ended test into t.measurements and fails it, with the
// breaches as its reason, when a limit is broken.
void apply_limits(TestState &t)
{
    t.measurements = measure(t);
    std::string breaches;
    // Limits on what nothing measured are one clause, not one each.
    int unmeasured = 0;
    std::string unmeasured_name;
    for (const auto &m : t.measurements) {
        if (m.limit != nullptr && !m.measured) {
            unmeasured++;
            unmeasured_name = m.name;
            continue;
        }
        for (const auto &b : m.breaches)
            breaches += (breaches.empty() ? "" : "; ") + b;
    }
    if (unmeasured > 0)
        breaches += (breaches.empty() ? "" : "; ") +
                    (unmeasured == 1 ? unmeasured_name : std::to_string(unmeasured) + " limits") + " not measured";
    // Values inside a guard band mark the test marginal; the plan says
    // whether that fails it.
    t.marginal = false;
    for (const auto &m : t.measurements) {
        t.marginal = t.marginal || m.marginal;
        for (const auto &note : m.marginal_notes)
            if (t.planned->marginal_fails)
                breaches += (breaches.empty() ? "" : "; ") + note;
    }
    if (breaches.empty())
        return;
    if (t.passed) {
        t.reason = breaches;
        t.outcome = Outcome::fail;
    } else {
        t.reason += (t.reason.empty() ? "" : "; ") + breaches;
    }
    t.passed = false;
}

void judge(TestState &t)
{
    decide(t);
    apply_limits(t);
    if (!t.passed) {
        std::string words = error_words(t);
        if (!words.empty() && t.reason.find(words) == std::string::npos)
            t.reason += (t.reason.empty() ? "" : ": ") + words;
    }
    // The reason holds the program's own words: made safe to show here,
    // once, for every report and display to print as it stands.
    t.reason = visible_text(t.reason);
    t.judged = true;
}

namespace {

// A prompt alone: its answer is its verdict.
void decide_prompt(TestState &t)
{
    const PromptState &prompt = t.prompt;
    t.passed = prompt.answered && !prompt.fails;
    if (prompt.fails) {
        t.reason = prompt.failure;
    } else if (prompt.answered) {
        const std::string &units = t.planned->prompt.units;
        t.reason = "answered " + prompt.answer + (prompt.has_number && !units.empty() ? " " + units : "");
    } else {
        t.outcome = Outcome::error;
        t.reason = t.cut_short ? t.cut_reason : "not answered";
    }
}

} // namespace

void decide(TestState &t)
{
    t.outcome = Outcome::fail;
    if (t.planned->prompt_only()) {
        decide_prompt(t);
    } else if (!t.program.failure.empty()) {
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
    } else if (t.planned->pass == PassRule::response) {
        t.tally.update(*t.planned, t.lines);
        decide_response(t);
    } else {
        decide_status(t);
    }
    // The operator's answer fails a test whatever its program said.
    if (t.prompt.fails && !t.planned->prompt_only()) {
        t.passed = false;
        t.outcome = Outcome::fail;
        t.reason = t.prompt.failure;
    }
    if (t.passed)
        t.outcome = Outcome::pass;
    else if (t.cut_by_failure && t.cut_short && t.outcome == Outcome::error)
        t.outcome = Outcome::fail;
}

} // namespace quillbench
