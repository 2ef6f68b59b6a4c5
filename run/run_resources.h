// What one run holds on the machine (the two segments, the result FIFO,
// its directory, the case runners' channel, its children) and the steps
// that set them up; everything is released when the Resources go, however
// the run ends.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillbench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
// "quillbench: " and the message, on standard error.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct Resources {
    void *table = nullptr; // both segments are marked for removal once attached
    void *image = nullptr;
    bool fifo_made = false;
    dev_t fifo_dev = 0;
    ino_t fifo_ino = 0;
    int fifo_read = -1;
    int fifo_write = -1;
    std::string temp_dir;
    int channel = -1;
    int lifeline_read = -1; // handed to the launcher and the case runners
    int lifeline_write = -1; // ours alone: its end tells them we are gone
    pid_t launcher = -1;
    bool launcher_reaped = false;
    std::vector<pid_t> program_groups;
    int signal_fd = -1;
    int console_fd = -1;
    std::vector<int> holds; // the held tests' FIFOs, in the run's directory

    ~Resources();
    // Ends what is left of the launcher's process group and of every
    // program's group: TERM, a short grace, then KILL; and reaps whatever
    // was handed to us.
    void end_children();
};

// Makes the run's directory, /tmp/quillbench.PID-STARTTIME-XXXXXX, after
// removing those of runs whose quillbench is gone. False (and said) when it
// cannot.
bool make_run_dir(Resources &res);
// Makes /tmp/cmd_pipe a FIFO of this run and opens it; false (and said)
// when it cannot.
bool make_fifo(Resources &res);
// Attaches segment `id` and marks it for removal; null when it cannot.
void *attach_and_mark(int id);

} // namespace quillbench
