// quillbench: the front end that runs a batch of board tests.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "help.h"
#include "plan.h"
#include "run.h"

#ifdef QB_HAVE_SIM
#include "board.h"
#include "sandbox.h"
#endif

using namespace quillbench;

namespace {

int usage(const char *what)
{
    fprintf(stderr, "quillbench: %s\nTry 'quillbench --help'.\n", what);
    return exit_setup;
}

struct Args {
    std::string command;
    std::string plan;
    std::string junit, json, console, bin, html;
    RunOptions::Display display = RunOptions::Display::automatic;
    double timeout = -1;
    double duration = 8;
};

bool number_of(const char *text, double &out)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 86400.0 * 365)
        return false;
    out = v;
    return true;
}

// Returns -1 when the arguments are fine, else the exit status.
int parse_args(int argc, char **argv, Args &args)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc)
                return nullptr;
            (void)name;
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(help_text, stdout);
            return exit_passed;
        } else if (arg == "--version") {
            printf("quillbench %s\n", QB_VERSION);
            return exit_passed;
        } else if (arg == "--junit" || arg == "--json" || arg == "--console" || arg == "--bin" || arg == "--html") {
            const char *v = value(arg.c_str());
            if (v == nullptr)
                return usage((arg + " needs a value").c_str());
            (arg == "--junit" ? args.junit : arg == "--json" ? args.json : arg == "--html" ? args.html : arg == "--console" ? args.console : args.bin) = v;
        } else if (arg == "--timeout" || arg == "--duration") {
            const char *v = value(arg.c_str());
            double seconds;
            if (v == nullptr || !number_of(v, seconds))
                return usage((arg + " needs a number of seconds").c_str());
            (arg == "--timeout" ? args.timeout : args.duration) = seconds;
        } else if (arg == "--table") {
            args.display = RunOptions::Display::table;
        } else if (arg == "--plain") {
            args.display = RunOptions::Display::plain;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (args.command.empty()) {
            args.command = arg;
        } else if (args.plan.empty()) {
            args.plan = arg;
        } else {
            return usage(("unexpected argument " + arg).c_str());
        }
    }
    if (args.command.empty())
        return usage("no command given (run, check or demo)");
    if ((args.command == "run" || args.command == "check") && args.plan.empty())
        return usage((args.command + " needs a plan file").c_str());
    if (args.command == "demo" && !args.plan.empty())
        return usage("demo takes no plan file");
    if (args.command != "run" && args.command != "check" && args.command != "demo")
        return usage(("unknown command " + args.command).c_str());
    return -1;
}

