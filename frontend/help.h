// The text of `quillbench --help`.
#pragma once

namespace quillbench {

inline const char *help_text =
    R"(NAME
    quillbench - run a batch of board tests and show their results

SYNOPSIS
    quillbench run [OPTIONS] PLAN.toml
    quillbench check PLAN.toml
    quillbench demo [OPTIONS] [--duration SECONDS]
    quillbench --help | --version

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
        by its time limit, so the demo ends by itself. Programs that are not built are left out.

OPTIONS
    --junit FILE      Write a JUnit XML report to FILE.
    --json FILE       Write a JSON report to FILE.
    --html FILE       Write one self-contained HTML page to FILE: the tests,
                      their measurements against their limits, and plots.
    --table           Show a live table (the default on a terminal): one row
                      per test with its state, number of lines, verdict and
                      last value.
    --plain           Show one plain line per result line (the default when
                      standard output is not a terminal).
    --console FILE    Append the programs' console output (their
                      quillbench(msg/warn/debug/error) lines) to FILE. Without
                      it the console output goes to standard error in plain
                      mode and is dropped in table mode.
    --timeout SECONDS Whole-run time limit, overriding the plan's. When it
                      passes, the run is ended and every test still running
                      fails with the reason "run timeout" (a stream with
                      enough values passes).
    --bin DIR         Where launcher and the test programs are (default: the
                      plan's `bin`, else the directory of quillbench).
    --duration SECONDS
                      demo only: how long the simulated sensors stream.

PLAN FILE
    A TOML file. Top-level keys (all optional except the tests):

        version = [1, 0, 0]     version numbers of the configuration image
        pass_through = 0        the launcher's first argument
        timeout = 120           whole-run limit in seconds (0: none)
        bin = "/opt/quillbench/bin"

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
        timeout = 30                 per-test limit in seconds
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
    A test that was still running when the run was ended fails with the
    reason "run timeout" (or "interrupted"/"terminated"), unless it is a
    stream that passes as above; one that never started fails with "not
    run"; one that wrote nothing fails with "no result". When the run did
    not complete, the JUnit report holds an error for it.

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

EXIT STATUS
    0   every test passed
    1   a test failed, or the run was ended early (timeout, Ctrl-C, SIGTERM)
    2   usage error, bad plan, or the run could not be set up (for example
        when /tmp/cmd_pipe is something other than a FIFO, or another run is
        reading it)

FILES
    /tmp/cmd_pipe              the result pipe; a FIFO that no process reads
                               is taken as left over and replaced
    /tmp/quillbench.XXXXXX/    case-runner links and settings, the case
                               runners' socket, the table-mode console log

EXAMPLES
    quillbench run examples/board.toml --junit results.xml
    quillbench check examples/board.toml
    quillbench demo --json demo.json
)";

} // namespace quillbench
