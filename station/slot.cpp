#include "slot.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/run.h"
#include "reports/reports.h"
#include "reaper.h"
#include "lib/lib.h"

extern char **environ;

namespace quillbench::station {

namespace {

// A run_end line carries the whole report; one longer than this is taken
// for a stream gone wrong rather than held in memory.
constexpr size_t max_event_line = 128u << 20;
// The command's standard error is only kept for its last line.
constexpr size_t max_error_line = 4096;
constexpr size_t last_words_columns = 300;
// After run_end the command has this long to exit; after TERM, this long
// before KILL; after it exits, what it started has this long to let go of
// the pipes.
constexpr auto end_grace = std::chrono::seconds(3);
constexpr auto kill_grace = std::chrono::seconds(5); // quillbench's own cleanup takes up to 3 s
constexpr auto drain_grace = std::chrono::seconds(1);
// What a slot keeps of its board's prompts. A run opens a prompt per test
// it holds; more than this at once is a board gone wrong, and the prompts
// past it wait unseen until their time is up.
constexpr size_t max_open_prompts = 16;
constexpr size_t prompt_text_columns = 500;
constexpr size_t prompt_word_columns = 100; // a test's name, units, a choice
constexpr size_t max_prompt_choices = 32;

std::string string_field(const nlohmann::json &event, const char *key)
{
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "2026-12-09T22:43:00.123Z", as reports and the store write times.
std::string station_clock_text(std::chrono::system_clock::time_point when)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc;
    gmtime_r(&seconds, &utc);
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// A memory file holding `text`, read from its start; -1 when it cannot be made.
int input_of(const std::string &text)
{
    int fd = memfd_create("quillbench-slot-input", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!write_all(fd, text)) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

const char *state_name(SlotState state)
{
    switch (state) {
    case SlotState::idle: return "idle";
    case SlotState::running: return "running";
    case SlotState::pass: return "pass";
    case SlotState::fail: return "fail";
    case SlotState::error: return "error";
    }
    return "?";
}

Slot::Slot(SlotLayout layout)
    : layout_(std::move(layout)), answers_(layout_.input.empty() && takes_answers(layout_.command))
{
    view_.name = layout_.name;
}

Slot::~Slot()
{
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    close_out();
    close_err();
    close_answers();
}

SlotView Slot::view() const
{
    SlotView v = view_;
    v.busy = busy();
    v.runs = runs_;
    v.answers = answers_;
    Clock::time_point now = Clock::now();
    if (v.state == SlotState::running)
        v.elapsed = std::chrono::duration<double>(now - started_).count();
    for (const Asked &asked : prompts_) {
        if (asked.answered)
            continue;
        v.prompts.push_back(asked.prompt);
        v.prompts.back().left = std::max(0.0, asked.prompt.timeout - std::chrono::duration<double>(now - asked.shown).count());
    }
    return v;
}

std::string Slot::answer(long id, const std::string &text)
{
    auto asked = std::find_if(prompts_.begin(), prompts_.end(), [&](const Asked &a) { return a.prompt.id == id; });
    if (asked == prompts_.end() || asked->answered)
        return "slot " + layout_.name + " has no open prompt " + std::to_string(id);
    if (answers_fd_ < 0)
        return "slot " + layout_.name + "'s command takes no answers";
    // A line within PIPE_BUF goes whole or not at all, so a full pipe
    // never leaves half an answer for the next one to complete.
    std::string line = asked->prompt.test + "=" + text + "\n";
    if (line.size() > PIPE_BUF)
        return "the answer is too long";
    ssize_t n = write(answers_fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size()))
        return "slot " + layout_.name + "'s command did not take the answer (" +
               (n < 0 && errno == EAGAIN ? std::string("it reads no answers") : strerror(errno)) + ")";
    asked->answered = true;
    changed_ = true;
    return "";
}

bool Slot::take_change()
{
    bool changed = changed_;
    changed_ = false;
    return changed;
}

std::optional<FinishedRun> Slot::take_report()
{
    // Only once the command is over: until then its run may still turn
    // out to be lost.
    if (busy())
        return std::nullopt;
    std::optional<FinishedRun> report;
    report.swap(report_);
    return report;
}

void Slot::reset(const CommandValues &values)
{
    view_ = SlotView();
    view_.name = layout_.name;
    view_.serial = values.serial;
    view_.state = SlotState::running;
    changed_ = true;
    got_end_ = given_up_ = quiet_exit_ = counted_ = checking_ = false;
    ended_ = "lost";
    error_.clear();
    stop_reason_.clear();
    plan_ = values.plan;
    started_wall_ = std::chrono::system_clock::now();
    run_start_ = nullptr;
    ended_tests_ = nlohmann::json::array();
    last_words_.clear();
    exit_text_.clear();
    out_buf_.clear();
    err_buf_.clear();
    running_.clear();
    prompts_.clear();
    report_.reset();
    line_number_ = 0;
    started_ = Clock::now();
    limit_at_ = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(layout_.limit));
    term_at_ = kill_at_ = drain_at_ = check_until_ = Clock::time_point::max();
}

long Slot::begin_check(const CommandValues &values, double within)
{
    reset(values);
    checking_ = true;
    pending_ = values;
    view_.current = "route check with the MES";
    // The check has its own time limit; this one holds should it never
    // come back at all.
    check_until_ = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(within + 5));
    return ++ask_;
}

void Slot::end_check(long ask, const mes::RouteCheck &check, GroupReaper &reaper)
{
    if (!checking_ || ask != ask_)
        return;
    if (check.outcome == mes::RouteCheck::passed) {
        checking_ = false;
        start(pending_, reaper);
        return;
    }
    turn_away(check.outcome == mes::RouteCheck::refused ? "refused by the MES: " + check.reason : check.reason, "refused");
}

void Slot::turn_away(const std::string &reason, const char *ended)
{
    checking_ = false;
    given_up_ = true;
    error_ = reason;
    ended_ = ended;
    view_.state = SlotState::error;
    view_.failed_test.clear();
    view_.current.clear();
    view_.reason = reason;
    view_.elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    finish();
}

void Slot::start(const CommandValues &values, GroupReaper &reaper)
{
    reset(values);
    // Everything the child needs is made before the fork: the station has
    // threads, and the child may only make async-signal-safe calls.
    std::vector<std::string> args = fill_command(layout_.command, values);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A command that takes answers reads them from a pipe the station
    // writes; the station's end is not inherited by any command.
    int answers[2] = {-1, -1};
    int in = !layout_.input.empty() ? input_of(layout_.input)
             : answers_             ? (pipe2(answers, O_CLOEXEC) == 0 ? answers[0] : -1)
                                    : open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out[2] = {-1, -1}, err[2] = {-1, -1}, failed[2] = {-1, -1};
    if (in < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
        std::string why = strerror(errno);
        for (int fd : {in, answers[1], out[0], out[1], err[0], err[1], failed[0], failed[1]})
            if (fd >= 0)
                close(fd);
        give_up("can't start the command(" + why + ")", false);
        finish();
        return;
    }
    const char *program = layout_.program.c_str();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The command ends with the station, even one killed with SIGKILL:
        // TERM, so that quillbench on the station cleans up after itself
        // (the group reaper follows with KILL). The signal follows the thread
        // that forked, the station's main thread, which lives as long as
        // the station.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL); // ignored by the station, and an ignored signal stays so across exec
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(program, argv.data(), environ);
        int code = errno;
        [[maybe_unused]] ssize_t written = write(failed[1], &code, sizeof code);
        _exit(127);
    }
    int code = errno;
    for (int fd : {in, out[1], err[1], failed[1]})
        close(fd);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        close(failed[0]);
        if (answers[1] >= 0)
            close(answers[1]);
        give_up(std::string("can't start the command(") + strerror(code) + ")", false);
        finish();
        return;
    }
    setpgid(pid, pid); // both sides set it: no moment where the group is not there
    reaper.add(pid);
    pid_ = pid;
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    // Never blocks the loop: a command that reads no answers refuses them.
    answers_fd_ = answers[1];
    if (answers_fd_ >= 0)
        fcntl(answers_fd_, F_SETFL, O_NONBLOCK);
    // The exec closes this pipe; a failed one writes its errno first.
    ssize_t n;
    while ((n = read(failed[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    close(failed[0]);
    if (n == sizeof code) {
        give_up("can't run " + visible_text(layout_.program) + "(" + strerror(code) + ")", false);
        quiet_exit_ = true; // its 127 is ours, not the command's
    }
}

std::vector<int> Slot::descriptors() const
{
    std::vector<int> fds;
    if (out_fd_ >= 0)
        fds.push_back(out_fd_);
    if (err_fd_ >= 0)
        fds.push_back(err_fd_);
    return fds;
}

void Slot::readable(int fd)
{
    if (fd == out_fd_)
        read_out();
    else if (fd == err_fd_)
        read_err();
    if (!busy())
        finish();
}

void Slot::read_out()
{
    char buf[65536];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        close_out();
        // A stream that ends without run_end stopped in the middle.
        if (!got_end_ && !given_up_)
            give_up("the board's events stopped", false);
        return;
    }
    if (given_up_ || got_end_)
        return; // nothing after the end counts
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); i++) {
        if (buf[i] != '\n')
            continue;
        out_buf_.append(buf + start, i - start);
        start = i + 1;
        handle_line(out_buf_);
        out_buf_.clear();
        if (given_up_ || got_end_)
            return;
    }
    out_buf_.append(buf + start, static_cast<size_t>(n) - start);
    if (out_buf_.size() > max_event_line)
        give_up("the board's events stopped at line " + std::to_string(line_number_ + 1) + ", longer than " +
                    std::to_string(max_event_line >> 20) + " MiB",
                true);
}

