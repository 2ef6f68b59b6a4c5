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
#include "mes/mes.h"
#include "run/run.h"

namespace quillbench::cli {

// quillbench's own options (run, check, demo, report), each with the
// commands it applies to.
std::span<const Option> front_end_options();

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

// Execs `argv`, whose first word is `program`'s path beside quillbench;
// returns only when that failed, having said why (with `what` this build
// lacks when the program is not there).
void exec_beside(const std::string &program, char *const argv[], const char *what);

// Runs another of quillbench's programs beside this one with `args`, its
// standard output on `out`, and waits for it: its exit status, or 2 when
// it could not run (said, with `what` this build lacks when it is not
// there).
int run_sibling(const std::string &program, const std::vector<std::string> &args, int out, const char *what);

// Calls `run` with a stream for a copy of the run's JSON report, and puts
// the copy into `report` (empty when the run never got to its report).
// With `separate`, `run` goes to a child process, which may leave this
// process's namespace (the demo's private /tmp) and hands the report back
// over a pipe; the child dies with this process, and SIGTERM and SIGHUP
// sent here go on to it. Returns the run's exit status.
int run_capturing(bool separate, const std::function<int(FILE *json_copy)> &run, std::string &report);

// The run id of a JSON report, for a spool entry's name; "run" when it
// has none that can be part of a file name.
std::string run_id_of(const std::string &report);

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
    // Writes the run's report durably into the spool and stores it, with
    // `report_path` (a --json file, or empty) as its report's file.
    // Returns 0, or 2 when the report could not be stored: it then waits
    // in the spool, and the message says how to import it.
    int store(const std::string &report, const std::string &report_path, FILE *screen) const;

private:
    std::string url_, spool_dir_;
};

// The line's MES of a run or demo (--mes and its options). The messages
// are made here and wait in the state folder's outbox; the program
// quillbench-mes sends them, so that a run maps none of the AMQP client.
class MesLink {
public:
    explicit MesLink(const ParsedArgs &args);
    bool wanted() const { return !link_.broker.empty(); }
    // Before anything runs: the options hold together, the credentials can
    // be read and the outbox written. False, with the reason said, when not.
    bool check();
    // Writes the run's messages into the outbox and has quillbench-mes send
    // what waits there. A broker that is down leaves them waiting, said on
    // `screen`; the run's exit status stays its own.
    void publish(const std::string &report, FILE *screen) const;

private:
    mes::Link link_;
    std::string state_;
};

} // namespace quillbench::cli
