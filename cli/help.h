// The manual that `quillbench --help` and `quillbench help` print (its text
// is docs/manual.md's; the quillbench(1) page is made from it too), and
// each command's own help.
#pragma once

#include <string>

// help_text, the manual: the text block of docs/manual.md, made into this
// header at build time (cmake/embed_manual.cmake).
#include "manual_text.h"

namespace quillbench {


// Each command's own help: `quillbench help COMMAND`, `quillbench COMMAND --help`.
inline const char *run_help = R"(Usage: quillbench run [OPTIONS] PLAN.toml

Runs the batch that the plan describes and shows its results.

  --junit FILE        write a JUnit XML report to FILE when the run ends
  --json FILE         write a JSON report to FILE when the run ends
  --html FILE         write an HTML page of the run to FILE when it ends
  --table             a live table (the default on a terminal)
  --plain             one line per result line (the default otherwise)
  --console FILE      append the programs' console output to FILE
  --events FILE       write the run as JSON Lines events to FILE (- for standard output)
  --timeout SECONDS   whole-run limit, 0 (none) up to 31536000; overrides the plan
  --bin DIR           where launcher and the programs are
  --only NAME[,NAME]  run only the tests of these names
  --rerun-failed REPORT.json
                      run only the tests that failed in that JSON report
  --list              list the tests that would run, and start nothing
  --serial SERIAL     the board's serial number (default: read from the board)
  --station NAME      the test station, for the reports
  --operator NAME     who ran the test, for the reports
  --answers FILE      the answers to the plan's prompts, TESTNAME=ANSWER a line
                      (- for standard input; default: the terminal)
  --store URL         store the run in the results store (default:
                      QUILLBENCH_STORE); sqlite:PATH, PATH or postgresql://...
  --state DIR         the state folder, whose spool keeps the report until
                      the store has it and the messages until the MES has
                      them (default: QUILLBENCH_STATE, else
                      /var/lib/quillbench or ~/.local/state/quillbench)
  --mes URL           tell the line's MES of the run: IPC-CFX messages over
                      AMQP 1.0 to the broker amqp[s]://HOST[:PORT], through
                      the state folder's outbox (see 'quillbench help mes')
  --mes-address ADDRESS
                      where to publish, as /exchange/amq.topic/line3
  --mes-handle HANDLE this station's CFX handle (default
                      quillbench.STATION.HOST)
  --mes-credentials FILE
                      the broker's user and password, a line each
                      (default: guest, which RabbitMQ takes on loopback only)
  --mes-gzip          gzip the messages (for a broker told to expect it)

Exit status: 0 all passed, 1 a test failed or the run was ended early,
2 usage error, bad plan, setup error or a run that could not be stored.
See 'quillbench help' for more.
)";

// Printed for `quillbench help check` and `quillbench check --help`. The front end's option table
// lists only --bin for check. plan_command calls check right after parsing the plan and choosing
// the bin folder. That comes before test selection, the store and MES checks and the opening of
// reports, which is why nothing is started or emptied.
inline const char *check_help = R"(Usage: quillbench check [--bin DIR] PLAN.toml

Reads the plan, reports errors as FILE:LINE:COLUMN, lists the tests and
reports what would fail at run time (a missing launcher or program, a
sensor tester without its sensor arguments); nothing is started. Exit
status 0 for a good plan, 2 otherwise.

  --bin DIR           where launcher and the programs are
)";

// The default of 8 for --duration is the value demo_command starts with. demo_command also refuses
// a plan given as a bare word, so --plan is the only way to name one. A plan given with --plan is
// kept whole, while the built-in plan drops each test whose program is not executable in the bin
// folder. --only, --rerun-failed and --list are absent because the option table allows them for
// run only.
inline const char *demo_help = R"(Usage: quillbench demo [OPTIONS]

