// quillbench: the front end that runs a batch of board tests.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "help.h"
#include "lava.h"
#include "plan.h"
#include "reports.h"
#include "run.h"
#include "text.h"

#ifdef QB_HAVE_STORE
#include "spool.h"
#include "store.h"
#endif

#ifdef QB_HAVE_SIM
#include "board.h"
#include "sandbox.h"
#endif

#ifdef QB_HAVE_STATION
#include "station.h"
#endif

using namespace quillbench;

namespace {

#ifndef QB_HAVE_STORE
// Reports a store request that this build cannot serve and returns the setup status, so callers
// can return its result directly.
int no_store()
{
    fprintf(stderr, "quillbench: this build has no results store (--store, QUILLBENCH_STORE, store, stats, history): "
                    "it is built on a station with SQLite's and libpq's headers\n");
    return exit_setup;
}
#endif

// Prints the complaint and a pointer to the general help or to the command's help: with command
// "run" the hint reads "quillbench run --help". Always returns exit_setup, so every usage error
// exits with the same status.
int usage(const std::string &what, const std::string &command = "")
{
    fprintf(stderr, "quillbench: %s\nTry 'quillbench %s--help'.\n", what.c_str(), command.empty() ? "" : (command + " ").c_str());
    return exit_setup;
}

// Holds everything the command line sets; parse_args fills it, and main turns it into RunOptions
// and a Plan.
struct Args {
    std::string command;
    std::string plan;
    std::string junit, json, html, console, events, bin;
    std::string demo_plan; // demo --plan
    std::string serial, station, operator_name;
    std::string store; // --store URL
    std::string state; // --state DIR
    RunOptions::Display display = RunOptions::Display::automatic;
    // Stays -1 unless --timeout is given, because number_of accepts only values from 0 up.
    double timeout = -1;
    // The seconds the demo's sensor streams run; only the demo reads it.
    double duration = 8;
    // --only may be repeated, and each occurrence adds its names.
    std::vector<std::string> only;
    std::string rerun_failed;
    bool list = false;
    bool lava = false, dry_run = false;
    bool help = false;
    std::vector<std::string> given; // the options as given, for the per-command check
};

// Accepts only a whole decimal number of seconds from 0 up to max_seconds. "1.5" passes, "1.5s"
// fails on the trailing text and "-1" fails. NaN also fails, because !(v >= 0) is true for it. An
// overflowing value sets errno and is refused as well.
bool number_of(const char *text, double &out)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > max_seconds)
        return false;
    out = v;
    return true;
}

// The commands an option applies to.
const char *commands_of(const std::string &option)
{
    if (option == "--only" || option == "--rerun-failed" || option == "--list")
        return "run";
    if (option == "--duration" || option == "--plan")
        return "demo";
    if (option == "--lava" || option == "--dry-run")
        return "report";
    if (option == "--bin")
        return "run demo check";
    return "run demo";
}