void Slot::read_err()
{
    char buf[16384];
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        close_err();
        return;
    }
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\n') {
            if (err_buf_.size() < max_error_line)
                err_buf_ += buf[i];
            continue;
        }
        while (!err_buf_.empty() && isspace(static_cast<unsigned char>(err_buf_.back())))
            err_buf_.pop_back();
        if (!err_buf_.empty())
            last_words_ = err_buf_;
        err_buf_.clear();
    }
}

void Slot::close_out()
{
    if (out_fd_ >= 0)
        close(out_fd_);
    out_fd_ = -1;
}

void Slot::close_err()
{
    if (err_fd_ >= 0)
        close(err_fd_);
    err_fd_ = -1;
    // A last line without its line feed counts too.
    while (!err_buf_.empty() && isspace(static_cast<unsigned char>(err_buf_.back())))
        err_buf_.pop_back();
    if (!err_buf_.empty())
        last_words_ = err_buf_;
    err_buf_.clear();
}

void Slot::close_answers()
{
    if (answers_fd_ >= 0)
        close(answers_fd_);
    answers_fd_ = -1;
}

void Slot::prompt_event(const nlohmann::json &event)
{
    auto number = [&](const char *key, long fallback) {
        auto it = event.find(key);
        return it != event.end() && it->is_number_integer() ? it->get<long>() : fallback;
    };
    long id = number("prompt", 0), index = number("index", -1);
    if (id <= 0)
        return;
    std::erase_if(prompts_, [&](const Asked &a) { return a.prompt.id == id; });
    if (prompts_.size() >= max_open_prompts)
        return;
    // The answer line names the test; a name the line cannot carry is
    // answered at the board's own terminal, if anywhere.
    auto running = running_.find(index);
    std::string test = running != running_.end() ? running->second : std::string();
    const nlohmann::json &start = run_start_;
    auto planned = start.is_object() ? start.find("tests") : start.end();
    if (test.empty() && start.is_object() && planned != start.end() && planned->is_array())
        for (const auto &t : *planned)
            if (t.is_object() && t.contains("index") && t["index"].is_number_integer() && t["index"].get<long>() == index &&
                t.contains("name") && t["name"].is_string())
                test = visible_text(t["name"].get<std::string>());
    if (test.empty() || test.find('=') != std::string::npos || test.size() > 4 * prompt_word_columns)
        return;
    Asked asked;
    asked.shown = Clock::now();
    OpenPrompt &p = asked.prompt;
    p.id = id;
    p.index = index;
    p.test = test;
    p.text = first_columns(visible_text(string_field(event, "text")), prompt_text_columns);
    p.kind = first_columns(visible_text(string_field(event, "kind")), prompt_word_columns);
    p.units = first_columns(visible_text(string_field(event, "units")), prompt_word_columns);
    auto timeout = event.find("timeout");
    p.timeout = timeout != event.end() && timeout->is_number() ? std::max(0.0, timeout->get<double>()) : 0;
    auto choices = event.find("choices");
    if (choices != event.end() && choices->is_array())
        for (const auto &choice : *choices)
            if (choice.is_string() && p.choices.size() < max_prompt_choices)
                p.choices.push_back(first_columns(visible_text(choice.get<std::string>()), prompt_word_columns));
    prompts_.push_back(std::move(asked));
}