Runs a full batch (examples/demo.toml, built in) against a simulated board
in a private namespace; the programs run unmodified.

  --duration SECONDS  how long the simulated sensors stream (default 8)
  --no-hand           no hand covers the proximity sensor: it stays at rest
  --plan PLAN.toml    run this plan on the simulated board instead
  --junit FILE        write a JUnit XML report to FILE when the run ends
  --json FILE         write a JSON report to FILE when the run ends
  --html FILE         write an HTML page of the run to FILE when it ends
  --table | --plain   live table or one line per result line
  --console FILE      append the programs' console output to FILE
  --events FILE       write the run as JSON Lines events to FILE (- for standard output)
  --timeout SECONDS   whole-run limit, 0 (none) up to 31536000
  --bin DIR           where launcher and the programs are
  --serial SERIAL     the simulated board's serial number (default QBSIM-0001)
  --station NAME      the test station, for the reports
  --operator NAME     who ran the test, for the reports
  --answers FILE      answers to the prompts before the simulated operator's
                      (- for standard input)
  --store URL         store the run in the results store (default:
                      QUILLBENCH_STORE); stored from outside the demo's
                      private namespace, so a path under /tmp is the caller's
  --state DIR         the state folder, whose spool keeps the report until
                      the store has it and the messages until the MES has them
  --mes URL           tell the line's MES of the run: IPC-CFX messages over
                      AMQP 1.0 to the broker amqp[s]://HOST[:PORT], through
                      the state folder's outbox (see 'quillbench help mes')
  --mes-address ADDRESS
                      where to publish, as /exchange/amq.topic/line3
  --mes-handle HANDLE this station's CFX handle (default
                      quillbench.STATION.HOST)
  --mes-credentials FILE
                      the broker's user and password, a line each
                      (default: guest, which RabbitMQ takes on loopback only)
  --mes-gzip          gzip the messages (for a broker told to expect it)

See 'quillbench help' for more.
)";

// run_command accepts report only with exactly one file word and --lava; anything else gets a
// usage error with status 2. --dry-run reaches lava_report as a flag, and lava_report's return
// value becomes the exit status unchanged.
inline const char *report_help = R"(Usage: quillbench report --lava [--dry-run] REPORT.json

Records every test of a run's JSON report (run --json) as a LAVA test case,
calling lava-test-case from PATH: ID-NAME --result pass|fail for each test,
ID-NAME.MEASUREMENT --result --measurement VALUE [--units UNIT] for each
measured value, and quillbench-run for the run as a whole.

  --lava              the LAVA form (the only one so far)
  --dry-run           print the calls instead of making them

Exit status: 0 every call succeeded, 1 one failed, 2 usage error or a
report that cannot be read.
)";

// quillbench's main hands store, stats and history to quillbench-store before parsing any option.
// So the front end shows this text only for `quillbench help store`, never for `quillbench store
// --help`.
inline const char *store_help = R"(Usage: quillbench store init [URL]
       quillbench store check [--store URL]
       quillbench store import [--store URL] REPORT.json...
       quillbench store put [--store URL] [--report-path FILE] SPOOLED.json

init creates the results store's schema at URL, or upgrades an older one.
check opens the store as a run with --store does first. import stores the
runs of JSON reports (run --json), each once by its run id; every file is
checked first, and when one cannot be read nothing is stored. put is what
a run with --store does at its end, with the report that waits in the
spool.

  --store URL         the store (default: QUILLBENCH_STORE): sqlite:PATH,
                      PATH, or postgresql://[USER@]HOST[:PORT]/DATABASE
                      (passwords in ~/.pgpass, never in the URL)

Exit status: 0 done, 2 usage error, a bad report or a store that cannot be
used.
)";

// stats is routed to quillbench-store with the store commands. The options listed here are parsed
// there; none of them is in the front end's option table.
inline const char *stats_help = R"(Usage: quillbench stats [OPTIONS]

Yield, failures and capability over the stored runs: boards, first-pass
yield, final yield, retest rate, error runs, the failures of first runs
(Pareto), Cp/Cpk per limit from each board's first run, and each
station's offset from the line.

  --store URL         the store (default: QUILLBENCH_STORE)
  --plan NAME         only runs of this plan (path, or file name)
  --station S         only runs of this station
  --since DATE        only runs started then or later (2026-12-08,
                      2026-12-08T14:00, 2026-12-08T14:00:00Z)
  --until DATE        only runs started before (a date: the whole day)
  --json FILE         write the figures as JSON
  --html FILE         write the figures as one HTML page with charts
  --control           control charts of each limit, judged by run rules
  --rules LIST        nelson (default), western-electric, or e.g. 1,2,5
  --baseline N|DATE..DATE
                      the charts' limits from their first N points
                      (default 100) or the boards first tested then

See 'quillbench help' (STATISTICS) for the definitions.
)";

// Like stats, history is passed to quillbench-store unparsed, and the front end only prints this
// text for `quillbench help history`.
inline const char *history_help = R"(Usage: quillbench history [--store URL] SERIAL

Every stored run of one board, oldest first: start, outcome, station,
failing tests and the path of each run's report.

  --store URL         the store (default: QUILLBENCH_STORE)

Exit status: 0 runs shown, 1 no run of the board, 2 usage error or a store
that cannot be used.
)";

// station goes to quillbench-station before any option parsing, so the store and MES options
// listed here are parsed there. `quillbench help station` is how the front end shows them.
inline const char *station_help = R"(Usage: quillbench station [OPTIONS] STATION.toml
       quillbench station --demo N [OPTIONS]

