// One slot of the station: its command, run in a process group of its own
// for each board, and what the board's events say about the run.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "mes/mes.h"
#include "station_file.h"

namespace quillbench::station {

class GroupReaper;

using Clock = std::chrono::steady_clock;

// A run whose command is over, on its way to the store.
struct FinishedRun {
    // The JSON report: the board's own (run_end's), or, for a run that
    // never got to its end, the station's account of it: outcome error,
    // ended "lost", the reason with the command's last words, and the tests
    // that had ended.
    std::string report;
    std::string run_id;
    // The station's clock when the slot started the run ("2026-12-09T22:43:00.123Z"):
    // the time the run counts at, whatever the board's clock says.
    std::string received;
};

enum class SlotState { idle, running, pass, fail, error };

// A prompt of the board's run that waits for the operator, as its events
// said it (cut to bounds: the board is outside data).
struct OpenPrompt {
    long id = 0;    // the run's number for it, which an answer names
    long index = -1; // its test's place in the run
    std::string test, text, kind, units;
    std::vector<std::string> choices;
    double timeout = 0; // seconds it waits in all
    double left = 0;    // seconds it still waits, as of the view
};

// "idle", "running", "pass", "fail", "error".
const char *state_name(SlotState state);

// What the page and the table show of a slot.
struct SlotView {
    std::string name;
    std::string serial;      // of the board in the slot, as far as known
    std::string next_serial; // scanned for the next run
    SlotState state = SlotState::idle;
    int done = 0, total = 0; // tests ended, tests of the run (0: not known yet)
    double elapsed = 0;      // seconds of the run, so far or in all
    std::string current;     // the test that started last and still runs
    std::string failed_test; // the first test that did not pass
    std::string reason;      // its reason, or why the run ended in error
    int failures = 0;        // tests that did not pass
    bool busy = false;       // its command, or what it started, is still there
    int runs = 0;            // runs whose command is over, however they ended
    bool answers = false;    // its command reads answers on its standard input
    std::vector<OpenPrompt> prompts; // not yet answered, oldest first
};

class Slot {
public:
    explicit Slot(SlotLayout layout);
    ~Slot();
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

    const SlotLayout &layout() const { return layout_; }
    // The view, with the elapsed time brought up to now.
    SlotView view() const;
    SlotView &view_to_change() { return view_; }

    // Starts the command for a board (values.serial empty: the board names
    // itself). The slot runs from then on; a command that cannot be
    // started ends it at once as an error.
    void start(const CommandValues &values, GroupReaper &reaper);
    // Starts a run whose board the MES must let through first (the route
    // check): the slot runs from then on, waiting for the answer at most
    // `within` seconds and a little, and its command starts only on a
    // pass. Returns the question's number, which the answer carries.
    long begin_check(const CommandValues &values, double within);
    // The MES's answer: a pass starts the command; a refusal, or no
    // answer, ends the run as an error before it started ("refused by the
    // MES: REASON"), kept like every run. An answer to an earlier question
    // is dropped.
    void end_check(long ask, const mes::RouteCheck &check, GroupReaper &reaper);
    // Between start() (or begin_check()) and the end of its command, and
    // of what it started.
    bool busy() const { return checking_ || pid_ > 0 || out_fd_ >= 0 || err_fd_ >= 0; }

    // The descriptors to watch while busy.
    std::vector<int> descriptors() const;
    void readable(int fd);
    // On SIGCHLD: reaps the command when it has exited.
    void reap(GroupReaper &reaper);
    // Acts on what is due (the time limit, the ends of the command's group).
    void tick(Clock::time_point now);
    // When tick() next has something to do; max() for nothing.
    Clock::time_point deadline() const;
    // Ends the command as the station ends: TERM to its group, KILL after a
    // grace. A report the board still sends in that time is its run's;
    // else the run is lost for `why`.
    void stop(const std::string &why);

    // Whether the command reads the operator's answers on its standard
    // input: it holds --answers - (see takes_answers()).
    bool answers() const { return answers_; }
    // Writes the operator's answer to open prompt `id` to the command, as
    // the line "TEST=ANSWER"; a prompt takes one answer. Empty when it
    // went, else why not.
    std::string answer(long id, const std::string &text);

    // Runs whose command is over, however they ended.
    int runs() const { return runs_; }
    // A finished run, for the store; taken once. Every run the slot started
    // gives one, a run that never got to its end too.
    std::optional<FinishedRun> take_report();
    // Whether the view changed since the last call.
    bool take_change();

private:
    void handle_line(std::string &line);
    void handle_event(const std::string &line);
    void read_out();
    void read_err();
    void close_out();
    void close_err();
    void close_answers();
    void prompt_event(const nlohmann::json &event);
    // The run ends in error; the reason is completed with the command's
    // last words once it is gone.
    void give_up(const std::string &why, bool end_command);
    void end_group(Clock::time_point now);
    void finish();
    // The run's state made new for a board.
    void reset(const CommandValues &values);
    // The run ends before its command started, in error, as `ended`.
    void turn_away(const std::string &reason, const char *ended);
    // The station's report of a run that never got to its end.
    std::string lost_report(const std::string &run_id, const std::string &reason) const;

    SlotLayout layout_;
    SlotView view_;
    bool changed_ = true;

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    const bool answers_;    // the command reads answers on its standard input
    int answers_fd_ = -1;   // the write end of that input, while the command runs
    struct Asked {
        OpenPrompt prompt;
        Clock::time_point shown;
        bool answered = false; // its answer went; the board's word on it has not come yet
    };
    std::vector<Asked> prompts_; // open, oldest first
    std::string out_buf_, err_buf_;
    std::string last_words_;
    long line_number_ = 0;
    std::string exit_text_; // "exit status 255", "killed by SIGKILL"
    Clock::time_point started_{};
    Clock::time_point limit_at_{};
    Clock::time_point term_at_ = Clock::time_point::max(); // when to send TERM
    Clock::time_point kill_at_ = Clock::time_point::max(); // when to send KILL
    Clock::time_point drain_at_ = Clock::time_point::max(); // when to stop waiting for the pipes
    bool got_end_ = false;     // run_end came
    bool given_up_ = false;    // the run is an error, whatever comes
    bool quiet_exit_ = false;  // how the command ended says nothing (the station ended it)
    bool counted_ = true;      // this run is in runs_
    int runs_ = 0;
    std::string error_;        // why, when given up
    std::string stop_reason_;  // the station ends: why, for a run that does not end by itself
    const char *ended_ = "lost"; // how a run the station ended for the board ended
    bool checking_ = false;    // waiting for the MES's route check
    long ask_ = 0;             // the route check's question
    CommandValues pending_;    // what the command starts with once the MES lets the board through
    Clock::time_point check_until_ = Clock::time_point::max();
    std::optional<FinishedRun> report_;
    std::map<long, std::string> running_; // running tests by index

    // What the events said, for the report of a run that is lost.
    std::string plan_;                        // the station's plan, as the command got it
    std::chrono::system_clock::time_point started_wall_{};
    nlohmann::json run_start_;                // the run_start event; null before it
    nlohmann::json ended_tests_ = nlohmann::json::array(); // from test_end, in the order they ended
};

} // namespace quillbench::station