// Splits at commas and drops empty pieces: "a,,b," gives a and b, and "," gives nothing, which
// --only then refuses. Letting start reach list.size() makes the last piece count when no comma
// follows it.
std::vector<std::string> names_of(const std::string &list)
{
    std::vector<std::string> names;
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        if (comma > start)
            names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

// Returns -1 when the arguments are fine, else the exit status.
int parse_args(int argc, char **argv, Args &args)
{
    // Options and positionals may be mixed in any order. The loop stops at the first error, so
    // arguments after it are never looked at.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string inline_value;
        bool has_inline = split_inline_value(arg, inline_value);
        // Returns the inline value when there was one; otherwise it consumes the next argument by
        // advancing i, so both spellings act the same. Returns nullptr when the arguments run out.
        auto value = [&]() -> const char * {
            if (has_inline)
                return inline_value.c_str();
            return i + 1 < argc ? argv[++i] : nullptr;
        };
        bool takes_value = arg == "--junit" || arg == "--json" || arg == "--html" || arg == "--console" ||
                           arg == "--events" || arg == "--bin" ||
                           arg == "--timeout" || arg == "--duration" || arg == "--only" || arg == "--rerun-failed" ||
                           arg == "--plan" || arg == "--serial" || arg == "--station" || arg == "--operator" ||
                           arg == "--store" || arg == "--state";
        // An inline value on an option that takes none is an error rather than being ignored.
        if (has_inline && !takes_value)
            return usage(arg + " takes no value");
        if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if (arg == "--version") {
            // --version answers at once, before any later argument is read.
            printf("quillbench %s\n", QB_VERSION);
            return exit_passed;
        } else if (arg == "--junit" || arg == "--json" || arg == "--html" || arg == "--console" || arg == "--events" ||
                   arg == "--bin" || arg == "--rerun-failed" || arg == "--plan" || arg == "--serial" || arg == "--station" ||
                   arg == "--operator" || arg == "--store" || arg == "--state") {
            // The ternary chain picks the string that receives the value; any name that reaches
            // the end of the chain is --bin. An empty value is refused like a missing one.
            const char *v = value();
            if (v == nullptr || *v == '\0')
                return usage(arg + " needs a value");
            (arg == "--junit"          ? args.junit
             : arg == "--json"         ? args.json
             : arg == "--html"         ? args.html
             : arg == "--console"      ? args.console
             : arg == "--events"       ? args.events
             : arg == "--rerun-failed" ? args.rerun_failed
             : arg == "--plan"         ? args.demo_plan
             : arg == "--serial"       ? args.serial
             : arg == "--station"      ? args.station
             : arg == "--operator"     ? args.operator_name
             : arg == "--store"        ? args.store
             : arg == "--state"        ? args.state
                                       : args.bin) = v;
        } else if (arg == "--timeout" || arg == "--duration") {
            const char *v = value();
            double seconds;
            // A missing value and a bad number share one message.
            if (v == nullptr || !number_of(v, seconds))
                return usage(arg + " needs a number of seconds, 0 up to 31536000 (365 days)");
            (arg == "--timeout" ? args.timeout : args.duration) = seconds;
        } else if (arg == "--only") {
            const char *v = value();
            std::vector<std::string> names = v ? names_of(v) : std::vector<std::string>{};
            if (names.empty())
                return usage("--only needs test names, NAME[,NAME...]");
            args.only.insert(args.only.end(), names.begin(), names.end());
        } else if (arg == "--table" || arg == "--plain") {
            auto wanted = arg == "--table" ? RunOptions::Display::table : RunOptions::Display::plain;
            // Repeating the same option is allowed; only mixing --plain with --table is an error.
            if (args.display != RunOptions::Display::automatic && args.display != wanted)
                return usage("--plain and --table exclude each other");
            args.display = wanted;
        } else if (arg == "--list") {
            args.list = true;
        } else if (arg == "--lava" || arg == "--dry-run") {
            (arg == "--lava" ? args.lava : args.dry_run) = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option " + arg, args.command);
        } else if (args.command.empty()) {
            // The first word that is not an option is the command, and the second is the plan. For
            // help the second word names a topic, and for report it is the JSON file.
            args.command = arg;
            // The continue keeps positionals out of `given`, which only the per-command check
            // reads.
            continue;
        } else if (args.plan.empty()) {
            args.plan = arg;
            continue;
        } else {
            return usage("unexpected argument " + arg, args.command);
        }
        if (arg != "--help" && arg != "-h")
            args.given.push_back(arg);
    }
    // "help" is answered before --help and before the command checks, so "help run" prints the run
    // help even though run itself would need a plan.
    if (args.command == "help") {
        if (args.plan.empty()) {
            fputs(help_text, stdout);
            return exit_passed;
        }
        const char *text = command_help(args.plan);
        if (text == nullptr)
            return usage("no help for " + args.plan + " (commands: run, check, demo, report, store, stats, history, station, help)");
        fputs(text, stdout);
        return exit_passed;
    }
    if (args.help) {
        // --help without a command prints the general help; with a command it prints that
        // command's own help, which must exist.
        const char *text = args.command.empty() ? help_text : command_help(args.command);
        if (text == nullptr)
            return usage("unknown command " + args.command + " (run, check, demo, report, store, stats, history, station or help)");
        fputs(text, stdout);
        return exit_passed;
    }
    if (args.command.empty())
        return usage("no command given (run, check, demo, report, store, stats, history, station or help)");
    if (command_help(args.command) == nullptr)
        return usage("unknown command " + args.command + " (run, check, demo, report, store, stats, history, station or help)");
    // Only run and check need the plan positional; demo refuses it and takes --plan instead.
    if ((args.command == "run" || args.command == "check") && args.plan.empty())
        return usage(args.command + " needs a plan file", args.command);
    if (args.command == "report" && (args.plan.empty() || !args.lava))
        return usage("report needs --lava and a JSON report file", args.command);
    if (args.command == "demo" && !args.plan.empty())
        return usage("demo takes its plan with --plan FILE", args.command);
    // Each option must have the command in its list. For example, --only with demo fails because "
    // demo " is not found in " run ". The spaces around both strings keep a command name from
    // matching inside a longer word.
    for (const auto &option : args.given) {
        std::string commands = commands_of(option);
        if ((" " + commands + " ").find(" " + args.command + " ") == std::string::npos) {
            return usage(option + " does not apply to " + args.command + " (only to " +
                             (commands == std::string("run demo") ? "run and demo" : commands == std::string("run demo check") ? "run, demo and check" : commands) + ")",
                         args.command);
        }
    }
    return -1;
}

