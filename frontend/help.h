// The text of `quillbench --help` and `quillbench help`, the manual (the
// quillbench(1) page is made from it: section names in capitals at the
// start of a line, the rest indented), and each command's own help.
#pragma once

#include <string>

namespace quillbench {

// This is a raw string literal, so backslashes and quotes appear as written: the \xNN in the text
// is four plain characters, not an escape. The text must never hold a closing parenthesis directly
// followed by a double quote, since that pair ends the literal early; an example that needs it
// calls for a delimiter such as R"x(...)x". The literal opens directly on NAME with no leading
// newline and ends with a newline. As a C++17 inline variable it can sit in this header and be
// included by several source files with a single definition. The stated limit 31536000 is 365 ×
// 86400 seconds.
inline const char *help_text =
    R"(NAME
    quillbench - run a batch of board tests and show their results

SYNOPSIS
    quillbench run [OPTIONS] PLAN.toml
    quillbench check [--bin DIR] PLAN.toml
    quillbench demo [OPTIONS] [--duration SECONDS] [--plan PLAN.toml]
    quillbench report --lava [--dry-run] REPORT.json
    quillbench store init [URL]
    quillbench store import [--store URL] REPORT.json...
    quillbench stats [--store URL] [--plan NAME] [--station S] [--since DATE]
                     [--until DATE] [--json FILE] [--html FILE]
    quillbench history [--store URL] SERIAL
    quillbench station [OPTIONS] STATION.toml
    quillbench station --demo N [OPTIONS]
    quillbench help [COMMAND]
    quillbench [COMMAND] --help | --version

DESCRIPTION
    quillbench is the front end of the board-test suite. For `run` it reads a
    test plan, creates the result pipe /tmp/cmd_pipe (a FIFO) and holds it
    open for reading, places the test-case table and the configuration image
    in two private System V shared-memory segments (mode 0600), and starts
    `launcher` in a process group of its own with its four arguments: the
    pass-through value, the image's segment id, the number of tests and the
    table's segment id. It shows every result line as it arrives and ends
    with a summary.

    Whatever happens (success, a setup error, a timeout, Ctrl-C, SIGTERM or
    SIGHUP) the segments, the FIFO and the temporary directory are removed
    and every process of the run is ended before quillbench exits.

COMMANDS
    run PLAN.toml
        Run the batch that the plan describes.

    check PLAN.toml
        Read the plan, report errors as FILE:LINE:COLUMN, and list the tests;
        nothing is started. It also reports, as FILE:LINE: error: TEXT, what
        would fail at run time: a bin directory that does not exist or holds
        no launcher, a program found neither there nor on PATH, a sensor
        tester without its sensor arguments. Exit status 2 when it found any.

    demo
        Run a full batch (modem, IMU and magnetometer streams, the five input
        sensors, fillverify and flashpoke) against a simulated board: a
        private mount and IPC namespace (a user namespace too when not root)
        with tmpfs trees on /tmp, /sys and /dev, device nodes that are pseudo
        terminals fed with moving values by quillbench itself, a scripted AT
        modem on a pty, and an LD_PRELOAD shim that answers EVIOCGNAME and
        the flash request 0x5637. The programs run unmodified. Each sensor
        stream runs for --duration seconds (default 8) and is then stopped
        by its time limit, so the demo ends by itself. Its plan is
        examples/demo.toml (built in; installed as
        /usr/share/quillbench/examples/demo.toml), whose tests of programs
        that are not built are left out; --plan runs another plan on the
        same board.

    report --lava REPORT.json
        Record every test of a run's JSON report as a LAVA test case through
        LAVA's lava-test-case: ID-NAME with its result, ID-NAME.MEASUREMENT
        with its value and units (failed only when it broke a limit), and
        quillbench-run for the run as a whole. --dry-run prints the calls
        instead. Exit status 1 when a call failed, 2 when the report cannot
        be read.

