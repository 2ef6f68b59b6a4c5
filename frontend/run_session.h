// One run of a plan, from laying it out to the summary: run_setup.cpp lays
// out the case runners' links, the table and image segments, the channel
// and the console, and starts the launcher; run.cpp follows the run to its
// end and writes the summary and the reports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display.h"
#include "plan.h"
#include "results.h"
#include "run.h"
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
    void drain_fifo();
    void drain_channel();
    void handle_line(const std::string &raw);
    void handle_event(const std::string &datagram);
    int finish();

    const Plan &plan_;
    const RunOptions &options_;
    Resources res_;
    Clock::time_point start_ = Clock::now();
    std::vector<TestState> tests_;
    std::map<int32_t, size_t> by_id_;
    std::unique_ptr<Display> display_;
    bool table_ = false;
    std::string case_runner_;
    int table_id_ = -1;
    int image_id_ = -1;
    RunOutcome outcome_;
    std::string pending_;
    bool stopping_ = false;
    Clock::time_point kill_at_{};
};

} // namespace quillbench