// The reports of a run, and the programs' console: checked before anything
// else (a bad path is a setup error, and the demo changes its root after
// this), written when the run ends.
struct Reports {
    // Holds one ReportFile per option. RunOptions later keeps pointers to junit, json and html, so
    // this object must outlive the run.
    ReportFile junit, json, html, console, events;

    bool prepare(const Args &args, RunOptions &options)
    {
        // Ties each option to its path in args and to its ReportFile here, so the three checks
        // below walk them in the same order.
        struct Named {
            const char *option;
            const std::string &path;
            ReportFile &file;
        } named[] = {{"--junit", args.junit, junit}, {"--json", args.json, json}, {"--html", args.html, html},
                     {"--console", args.console, console}, {"--events", args.events, events}};
        constexpr size_t count = sizeof named / sizeof named[0];
        std::string why;
        for (const auto &n : named) {
            // Each named path is prepared first. The first one that fails stops everything, with a
            // message that names it as a console file, events or a report.
            if (!n.path.empty() && !n.file.prepare(n.path, why)) {
                std::string what = n.option == std::string("--console") ? "console file"
                                   : n.option == std::string("--events")  ? "events"
                                                                         : "report";
                fprintf(stderr, "quillbench: can't write the %s %s: %s\n", what.c_str(), n.path.c_str(), why.c_str());
                return false;
            }
        }
        // Every pair of named paths is compared once (k > i). Two options that name the same file,
        // or that both name standard output, therefore fail before either one is written.
        for (size_t i = 0; i < count; i++) {
            for (size_t k = i + 1; k < count && !named[i].path.empty(); k++) {
                if (named[k].path.empty() || !named[i].file.same_file(named[k].file))
                    continue;
                if (named[i].file.to_stdout())
                    fprintf(stderr, "quillbench: %s and %s both name standard output; only one may\n", named[i].option,
                            named[k].option);
                else
                    fprintf(stderr, "quillbench: %s and %s name the same file %s\n", named[i].option, named[k].option,
                            named[k].path.c_str());
                return false;
            }
        }
        for (const auto &n : named) {
            // Standard output carries the report: the display goes aside.
            if (!n.path.empty() && n.file.to_stdout())
                options.screen = stderr;
        }
        // The console and events streams are opened only after the checks above, and their
        // descriptors go to RunOptions; a negative descriptor means failure.
        if (!args.console.empty()) {
            options.console_fd = console.open_stream(true, why);
            if (options.console_fd < 0) {
                fprintf(stderr, "quillbench: can't write the console file %s: %s\n", args.console.c_str(), why.c_str());
                return false;
            }
        }
        if (!args.events.empty()) {
            options.events_fd = events.open_stream(false, why);
            options.events_path = args.events;
            if (options.events_fd < 0) {
                fprintf(stderr, "quillbench: can't write the events %s: %s\n", args.events.c_str(), why.c_str());
                return false;
            }
        }
        // A pointer is null when its option was not given.
        options.junit = args.junit.empty() ? nullptr : &junit;
        options.json = args.json.empty() ? nullptr : &json;
        options.html = args.html.empty() ? nullptr : &html;
        return true;
    }

    // After the run: a report that could not be written is an error of its
    // own, whatever the tests did.
    int finish(int status)
    {
        // Only the three reports are looked at, and only once they have been written; console and
        // events are not checked here. Any error replaces the tests' status with exit_setup.
        for (ReportFile *report : {&junit, &json, &html}) {
            if (report->written() && !report->error().empty()) {
                fprintf(stderr, "quillbench: %s: %s\n", report->path().c_str(), report->error().c_str());
                status = exit_setup;
            }
        }
        return status;
    }
};

