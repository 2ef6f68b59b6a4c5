// What quillbench and its case runner, quillbench-case, tell each other.
//
// Every test case of a run is started by the launcher as a link in the
// run's directory (qbN-PROGRAM) to quillbench-case. The case runner finds
// its settings in that directory under the link's name plus ".case",
// starts the real program in a process group of its own with a pseudo
// terminal for standard output and error, and reports on the run's
// datagram socket (the directory's "channel"): one datagram per event,
// "INDEX KIND TEXT".
//
//   start PID                   the program runs, as group PID
//   out LINE                    a console line of the program
//   fail TEXT                   the program could not be started
//   end exit CODE SECONDS HOW   the program exited
//   end signal SIG SECONDS HOW  the program was ended by signal SIG
//
// HOW is "-", "timeout" (its own time limit ended it) or "stopped" (the
// run's end did). Uses nothing but the C and C++ standard libraries and
// Linux system calls: the case runner runs on the board.
#pragma once

#include <string>
#include <vector>

namespace quillbench {

// The environment variable that names the run's directory.
inline constexpr const char *case_dir_variable = "QUILLBENCH_CASE_DIR";
inline constexpr const char *case_channel_name = "channel";
inline constexpr const char *case_settings_suffix = ".case";

struct CaseSettings {
    int index = 0;           // the test's position in the plan, from 0
    int id = 0;              // its test id
    std::string program;     // path (or name looked up on PATH) of the real program
    bool tool = false;       // started with args alone, not the launcher's three
    double timeout = 0;      // seconds; 0: none
    double grace = 2;        // seconds between TERM and KILL at the time limit
    int lifeline = -1;       // descriptor that reports end of file once quillbench is gone
    std::vector<std::string> args;
};

// NUL-separated names and values; no value holds a NUL.
std::string format_case_settings(const CaseSettings &settings);
// False when the text is not a settings file.
bool parse_case_settings(const std::string &text, CaseSettings &settings);

// One datagram of the channel.
struct CaseEvent {
    int index = -1;
    std::string kind; // start, out, fail, end
    std::string text; // the rest
};
std::string format_case_event(int index, const std::string &kind, const std::string &text);
bool parse_case_event(const std::string &datagram, CaseEvent &event);

// The largest datagram a case runner sends; longer console lines are split.
inline constexpr size_t case_event_max = 4096;

} // namespace quillbench
