// How a test's program ended, as its case runner saw it.
#pragma once

#include <string>

namespace quillbench {

// How the test's program ended, as its case runner saw it.
struct ProgramEnd {
    bool started = false;   // the program was started
    int group = 0;          // its process group, as the case runner made it
    bool ended = false;     // and its end is known
    bool exited = false;    // exited (code) or was ended by a signal (signal)
    int code = 0;
    int signal = 0;
    bool timed_out = false; // ended by its own time limit
    bool stopped = false;   // ended because the run ended
    std::string failure;    // why it could not be started
    double started_at = 0;  // seconds since the run started
    double duration = 0;    // seconds
};

} // namespace quillbench