// Where launcher and the programs are: --bin, else the plan's `bin`, else
// beside quillbench.
std::string bin_dir_for(const Args &args, const Plan &plan)
{
    return !args.bin.empty() ? args.bin : !plan.bin_dir.empty() ? plan.bin_dir : own_dir();
}

// --only and --rerun-failed: the tests to keep, in the plan's order.
// Returns -1 when there is something to run, else the exit status.
int select_tests(const Args &args, Plan &plan)
{
    // Every --only name must be a test of the plan; otherwise the known tests are listed and
    // nothing runs. The set drops duplicate names.
    if (!args.only.empty()) {
        std::set<std::string> wanted(args.only.begin(), args.only.end());
        for (const auto &name : wanted) {
            if (std::none_of(plan.tests.begin(), plan.tests.end(), [&](const TestSpec &t) { return t.name == name; })) {
                std::string known;
                for (const auto &t : plan.tests)
                    known += (known.empty() ? "" : ", ") + t.name;
                fprintf(stderr, "quillbench: --only: %s has no test named %s (tests: %s)\n", plan.source.c_str(),
                        name.c_str(), known.c_str());
                return exit_setup;
            }
        }
        // erase_if keeps the surviving tests in the plan's order, whatever order --only gave.
        std::erase_if(plan.tests, [&](const TestSpec &t) { return !wanted.count(t.name); });
    }
    // When both options are given, the tests kept are those named by --only that also failed in
    // the report.
    if (!args.rerun_failed.empty()) {
        std::set<int32_t> failed;
        try {
            std::ifstream file(args.rerun_failed, std::ios::binary);
            if (!file)
                throw std::runtime_error(std::string("can't read it(") + strerror(errno) + ")");
            // A missing "tests", "passed" or "id" key, a wrong type or a parse error throws and
            // reaches the catch below as a setup error. Tests are matched by id, not by name.
            nlohmann::json report = nlohmann::json::parse(file);
            for (const auto &t : report.at("tests"))
                if (!t.at("passed").get<bool>())
                    failed.insert(t.at("id").get<int32_t>());
        } catch (const std::exception &error) {
            fprintf(stderr, "quillbench: --rerun-failed %s: not a quillbench JSON report: %s\n", args.rerun_failed.c_str(),
                    error.what());
            return exit_setup;
        }
        std::erase_if(plan.tests, [&](const TestSpec &t) { return !failed.count(t.id); });
        // When no failed test is left, the result is a pass, not an error: there is nothing to
        // rerun.
        if (plan.tests.empty()) {
            fprintf(stderr, "quillbench: --rerun-failed %s: no test of this plan failed there; nothing to run\n",
                    args.rerun_failed.c_str());
            return exit_passed;
        }
    }
    return -1;
}

#ifdef QB_HAVE_SIM
std::string find_shim()
{
    // Tries the shim in the install's lib directories first and the build tree's copy last. The
    // first readable candidate is returned as an absolute path when realpath resolves it; an empty
    // string means none was found.
    std::string dir = own_dir();
    for (const std::string &candidate :
         {dir + "/../lib/libqb_ioctl_shim.so", dir + "/../" QB_INSTALL_LIBDIR "/quillbench/libqb_ioctl_shim.so",
          std::string(QB_SHIM_BUILD_PATH)}) {
        if (access(candidate.c_str(), R_OK) == 0) {
            char real[4096];
            return realpath(candidate.c_str(), real) ? std::string(real) : candidate;
        }
    }
    return "";
}

// The demo's plan: the file named by --plan, or the built-in one without
// the tests of programs that are not built. Throws PlanError.
Plan demo_plan(const Args &args, RunOptions &options)
{
    // A plan from --plan runs as written. Only the built-in plan drops the tests whose program is
    // not an executable file in bin_dir, and it names each one on the screen. bin_dir is set first
    // because that check needs it.
    bool own = args.demo_plan.empty();
    Plan plan = own ? parse_plan_text(demo_plan_text, "demo") : parse_plan_file(args.demo_plan);
    options.bin_dir = bin_dir_for(args, plan);
    if (!own)
        return plan;
    std::string left_out;
    std::erase_if(plan.tests, [&](const TestSpec &test) {
        if (access((options.bin_dir + "/" + test.program).c_str(), X_OK) == 0)
            return false;
        left_out += " " + test.program;
        return true;
    });
    if (!left_out.empty())
        fprintf(options.screen, "quillbench: demo without%s (not built)\n", left_out.c_str());
    return plan;
}

