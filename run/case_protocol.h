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
//   start PID                   the program starts, as group PID; it
//                               runs only once this is sent, so the start
//                               comes before any line the program writes
//   out LINE                    a console line of the program (cut as
//                               line_reader.h says)
//   fail TEXT                   the program could not be started (after
//                               its start when its exec failed)
//   wait                        a test without a program has started:
//                               its prompt alone is its work
//   end exit CODE SECONDS HOW   the program exited
//   end signal SIG SECONDS HOW  the program was ended by signal SIG
//
// HOW is "-", "timeout" (its own time limit ended it) or "stopped" (the
// run's end did).
//
// After the end event the case runner writes an end mark into the result
// pipe, "\n#qb-end MARK INDEX\n" in one write: the line feed ends a last
// line the program left unfinished, and the mark tells quillbench where in
// the pipe the program's lines stop. Every line before it that carries the
// test's id is the test's; one after it belongs to no running test.
// A test that asks the operator, or may run again, is held: its settings
// name a FIFO in the run's directory, and after its end mark (a prompt
// alone: after its wait) the case runner reads one byte from it: 'd', the
// test is done, or 'r', its program runs again from a fresh start, as a
// new attempt with events of its own. quillbench writes it once it has
// judged the test, so the launcher starts nothing after a held test before
// its verdict is in.
//
// MARK is the run's own (case settings), so no program's line is taken for
// it by chance. Uses nothing but the C and C++ standard libraries and
// Linux system calls: the case runner runs on the board.
#pragma once

#include <string>
#include <vector>

#include "line_reader.h"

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
    std::string mark;        // the run's end mark (letters and digits)
    std::string hold;        // the FIFO that says when a held test is done; empty: not held
    std::vector<std::string> args;
};

// NUL-separated names and values; no value holds a NUL.
std::string format_case_settings(const CaseSettings &settings);
// False when the text is not a settings file.
bool parse_case_settings(const std::string &text, CaseSettings &settings);

// One datagram of the channel.
struct CaseEvent {
    int index = -1;
    std::string kind; // start, out, fail, end, wait
    std::string text; // the rest
};
std::string format_case_event(int index, const std::string &kind, const std::string &text);
bool parse_case_event(const std::string &datagram, CaseEvent &event);

// The end mark line of test `index`, with its line feeds; and the index an
// end mark line (without its line feeds) gives for `mark`: -1 when the line
// is no end mark, -2 when it is one with another mark.
inline constexpr const char *end_mark_prefix = "#qb-end ";
std::string format_end_mark(const std::string &mark, int index);
// The words on a held test's FIFO.
inline constexpr char hold_done = 'd';
inline constexpr char hold_again = 'r';
int parse_end_mark(const std::string &line, const std::string &mark);

// The largest datagram a case runner sends: a console line, cut to
// line_limit with its mark, and the event's head.
inline constexpr size_t case_event_max = line_limit + 256;

} // namespace quillbench