void Slot::handle_line(std::string &line)
{
    line_number_++;
    if (!line.empty() && line.back() == '\r') // through a terminal (ssh -t)
        line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos)
        return;
    handle_event(line);
}

void Slot::handle_event(const std::string &line)
{
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event") || !event["event"].is_string()) {
        give_up("the board's events stopped at line " + std::to_string(line_number_) + ", which is not an event ('" +
                    first_columns(visible_text(line), 80) + "')",
                true);
        return;
    }
    const std::string &kind = event["event"].get_ref<const std::string &>();
    if (kind == "line" || kind == "console" || kind == "stray") {
        return; // the card shows tests, not their lines
    } else if (kind == "run_start") {
        auto version = event.find("version");
        if (version == event.end() || !version->is_number_integer() || version->get<long long>() > events_version) {
            give_up("the board's quillbench writes events of version " + (version == event.end() ? "?" : version->dump()) +
                        "; this station reads version " + std::to_string(events_version),
                    true);
            return;
        }
        auto tests = event.find("tests");
        view_.total = tests != event.end() && tests->is_array() ? static_cast<int>(tests->size()) : 0;
        run_start_ = event;
        auto board = event.find("board");
        if (board != event.end() && board->is_object()) {
            std::string serial = string_field(*board, "serial");
            if (!serial.empty())
                view_.serial = visible_text(serial);
        }
    } else if (kind == "test_start") {
        auto index = event.find("index");
        if (index != event.end() && index->is_number_integer()) {
            view_.current = visible_text(string_field(event, "name"));
            running_[index->get<long>()] = view_.current;
        }
    } else if (kind == "prompt") {
        prompt_event(event);
    } else if (kind == "answer") {
        auto id = event.find("prompt");
        if (id != event.end() && id->is_number_integer())
            std::erase_if(prompts_, [&](const Asked &a) { return a.prompt.id == id->get<long>(); });
    } else if (kind == "test_end") {
        auto index = event.find("index");
        if (index != event.end() && index->is_number_integer()) {
            running_.erase(index->get<long>());
            // Its prompts went with it, whatever the events said of them.
            std::erase_if(prompts_, [&](const Asked &a) { return a.prompt.index == index->get<long>(); });
        }
        view_.current = running_.empty() ? "" : running_.rbegin()->second;
        view_.done++;
        nlohmann::json ended = {{"index", index != event.end() ? *index : nlohmann::json()}};
        for (const char *key : {"id", "name", "passed", "outcome", "reason", "measurements"})
            ended[key] = event.contains(key) ? event[key] : nlohmann::json();
        ended_tests_.push_back(std::move(ended));
        if (string_field(event, "outcome") != "pass") {
            view_.failures++;
            if (view_.failed_test.empty()) {
                view_.failed_test = visible_text(string_field(event, "name"));
                view_.reason = visible_text(string_field(event, "reason"));
            }
        }
    } else if (kind == "run_end") {
        got_end_ = true;
        std::string outcome = string_field(event, "outcome");
        view_.state = outcome == "pass" ? SlotState::pass : outcome == "fail" ? SlotState::fail : SlotState::error;
        view_.current.clear();
        running_.clear();
        prompts_.clear();
        std::string ended = string_field(event, "ended");
        if (view_.state != SlotState::pass && view_.reason.empty())
            view_.reason = ended != "complete" && !ended.empty() ? "the run ended: " + visible_text(ended)
                                                                 : "the run failed with no failing test (stray lines?)";
        view_.elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
        auto report = event.find("report");
        if (report != event.end() && report->is_object() && !report->empty())
            report_ = FinishedRun{report->dump(), string_field(*report, "run_id"), station_clock_text(started_wall_)};
        // The command has done its part; it gets a moment to exit by itself.
        term_at_ = std::min(term_at_, Clock::now() + end_grace);
    } else {
        return; // an event of a later version: its fields are not for us
    }
    changed_ = true;
}