int demo(const Args &args, RunOptions &options, Plan &plan)
{
    // The shim is looked for before the sandbox is entered; an empty path stops the demo as a
    // setup error.
    std::string shim = find_shim();
    if (shim.empty()) {
        fprintf(stderr, "quillbench: can't find the ioctl shim libqb_ioctl_shim.so\n");
        return exit_setup;
    }
    std::string why;
    // Still single-threaded here, as entering a user namespace requires.
    if (!qbsim::enter_sandbox(why, {options.bin_dir, shim})) {
        fprintf(stderr, "quillbench: the demo needs a private mount namespace: %s\n", why.c_str());
        return exit_setup;
    }
    block_run_signals();
    // The streams are healthy for as long as the board runs; each one's time
    // limit ends it after the demo's duration, and passes it.
    SimBoard board(args.duration + 60);
    try {
        board.build();
    } catch (const std::exception &error) {
        fprintf(stderr, "quillbench: can't set up the simulated board: %s\n", error.what());
        return exit_setup;
    }
    for (auto &test : plan.tests) {
        // Only tests passed by their values get the demo's duration as their timeout. With
        // --duration 20, each stream runs 20 s while the board lasts 80 s.
        if (test.pass == PassRule::values)
            test.timeout = args.duration;
    }
    // The shim's environment is added to the programs' environment and overwrites any entries with
    // the same names in options.env.
    for (const auto &[name, value] : qbsim::shim_env(shim))
        options.env[name] = value;
    if (options.console_fd < 0)
        options.console = "/dev/null"; // the programs' chatter is kept only on request
    // The board starts when this callback is given true and stops when it is given false.
    options.on_launch = [&board](bool started) {
        if (started)
            board.start();
        else
            board.stop();
    };
    // A --serial given on the command line wins over the simulated board's own serial.
    if (options.board.serial.empty()) {
        options.board.serial = SimBoard::serial;
        options.board.serial_from = "simulated";
    }
    fprintf(options.screen, "quillbench: demo on a simulated board (serial %s), sensor streams for %g s\n",
            visible_text(options.board.serial).c_str(), args.duration);
    fflush(options.screen);
    return run_plan(plan, options);
}
#endif

#ifdef QB_HAVE_STORE
// Where the reports of runs and demos wait for the store.
std::string run_spool(const Args &args)
{
    // The run spool is the spool/run directory under spool::state_dir of --state.
    return spool::state_dir(args.state) + "/spool/run";
}
#endif

// The store a run or demo names (--store, else QUILLBENCH_STORE), checked
// before anything runs: false (the exit status is 2) when it cannot be
// used. Empty `url`: no store.
bool prepare_store(const Args &args, [[maybe_unused]] std::string &url)
{
#ifdef QB_HAVE_STORE
    // An empty URL means no store and passes. Otherwise the store is checked, together with the
    // run spool, before anything runs.
    url = store::store_for_run(args.store);
    return url.empty() || store::check_store_for_run(url, run_spool(args));
#else
    // Without store support, naming a store by option or by a non-empty QUILLBENCH_STORE is
    // refused; an empty variable counts as unset.
    const char *env = getenv("QUILLBENCH_STORE");
    if (args.store.empty() && (env == nullptr || *env == '\0'))
        return true;
    no_store();
    return false;
#endif
}

// Runs `run` and, with a store, stores its JSON report: the run writes a
// copy of it into memory for the store. The reports' own errors count
// where the run ran (with `separate`, a child process).
int run_with_store([[maybe_unused]] const Args &args, [[maybe_unused]] const std::string &url, [[maybe_unused]] RunOptions &options,
                   [[maybe_unused]] bool separate, Reports &reports, const std::function<int()> &run)
{
#ifdef QB_HAVE_STORE
    // Only a JSON report written to a regular file passes its path to the store; a report on
    // standard output, or no JSON report at all, passes "". The run's JSON copy is pointed at the
    // capture stream before the run starts.
    if (!url.empty()) {
        std::string report_path = options.json != nullptr && options.json->is_file() ? options.json->path() : "";
        return store::run_and_store(url, run_spool(args), report_path, separate, options.screen, [&](store::ReportCapture &capture) {
            options.json_copy = capture.stream();
            return reports.finish(run());
        });
    }
#endif
    // Without a store, the run's status goes straight through finish.
    return reports.finish(run());
}

} // namespace

