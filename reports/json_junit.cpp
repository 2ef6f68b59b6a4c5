/*
 * Writes a finished run's JUnit XML and JSON reports straight into a FILE stream, along with the
 * prompt object and text that other reports reuse. write_junit prints the suite's counts and
 * properties, including each test's measurements, then one testcase per test, and finally the
 * stray lines as system-err. write_json and write_json_line both go through write_report_json,
 * which streams members through JsonObject and writes each test with its own nested JsonObject, so
 * the report is never built as one value in memory. test_span and for_each_in_timeline give both
 * formats the same test duration and the same merged order of result and console lines.
 */
#include "json_junit.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "run/run.h"
#include "lib/lib.h"

namespace quillbench {

// Every key is always present, with null for what is unknown: the answer until answered, seconds
// until settled, and failure unless the prompt fails. "image" appears only when the plan gave one.
nlohmann::json json_prompt(const TestSpec &test, const PromptState &prompt)
{
    const Prompt &asked = test.prompt;
    nlohmann::json out = {{"text", visible_text(asked.text)}, {"kind", prompt_kind_name(asked.kind)}};
    if (!asked.image.empty())
        out["image"] = visible_text(asked.image);
    out["answered"] = prompt.answered;
    out["answer"] = prompt.answered ? nlohmann::json(visible_text(prompt.answer)) : nlohmann::json();
    out["by"] = prompt.by.empty() ? nlohmann::json() : nlohmann::json(visible_text(prompt.by));
    out["via"] = prompt.via.empty() ? nlohmann::json() : nlohmann::json(prompt.via);
    out["seconds"] = prompt.settled ? nlohmann::json(prompt.seconds) : nlohmann::json();
    out["failure"] = prompt.fails ? nlohmann::json(prompt.failure) : nlohmann::json();
    return out;
}

// Builds, for example, "prompt 'Press reset': answered yes after 12.0 s". " by ..." is added only
// when a responder is known, the failure text stands in for the answer when the prompt failed, and
// the time is added only once settled.
std::string prompt_text(const TestSpec &test, const PromptState &prompt)
{
    std::string text = "prompt '" + visible_text(test.prompt.text) + "': ";
    if (prompt.answered)
        text += "answered " + visible_text(prompt.answer) + (prompt.by.empty() ? "" : " by " + visible_text(prompt.by));
    else
        text += prompt.fails ? prompt.failure : "not answered";
    if (prompt.settled) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, " after %.1f s", prompt.seconds);
        text += seconds;
    }
    return text;
}