void Slot::give_up(const std::string &why, bool end_command)
{
    if (given_up_ || got_end_)
        return;
    given_up_ = true;
    prompts_.clear();
    // A command the station ended says little of its own.
    error_ = stop_reason_.empty() ? why : stop_reason_;
    view_.state = SlotState::error;
    view_.failed_test.clear();
    view_.reason = error_; // and the command's last words, once it is gone
    view_.current.clear();
    view_.elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    changed_ = true;
    if (end_command)
        end_group(Clock::now());
    else
        term_at_ = std::min(term_at_, Clock::now() + end_grace); // a command that stopped talking has little left to say
}

void Slot::end_group(Clock::time_point now)
{
    if (pid_ <= 0 || kill_at_ != Clock::time_point::max())
        return;
    quiet_exit_ = true;
    kill(-pid_, SIGTERM);
    term_at_ = Clock::time_point::max();
    kill_at_ = now + kill_grace;
}

void Slot::stop(const std::string &why)
{
    if (!busy())
        return;
    if (checking_) {
        turn_away(why, "lost");
        return;
    }
    if (stop_reason_.empty())
        stop_reason_ = why;
    if (pid_ > 0) {
        // The board's quillbench ends its run on TERM and may still report
        // it within the grace.
        end_group(Clock::now());
        return;
    }
    // Only the pipes are left, held by what the command left behind.
    give_up(why, false);
    close_out();
    close_err();
    finish();
}