// Opens the report files before anything else, so that a bad path is a
// setup error and a demo can write them from inside its private root.
bool open_reports(const Args &args, RunOptions &options)
{
    if (!args.junit.empty()) {
        options.junit = fopen(args.junit.c_str(), "w");
        if (options.junit == nullptr) {
            fprintf(stderr, "quillbench: can't write %s(%s)\n", args.junit.c_str(), strerror(errno));
            return false;
        }
    }
    if (!args.json.empty()) {
        options.json = fopen(args.json.c_str(), "w");
        if (options.json == nullptr) {
            fprintf(stderr, "quillbench: can't write %s(%s)\n", args.json.c_str(), strerror(errno));
            return false;
        }
    }
    if (!args.html.empty() && (options.html = fopen(args.html.c_str(), "w")) == nullptr) {
        fprintf(stderr, "quillbench: can't write %s(%s)\n", args.html.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void close_reports(RunOptions &options)
{
    if (options.junit != nullptr)
        fclose(options.junit);
    if (options.json != nullptr)
        fclose(options.json);
    if (options.html != nullptr)
        fclose(options.html);
    options.junit = options.json = options.html = nullptr;
}

// Extra arguments a sensor tester needs after the launcher's three: the
// sensor name and, for the IIO testers, the device node name.
size_t sensor_args_needed(const std::string &program)
{
    std::string name = program.substr(program.rfind('/') + 1);
    if (name == "imustreamcheck" || name == "magstreamcheck")
        return 2;
    for (const char *tester : {"spincheck", "tiltcheck", "nearcheck", "headingcheck", "lumcheck"}) {
        if (name == tester)
            return 1;
    }
    return 0;
}

// Lists the plan and reports what would fail when it runs.
int check(const Plan &plan, const std::string &bin_dir)
{
    printf("%s: %zu tests, %zu main keys\n", plan.source.c_str(), plan.tests.size(), plan.settings.size());
    for (size_t i = 0; i < plan.tests.size(); i++) {
        const TestSpec &t = plan.tests[i];
        printf("  %5d %-20s %s%s%s as %s\n", t.id, t.name.c_str(), t.program.c_str(), t.background ? " (background)" : "",
               t.tool ? " (tool)" : "", case_link_name(t, i).c_str());
    }
    int problems = 0;
    auto problem = [&](int line, const std::string &text) {
        if (line > 0)
            fprintf(stderr, "%s:%d: error: %s\n", plan.source.c_str(), line, text.c_str());
        else
            fprintf(stderr, "%s: error: %s\n", plan.source.c_str(), text.c_str());
        problems++;
    };
    struct stat st;
    if (stat(bin_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        problem(0, "the bin directory " + bin_dir + " does not exist");
    else if (access((bin_dir + "/launcher").c_str(), X_OK) != 0)
        problem(0, "there is no launcher in " + bin_dir);
    for (const TestSpec &t : plan.tests) {
        std::string found = resolve_program(t.program, bin_dir);
        if (found.find('/') == std::string::npos || access(found.c_str(), X_OK) != 0)
            problem(t.line, "test " + t.name + ": program " + t.program + " is not " +
                                (t.program.find('/') != std::string::npos ? "an executable file" : "in " + bin_dir + " or on PATH"));
        size_t needed = t.tool ? 0 : sensor_args_needed(t.program);
        if (t.args.size() < needed)
            problem(t.line, "test " + t.name + ": " + t.program + " needs " +
                                (needed == 2 ? "the sensor name and the device node name" : "the sensor name") +
                                " in args");
    }
    if (problems > 0) {
        fprintf(stderr, "%s: %d problem%s\n", plan.source.c_str(), problems, problems == 1 ? "" : "s");
        return exit_setup;
    }
    return exit_passed;
}

#ifdef QB_HAVE_SIM
std::string find_shim()
{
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

int demo(const Args &args, RunOptions &options)
{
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
    Plan plan;
    try {
        board.build();
        std::vector<std::string> left_out;
        plan = parse_plan_text(board.plan_text(options.bin_dir, left_out), "demo");
        if (!left_out.empty()) {
            printf("quillbench: demo without");
            for (const auto &name : left_out)
                printf(" %s", name.c_str());
            printf(" (not built)\n");
        }
    } catch (const std::exception &error) {
        fprintf(stderr, "quillbench: can't set up the simulated board: %s\n", error.what());
        return exit_setup;
    }
    for (auto &test : plan.tests) {
        if (test.pass == PassRule::values)
            test.timeout = args.duration;
    }
    for (const auto &[name, value] : qbsim::shim_env(shim))
        options.env[name] = value;
    if (options.console_fd < 0)
        options.console = "/dev/null"; // the programs' chatter is kept only on request
    options.on_launch = [&board](bool started) {
        if (started)
            board.start();
        else
            board.stop();
    };
    printf("quillbench: demo on a simulated board, sensor streams for %g s\n", args.duration);
    fflush(stdout);
    return run_plan(plan, options);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    Args args;
    int status = parse_args(argc, argv, args);
    if (status >= 0)
        return status;

    RunOptions options;
    options.display = args.display;
    options.console = args.console;
    options.timeout = args.timeout;

    if (args.command == "demo") {
#ifdef QB_HAVE_SIM
        options.bin_dir = args.bin.empty() ? own_dir() : args.bin;
        if (!open_reports(args, options))
            return exit_setup;
        if (!args.console.empty()) {
            options.console_fd = open(args.console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (options.console_fd < 0) {
                fprintf(stderr, "quillbench: can't write %s(%s)\n", args.console.c_str(), strerror(errno));
                return exit_setup;
            }
        }
        status = demo(args, options);
        close_reports(options);
        return status;
#else
        fprintf(stderr, "quillbench: this build has no simulated board; use 'quillbench run'\n");
        return exit_setup;
#endif
    }

    block_run_signals();
    Plan plan;
    try {
        plan = parse_plan_file(args.plan);
    } catch (const PlanError &error) {
        fprintf(stderr, "%s\n", error.what());
        return exit_setup;
    }
    options.bin_dir = !args.bin.empty() ? args.bin : !plan.bin_dir.empty() ? plan.bin_dir : own_dir();
    if (args.command == "check")
        return check(plan, options.bin_dir);

    if (!open_reports(args, options))
        return exit_setup;
    status = run_plan(plan, options);
    close_reports(options);
    return status;
}
