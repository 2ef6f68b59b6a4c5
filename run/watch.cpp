// The run's watch: the result pipe and the channel in one loop, the end
// marks, the run's end and its judgement.
#include "run_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <set>
#include <sched.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_protocol.h"
#include "display.h"
#include "limit_check.h"
#include "run_resources.h"
#include "launcher/test_case.h"
#include "lib/lib.h"
#include "run.h"
#include "verdict.h"

namespace quillbench {


// The test a result line belongs to; null, with why, for a stray line.
TestState *Run::test_of(const ResultLine &r, std::string &why)
{
    if (!r.valid) {
        why = "that is no result line";
        return nullptr;
    }
    std::string id = std::to_string(r.id);
    auto it = by_id_.find(r.id);
    if (it == by_id_.end()) {
        why = "for test " + id + ", which is not in the plan";
        return nullptr;
    }
    TestState &t = tests_[it->second];
    // A program runs only once its start is sent: the start may still wait
    // in the channel.
    if (!t.program.started && !t.program.ended)
        read_channel();
    if (!t.program.started && !t.program.ended) {
        why = "for test " + id + ", which had not started";
        return nullptr;
    }
    // Its end is taken where its end mark stands in the pipe: every line of
    // its program came before.
    if (t.program.ended) {
        why = "for test " + id + ", which had ended";
        return nullptr;
    }
    return &t;
}

void Run::stray(const std::string &raw, const std::string &why)
{
    outcome_.strays.push_back({raw, seconds_since(start_), why});
    display_->stray(outcome_.strays.back());
    for (RunWatcher *w : options_.watchers)
        w->stray(outcome_.strays.back());
}

void Run::handle_line(const std::string &raw)
{
    if (raw.empty())
        return; // the line feed of an end mark, after a complete line
    if (int index = parse_end_mark(raw, end_mark_); index != -1) {
        if (index >= 0 && static_cast<size_t>(index) < tests_.size())
            end_mark(static_cast<size_t>(index));
        else
            stray(raw, "that is no result line");
        return;
    }
    ResultLine r = parse_result_line(raw);
    if (r.done) {
        outcome_.done_seen = true;
        display_->line(nullptr, r);
        return;
    }
    std::string why;
    TestState *t = test_of(r, why);
    if (t == nullptr) {
        stray(raw, why);
        return;
    }
    double at = seconds_since(start_);
    t->add_line(r, at);
    if (t->planned->pass == PassRule::response)
        weigh_response(*t);
    display_->line(t, r);
    for (RunWatcher *w : options_.watchers)
        w->line(index_of(*t), *t, r, at);
}

// A response test is over once its conditions hold: its program's group is
// stopped, and the end its case runner then reports judges it.
void Run::weigh_response(TestState &t)
{
    if (t.tally.response().came)
        return;
    t.tally.update(*t.planned, t.lines);
    if (t.tally.response().came && t.program.group > 0)
        kill(-t.program.group, SIGTERM);
}

// Start and console events are taken in at once, and a program that could
// not start ends at once; the end of one that ran waits for its end mark.
void Run::handle_event(const std::string &datagram)
{
    CaseEvent event;
    if (!parse_case_event(datagram, event) || static_cast<size_t>(event.index) >= tests_.size())
        return;
    TestState &t = tests_[static_cast<size_t>(event.index)];
    ProgramEnd &p = t.program;
    double now = seconds_since(start_);
    if (event.kind == "start" || event.kind == "wait") {
        if (event.kind == "start") {
            p.group = atoi(event.text.c_str());
            if (p.group > 0)
                res_.program_groups.push_back(p.group);
        }
        p.started = true;
        p.started_at = now;
        t.phase = Phase::running;
        display_->changed();
        // A test that runs again has started once already.
        if (t.attempts.empty()) {
            for (RunWatcher *w : options_.watchers)
                w->test_start(index_of(t), t, now);
        }
        if (t.planned->asks() && !t.prompt.open && !t.prompt.settled)
            open_prompt(t);
    } else if (event.kind == "out") {
        std::string line = t.planned->name + ": " + visible_text(event.text) + "\n";
        write_all(res_.console_fd >= 0 ? res_.console_fd : STDERR_FILENO, line);
        for (RunWatcher *w : options_.watchers)
            w->console(index_of(t), t, event.text, now);
        t.console.add(std::move(event.text), now);
        display_->changed();
    } else if (event.kind == "fail" || (event.kind == "end" && marked_[static_cast<size_t>(event.index)])) {
        take_end(event);
    } else if (event.kind == "end") {
        ends_[static_cast<size_t>(event.index)] = std::move(event);
    }
}

void Run::end_mark(size_t index)
{
    read_channel(); // the end is sent before its mark
    if (ends_[index]) {
        CaseEvent event = std::move(*ends_[index]);
        ends_[index].reset();
        take_end(event);
    } else {
        marked_[index] = true;
    }
}

void Run::take_end(const CaseEvent &event)
{
    TestState &t = tests_[static_cast<size_t>(event.index)];
    ProgramEnd &p = t.program;
    if (p.ended)
        return;
    if (event.kind == "fail") {
        p.failure = event.text;
    } else {
        char how[16] = "", word[16] = "";
        int value = 0;
        double duration = 0;
        if (sscanf(event.text.c_str(), "%15s %d %lf %15s", word, &value, &duration, how) != 4)
            return;
        p.exited = strcmp(word, "exit") == 0;
        (p.exited ? p.code : p.signal) = value;
        p.duration = duration;
        p.timed_out = strcmp(how, "timeout") == 0;
        p.stopped = strcmp(how, "stopped") == 0;
    }
    p.ended = true;
    // The case runner has ended the group with its program, so its id is
    // free for the system to give again: it is not ours to kill.
    std::erase(res_.program_groups, p.group);
    if (t.prompt.open) {
        // A confirmation shown while the program ran asked for the
        // operator's hand, not an answer: it goes with the program. Any
        // other prompt is still to be answered.
        if (t.planned->prompt.kind != PromptKind::confirm) {
            display_->changed();
            return;
        }
        settle_prompt(t, seconds_since(start_));
    }
    finish_test(t);
}

// The test is over (its program ended, its prompt settled): judged, and
// either run again or done.
void Run::finish_test(TestState &t)
{
    size_t index = index_of(t);
    double now = seconds_since(start_);
    t.program.ended = true;
    t.phase = Phase::ended;
    t.ended_at = now;
    judge(t);
    int hold = res_.holds[index];
    bool again = !t.passed && hold >= 0 && !stopping_ && static_cast<int>(t.attempts.size()) < t.planned->retries &&
                 t.program.failure.empty();
    if (again) {
        display_->note(visible_text(t.planned->name) + ": attempt " + std::to_string(t.attempts.size() + 1) + " " +
                       outcome_word(t.outcome) + " " + t.reason + "; it runs again");
        t.start_again();
        for (RunWatcher *w : options_.watchers)
            w->attempt_end(index, t, now);
        write_all(hold, std::string(1, hold_again));
        return;
    }
    display_->ended(t);
    for (RunWatcher *w : options_.watchers)
        w->test_end(index, t, now);
    if (hold >= 0)
        write_all(hold, std::string(1, hold_done));
    if (!t.passed && (t.planned->critical || plan_.stop_on_failure) && !stopping_) {
        critical_failed_ = t.planned->name;
        stop(RunEnd::critical);
    }
}

namespace {

// "? NAME: TEXT [HINT", for the terminal to close after its own ending.
std::string prompt_line(const TestSpec &test)
{
    return "? " + visible_text(test.name) + ": " + visible_text(test.prompt.text) + " [" + answer_hint(test.prompt);
}

} // namespace

void Run::open_prompt(TestState &t)
{
    double now = seconds_since(start_);
    t.prompt.id = ++prompt_ids_;
    t.prompt.open = true;
    t.prompt.shown_at = now;
    const Prompt &asked = t.planned->prompt;
    // The table shows open prompts with their time left; plain lines say it once.
    if (!display_->table())
        display_->note(prompt_line(*t.planned) + ", " + seconds_text(asked.timeout) + " s]");
    for (RunWatcher *w : options_.watchers)
        w->prompt(index_of(t), t, now);
    if (answers_.via() == "terminal" && terminal_prompt_ == 0) {
        terminal_prompt_ = t.prompt.id;
        display_->ask(prompt_line(*t.planned) + "]");
    }
    tend_prompts();
}

// Answers that came, prompts whose time is up, and prompts nobody can
// answer any more, in the order the prompts opened.
void Run::tend_prompts()
{
    answers_.read();
    double now = seconds_since(start_);
    std::vector<TestState *> open;
    for (auto &t : tests_) {
        if (t.prompt.open)
            open.push_back(&t);
    }
    std::sort(open.begin(), open.end(), [](auto *a, auto *b) { return a->prompt.id < b->prompt.id; });
    for (size_t i = 0; i < open.size(); i++) {
        TestState &t = *open[i];
        const Prompt &asked = t.planned->prompt;
        // A confirmation shown while a program runs needs no answer.
        bool needs_answer = asked.kind != PromptKind::confirm || t.planned->prompt_only();
        std::string from;
        if (auto answer = answers_.take(t.planned->name, i == 0, now - t.prompt.shown_at, from)) {
            std::string why;
            t.prompt.via = from;
            if (take_answer(asked, *answer, t.prompt, why) == AnswerCheck::refused) {
                if (from == "terminal") {
                    bool asked_here = terminal_prompt_ == t.prompt.id;
                    if (asked_here)
                        display_->answered(true);
                    display_->note(why + "; " + answer_hint(asked) + ", please");
                    if (asked_here)
                        display_->ask(prompt_line(*t.planned) + "]");
                    continue;
                }
                t.prompt.fails = true;
                t.prompt.failure = why;
            }
        } else if (needs_answer && now - t.prompt.shown_at >= asked.timeout) {
            t.prompt.fails = true;
            t.prompt.failure = "operator did not answer " + prompt_quote(asked) + " within " + seconds_text(asked.timeout) + " s";
        } else if (needs_answer && !answers_.open_for(t.planned->name)) {
            t.prompt.fails = true;
            t.prompt.failure = "nobody to answer " + prompt_quote(asked) +
                               (answers_.via().empty() ? " (no terminal, no --answers)" : " (the answers ended)");
        } else {
            continue;
        }
        settle_prompt(t, now);
    }
}

void Run::settle_prompt(TestState &t, double now)
{
    t.prompt.open = false;
    t.prompt.settled = true;
    t.prompt.seconds = now - t.prompt.shown_at;
    if (t.prompt.answered && t.prompt.via != "simulated operator")
        t.prompt.by = options_.board.operator_name;
    if (!t.prompt.answered)
        t.prompt.via.clear();
    if (terminal_prompt_ == t.prompt.id) {
        terminal_prompt_ = 0;
        display_->answered(t.prompt.via == "terminal");
    }
    std::string name = visible_text(t.planned->name);
    display_->note(t.prompt.fails ? name + ": " + t.prompt.failure
                   : t.prompt.answered ? name + ": answered " + visible_text(t.prompt.answer)
                                       : name + ": prompt withdrawn");
    for (RunWatcher *w : options_.watchers)
        w->answer(index_of(t), t, now);
    if (t.planned->prompt_only()) {
        finish_test(t);
    } else if (t.program.ended) {
        if (t.prompt.answered || t.prompt.fails)
            finish_test(t);
    } else if (t.prompt.fails && t.program.group > 0) {
        // The test has failed: its program need not go on.
        kill(-t.program.group, SIGTERM);
    }
}

void Run::drain_fifo()
{
    static char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(res_.fifo_read, buf, sizeof buf);
        if (n > 0) {
            fifo_lines_.add(buf, static_cast<size_t>(n), [this](const std::string &line) { handle_line(line); });
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void Run::read_channel()
{
    static char buf[case_event_max + 1];
    for (;;) {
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

// Everything that has come: events, then the result pipe.
void Run::take_in()
{
    read_channel();
    drain_fifo();
}

// Ends the run early: the tests still running are cut short, the ones not
// started will not run.
void Run::stop(RunEnd why)
{
    if (stopping_)
        return;
    take_in(); // programs that have started by now are running
    outcome_.end = why;
    stopping_ = true;
    for (auto &t : tests_) {
        if (t.prompt.open && terminal_prompt_ == t.prompt.id) {
            terminal_prompt_ = 0;
            display_->answered(false);
        }
        if (t.prompt.open) {
            // Unanswered when the run ended: the run's end is the reason.
            t.prompt.open = false;
            t.prompt.settled = true;
            t.prompt.seconds = seconds_since(start_) - t.prompt.shown_at;
            for (RunWatcher *w : options_.watchers)
                w->answer(index_of(t), t, seconds_since(start_));
            if (t.planned->prompt_only())
                t.program.ended = true;
        }
    }
    std::string critical = "critical test '" + critical_failed_ + "' failed";
    for (auto &t : tests_) {
        if (t.phase == Phase::running) {
            t.cut_short = true;
            t.cut_reason = why == RunEnd::timeout ? "run timeout" : why == RunEnd::critical ? critical : run_end_text(why);
        } else if (t.phase == Phase::waiting) {
            t.cut_short = true;
            t.cut_reason = why == RunEnd::critical ? "not run: " + critical : "not run";
        }
        t.cut_by_failure = why == RunEnd::critical;
    }
    kill(-res_.launcher, SIGTERM);
    kill_at_ = Clock::now() + std::chrono::seconds(2);
}

// The loop: result lines, case events, signals, the timeout, until the
// launcher has ended.
void Run::watch()
{
    double run_timeout = options_.timeout >= 0 ? options_.timeout : plan_.timeout;
    for (;;) {
        pollfd fds[4] = {{res_.fifo_read, POLLIN, 0}, {res_.channel, POLLIN, 0}, {res_.signal_fd, POLLIN, 0},
                         {answers_.fd(), POLLIN, 0}};
        int ready = poll(fds, 4, 100);
        if (ready > 0 && (fds[0].revents | fds[1].revents))
            take_in();
        if (asking_)
            tend_prompts();
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            signalfd_siginfo info;
            if (read(res_.signal_fd, &info, sizeof info) == sizeof info)
                stop(info.ssi_signo == SIGINT ? RunEnd::interrupted : RunEnd::terminated);
        }
        int status;
        if (waitpid(res_.launcher, &status, WNOHANG) == res_.launcher) {
            res_.launcher_reaped = true;
            outcome_.launcher_status = status;
            break;
        }
        if (run_timeout > 0 && seconds_since(start_) >= run_timeout)
            stop(RunEnd::timeout);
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
        take_in();
        int status;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        bool open = std::any_of(tests_.begin(), tests_.end(), [](const TestState &t) { return t.program.started && !t.program.ended; });
        if ((done < 0 && errno == ECHILD) || !open || Clock::now() >= deadline)
            break;
        pollfd fds[2] = {{res_.fifo_read, POLLIN, 0}, {res_.channel, POLLIN, 0}};
        poll(fds, 2, 20);
    }
    take_in();
    if (fifo_lines_.pending())
        stray(fifo_lines_.take_rest(), "cut short at the end of the run");
    // Ends whose mark never came (a case runner that could not reach the
    // pipe, or was killed): nothing of theirs can come any more.
    for (auto &end : ends_) {
        if (end) {
            CaseEvent event = std::move(*end);
            end.reset();
            take_end(event);
        }
    }
    // Background processes the launcher left behind go too.
    kill(-res_.launcher, SIGKILL);
    for (pid_t group : res_.program_groups)
        kill(-group, SIGKILL);
}

int Run::finish()
{
    int status = outcome_.launcher_status;
    bool launcher_ok = outcome_.done_seen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!launcher_ok && outcome_.end == RunEnd::complete) {
        outcome_.end = RunEnd::launcher_failed;
        for (auto &t : tests_) {
            if (t.lines.empty() && !t.program.ended) {
                t.cut_short = true;
                t.cut_reason = "not run";
            }
        }
    }
    for (auto &t : tests_) {
        if (t.phase != Phase::waiting || !t.lines.empty())
            t.phase = Phase::ended;
        judge(t);
    }
    outcome_.elapsed = seconds_since(start_);
    judge_run(tests_, outcome_);
    display_->finish();
    display_->summary(outcome_);
    if (table_ && options_.console.empty() && options_.console_fd < 0 && outcome_.passed != static_cast<int>(tests_.size()))
        fprintf(options_.screen, "(the programs' console output is kept only with --console FILE)\n");
    fflush(options_.screen);

    int exit_status = outcome_.outcome == Outcome::pass ? exit_passed : exit_failed;
    for (RunWatcher *w : options_.watchers) {
        w->run_end(plan_, tests_, outcome_);
        if (std::string why = w->error(); !why.empty()) {
            say("%s\n", why.c_str());
            exit_status = exit_setup;
        }
    }
    return exit_status;
}

int Run::execute()
{
    outcome_.started = time(nullptr);
    outcome_.run_id = options_.run_id.empty() ? new_run_id() : options_.run_id;
    outcome_.board = options_.board;
    if (!prepare() || !start_launcher())
        return exit_setup;
    if (options_.on_launch)
        options_.on_launch(true);
    tests_.resize(plan_.tests.size());
    ends_.resize(tests_.size());
    marked_.assign(tests_.size(), false);
    for (size_t i = 0; i < tests_.size(); i++) {
        tests_[i].planned = &plan_.tests[i];
        by_id_[plan_.tests[i].id] = i;
    }
    asking_ = plan_.asks();
    if (asking_) {
        std::set<std::string> names;
        for (const auto &test : plan_.tests)
            names.insert(test.name);
        answers_ = AnswerSource(options_.answers_fd, options_.answers_via, names);
        if (!options_.simulated_answers.empty())
            answers_.simulate(options_.simulated_answers, options_.simulated_after);
    }
    display_ = std::make_unique<Display>(tests_, table_, options_.screen);
    for (RunWatcher *w : options_.watchers)
        w->run_start(plan_, outcome_);
    display_->refresh(true);
    watch();
    settle();
    if (batch_) {
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    if (options_.on_launch)
        options_.on_launch(false);
    return finish();
}



// ---- public helpers -----------------------------------------------------------------


void block_run_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}


int run_plan(const Plan &plan, const RunOptions &options)
{
    Run run(plan, options);
    return run.execute();
}

} // namespace quillbench