int main(int argc, char **argv)
{
    // The station has options of its own.
    if (argc > 1 && strcmp(argv[1], "station") == 0) {
#ifdef QB_HAVE_STATION
        // The station gets argv shifted by one, so its argv[0] is "station".
        return station::command(argc - 1, argv + 1);
#else
        fprintf(stderr, "quillbench: this build has no station; it runs on the host that drives the boards\n");
        return exit_setup;
#endif
    }
    // The store's commands have options of their own.
    if (argc > 1 && (strcmp(argv[1], "store") == 0 || strcmp(argv[1], "stats") == 0 || strcmp(argv[1], "history") == 0)) {
#ifdef QB_HAVE_STORE
        // The store commands get every argument after the program name, starting with the command
        // word.
        return store::command(std::vector<std::string>(argv + 1, argv + argc));
#else
        return no_store();
#endif
    }
    Args args;
    int status = parse_args(argc, argv, args);
    // -1 means go on. A status of 0 or more is an exit status, including the pass after help or
    // --version.
    if (status >= 0)
        return status;

    // report needs no plan, board or report files: it reads args.plan as the JSON file.
    if (args.command == "report")
        return lava_report(args.plan, args.dry_run);

    RunOptions options;
    options.display = args.display;
    options.timeout = args.timeout;
    options.board.station = args.station;
    options.board.operator_name = args.operator_name;
    // An invalid --serial is a usage error; a valid one is recorded as coming from the option.
    if (!args.serial.empty()) {
        if (std::string why = serial_error(args.serial); !why.empty())
            return usage("--serial: " + why, args.command);
        options.board.serial = args.serial;
        options.board.serial_from = "option";
    }

    // The demo never reaches the run path below; a build without the simulated board refuses it as
    // a setup error.
    if (args.command == "demo") {
#ifdef QB_HAVE_SIM
        // The store is checked before the reports are opened, which empties
        // their files.
        std::string store_url;
        if (!prepare_store(args, store_url))
            return exit_setup;
        Reports reports;
        if (!reports.prepare(args, options))
            return exit_setup;
        Plan plan;
        try {
            plan = demo_plan(args, options);
        } catch (const PlanError &error) {
            fprintf(stderr, "%s\n", error.what());
            return exit_setup;
        }
        // The demo changes its root: with a store it runs in a child, and
        // this process stores the report where the caller meant.
        return run_with_store(args, store_url, options, true, reports, [&] { return demo(args, options, plan); });
#else
        fprintf(stderr, "quillbench: this build has no simulated board; use 'quillbench run'\n");
        return exit_setup;
#endif
    }

    // Run signals are blocked before the plan is parsed, for run, check and --list alike.
    block_run_signals();
    Plan plan;
    try {
        plan = parse_plan_file(args.plan);
    } catch (const PlanError &error) {
        fprintf(stderr, "%s\n", error.what());
        return exit_setup;
    }
    options.bin_dir = bin_dir_for(args, plan);
    // check stops right after parsing, before --only or --rerun-failed apply. --list runs the same
    // check, but only on the selected tests.
    if (args.command == "check")
        return check(plan, options.bin_dir);
    if ((status = select_tests(args, plan)) >= 0)
        return status;
    if (args.list)
        return check(plan, options.bin_dir);

    // A serial the board gives that cannot be one stops the run before
    // anything is opened or emptied.
    if (options.board.serial.empty() && !find_board_serial(plan, options.board))
        return exit_setup;
    std::string store_url;
    if (!prepare_store(args, store_url))
        return exit_setup;
    Reports reports;
    if (!reports.prepare(args, options))
        return exit_setup;
    // A missing serial is only a warning, and the run goes on without one.
    if (options.board.serial.empty())
        fprintf(stderr, "quillbench: no board serial (give --serial, or the plan's [board] serial_file)\n");
    // separate is false, so the run stays in this process.
    return run_with_store(args, store_url, options, false, reports, [&] { return run_plan(plan, options); });
}