namespace {

// Special characters as entities; tab and line feed too, so that an
// attribute keeps them. The text is visible_text() already.
std::string xml_escaped(const std::string &text, bool attribute)
{
    // Quotes, tabs and line feeds are escaped only in attributes, where a raw quote would end the
    // value and raw whitespace would be normalised away. Apostrophes are never escaped, because
    // every attribute this file writes is delimited by double quotes.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::string xml_text(const std::string &raw) { return xml_escaped(visible_text(raw), false); }
std::string xml_attr(const std::string &raw) { return xml_escaped(visible_text(raw), true); }

// "2026-12-08T23:10:00" (UTC) and, with a zone, "...00.250Z".
std::string iso_time(time_t base, double offset, bool zone)
{
    // The offset is split with floor, so gmtime_r gets whole seconds and the fraction becomes
    // milliseconds. For example, offset 12.25 adds 12 s and ".250Z", and offset -0.25 gives whole
    // -1 and ".750Z". The min keeps the millisecond field to three digits.
    double whole = std::floor(offset);
    time_t t = base + static_cast<time_t>(whole);
    tm utc;
    gmtime_r(&t, &utc);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = buf;
    if (zone) {
        snprintf(buf, sizeof buf, ".%03dZ", std::min(999, static_cast<int>((offset - whole) * 1000)));
        out += buf;
    }
    return out;
}

// The board's model as its device tree names it; empty when there is none.
std::string board_model()
{
    // Reading stops at the first NUL, which ends device-tree strings. A missing file leaves model
    // empty, and text_or_null then reports it as null.
    std::ifstream file("/proc/device-tree/model", std::ios::binary);
    std::string model;
    std::getline(file, model, '\0');
    return visible_text(model);
}

// A result line as the pipe carried it: "3 0 text", "3 1".
std::string line_text(int32_t id, const KeptLine &r)
{
    // Example: id 3, status 0 and text "ok" give "3 0 ok". With no text, the result is just "3 0".
    std::string text = std::to_string(id) + " " + std::to_string(r.status);
    if (r.has_text) {
        text += ' ';
        text += r.view();
    }
    return text;
}

// "[... 1234 console lines left out ...]", where they were.
std::string left_out_text(size_t n)
{
    return "[... " + std::to_string(n) + " console line" + (n == 1 ? "" : "s") + " left out ...]";
}

// Where the test's program started and how long it took, seconds since the
// run started; without a known start, the span of its result lines.
bool test_span(const TestState &t, double &started, double &duration)
{
    // When the program started, its own times are used. Retries or a prompt widen the span to
    // begin at the first attempt and end at ended_at, never shorter than the program alone. For
    // example, a first attempt at 10 s, ended_at 25 and a duration of 4 give started 10 and
    // duration 15. With no program start the span comes from the result lines. With no lines it
    // returns false and leaves both outputs as the caller set them.
    if (t.program.started) {
        started = t.program.started_at;
        duration = t.program.duration;
        // Prompts and earlier attempts count in the test's time.
        if (!t.attempts.empty() || t.planned->asks()) {
            started = t.attempts.empty() ? started : t.attempts.front().started_at;
            duration = std::max(duration, t.ended_at - started);
        }
        return true;
    }
    if (t.lines.empty())
        return false;
    started = t.lines.front().at;
    duration = t.lines.back().at - started;
    return true;
}

// Calls each(text) for the result lines and the kept console lines of a
// test in the order they came, a result line first when both came at once,
// and the mark of the console lines left out where they were. Returns how
// many it called it for.
template <class Each> size_t for_each_in_timeline(const TestState &t, Each &&each)
{
    const ConsoleLog &console = t.console;
    // Console entries are indexed as head lines, then one mark when any lines were left out, then
    // tail lines. For example, 2 head, 5 left out and 3 tail give 6 entries, with the mark at
    // index 2. The mark takes the last head line's time, or 0 with no head, so it sorts right
    // after the head.
    size_t heads = console.head().size(), gap = console.left_out() > 0 ? 1 : 0;
    size_t console_count = heads + gap + console.tail().size();
    auto console_at = [&](size_t k) {
        return k < heads ? console.head()[k].at : k < heads + gap ? (heads ? console.head()[heads - 1].at : 0)
                                                                   : console.tail()[k - heads - gap].at;
    };
    size_t i = 0, k = 0, n = 0;
    while (i < t.lines.size() || k < console_count) {
        // This is a merge of two time-ordered sequences. A result line wins ties (<=), so it comes
        // before a console line with the same time, and once the console is exhausted the
        // remaining result lines follow.
        if (i < t.lines.size() && (k == console_count || t.lines[i].at <= console_at(k))) {
            each(line_text(t.planned->id, t.lines[i++]));
        } else {
            each(k < heads          ? console.head()[k].text
                 : k < heads + gap  ? left_out_text(console.left_out())
                                    : console.tail()[k - heads - gap].text);
            k++;
        }
        n++;
    }
    // The count lets write_junit find where the last failure_lines entries begin without storing
    // them.
    return n;
}

// Null for what is not known, so that a reader never takes "" for a value.
nlohmann::json text_or_null(const std::string &text)
{
    return text.empty() ? nlohmann::json() : nlohmann::json(visible_text(text));
}

// How the program ended, null when that is not known.
nlohmann::json program_end(const ProgramEnd &p)
{
    // A failure text replaces everything else: such an end carries no exit status, signal or
    // seconds.
    if (!p.ended)
        return nullptr;
    nlohmann::json end;
    if (!p.failure.empty()) {
        end["failure"] = visible_text(p.failure);
        return end;
    }
    if (p.exited)
        end["exit_status"] = p.code;
    else
        end["signal"] = signal_name(p.signal);
    end["seconds"] = p.duration;
    end["timed_out"] = p.timed_out;
    end["stopped"] = p.stopped;
    return end;
}

// The measurements of every test as properties of the suite, named after
// the test: the schema CI servers validate with has no properties on a
// test case.
void measurement_properties(FILE *file, const std::vector<TestState> &tests)
{
    // Each prefix looks like "Flash write (4): " and is escaped here, since junit_properties
    // expects it escaped and appends the measurement's name.
    for (const auto &t : tests)
        junit_properties(file, xml_attr(t.planned->name) + " (" + std::to_string(t.planned->id) + "): ", t.measurements);
}

// The lines of a failure's text: the test's last ones.
constexpr size_t failure_lines = 10;

} // namespace

std::string host_name()
{
    // The zeroed buffer and size - 1 keep the name NUL-terminated even if gethostname truncates it
    // without a terminator. A failure or an empty name gives "localhost".
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    // The subtraction treats errors as part of outcome.failed, so JUnit's failures and errors are
    // kept apart.
    int failures = outcome.failed - outcome.errors;
    // A run that did not complete is an error of its own, so that the report
    // fails whenever quillbench's exit status does.
    const std::string &run_error = outcome.error_text;
    int run_errors = run_error.empty() ? 0 : 1;
    int errors = outcome.errors + run_errors;
    // The synthetic "run" testcase counts as a test, so tests= matches the testcase elements
    // written.
    size_t count = tests.size() + static_cast<size_t>(run_errors);
    fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(file, "<testsuites name=\"quillbench\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n", count,
            failures, errors, outcome.elapsed);
    fprintf(file,
            "  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"0\" time=\"%.3f\" "
            "timestamp=\"%s\" hostname=\"%s\">\n",
            xml_attr(plan.source).c_str(), count, failures, errors, outcome.elapsed,
            iso_time(outcome.started, 0, false).c_str(), xml_attr(host_name()).c_str());
    fprintf(file, "    <properties>\n");
    fprintf(file, "      <property name=\"quillbench.version\" value=\"%s\"/>\n", xml_attr(QB_VERSION).c_str());
    fprintf(file, "      <property name=\"run.id\" value=\"%s\"/>\n", xml_attr(outcome.run_id).c_str());
    fprintf(file, "      <property name=\"run.ended\" value=\"%s\"/>\n", run_end_text(outcome.end));
    const BoardIdentity &board = outcome.board;
    // Only identity fields with a value become properties.
    const std::pair<const char *, const std::string *> identity[] = {
        {"board.serial", &board.serial}, {"board.station", &board.station}, {"board.operator", &board.operator_name}};
    for (const auto &[name, value] : identity)
        if (!value->empty())
            fprintf(file, "      <property name=\"%s\" value=\"%s\"/>\n", name, xml_attr(*value).c_str());
    measurement_properties(file, tests);
    fprintf(file, "    </properties>\n");
    if (run_errors > 0)
        fprintf(file,
                "    <testcase classname=\"quillbench\" name=\"run\" time=\"%.3f\">\n      <error message=\"%s\" "
                "type=\"run\"/>\n    </testcase>\n",
                outcome.elapsed, xml_attr(run_error).c_str());
    for (const auto &t : tests) {
        double started = 0, duration = 0;
        test_span(t, started, duration);
        fprintf(file, "    <testcase classname=\"quillbench.%s\" name=\"%s (%d)\" time=\"%.3f\">\n",
                xml_attr(t.planned->prompt_only() ? "prompt" : t.planned->program).c_str(), xml_attr(t.planned->name).c_str(),
                t.planned->id, duration);
        if (!t.passed) {
            // An error: the test could not judge the board.
            const char *element = t.outcome == Outcome::error ? "error" : "failure";
            fprintf(file, "      <%s message=\"%s\" type=\"%s\">", element, xml_attr(t.reason).c_str(),
                    t.cut_short ? xml_attr(t.cut_reason).c_str() : t.outcome == Outcome::error ? "error" : "failed");
            // Two passes over the timeline: the first only counts, the second prints from the
            // cut-off. For example, 25 entries give from = 15, so entries 15 to 24 are printed.
            // With ten or fewer, everything is printed.
            size_t total = for_each_in_timeline(t, [](const std::string &) {});
            size_t from = total > failure_lines ? total - failure_lines : 0, i = 0;
            for_each_in_timeline(t, [&](const std::string &text) {
                if (i++ >= from)
                    fprintf(file, "%s\n", xml_text(text).c_str());
            });
            fprintf(file, "</%s>\n", element);
        }
        fprintf(file, "      <system-out>");
        // The earlier attempts of a test that ran again, and what the
        // operator was asked, before the last attempt's lines.
        for (size_t i = 0; i < t.attempts.size(); i++)
            fprintf(file, "%s\n", xml_text("attempt " + std::to_string(i + 1) + ": " + outcome_word(t.attempts[i].outcome) +
                                           " " + t.attempts[i].reason).c_str());
        if (t.planned->asks())
            fprintf(file, "%s\n", xml_text(prompt_text(*t.planned, t.prompt)).c_str());
        for_each_in_timeline(t, [&](const std::string &text) { fprintf(file, "%s\n", xml_text(text).c_str()); });
        fprintf(file, "</system-out>\n    </testcase>\n");
    }
    // Lines that belong to no running test: the run's, not a test's.
    if (!outcome.strays.empty()) {
        fprintf(file, "    <system-err>");
        for (const auto &stray : outcome.strays)
            fprintf(file, "%s\n", xml_text(stray_text(stray)).c_str());
        fprintf(file, "</system-err>\n");
    }
    fprintf(file, "  </testsuite>\n</testsuites>\n");
}

namespace {

// Members of one JSON object, written as they come: a report of a long run
// is never held whole in memory. Values are pretty-printed at their depth,
// or all on one line (depth -1).
class JsonObject {
public:
    // The opening brace is written at construction. Each member then goes through start(), which
    // puts a comma before every member but the first, and end() must be called once after the last
    // member. At depth d, members are indented (d + 1) * 2 spaces.
    JsonObject(FILE *file, int depth) : file_(file), depth_(depth) { fputc('{', file_); }
    void put(const char *key, const nlohmann::json &value)
    {
        // A pretty dump indents from column 0, so each line feed is widened by the member's indent
        // to line nested lines up beneath it. The search resumes past the inserted indent so it
        // never finds the same line feed again. Depth -1 gives a compact dump and no replacement.
        std::string text = value.dump(depth_ < 0 ? -1 : 2);
        std::string indent = "\n" + std::string(static_cast<size_t>(depth_ + 1) * 2, ' ');
        for (size_t at = 0; depth_ >= 0 && (at = text.find('\n', at)) != std::string::npos; at += indent.size())
            text.replace(at, 1, indent);
        start(key);
        fputs(text.c_str(), file_);
    }
    // An array written item by item: each(emit) calls emit(json) per item.
    template <class Each> void array(const char *key, Each &&each)
    {
        start(key);
        fputc('[', file_);
        bool any = false;
        // Items sit one level deeper than the member and are dumped compact, one per line. The
        // closing bracket goes back to the member's indent only when something was emitted, so an
        // empty array stays "[]".
        std::string indent = depth_ < 0 ? "" : "\n" + std::string(static_cast<size_t>(depth_ + 2) * 2, ' ');
        each([&](const nlohmann::json &item) {
            fprintf(file_, "%s%s%s", any ? "," : "", indent.c_str(), item.dump().c_str());
            any = true;
        });
        if (any && depth_ >= 0)
            fprintf(file_, "\n%*s", (depth_ + 1) * 2, "");
        fputc(']', file_);
    }
    // Returning the stream lets a caller write a value by hand after the key, as write_report_json
    // does for "tests".
    FILE *start(const char *key)
    {
        if (depth_ < 0)
            fprintf(file_, "%s\"%s\":", first_ ? "" : ",", key);
        else
            fprintf(file_, "%s\n%*s\"%s\": ", first_ ? "" : ",", (depth_ + 1) * 2, "", key);
        first_ = false;
        return file_;
    }
    void end()
    {
        if (depth_ >= 0)
            fprintf(file_, "\n%*s", depth_ * 2, "");
        fputc('}', file_);
    }

private:
    FILE *file_;
    int depth_;
    bool first_ = true;
};

void write_test_json(FILE *file, const TestState &t, const RunOutcome &outcome, bool one_line)
{
    // Depth 2 fits a test placed inside the report's "tests" array: the array's items start at
    // four spaces, and the test's members sit at six.
    JsonObject item(file, one_line ? -1 : 2);
    item.put("name", visible_text(t.planned->name));
    item.put("id", t.planned->id);
    item.put("program", visible_text(t.planned->program));
    item.put("background", t.planned->background);
    // Any rule other than values or response is reported as "status".
    item.put("pass_rule", t.planned->pass == PassRule::values     ? "values"
                          : t.planned->pass == PassRule::response ? "response"
                                                                  : "status");
    item.put("passed", t.passed);
    item.put("outcome", outcome_text(t.outcome));
    item.put("marginal", t.marginal);
    item.put("reason", t.reason);
    item.put("values", t.values());
    double started = 0, duration = 0;
    bool span = test_span(t, started, duration);
    item.put("started", span ? nlohmann::json(iso_time(outcome.started, started, true)) : nlohmann::json());
    item.put("duration_seconds", span ? nlohmann::json(duration) : nlohmann::json());
    item.put("program_end", program_end(t.program));
    item.put("measurements", json_measurements(t.measurements));
    if (t.planned->asks())
        item.put("prompt", json_prompt(*t.planned, t.prompt));
    // The attempts array appears only for tests allowed to retry. Its last entry repeats the
    // test's own final verdict, so a passing first try still shows one entry.
    if (t.planned->retries > 0) {
        // Every attempt, the last (the test's own verdict) too.
        nlohmann::json attempts = nlohmann::json::array();
        auto attempt = [&](bool passed, Outcome o, const std::string &reason, const std::vector<Measurement> &ms,
                           const PromptState &prompt) {
            nlohmann::json a = {{"passed", passed}, {"outcome", outcome_text(o)}, {"reason", reason},
                                {"measurements", json_measurements(ms)}};
            if (t.planned->asks())
                a["prompt"] = json_prompt(*t.planned, prompt);
            attempts.push_back(a);
        };
        for (const auto &a : t.attempts)
            attempt(a.passed, a.outcome, a.reason, a.measurements, a.prompt);
        attempt(t.passed, t.outcome, t.reason, t.measurements, t.prompt);
        item.put("attempts", attempts);
    }
    const ConsoleLog &console = t.console;
    // console_lines counts every line, while the "console" array holds only the kept head and
    // tail, with the mark where lines were left out.
    item.put("console_lines", console.total());
    item.put("console_lines_left_out", console.left_out());
    item.array("console", [&](auto emit) {
        for (const auto &c : console.head())
            emit(visible_text(c.text));
        if (console.left_out() > 0)
            emit(left_out_text(console.left_out()));
        for (const auto &c : console.tail())
            emit(visible_text(c.text));
    });
    item.array("lines", [&](auto emit) {
        for (KeptLine r : t.lines) {
            nlohmann::json line = {{"status", r.status}};
            // "text" is present only when the line carried text, so a line with no text and one
            // with empty text can be told apart.
            if (r.has_text)
                line["text"] = visible_text(std::string(r.view()));
            emit(line);
        }
    });
    item.end();
}

} // namespace

namespace {

void write_report_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome,
                       bool one_line)
{
    // Depth 0 puts the report's members at two spaces. With one_line, everything is written
    // compact.
    JsonObject report(file, one_line ? -1 : 0);
    report.put("schema_version", json_schema_version);
    report.put("run_id", outcome.run_id);
    report.put("tool", {{"name", "quillbench"}, {"version", QB_VERSION}});
    report.put("started", iso_time(outcome.started, 0, true));
    report.put("host", host_name());
    const BoardIdentity &board = outcome.board;
    report.put("board", {{"model", text_or_null(board_model())},
                         {"serial", text_or_null(board.serial)},
                         {"serial_from", text_or_null(board.serial_from)},
                         {"station", text_or_null(board.station)},
                         {"operator", text_or_null(board.operator_name)}});
    report.put("plan", visible_text(plan.source));
    // An unknown digest is null rather than "".
    report.put("plan_sha256", plan.text_sha256.empty() ? nlohmann::json() : nlohmann::json(plan.text_sha256));
    report.put("elapsed_seconds", outcome.elapsed);
    report.put("ended", run_end_text(outcome.end));
    report.put("outcome", outcome_text(outcome.outcome));
    // The run is marginal when any test is.
    report.put("marginal", std::any_of(tests.begin(), tests.end(), [](const TestState &t) { return t.marginal; }));
    report.put("passed", outcome.passed);
    report.put("failed", outcome.failed);
    report.put("errors", outcome.errors);
    report.array("stray_lines", [&](auto emit) {
        for (const auto &stray : outcome.strays)
            emit({{"text", visible_text(stray.text)}, {"at", stray.at}, {"why", stray.why}});
    });
    // Tests one by one, each with its lines.
    fputc('[', report.start("tests"));
    for (size_t i = 0; i < tests.size(); i++) {
        fprintf(file, "%s%s", i == 0 ? "" : ",", one_line ? "" : "\n    ");
        write_test_json(file, tests[i], outcome, one_line);
    }
    // The closing bracket returns to the member's indent only when pretty and non-empty, so no
    // tests gives "[]".
    fprintf(file, "%s]", tests.empty() || one_line ? "" : "\n  ");
    report.end();
    // Only the pretty form ends with a line feed.
    if (!one_line)
        fputc('\n', file);
}

} // namespace

void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    write_report_json(file, plan, tests, outcome, false);
}

void write_json_line(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    write_report_json(file, plan, tests, outcome, true);
}


} // namespace quillbench
