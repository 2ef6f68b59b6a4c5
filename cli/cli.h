// The command line's own parts, shared by its files: the options of every
// command, the run and demo with their reports, and the way to the store.
// Inside cli/ only.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lib/lib.h"
#include "run/run.h"

namespace quillbench::cli {

// quillbench's own options (run, check, demo, report), each with the
// commands it applies to.
std::span<const OptionSpec> front_end_options();

// "quillbench: WHAT" and "Try 'quillbench COMMAND --help'." on standard
// error; returns exit_setup.
int usage(const std::string &what, const std::string &command = "");

// `quillbench run`, `check`, `demo` and `report` from their parsed
// command line (words[0] is the command). Return the exit status.
int run_command(const ParsedArgs &args);

// Runs another of quillbench's programs beside this one (quillbench-store,
// quillbench-station) in place of this process, with `args`; returns only
// when it cannot, with exit status 2 and the reason said.
int exec_sibling(const std::string &program, const std::vector<std::string> &args, const char *what);

// The store of a run or demo: --store, else QUILLBENCH_STORE. A run pays
// for the store only when it asks for one: the store lives in the program
// quillbench-store, which this calls.
class StoreLink {
public:
    // `url` empty: QUILLBENCH_STORE, and without it no store. `state`:
    // --state (empty: the default state folder).
    StoreLink(const std::string &url, const std::string &state);
    bool wanted() const { return !url_.empty(); }
    // Before anything runs: the store can be used (created when it has no
    // schema) and the spool can be written. False, with the reason said,
    // when not.
    bool check() const;
    // Calls `run` with a stream for a copy of the run's JSON report, then
    // writes the report durably into the spool and stores it, with
    // `report_path` (a --json file, or empty) as its report's file. With
    // `separate`, `run` goes to a child process, which may leave this
    // process's namespace (the demo's private /tmp) and hands the report
    // back over a pipe; the child dies with this process, and SIGTERM and
    // SIGHUP sent here go on to it. Returns the run's exit status, or 2
    // when the report could not be stored: it then waits in the spool, and
    // the message says how to import it.
    int run_and_store(const std::string &report_path, bool separate, FILE *screen,
                      const std::function<int(FILE *json_copy)> &run) const;

private:
    std::string url_, spool_dir_;
};

} // namespace quillbench::cli
