/*
 * Follows one batch run from launch to summary. execute fills the outcome and the per-test states,
 * then calls watch, settle and finish in that order. watch polls three descriptors: the FIFO of
 * result lines, the datagram channel of case events and the signalfd. It also reaps the launcher
 * and enforces the run timeout; stop sends SIGTERM to the launcher's group and arms a SIGKILL two
 * seconds later. settle gives the case runners up to three seconds to report their programs' ends,
 * and finish decides the verdicts and writes the summary and the reports.
 */
#include "run.h"
#include "run_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_protocol.h"
#include "display.h"
#include "html.h"
#include "limit_check.h"
#include "reports.h"
#include "run_resources.h"
#include "test_case.h"
#include "text.h"
#include "verdict.h"

namespace quillbench {

std::string resolve_program(const std::string &program, const std::string &bin_dir)
{
    // A name with a slash is taken as a path and not searched, so "./probe" comes back unchanged.
    if (program.find('/') != std::string::npos)
        return program;
    std::string candidate = bin_dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    const char *path = getenv("PATH");
    // An unset PATH falls back to "/usr/bin:/bin".
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The `<=` lets the last entry after the final colon be read. For "/x:/y" the loop reads "/x"
    // (colon 2), then "/y" (colon npos becomes 5), and stops at start 6; empty entries such as the
    // middle of "a::b" are skipped.
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty()) {
            candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = colon + 1;
    }
    return program;
}

void Run::handle_line(const std::string &raw)
{
    ResultLine r = parse_result_line(raw);
    TestState *t = nullptr;
    // Invalid lines, "done" lines and lines with an unknown id attach to no test, but the display
    // still gets them with a null test.
    if (r.valid && !r.done) {
        auto it = by_id_.find(r.id);
        if (it != by_id_.end())
            t = &tests_[it->second];
    }
    // finish needs this flag to count the launcher as having completed.
    if (r.done)
        outcome_.done_seen = true;
    if (t != nullptr) {
        t->lines.push_back({r, seconds_since(start_)});
        // A result line alone moves a waiting test to running, even when no start event arrived.
        if (t->phase == Phase::waiting)
            t->phase = Phase::running;
        display_->changed();
    }
    display_->line(t, r, raw);
}

void Run::handle_event(const std::string &datagram)
{
    CaseEvent event;
    // A negative index cast to size_t becomes huge, so it is dropped along with malformed
    // datagrams.
    if (!parse_case_event(datagram, event) || static_cast<size_t>(event.index) >= tests_.size())
        return;
    TestState &t = tests_[static_cast<size_t>(event.index)];
    ProgramEnd &p = t.program;
    double now = seconds_since(start_);
    if (event.kind == "start") {
        p.group = atoi(event.text.c_str());
        // Only positive groups are kept, so the kill(-group) in settle can never become kill(0),
        // which would reach quillbench's own group.
        if (p.group > 0)
            res_.program_groups.push_back(p.group);
        p.started = true;
        p.started_at = now;
        t.phase = Phase::running;
    } else if (event.kind == "out") {
        t.console.push_back({event.text, now});
        std::string line = t.planned->name + ": " + visible_text(event.text) + "\n";
        // Console text goes to the console file, or to stderr when there is none, prefixed with
        // the test name.
        write_whole(res_.console_fd >= 0 ? res_.console_fd : STDERR_FILENO, line);
    } else if (event.kind == "fail") {
        p.ended = true;
        p.failure = event.text;
        t.phase = Phase::ended;
        display_->ended(t);
    } else if (event.kind == "end") {
        char how[16] = "", word[16] = "";
        int value = 0;
        double duration = 0;
        // The text is "word value duration how", e.g. "exit 1 2.5 timeout" gives code 1, 2.5 s and
        // timed_out. Any other shape returns before `ended` is set, so the program stays open for
        // settle.
        if (sscanf(event.text.c_str(), "%15s %d %lf %15s", word, &value, &duration, how) != 4)
            return;
        p.ended = true;
        // The case runner has ended the group with its program, so its id
        // is free for the system to give again: it is not ours to kill.
        std::erase(res_.program_groups, p.group);
        p.exited = strcmp(word, "exit") == 0;
        (p.exited ? p.code : p.signal) = value;
        p.duration = duration;
        p.timed_out = strcmp(how, "timeout") == 0;
        p.stopped = strcmp(how, "stopped") == 0;
        t.phase = Phase::ended;
        display_->ended(t);
    }
    display_->changed();
}