Tests several boards side by side, one slot of a fixture each: each slot's
command runs quillbench for its board and writes the board's events to
standard output. A live page (--listen) or a table on the terminal shows
every slot.

  --listen HOST:PORT  serve the live page there (loopback unless told otherwise)
  --token FILE        the token every request to the page needs (needed beyond loopback)
  --start             start every slot as the station comes up
  --once              end when every slot has finished a run
  --serial SLOT=SERIAL
                      the serial of the board in SLOT (again for each slot)
  --store URL         store every run (default: QUILLBENCH_STORE)
  --state DIR         the state folder; its spool keeps runs until the store has them
  --mes URL           tell the line's MES of every run (as run --mes; the
                      station file's [mes] table can say it all)
  --mes-address ADDRESS, --mes-handle HANDLE, --mes-credentials FILE, --mes-gzip
                      as for run
  --demo N            a simulated station of N slots (A, B, ...)
  --duration SECONDS  --demo: how long the simulated sensors stream (default 8)
  --fail-limit SLOT   --demo: that slot's board breaks a limit
  --die SLOT          --demo: that slot's board dies halfway

Without --listen, lines typed on standard input start slots: NAME starts
one, an empty line starts every slot, NAME=SERIAL sets a slot's next serial.

Exit status: 0 every slot passed (--once), 1 one did not or the station was
ended, 2 usage error, bad station file or setup error. See 'quillbench help'
(STATION FILE) for more.
)";

// quillbench-mes prints this on --help, and `quillbench help mes` prints it too. The figures must
// stay in step with mes_main.cpp: the 30 s is its lock_wait, and the statuses are its exit_passed,
// exit_failed and exit_setup paths. --mes and --mes-address are the two options it refuses to run
// without. MesLink::publish builds its flush call from these options alone, with no --mes-handle.
inline const char *mes_help = R"(Usage: quillbench mes flush --mes URL --mes-address ADDRESS [OPTIONS]

Sends the messages that wait for the line's MES in the state folder's
outbox (STATE/spool/mes), oldest first, each once: an entry leaves the
outbox when the broker has accepted all of its messages. run --mes and the
station leave them there when the broker cannot be reached. Another
sender holding the outbox is waited for up to 30 s.

  --mes URL           the broker, amqp://HOST[:PORT] or amqps://HOST[:PORT]
  --mes-address ADDRESS
                      where to publish, as /exchange/amq.topic/line3
  --mes-credentials FILE
                      the broker's user and password, a line each
                      (default: guest, which RabbitMQ takes on loopback only)
  --mes-gzip          gzip the messages (for a broker told to expect it)
  --state DIR         the state folder (default: QUILLBENCH_STATE, else
                      /var/lib/quillbench or ~/.local/state/quillbench)

Exit status: 0 nothing waits, 1 messages still wait (said, with why),
2 usage error or a link that cannot be used.
)";

// The names listed must match commands_text in quillbench.cpp and the branches of command_help
// below. A name missing from command_help is reported as an unknown command even if it is listed
// here.
inline const char *help_help = R"(Usage: quillbench help [COMMAND]

Shows the manual, or the help of one command: run, check, demo, report,
store, stats, history, station, mes.
)";

// The help of `command`, or null for an unknown one.
inline const char *command_help(const std::string &command)
{
    // Matches are exact and case-sensitive. quillbench's main treats a non-null result as the test
    // of a known command, both before running it and when choosing which `quillbench COMMAND
    // --help` hint a usage error gives. A new command therefore needs a branch here as well as its
    // help text.
    if (command == "run")
        return run_help;
    if (command == "check")
        return check_help;
    if (command == "demo")
        return demo_help;
    if (command == "report")
        return report_help;
    // store, stats and history each return their own text although all three run as
    // quillbench-store, so `quillbench help stats` does not print the store's help.
    if (command == "store")
        return store_help;
    if (command == "stats")
        return stats_help;
    if (command == "history")
        return history_help;
    // station and mes are answered here although their programs are separate. `quillbench help
    // COMMAND` starts with help rather than the command's name, so it stays in the front end and
    // never reaches the sibling.
    if (command == "station")
        return station_help;
    if (command == "mes")
        return mes_help;
    // Listing help itself makes `quillbench help help` print help_help instead of failing with "no
    // help for help".
    if (command == "help")
        return help_help;
    // An empty command also lands here, but help() checks for empty first and prints the manual
    // instead. Other callers turn null into "no help for …" or "unknown command …", both usage
    // errors returning exit_setup.
    return nullptr;
}

} // namespace quillbench
