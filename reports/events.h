// A run as a stream of events, JSON Lines written and flushed as they
// happen (`--events FILE|-`): for a station that follows several boards,
// or a lab's dashboard. One object a line, each with "event" and "at"
// (seconds since the run started):
//
//   run_start   version (of these events), run_id, started (ISO 8601,
//               UTC), plan, plan_sha256, board {serial, serial_from,
//               station, operator}, tests [{index, id, name, program}]
//   test_start  index, id, name
//   line        index, id, status, text (absent for a bare line)
//   console     index, id, text
//   test_end    index, id, name, passed, outcome, reason, measurements
//   stray       text, why
//   run_end     ended, outcome, passed, failed, errors, strays, and
//               report: the whole JSON report (as --json writes it)
//
// Each test's events are in order; events of tests that run side by side
// interleave. run_end is the last event, and only a run that got as far as
// its end writes it: a stream without it stopped in the middle. The manual
// (help.h, EVENTS) describes them for users.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run/run.h"

namespace quillbench {

// Version of the events' layout; goes up when a field changes meaning or
// goes away.
constexpr int events_version = 1;

class EventStream : public RunWatcher {
public:
    // Writes to fd, which it owns from now on; -1 for no stream. `path`
    // names it in messages.
    EventStream(int fd, std::string path);
    ~EventStream() override;
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    void run_start(const Plan &plan, const RunOutcome &run) override;
    void test_start(size_t index, const TestState &t, double at) override;
    void line(size_t index, const TestState &t, const ResultLine &r, double at) override;
    void console(size_t index, const TestState &t, const std::string &text, double at) override;
    void test_end(size_t index, const TestState &t, double at) override;
    void prompt(size_t index, const TestState &t, double at) override;
    void answer(size_t index, const TestState &t, double at) override;
    void attempt_end(size_t index, const TestState &t, double at) override;
    void stray(const StrayLine &stray) override;
    void run_end(const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &run) override;

    // Empty while every event was written; else why one was not, after the
    // path (the stream is then given up, the run goes on).
    std::string error() const override { return error_.empty() ? "" : path_ + ": " + error_; }

private:
    bool writing() const { return file_ != nullptr && error_.empty(); }
    void finish_line();

    FILE *file_ = nullptr;
    std::string path_;
    std::string error_;
};

} // namespace quillbench