void Run::drain_fifo()
{
    char buf[4096];
    for (;;) {
        // Reads until EOF or an error other than EINTR. A trailing partial line stays in pending_
        // across calls.
        ssize_t n = read(res_.fifo_read, buf, sizeof buf);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                handle_line(pending_.substr(0, nl));
                pending_.erase(0, nl + 1);
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void Run::drain_channel()
{
    char buf[case_event_max + 1];
    for (;;) {
        // Each recv takes one datagram, including zero-length ones, until recv fails with anything
        // but EINTR.
        ssize_t n = recv(res_.channel, buf, sizeof buf, 0);
        if (n >= 0) {
            handle_event(std::string(buf, static_cast<size_t>(n)));
            continue;
        }
        if (errno == EINTR)
            continue;
        break;
    }
}

// Ends the run early: the tests still running are cut short, the ones not
// started will not run.
void Run::stop(RunEnd why)
{
    // A second signal or the timeout after stopping changes neither the recorded end nor the kill
    // deadline.
    if (stopping_)
        return;
    // Start events already queued are read first, so their tests count as cut short rather than
    // "not run".
    drain_channel(); // programs that have started by now are running
    outcome_.end = why;
    for (auto &t : tests_) {
        if (t.phase == Phase::running) {
            t.cut_short = true;
            t.cut_reason = why == RunEnd::timeout ? "run timeout" : run_end_text(why);
        } else if (t.phase == Phase::waiting) {
            t.cut_short = true;
            t.cut_reason = "not run";
        }
    }
    stopping_ = true;
    // The negative pid reaches the launcher's whole process group; watch follows with SIGKILL
    // after two seconds.
    kill(-res_.launcher, SIGTERM);
    kill_at_ = Clock::now() + std::chrono::seconds(2);
}

// The loop: result lines, case events, signals, the timeout, until the
// launcher has ended.
void Run::watch()
{
    // An option of 0 or more overrides the plan; a value of 0 means no limit, since the check
    // below needs more than 0.
    double run_timeout = options_.timeout >= 0 ? options_.timeout : plan_.timeout;
    for (;;) {
        pollfd fds[3] = {{res_.fifo_read, POLLIN, 0}, {res_.channel, POLLIN, 0}, {res_.signal_fd, POLLIN, 0}};
        // The 100 ms timeout keeps the reap, timeout and kill checks and the display refresh
        // running when nothing arrives.
        int ready = poll(fds, 3, 100);
        if (ready > 0 && (fds[1].revents & POLLIN))
            drain_channel();
        if (ready > 0 && (fds[0].revents & POLLIN))
            drain_fifo();
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            signalfd_siginfo info;
            if (read(res_.signal_fd, &info, sizeof info) == sizeof info)
                stop(info.ssi_signo == SIGINT ? RunEnd::interrupted : RunEnd::terminated);
        }
        int status;
        // Only reaping the launcher ends the loop; stop alone does not.
        if (waitpid(res_.launcher, &status, WNOHANG) == res_.launcher) {
            res_.launcher_reaped = true;
            outcome_.launcher_status = status;
            break;
        }
        if (run_timeout > 0 && seconds_since(start_) >= run_timeout)
            stop(RunEnd::timeout);
        // This is repeated on every pass after the deadline until the launcher is reaped.
        if (stopping_ && Clock::now() >= kill_at_)
            kill(-res_.launcher, SIGKILL);
        display_->refresh();
    }
}

// After the launcher: the case runners still ending their programs (when
// the run was stopped) report how they ended; then whatever is left goes.
void Run::settle()
{
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        drain_channel();
        drain_fifo();
        int status;
        pid_t done;
        // Reaps every finished child without blocking. It leaves `done` at 0 when children remain,
        // or at -1 when there are none.
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        bool open = std::any_of(tests_.begin(), tests_.end(), [](const TestState &t) { return t.program.started && !t.program.ended; });
        // Stops when no children are left, when every started program has reported its end, or at
        // the deadline.
        if ((done < 0 && errno == ECHILD) || !open || Clock::now() >= deadline)
            break;
        pollfd fds[2] = {{res_.fifo_read, POLLIN, 0}, {res_.channel, POLLIN, 0}};
        poll(fds, 2, 20);
    }
    drain_channel();
    drain_fifo();
    // A last line without a line feed is still handled.
    if (!pending_.empty())
        handle_line(pending_);
    pending_.clear();
    // Background processes the launcher left behind go too.
    kill(-res_.launcher, SIGKILL);
    // The groups still listed are those whose end event never came.
    for (pid_t group : res_.program_groups)
        kill(-group, SIGKILL);
}

