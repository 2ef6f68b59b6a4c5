// One run of a plan, from laying it out to the summary: run_setup.cpp lays
// out the case runners' links, the table and image segments, the channel
// and the console, and starts the launcher; run.cpp follows the run to its
// end and writes the summary and the reports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_protocol.h"
#include "display.h"
#include "line_reader.h"
#include "plan.h"
#include "prompts.h"
#include "results.h"
#include "run_options.h"
#include "run_resources.h"

namespace quillbench {

class Run {
public:
    Run(const Plan &plan, const RunOptions &options) : plan_(plan), options_(options) {}
    int execute();

private:
    bool prepare();
    bool write_cases();
    bool open_channel();
    bool place_table();
    bool place_image();
    bool open_console();
    bool start_launcher();
    void watch();
    void settle();
    void stop(RunEnd why);
    void take_in();
    void drain_fifo();
    void read_channel();
    void handle_line(const std::string &raw);
    TestState *test_of(const ResultLine &r, std::string &why);
    void stray(const std::string &raw, const std::string &why);
    size_t index_of(const TestState &t) const { return static_cast<size_t>(&t - tests_.data()); }
    void handle_event(const std::string &datagram);
    void weigh_response(TestState &t);
    void take_end(const CaseEvent &event);
    void finish_test(TestState &t);
    void open_prompt(TestState &t);
    void tend_prompts();
    void settle_prompt(TestState &t, double now);
    void end_mark(size_t index);
    int finish();

    const Plan &plan_;
    const RunOptions &options_;
    Resources res_;
    Clock::time_point start_ = Clock::now();
    std::vector<TestState> tests_;
    std::map<int32_t, size_t> by_id_;
    std::unique_ptr<Display> display_;
    bool table_ = false;
    bool batch_ = false; // we run as a batch task while the launcher runs
    std::string case_runner_;
    int table_id_ = -1;
    int image_id_ = -1;
    RunOutcome outcome_;
    LineReader fifo_lines_;
    std::string end_mark_; // the case runners' end marks carry it
    // Ends of programs, by test, from the channel: each is taken where the
    // case runner's end mark stands in the pipe.
    std::vector<std::optional<CaseEvent>> ends_;
    std::vector<bool> marked_; // the end mark came before the end
    bool stopping_ = false;
    std::string critical_failed_; // the name of the critical test whose failure ended the run
    Clock::time_point kill_at_{};
    // Prompts: their answers; the held tests' FIFOs are res_.holds.
    AnswerSource answers_;
    bool asking_ = false; // the plan has prompts
    int prompt_ids_ = 0;
    int terminal_prompt_ = 0; // the prompt the table stands still for, 0: none
};

} // namespace quillbench