void Slot::reap(GroupReaper &reaper)
{
    if (pid_ <= 0)
        return;
    siginfo_t info{};
    // Seen without reaping first: the group id stays ours until the leader
    // is reaped, so the kill below cannot hit a group the system gave again.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
        return;
    kill(-pid_, SIGKILL); // what the command left in its group
    reaper.remove(pid_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close_answers();
    prompts_.clear();
    kill_at_ = term_at_ = Clock::time_point::max();
    if (WIFEXITED(status))
        exit_text_ = "exit status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        exit_text_ = "killed by " + signal_name(WTERMSIG(status));
    drain_at_ = Clock::now() + drain_grace;
    if (!busy())
        finish();
}

void Slot::tick(Clock::time_point now)
{
    if (!busy())
        return;
    if (checking_) {
        if (now >= check_until_)
            turn_away("the MES did not answer the route check", "refused");
        return;
    }
    if (pid_ > 0 && view_.state == SlotState::running && now >= limit_at_)
        give_up("time limit of " + seconds_text(layout_.limit) + " s passed", true);
    if (pid_ > 0 && now >= term_at_)
        end_group(now);
    if (pid_ > 0 && now >= kill_at_) {
        kill(-pid_, SIGKILL);
        kill_at_ = now + kill_grace; // and again, should anything hold on
    }
    if (pid_ <= 0 && now >= drain_at_) {
        // Something outside the group still holds a pipe; no more is read.
        close_out();
        close_err();
        if (!got_end_ && !given_up_)
            give_up("the board's events stopped", false);
    }
    if (!busy())
        finish();
}

Clock::time_point Slot::deadline() const
{
    if (!busy())
        return Clock::time_point::max();
    if (checking_)
        return check_until_;
    Clock::time_point next = std::min({term_at_, kill_at_, drain_at_});
    if (pid_ > 0 && view_.state == SlotState::running)
        next = std::min(next, limit_at_);
    return next;
}

// The command and its pipes are gone: the run's last word.
void Slot::finish()
{
    if (given_up_ && !got_end_) {
        std::string reason = error_;
        std::string words = first_columns(visible_text(last_words_), last_words_columns);
        if (!words.empty())
            reason += ": " + words;
        if (!quiet_exit_ && !exit_text_.empty())
            reason += words.empty() ? ": " + exit_text_ : " (" + exit_text_ + ")";
        view_.reason = reason;
    }
    if (!counted_) {
        counted_ = true;
        runs_++;
        // Every run is kept: one that never got to its end, or whose end
        // came without a report, in the station's own words.
        if (!report_) {
            std::string run_id = new_run_id();
            std::string reason = given_up_ ? view_.reason : "the run's end came without its report";
            report_ = FinishedRun{lost_report(run_id, reason), run_id, station_clock_text(started_wall_)};
        }
    }
    changed_ = true;
}

std::string Slot::lost_report(const std::string &run_id, const std::string &reason) const
{
    using json = nlohmann::ordered_json;
    const nlohmann::json &start = run_start_;
    auto from_start = [&](const char *key) -> nlohmann::json {
        return start.is_object() && start.contains(key) ? start[key] : nlohmann::json();
    };
    nlohmann::json board = from_start("board");
    auto board_text = [&](const char *key) -> json {
        auto it = board.is_object() ? board.find(key) : board.end();
        return board.is_object() && it != board.end() && it->is_string() ? json(it->get<std::string>()) : json();
    };
    // The programs of the tests, from the run's start.
    std::map<long long, std::string> programs;
    nlohmann::json planned = from_start("tests");
    if (planned.is_array()) {
        for (const auto &t : planned)
            if (t.is_object() && t.contains("index") && t["index"].is_number_integer() && t.contains("program") &&
                t["program"].is_string())
                programs[t["index"].get<long long>()] = t["program"].get<std::string>();
    }
    json tests = json::array();
    int passed = 0, failed = 0, errors = 0;
    for (const auto &t : ended_tests_) {
        auto text = [&](const char *key) { return t[key].is_string() ? t[key].get<std::string>() : std::string(); };
        bool pass = t["passed"].is_boolean() && t["passed"].get<bool>();
        std::string outcome = text("outcome");
        if (outcome != "pass" && outcome != "fail")
            outcome = "error";
        passed += pass ? 1 : 0;
        failed += pass ? 0 : 1;
        errors += outcome == "error" ? 1 : 0;
        long long index = t["index"].is_number_integer() ? t["index"].get<long long>() : -1;
        tests.push_back({{"name", text("name")},
                         {"id", t["id"].is_number_integer() ? t["id"] : nlohmann::json(0)},
                         {"program", programs.count(index) ? programs[index] : ""},
                         {"passed", pass},
                         {"outcome", outcome},
                         {"reason", text("reason")},
                         {"measurements", t["measurements"].is_array() ? t["measurements"] : nlohmann::json::array()}});
    }
    std::string started = from_start("started").is_string() ? from_start("started").get<std::string>() : station_clock_text(started_wall_);
    std::string serial = !view_.serial.empty() ? view_.serial : board_text("serial").is_string() ? board_text("serial").get<std::string>() : "";
    json report = {
        {"schema_version", 3},
        {"run_id", run_id},
        {"tool", {{"name", "quillbench"}, {"version", QB_VERSION}}},
        {"started", started},
        {"host", nullptr},
        {"board",
         {{"model", nullptr},
          {"serial", serial.empty() ? json() : json(serial)},
          {"serial_from", board_text("serial_from").is_null() && !serial.empty() ? json("station") : board_text("serial_from")},
          {"station", board_text("station")},
          {"operator", board_text("operator")}}},
        {"plan", from_start("plan").is_string() ? from_start("plan").get<std::string>() : plan_},
        {"plan_sha256", from_start("plan_sha256").is_string() ? json(from_start("plan_sha256")) : json()},
        {"elapsed_seconds", std::chrono::duration<double>(std::chrono::system_clock::now() - started_wall_).count()},
        {"ended", ended_},
        {"outcome", "error"},
        {"reason", reason},
        {"passed", passed},
        {"failed", failed},
        {"errors", errors},
        {"stray_lines", json::array()},
        {"tests", tests}};
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quillbench::station