int Run::finish()
{
    size_t count = tests_.size();
    int status = outcome_.launcher_status;
    // A complete run needs both the "done" line and exit status 0; an end already set by stop is
    // kept.
    bool launcher_ok = outcome_.done_seen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!launcher_ok && outcome_.end == RunEnd::complete) {
        outcome_.end = RunEnd::launcher_failed;
        for (auto &t : tests_) {
            // Tests with no result lines and no known program end count as not run; the others
            // keep what they collected.
            if (t.lines.empty() && !t.program.ended) {
                t.cut_short = true;
                t.cut_reason = "not run";
            }
        }
    }
    int passed = 0;
    for (auto &t : tests_) {
        // A test that never started and sent nothing stays waiting; every other test is ended
        // before decide.
        if (t.phase != Phase::waiting || !t.lines.empty())
            t.phase = Phase::ended;
        decide(t);
        apply_limits(t);
        passed += t.passed ? 1 : 0;
    }
    outcome_.elapsed = seconds_since(start_);
    display_->finish();

    // For example, 3 tests with 2 passed print "Summary: 3 tests, 2 passed, 1 failed (4.2 s)".
    printf("\nSummary: %zu test%s, %d passed, %zu failed (%.1f s)", count, count == 1 ? "" : "s", passed,
           count - static_cast<size_t>(passed), outcome_.elapsed);
    if (outcome_.end != RunEnd::complete)
        printf(", run %s", run_end_text(outcome_.end));
    printf("\n");
    for (const auto &t : tests_)
        printf("  %-5s %5d %-20s %s%s\n", outcome_word(t.outcome), t.planned->id, t.planned->name.c_str(), visible_text(t.reason).c_str(),
               live_value(t, false).empty() ? "" : ("  [" + live_value(t, false) + "]").c_str());
    if (outcome_.end == RunEnd::launcher_failed) {
        if (WIFEXITED(status))
            printf("  the launcher exited with status %d%s\n", WEXITSTATUS(status), outcome_.done_seen ? "" : " before \"done\"");
        else
            printf("  the launcher was ended by signal %d\n", WTERMSIG(status));
    }
    fflush(stdout);
    // The hint shows only with the table display, no console file or descriptor, and at least one
    // test not passed.
    if (table_ && options_.console.empty() && options_.console_fd < 0 && passed != static_cast<int>(count))
        printf("(the programs' console output is kept only with --console FILE)\n");

    if (options_.junit != nullptr)
        write_junit(options_.junit, plan_, tests_, outcome_);
    if (options_.json != nullptr)
        write_json(options_.json, plan_, tests_, outcome_);
    if (options_.html != nullptr)
        write_html(options_.html, plan_, tests_, outcome_);
    // exit_passed requires every test passed and a complete run.
    return passed == static_cast<int>(count) && outcome_.end == RunEnd::complete ? exit_passed : exit_failed;
}

int Run::execute()
{
    outcome_.started = time(nullptr);
    outcome_.run_id = options_.run_id.empty() ? new_run_id() : options_.run_id;
    outcome_.board = options_.board;
    // A setup failure returns before the tests exist, so nothing is watched or reported.
    if (!prepare() || !start_launcher())
        return exit_setup;
    if (options_.on_launch)
        options_.on_launch(true);
    // tests_ is sized once; the TestState pointers that handle_line passes to the display depend
    // on it never growing.
    tests_.resize(plan_.tests.size());
    for (size_t i = 0; i < tests_.size(); i++) {
        tests_[i].planned = &plan_.tests[i];
        // With duplicate ids, the later index wins.
        by_id_[plan_.tests[i].id] = i;
    }
    display_ = std::make_unique<Display>(tests_, table_);
    display_->refresh(true);
    watch();
    settle();
    if (options_.on_launch)
        options_.on_launch(false);
    return finish();
}



// ---- public helpers -----------------------------------------------------------------

std::string case_link_name(const TestSpec &test, size_t index)
{
    // For a program without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name
    // is kept. "/opt/x/probe" at index 0 gives "qb1-probe", cut to max_program_length.
    std::string base = test.program.substr(test.program.rfind('/') + 1);
    std::string name = "qb" + std::to_string(index + 1) + "-" + base;
    return name.substr(0, max_program_length);
}

void block_run_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe returns an error instead of ending
    // quillbench.
    signal(SIGPIPE, SIG_IGN);
}

std::string own_dir()
{
    char exe[4096] = {};
    // readlink does not add a terminator, so only the first n bytes are used; on failure the
    // result is ".".
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return ".";
    std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

int run_plan(const Plan &plan, const RunOptions &options)
{
    Run run(plan, options);
    return run.execute();
}

} // namespace quillbench