    store init [URL]
        Create the results store's schema at URL (or --store's, or
        QUILLBENCH_STORE's), or upgrade an older one to this version.
        Runs and imports create a missing schema themselves; an older
        schema is upgraded only by `store init`.

    store import REPORT.json...
        Store the runs of JSON reports (run --json), such as reports
        copied from boards, with the path of each file. A run that is
        stored already (by its run id) is left as it was. Every file is
        read and checked first: when one cannot be read, or is no
        quillbench report of schema version 3, each such file is named
        and nothing is stored (exit status 2); set it right or leave it
        out, and import again.

    stats
        Yield, failures and capability over the stored runs (see
        STATISTICS), on the terminal, and with --json and --html as a
        file for other tools and as one self-contained HTML page: the
        figures, the failures as Pareto bars, and per limit a histogram
        with the limits and Cpk and a trend in time order with the
        limits and mean +- 3 sigma.

    history SERIAL
        Every stored run of one board, oldest first: its start, outcome,
        station, failing tests with their reasons, and the path of its
        report. Exit status 1 when the store has no run of the board.
    station STATION.toml
        Test several boards side by side, one slot of a fixture each (see
        STATION FILE). Each slot runs its command (quillbench on the board,
        over SSH, a labgrid place or on the station itself, writing its
        events to standard output) in a process group of its own, and
        follows the board's events: its state (idle, running, pass, fail,
        error), how many of the run's tests are done, the time, and the
        first test that did not pass with its reason. Slots run in
        parallel; a board that hangs or a command that dies holds up no
        other slot. The slot ends as error, with the command's last words
        (its last line on standard error), when:
          the events stop without run_end, as in: the board's events
          stopped: Connection to 10.0.0.7 closed by remote host. (exit
          status 255);
          a line is not an event (the command is then ended);
          the slot's time limit passes (the command is then ended: TERM to
          its group, KILL 5 s later).
        Nothing of such a run is stored. Every finished run is stored
        (--store) under the station's name, with the slot's name as its
        slot.

        With --listen, the station serves a live page (below); without it,
        the terminal shows a table of the slots (redrawn in place on a
        terminal, else one line whenever a slot's state changes), and
        lines typed on standard input start slots: a slot's name starts
        it, an empty line starts every slot that is not running, and
        NAME=SERIAL gives the slot's next board its serial, as a scan does.

        Ending the station (Ctrl-C, SIGTERM, SIGHUP) ends every slot's
        command and its group: TERM, then KILL 5 s later. When the station
        itself is killed (kill -9), each command gets TERM at once
        (PR_SET_PDEATHSIG), and a small keeper process that outlives the
        station for that purpose ends their groups the same way.

        The live page (--listen HOST:PORT) is one self-contained page that
        follows the station by Server-Sent Events: one card per slot with
        its name, serial, state (PASS and FAIL large enough to read from a
        step away), tests done of the run's, elapsed time and the failing
        test with its reason; a start button per slot and one for all (a
        slot that is running refuses to start: 409); a field per slot for
        a scanned serial; and the station's first-pass yield of the day,
        from the store ("no store" without one). Its requests:
          GET  /                the page
          GET  /events          the state, as a Server-Sent Event at every change
          GET  /state           the state as JSON
          POST /start           start every slot that is not running
          POST /start/SLOT      start one slot
          POST /serial/SLOT     {"serial": "..."}: the slot's next serial
        Anything else is 404. A POST carries Content-Type
        application/json. The page listens on loopback unless told
        otherwise; listening beyond loopback needs --token FILE, and then
        every POST must carry "Authorization: Bearer TOKEN" (else 403);
        the page asks for the token and sends it, and it appears in no
        page and no log. Without a token, a POST must name the station by
        a loopback address (Host), so that no other site's page can start
        a run.

    station --demo N
        A simulated station: N slots (A, B, ..., at most 26), each a
        `quillbench demo` in a namespace of its own with its own serial
        (QBSIM-0001, ...). --fail-limit SLOT runs the demo's plan there
        with a modem limit the simulated board breaks; --die SLOT loses
        that board halfway through its run.

    help [COMMAND]
        Show this manual, or the options of one command (as COMMAND --help
        does).

OPTIONS
    An option that does not apply to the command is refused, as are
    --plain with --table and two reports naming one file.

    --junit FILE      Write a JUnit XML report to FILE (run, demo).
    --json FILE       Write a JSON report to FILE (run, demo).
    --html FILE       Write one self-contained HTML page to FILE: the tests,
                      their measurements against their limits, and plots
                      (run, demo).
                      Reports are written whole when the run ends, to a
                      temporary file beside FILE that then replaces it: a
                      run that is killed, or that fails to set up, leaves an
                      earlier FILE as it was. Through a symlink, the file it
                      points at is replaced and the link stays. FILE - is
                      standard output (the live display then goes to
                      standard error; only one report may name -), and so
                      is a path to it such as /dev/stdout. A device, FIFO
                      or socket is written in place, never replaced. A
                      report that cannot be written ("No space left on
                      device") is an error: exit status 2.
    --events FILE     Write the run as events to FILE (run, demo), or to
                      standard output for -: JSON Lines, one object a line,
                      flushed as they happen (see EVENTS).
    --table           Show a live table (the default on a terminal): a
                      header, one row per test with its state, number of
                      lines, verdict and last value, and a line with how
                      many tests are done and the time so far. Rows that do
                      not fit the terminal are left out: running and failed
                      tests come first, and a failed test's last console
                      line shows under its row. Colours only on a colour
                      terminal, and not when NO_COLOR is set.
    --plain           Show one plain line per result line (the default when
                      standard output is not a terminal). Bytes that are not
                      printable text are shown as \xNN.
    --console FILE    Append the programs' console output (their
                      quillbench(msg/warn/debug/error) lines, each after its
                      test's name) to FILE, or to standard output for -.
                      Without it, `run` in plain mode writes them to
                      standard error; the table and the demo do not show
                      them. The reports hold them in any case, up to each
                      test's first 200 and last 800 lines with a count of
                      those left out.
    --timeout SECONDS Whole-run time limit, 0 (none) up to 31536000 (365
                      days), overriding the plan's. When it passes, the run
                      is ended and every test still running fails with the
                      reason "run timeout" (a stream with enough values
                      passes).
    --bin DIR         Where launcher and the test programs are (default: the
                      plan's `bin`, else the directory of quillbench); run,
                      demo and check.
    --serial SERIAL   The board's serial number, as the operator or a
                      barcode scanner gives it (run, demo). Without it, run
                      reads the plan's [board] serial_file, then
                      /proc/device-tree/serial-number, then the Serial line
                      of /proc/cpuinfo; a value that is empty or all zeros
                      does not count. A run without a serial goes on and
                      says "no board serial". The demo's simulated board
                      has the serial QBSIM-0001.
    --station NAME    The test station, for the reports (run, demo).
    --operator NAME   Who ran the test, for the reports (run, demo).
    --only NAME[,NAME...]
                      run only: run only the tests of these names.
    --rerun-failed REPORT.json
                      run only: run only the tests that failed in that JSON
                      report (by test id).
    --list            run only: list the tests that would run, start nothing.
    --duration SECONDS
                      demo only: how long the simulated sensors stream
                      (default 8, at most 31536000); the time limit of every
                      pass = "values" test.
    --plan PLAN.toml  demo only: run this plan on the simulated board instead
                      of the demo's own.
    --store URL       Store the run in the results store at URL (run, demo,
                      and the store's commands; default: the environment
                      variable QUILLBENCH_STORE). The store is opened before
                      anything runs: a bad URL or a store that cannot be
                      reached is exit status 2, and nothing runs. The run's
                      JSON report is stored when the run ends, with the
                      --json file's path when there is one; a report that
                      cannot be stored is exit status 2. URLs:
                        sqlite:PATH or PATH   an SQLite file (WAL mode, so
                                      that several processes write it)
                        postgresql://[USER@]HOST[:PORT]/DATABASE
                                      (or postgres://) a PostgreSQL
                                      database shared by several stations;
                                      libpq's PG* variables and ~/.pgpass
                                      give what the URL leaves out. A URL
                                      with a password is refused: put the
                                      password in ~/.pgpass or PGPASSFILE.
                      A host of /PATH (postgresql:///DB?host=/run/x) is a
                      unix socket's directory.

  stats options:
    --plan NAME       Only runs of this plan: its path as the report gives
                      it, or its file name with or without .toml.
    --station S       Only runs of this station.
    --since DATE      Only runs that started at DATE or later: 2026-12-08
                      (local midnight), 2026-12-08T14:00 (local time), or a
                      time with Z or an offset (2026-12-08T14:00:00Z).
    --until DATE      Only runs that started before DATE; a date alone
                      takes in the whole day.
    --json FILE       Write the figures as JSON to FILE, under the names
                      of STATISTICS, with a schema_version of its own (1).
    --html FILE       Write the figures as one HTML page to FILE.

  station options:

    --listen HOST:PORT
                      Serve the live page there (port 0: any free one; the
                      address is printed). A HOST other than loopback
                      (127.0.0.1, ::1, localhost) needs --token.
    --token FILE      The first line of FILE (8 characters or more) is the
                      token that starting a run or setting a serial needs.
    --start           Start every slot as the station comes up.
    --once            End the station when every slot has finished a run;
                      exit status 0 only when every slot passed.
    --serial SLOT=SERIAL
                      The serial of the board in SLOT (again for each
                      slot). A serial scanned into the page, or typed as
                      NAME=SERIAL, goes before it, for the next run only;
                      without either, the board names itself.
    --store URL       Store every finished run (as above), with its slot.
    --demo N          The simulated station of N slots.
    --duration SECONDS
                      --demo: how long each simulated board's sensors
                      stream (default 8).
    --fail-limit SLOT --demo: that slot's board breaks a limit.
    --die SLOT        --demo: that slot's board dies halfway.

PLAN FILE
    A TOML file. Top-level keys (all optional except the tests):

        version = [1, 0, 0]     version numbers of the configuration image
        pass_through = 0        the launcher's first argument
        timeout = 120           whole-run limit in seconds (0: none;
                                at most 31536000)
        bin = "/usr/bin"        where the programs are (default: beside
                                quillbench)

    The board's serial number, when the board keeps it in a file:

        [board]
        serial_file = "/sys/fsl_otp/HW_OCOTP_CFG0"

    Settings become the configuration image: one table per main key, each
    integer a single word, each string a text.

        [settings.2g]
        device_node = "/dev/ttyUSB0"
        call_number = "10086"
        setup_delay = 5
        call_time = 30

    Tests, in the order the launcher walks them:

        [[test]]
        name = "imu"                 shown in the output (default: program)
        program = "imustreamcheck"   name on PATH or path, looked up in
                                     bin first
        id = 3                       test id (default: position, from 1);
                                     ids must differ
        background = true            run without waiting (default false)
        args = ["mpu6500", "iio:device0"]
                                     extra arguments after the three the
                                     launcher passes (sensor name, node name)
        timeout = 30                 per-test limit in seconds (at most
                                     31536000)
        pass = "values"              verdict rule, "status" (default) or
                                     "values"
        min_values = 3               with pass = "values": value lines needed
        tool = true                  a stand-alone tool (fillverify,
                                     flashpoke): args is its whole command line

    A bad plan is reported as FILE:LINE:COLUMN: error: TEXT, and nothing is
    started. Unknown keys are errors.

VERDICTS
    A verdict looks at the result lines and at how the program ended.
    status  The test passes when its last result line has status 0 and its
            program then exited with 0. A program killed by a signal fails
            ("killed by SIGSEGV after 'single level=-73 dB'"), one that
            exited otherwise fails ("exit status 3"), one that outlived its
            timeout fails ("timeout after 60 s").
    values  For the sensor streams, which run until they are stopped: the
            test passes when its time limit (or the run's end) stopped it
            after at least min_values value lines (status 0): "stopped after
            N values". A stream that ends by itself, with the tester's bare
            failure line or a crash, fails: "stream ended after N values".
    A failing test's reason ends with what its program last said was
    wrong: its last quillbench(error) line, or, for a program whose lines
    carry no level prefix, its last console line, as in: exit status 255:
    can't open /dev/mtd0(No such file or directory). Limits on what was
    never measured are one clause ("5 limits not measured").

    A result line whose id is no test of the plan, or whose test had not
    started or had already ended, or that is no result line at all, is a
    stray line: it changes no verdict or measurement, shows in the display,
    the summary and every report ("stray line for test 1, which had ended:
    '1 1'"), and fails the run (exit status 1, an error "run" in JUnit).
    A line cut short at the end of the run is one too. A result line or
    console line longer than 64 KiB is cut: its first 64 KiB are kept,
    followed by " [... N bytes dropped]".

    A test that was still running when the run was ended fails with the
    reason "run timeout" (or "interrupted"/"terminated"), unless it is a
    stream that passes as above; one that never started fails with "not
    run"; one that wrote nothing fails with "no result". When the run did
    not complete, the JUnit report holds an error for it.

    Each verdict has an outcome: pass; fail, when the board failed (a
    failure line, a broken limit, a timeout, a stream that ended by
    itself, a failing exit status); or error, when the test could not
    judge the board (its program could not be started or was killed by a
    signal quillbench did not send, or the run ended before it did). The
    summary shows PASS, FAIL or ERROR; JUnit has a failure or an error; a
    run with an error test is an error run.

CASE RUNNER
    Every test runs through quillbench-case, a small program installed
    beside quillbench. The table names a link to it in the run's private
    directory (qbN-PROGRAM, at most 19 characters), which comes first on
    PATH. It starts the real program with the launcher's three arguments and
    the test's args (a tool with its args alone) in a process group of its
    own, with a pseudo terminal as standard output and error, and tells
    quillbench when the program started, every console line it wrote, and
    how it ended (exit status or signal, and how long it ran). At the test's
    timeout it ends the program's group: TERM, then KILL 2 s later. It needs
    no shell and no other program, so it runs on a busybox-only board.

    fillverify and flashpoke write no result lines: their verdict is their
    exit status. 0 passes; 255 (their -1), 126 or 127 fails; a death by a
    signal fails; any other status (a driver's non-negative answer to
    flashpoke's request) passes.

REPORTS
    Every report carries the run's id (a UUID) and the board's serial,
    station and operator.

    The JUnit report has one testsuite (time, timestamp in UTC, hostname,
    the run id and board as properties run.id, board.serial, board.station
    and board.operator, the measurements as properties named after their
    test) with one testcase per test (time; a failure, or an error when the
    test could not judge the board, with the reason as its message and the
    test's last lines as its text; the result lines and console lines in
    system-out); stray lines go to the suite's system-err. Text that is not
    valid UTF-8, and control characters, appear as \xNN.

    The JSON report (schema_version 3) holds run_id, the tool and its
    version, the start time (ISO 8601, UTC), the host, board (model when
    the device tree names it, serial, serial_from, station, operator; null
    when not known), the plan's path and the SHA-256 of its text, the
    run's end (ended) and outcome (pass, fail or error), the counts passed,
    failed (not passed) and errors, stray_lines (text, at: seconds since
    the start, why), and per test: name, id, program, passed, outcome,
    reason, started, duration_seconds, program_end (exit_status or
    signal), measurements, console_lines (how many the program wrote),
    console_lines_left_out, console (the kept lines, a mark where some were
    left out) and lines (every result line: status and text). It is
    written as it is made, so a long run's report never sits whole in
    memory.

EVENTS
    With --events, the run is written as it happens, one JSON object a
    line, each with "event" and "at" (seconds since the run started):

      run_start   version (1; it goes up when a field changes meaning or
                  goes away), run_id, started, plan, plan_sha256, board
                  {serial, serial_from, station, operator}, tests [{index,
                  id, name, program}]
      test_start  index, id, name
      line        index, id, status, text (absent for a bare line)
      console     index, id, text
      test_end    index, id, name, passed, outcome, reason, measurements
      stray       text, why
      run_end     ended, outcome, passed, failed, errors, strays, and
                  report: the whole JSON report, as --json writes it

    Each test's events come in order: its start, its lines (its console
    lines anywhere among them), its end; events of tests that run side by
    side interleave. run_end is always the last event, and only a run that
    got to its end writes it: a stream without it stopped in the middle.

STATISTICS
    A run counts for the yield when it has a board serial and is not an
    error run. Runs without a serial and error runs are counted apart and
    not used. Boards are the distinct serials with at least one counted
    run; runs are taken in the order they started.

    first_pass_yield  boards whose first counted run passed / boards
    final_yield       boards whose last counted run passed / boards
    retest_rate       boards with more than one counted run / boards
    error_runs        error runs (a test that could not judge the board,
                      or a run that did not complete)
    pareto            the failing tests of the boards' first runs, by test
                      and reason (a broken limit without its measured
                      value, so that the boards that broke it count
                      together), most first, with percent and cumulative
                      percent
    capability        per limit (test, measurement, the statistic it
                      limits, its bounds): one value per board, its first
                      run's; n, mean, sample standard deviation (n - 1),
                      min, max, out_of_limits, lsl, usl,
                      Cp = (USL - LSL) / 6 sigma when both limits exist,
                      Cpk = min(USL - mean, mean - LSL) / 3 sigma, one-sided
                      with one limit. With fewer than 2 values, or sigma 0,
                      cp and cpk are null and note says why.

    The filters (--plan, --station, --since, --until) pick the runs
    first: a board's first run is its first run among those.
STATION FILE
    A TOML file:

        name = "line-3"          the station, for the store and the page
                                 (default: the host name)
        plan = "/usr/share/quillbench/examples/board.toml"
                                 the plan the boards run: {plan}
        timeout = 900            each slot's time limit in seconds
                                 (default 3600)

        [[slot]]
        name = "A"               1 to 32 letters, digits, '-', '_', '.'
        command = ["ssh", "-o", "BatchMode=yes", "root@10.0.0.7",
                   "quillbench", "run", "{plan}", "--events", "-",
                   "--serial", "{serial}"]
        timeout = 600            this slot's time limit

        [[slot]]
        name = "B"
        command = ["labgrid-client", "-p", "fixture-b", "ssh",
                   "quillbench", "run", "{plan}", "--events", "-",
                   "--serial", "{serial}"]

        [[slot]]
        name = "sim"
        command = ["quillbench", "demo", "--events", "-",
                   "--serial", "{serial}"]

    A command is an argument vector, run without a shell; its program (the
    first argument, found on PATH) must exist. In its other arguments
    {plan} is the station's plan, {slot} the slot's name and {serial} the
    board's serial; {{ and }} are braces. A slot with no serial for its
    board leaves out every argument that uses {serial}, and an option just
    before a lone "{serial}", so that the board names itself. The command
    writes the board's events (see EVENTS) to standard output; what it
    writes to standard error is kept for its last line.

    A bad station file (no slots, no plan, a program that does not exist,
    two slots of one name, an unknown placeholder, an unknown key) is
    reported as FILE:LINE:COLUMN: error: TEXT with exit status 2, and
    nothing is started.

EXIT STATUS
    0   every test passed
    1   a test failed, a stray line came, or the run was ended early
        (timeout, Ctrl-C, SIGTERM)
    2   usage error, bad plan, the run could not be set up (for example
        when /tmp/cmd_pipe is something other than a FIFO, or another run is
        reading it), or a report could not be written
    For station: 0 when every slot passed (--once), 1 when one did not or
    the station was ended, 2 for a usage error, a bad station file or a
    station that could not be set up (a page that cannot listen, a store
    that cannot be opened).

FILES
    /tmp/cmd_pipe              the result pipe; a FIFO that no process reads
                               is taken as left over and replaced
    /tmp/quillbench.PID-START-XXXXXX/
                               case-runner links and settings, the case
                               runners' socket, the table-mode console log;
                               named by its quillbench, removed by a later
                               run once that process is gone

EXAMPLES
    quillbench run /usr/share/quillbench/examples/board.toml --junit results.xml
    quillbench run board.toml --only imu,modem --plain
    quillbench run board.toml --rerun-failed last.json --json again.json
    quillbench check board.toml
    quillbench run board.toml --json - | jq .tests[].reason
    quillbench demo --json demo.json
    quillbench demo --plan my-board.toml --duration 20
    quillbench run board.toml --serial SN1234 --store sqlite:/var/lib/quillbench/runs.db
    QUILLBENCH_STORE=postgresql://station7@db.factory/quillbench quillbench run board.toml
    quillbench store import /srv/reports/*.json --store sqlite:runs.db
    quillbench stats --store sqlite:runs.db --plan board --since 2026-12-01 --html stats.html
    quillbench history SN1234 --store sqlite:runs.db
    quillbench station line-3.toml --listen 127.0.0.1:8080
    quillbench station --demo 4 --fail-limit B --die C --listen 127.0.0.1:8080
    quillbench station line-3.toml --start --once --serial A=SN0042
)";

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
  --store URL         store the run in the results store (default:
                      QUILLBENCH_STORE); sqlite:PATH, PATH or postgresql://...

Exit status: 0 all passed, 1 a test failed or the run was ended early,
2 usage error, bad plan, setup error or a run that could not be stored.
See 'quillbench help' for more.
)";

// This text is kept apart from the manual's check entry and from run_help, so a change to the
// check command's options or exit status belongs in each text that describes it. Both this text
// and the manual give status 2 for anything found.
inline const char *check_help = R"(Usage: quillbench check [--bin DIR] PLAN.toml

Reads the plan, reports errors as FILE:LINE:COLUMN, lists the tests and
reports what would fail at run time (a missing launcher or program, a
sensor tester without its sensor arguments); nothing is started. Exit
status 0 for a good plan, 2 otherwise.

  --bin DIR           where launcher and the programs are
)";

// Its defaults must agree with the manual's OPTIONS and demo entries: a duration of 8 seconds and
// the serial QBSIM-0001. The note on --store says that a sqlite path under /tmp names the caller's
// /tmp, not the demo's private tmpfs.
inline const char *demo_help = R"(Usage: quillbench demo [OPTIONS]

Runs a full batch (examples/demo.toml, built in) against a simulated board
in a private namespace; the programs run unmodified.

  --duration SECONDS  how long the simulated sensors stream (default 8)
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
  --store URL         store the run in the results store (default:
                      QUILLBENCH_STORE); stored from outside the demo's
                      private namespace, so a path under /tmp is the caller's

See 'quillbench help' for more.
)";

// The three exit statuses (0 every call succeeded, 1 one failed, 2 usage or an unreadable report)
// repeat the manual's report entry. The text gives --lava as the only form, so adding a form means
// changing both texts.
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

// The second usage line is indented by seven spaces, the length of "Usage: ", so the two
// quillbench commands line up; station_help uses the same layout.
inline const char *store_help = R"(Usage: quillbench store init [URL]
       quillbench store import [--store URL] REPORT.json...

init creates the results store's schema at URL, or upgrades an older one.
import stores the runs of JSON reports (run --json), each once by its run
id; every file is checked first, and when one cannot be read nothing is
stored.

  --store URL         the store (default: QUILLBENCH_STORE): sqlite:PATH,
                      PATH, or postgresql://[USER@]HOST[:PORT]/DATABASE
                      (passwords in ~/.pgpass, never in the URL)

Exit status: 0 done, 2 usage error, a bad report or a store that cannot be
used.
)";

// The definitions it points to are in the manual's STATISTICS section. With LSL 0, USL 6, mean 2
// and sigma 0.5, those formulas give Cp = 6 / 3 = 2 and Cpk = min(6 − 2, 2 − 0) / 1.5 = 2 / 1.5 ≈
// 1.33.
inline const char *stats_help = R"(Usage: quillbench stats [OPTIONS]

Yield, failures and capability over the stored runs: boards, first-pass
yield, final yield, retest rate, error runs, the failures of first runs
(Pareto) and Cp/Cpk per limit from each board's first run.

  --store URL         the store (default: QUILLBENCH_STORE)
  --plan NAME         only runs of this plan (path, or file name)
  --station S         only runs of this station
  --since DATE        only runs started then or later (2026-12-08,
                      2026-12-08T14:00, 2026-12-08T14:00:00Z)
  --until DATE        only runs started before (a date: the whole day)
  --json FILE         write the figures as JSON
  --html FILE         write the figures as one HTML page with charts

See 'quillbench help' (STATISTICS) for the definitions.
)";

// Exit status 1 for a serial with no stored run matches the manual's history entry; it is not an
// error status, which stays 2.
inline const char *history_help = R"(Usage: quillbench history [--store URL] SERIAL

Every stored run of one board, oldest first: start, outcome, station,
failing tests and the path of each run's report.

  --store URL         the store (default: QUILLBENCH_STORE)

Exit status: 0 runs shown, 1 no run of the board, 2 usage error or a store
that cannot be used.
)";

// The exit statuses follow the manual's EXIT STATUS for station. Status 0 is reachable only with
// --once, since the station otherwise runs until it is ended, which gives 1.
inline const char *station_help = R"(Usage: quillbench station [OPTIONS] STATION.toml
       quillbench station --demo N [OPTIONS]

Tests several boards side by side, one slot of a fixture each: each slot's
command runs quillbench for its board and writes the board's events to
standard output. A live page (--listen) or a table on the terminal shows
every slot.

  --listen HOST:PORT  serve the live page there (loopback unless told otherwise)
  --token FILE        the token that starting a run needs (needed beyond loopback)
  --start             start every slot as the station comes up
  --once              end when every slot has finished a run
  --serial SLOT=SERIAL
                      the serial of the board in SLOT (again for each slot)
  --store URL         store every finished run (default: QUILLBENCH_STORE)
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

// The commands listed here are exactly the names other than help that command_help accepts. A new
// command needs its name here, its own text and a branch in command_help.
inline const char *help_help = R"(Usage: quillbench help [COMMAND]

Shows the manual, or the help of one command: run, check, demo, report,
store, stats, history, station.
)";

// The help of `command`, or null for an unknown one.
inline const char *command_help(const std::string &command)
{
    // Each branch compares the whole argument exactly and by case, so "Run" or "store import"
    // gives null; the caller must pass the bare command word. The names are distinct, so the order
    // of the tests does not change the result. The full manual, help_text, is never returned here.
    if (command == "run")
        return run_help;
    if (command == "check")
        return check_help;
    if (command == "demo")
        return demo_help;
    if (command == "report")
        return report_help;
    if (command == "store")
        return store_help;
    if (command == "stats")
        return stats_help;
    if (command == "history")
        return history_help;
    if (command == "station")
        return station_help;
    if (command == "help")
        return help_help;
    // Null leaves it to the caller to treat the name as unknown.
    return nullptr;
}

} // namespace quillbench
