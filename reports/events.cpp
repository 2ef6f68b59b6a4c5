/*
 * Writes a run as JSON Lines, one event per call, acting as the RunWatcher the run calls at each
 * step. Each method builds an ordered_json object, so keys come out in the order written, then
 * writes its one-line dump and ends it through finish_line, which adds the newline and flushes.
 * Once a write fails, error_ holds why and writing() turns false, so every later event is skipped
 * while the run itself goes on. run_end does not build its whole object: it splices the report
 * into the text while writing it.
 */
#include "events.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "run/run.h"
#include "json_junit.h"
#include "lib/lib.h"

namespace quillbench {

namespace {

// Empty text becomes JSON null rather than "", so a reader can tell an absent field apart; any
// other text passes through visible_text first.
nlohmann::ordered_json text_or_null(const std::string &text)
{
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(visible_text(text));
}

// Formats a time_t in UTC with whole seconds, in the shape YYYY-MM-DDTHH:MM:SSZ: 20 characters
// plus the terminator, well inside the 40-byte buffer.
std::string utc_text(time_t when)
{
    tm utc;
    gmtime_r(&when, &utc);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

} // namespace

// A negative fd means no stream. file_ stays null, writing() is false, and every event returns at
// once while error() stays empty. When fdopen fails, the fd is closed here, because the stream
// owns it and no FILE exists to close it. error_ is also set, so the stream counts as given up.
EventStream::EventStream(int fd, std::string path) : path_(std::move(path))
{
    if (fd >= 0 && (file_ = fdopen(fd, "w")) == nullptr) {
        error_ = std::string("can't write it(") + strerror(errno) + ")";
        close(fd);
    }
}

// fclose flushes what is left and also closes the fd that fdopen wrapped.
EventStream::~EventStream()
{
    if (file_ != nullptr)
        fclose(file_);
}

// A failed flush, or the stream's sticky error flag from any earlier fputs, records errno's text.
// From then on writing() is false and every later event is dropped.
void EventStream::finish_line()
{
    fputc('\n', file_);
    // Flushed at once: whoever follows the run sees each event as it happens.
    if (fflush(file_) != 0 || ferror(file_))
        error_ = std::string("can't write it(") + strerror(errno) + ")";
}

// The first event. Its "at" is fixed at 0 because every other time counts from the run's start.
void EventStream::run_start(const Plan &plan, const RunOutcome &run)
{
    if (!writing())
        return;
    nlohmann::ordered_json tests = nlohmann::ordered_json::array();
    // Each test's index is its place in plan.tests. Later events carry the same index, so a reader
    // can match them back to this list.
    for (size_t i = 0; i < plan.tests.size(); i++) {
        const TestSpec &t = plan.tests[i];
        tests.push_back({{"index", i}, {"id", t.id}, {"name", visible_text(t.name)}, {"program", visible_text(t.program)}});
    }
    const BoardIdentity &board = run.board;
    nlohmann::ordered_json event = {{"event", "run_start"},
                            {"at", 0},
                            {"version", events_version},
                            {"run_id", run.run_id},
                            {"started", utc_text(run.started)},
                            {"plan", visible_text(plan.source)},
                            {"plan_sha256", text_or_null(plan.text_sha256)},
                            {"board",
                             {{"serial", text_or_null(board.serial)},
                              {"serial_from", text_or_null(board.serial_from)},
                              {"station", text_or_null(board.station)},
                              {"operator", text_or_null(board.operator_name)}}},
                            {"tests", tests}};
    // dump() with no indent writes one line, because JSON escapes any newline inside a string.
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::test_start(size_t index, const TestState &t, double at)
{
    if (!writing())
        return;
    nlohmann::ordered_json event = {
        {"event", "test_start"}, {"at", at}, {"index", index}, {"id", t.planned->id}, {"name", visible_text(t.planned->name)}};
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::line(size_t index, const TestState &t, const ResultLine &r, double at)
{
    if (!writing())
        return;
    // "text" is added only when the result line had text. A bare line has no "text" key at all,
    // not a null one.
    nlohmann::ordered_json event = {{"event", "line"}, {"at", at}, {"index", index}, {"id", t.planned->id}, {"status", r.status}};
    if (r.has_text)
        event["text"] = visible_text(r.text);
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::console(size_t index, const TestState &t, const std::string &text, double at)
{
    if (!writing())
        return;
    nlohmann::ordered_json event = {
        {"event", "console"}, {"at", at}, {"index", index}, {"id", t.planned->id}, {"text", visible_text(text)}};
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::test_end(size_t index, const TestState &t, double at)
{
    if (!writing())
        return;
    nlohmann::ordered_json event = {{"event", "test_end"},
                            {"at", at},
                            {"index", index},
                            {"id", t.planned->id},
                            {"name", visible_text(t.planned->name)},
                            {"passed", t.passed},
                            {"outcome", outcome_text(t.outcome)},
                            {"reason", t.reason},
                            {"measurements", nlohmann::ordered_json::parse(json_measurements(t.measurements).dump())}};
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::prompt(size_t index, const TestState &t, double at)
{
    if (!writing())
        return;
    const Prompt &asked = t.planned->prompt;
    // "choices" starts as an empty array, so it is present even for a prompt without choices.
    nlohmann::ordered_json event = {{"event", "prompt"},
                                    {"at", at},
                                    {"index", index},
                                    {"id", t.planned->id},
                                    {"prompt", t.prompt.id},
                                    {"text", visible_text(asked.text)},
                                    {"kind", prompt_kind_name(asked.kind)},
                                    {"timeout", asked.timeout},
                                    {"image", text_or_null(asked.image)},
                                    {"units", text_or_null(asked.units)},
                                    {"choices", nlohmann::ordered_json::array()}};
    for (const auto &choice : asked.choices)
        event["choices"].push_back(visible_text(choice));
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::answer(size_t index, const TestState &t, double at)
{
    if (!writing())
        return;
    const PromptState &p = t.prompt;
    // "answer" is null when the prompt went unanswered, and "failure" is null unless p.fails,
    // since text_or_null turns the empty string into null.
    nlohmann::ordered_json event = {{"event", "answer"},
                                    {"at", at},
                                    {"index", index},
                                    {"id", t.planned->id},
                                    {"prompt", p.id},
                                    {"answered", p.answered},
                                    {"answer", p.answered ? nlohmann::ordered_json(visible_text(p.answer)) : nlohmann::ordered_json()},
                                    {"by", text_or_null(p.by)},
                                    {"via", text_or_null(p.via)},
                                    {"seconds", p.seconds},
                                    {"failure", text_or_null(p.fails ? p.failure : "")}};
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::attempt_end(size_t index, const TestState &t, double at)
{
    // With no attempt recorded there is nothing to report. "attempt" is the count, so it numbers
    // the last attempt from 1.
    if (!writing() || t.attempts.empty())
        return;
    const Attempt &a = t.attempts.back();
    nlohmann::ordered_json event = {{"event", "attempt_end"},
                                    {"at", at},
                                    {"index", index},
                                    {"id", t.planned->id},
                                    {"attempt", t.attempts.size()},
                                    {"outcome", outcome_text(a.outcome)},
                                    {"reason", a.reason}};
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::stray(const StrayLine &stray)
{
    if (!writing())
        return;
    // A stray line carries its own time and no index, since it belongs to no test.
    nlohmann::ordered_json event = {{"event", "stray"}, {"at", stray.at}, {"text", visible_text(stray.text)}, {"why", stray.why}};
    fputs(event.dump().c_str(), file_);
    finish_line();
}

void EventStream::run_end(const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &run)
{
    if (!writing())
        return;
    // "strays" is only the count here; the lines themselves are in the report.
    nlohmann::ordered_json head = {{"event", "run_end"},
                           {"at", run.elapsed},
                           {"ended", run_end_text(run.end)},
                           {"outcome", outcome_text(run.outcome)},
                           {"passed", run.passed},
                           {"failed", run.failed},
                           {"errors", run.errors},
                           {"strays", run.strays.size()}};
    // The report goes in as it is written, without a copy held in memory.
    std::string text = head.dump();
    // head.dump() ends in '}'. Popping it leaves the object open, e.g.
    // {"event":"run_end",…,"strays":0, so ,"report": and the report can follow, and the brace is
    // written after them.
    text.pop_back();
    fputs(text.c_str(), file_);
    fputs(",\"report\":", file_);
    write_json_line(file_, plan, tests, run);
    fputc('}', file_);
    finish_line();
}

} // namespace quillbench
