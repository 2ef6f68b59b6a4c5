// `quillbench run`, `check`, `demo` and `report`: their options, the
// reports a run writes and the store it may feed.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

#include "cli.h"
#include "reports/reports.h"

#ifdef QB_HAVE_SIM
#include "sim/board.h"
#endif

namespace quillbench::cli {

namespace {

const Option options[] = {
    {"--version", nullptr, nullptr},
    {"--junit", "FILE", "run demo"},
    {"--json", "FILE", "run demo"},
    {"--html", "FILE", "run demo"},
    {"--console", "FILE", "run demo"},
    {"--events", "FILE", "run demo"},
    {"--table", nullptr, "run demo"},
    {"--plain", nullptr, "run demo"},
    {"--timeout", "SECONDS", "run demo"},
    {"--bin", "DIR", "run demo check"},
    {"--serial", "SERIAL", "run demo"},
    {"--station", "NAME", "run demo"},
    {"--operator", "NAME", "run demo"},
    {"--answers", "FILE", "run demo"},
    {"--store", "URL", "run demo"},
    {"--state", "DIR", "run demo"},
    {"--mes", "URL", "run demo"},
    {"--mes-address", "ADDRESS", "run demo"},
    {"--mes-handle", "HANDLE", "run demo"},
    {"--mes-credentials", "FILE", "run demo"},
    {"--mes-gzip", nullptr, "run demo"},
    {"--only", "NAME[,NAME...]", "run", true},
    {"--rerun-failed", "REPORT.json", "run"},
    {"--list", nullptr, "run"},
    {"--duration", "SECONDS", "demo"},
    {"--plan", "PLAN.toml", "demo"},
    {"--no-hand", nullptr, "demo"},
    {"--lava", nullptr, "report"},
    {"--dry-run", nullptr, "report"},
};

// Seconds of a time limit: 0 up to a year.
bool seconds_of(const std::string &text, double &out)
{
    char *end;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0) || v > max_seconds)
        return false;
    out = v;
    return true;
}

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

// The reports of a run, and the programs' console: checked before anything
// else (a bad path is a setup error, and the demo changes its root after
// this), written when the run ends.
struct Reports {
    ReportFile junit, json, html, console, events;
    ReportWriter writer;
    std::unique_ptr<EventStream> event_stream;

    bool prepare(const ParsedArgs &args, RunOptions &options)
    {
        struct Named {
            const char *option;
            std::string path;
            ReportFile &file;
        } named[] = {{"--junit", args.value("--junit"), junit}, {"--json", args.value("--json"), json},
                     {"--html", args.value("--html"), html},    {"--console", args.value("--console"), console},
                     {"--events", args.value("--events"), events}};
        constexpr size_t count = sizeof named / sizeof named[0];
        std::string why;
        for (const auto &n : named) {
            if (!n.path.empty() && !n.file.prepare(n.path, why)) {
                std::string what = n.option == std::string("--console") ? "console file"
                                   : n.option == std::string("--events")  ? "events"
                                                                         : "report";
                fprintf(stderr, "quillbench: can't write the %s %s: %s\n", what.c_str(), n.path.c_str(), why.c_str());
                return false;
            }
        }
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
        if (args.has("--console")) {
            options.console_fd = console.open_stream(true, why);
            if (options.console_fd < 0) {
                fprintf(stderr, "quillbench: can't write the console file %s: %s\n", console.path().c_str(), why.c_str());
                return false;
            }
        }
        if (args.has("--events")) {
            int fd = events.open_stream(false, why);
            if (fd < 0) {
                fprintf(stderr, "quillbench: can't write the events %s: %s\n", events.path().c_str(), why.c_str());
                return false;
            }
            event_stream = std::make_unique<EventStream>(fd, events.path());
            options.watchers.push_back(event_stream.get());
        }
        writer.junit = args.has("--junit") ? &junit : nullptr;
        writer.json = args.has("--json") ? &json : nullptr;
        writer.html = args.has("--html") ? &html : nullptr;
        options.watchers.push_back(&writer);
        return true;
    }

    // After the run: a report that could not be written is an error of its
    // own, whatever the tests did.
    int finish(int status)
    {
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
std::string bin_dir_for(const ParsedArgs &args, const Plan &plan)
{
    return args.has("--bin") ? args.value("--bin") : !plan.bin_dir.empty() ? plan.bin_dir : own_dir();
}

// --only and --rerun-failed: the tests to keep, in the plan's order.
// Returns -1 when there is something to run, else the exit status.
int select_tests(const ParsedArgs &args, Plan &plan)
{
    std::vector<std::string> only;
    for (const auto &list : args.values("--only")) {
        std::vector<std::string> names = names_of(list);
        if (names.empty())
            return usage("--only needs test names, NAME[,NAME...]", "run");
        only.insert(only.end(), names.begin(), names.end());
    }
    if (!only.empty()) {
        std::set<std::string> wanted(only.begin(), only.end());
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
        std::erase_if(plan.tests, [&](const TestSpec &t) { return !wanted.count(t.name); });
    }
    std::string rerun = args.value("--rerun-failed");
    if (!rerun.empty()) {
        std::set<int32_t> failed;
        try {
            std::ifstream file(rerun, std::ios::binary);
            if (!file)
                throw std::runtime_error(std::string("can't read it(") + strerror(errno) + ")");
            nlohmann::json report = nlohmann::json::parse(file);
            for (const auto &t : report.at("tests"))
                if (!t.at("passed").get<bool>())
                    failed.insert(t.at("id").get<int32_t>());
        } catch (const std::exception &error) {
            fprintf(stderr, "quillbench: --rerun-failed %s: not a quillbench JSON report: %s\n", rerun.c_str(), error.what());
            return exit_setup;
        }
        std::erase_if(plan.tests, [&](const TestSpec &t) { return !failed.count(t.id); });
        if (plan.tests.empty()) {
            fprintf(stderr, "quillbench: --rerun-failed %s: no test of this plan failed there; nothing to run\n", rerun.c_str());
            return exit_passed;
        }
    }
    return -1;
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

// The demo's plan: the file named by --plan, or the built-in one without
// the tests of programs that are not built. Throws PlanError.
Plan demo_plan(const ParsedArgs &args, RunOptions &options)
{
    bool own = !args.has("--plan");
    Plan plan = own ? parse_plan_text(demo_plan_text, "demo") : parse_plan_file(args.value("--plan"));
    options.bin_dir = bin_dir_for(args, plan);
    if (!own)
        return plan;
    std::string left_out;
    std::erase_if(plan.tests, [&](const TestSpec &test) {
        if (test.prompt_only() || access((options.bin_dir + "/" + test.program).c_str(), X_OK) == 0)
            return false;
        left_out += " " + test.program;
        return true;
    });
    if (!left_out.empty())
        fprintf(options.screen, "quillbench: demo without%s (not built)\n", left_out.c_str());
    return plan;
}

// The demo's stand-in operator answers a prompt that has waited this long
// for another answer.
constexpr double simulated_answer_delay = 2;

// What the demo's stand-in operator answers: ok, pass, the middle of a
// number's limits, the first choice. A text it cannot make up.
std::map<std::string, std::string> simulated_answers(const Plan &plan)
{
    std::map<std::string, std::string> answers;
    for (const auto &test : plan.tests) {
        const Prompt &asked = test.prompt;
        if (!test.asks())
            continue;
        if (asked.kind == PromptKind::confirm)
            answers[test.name] = "ok";
        else if (asked.kind == PromptKind::judge)
            answers[test.name] = "pass";
        else if (asked.kind == PromptKind::select)
            answers[test.name] = asked.choices.front();
        else if (asked.kind == PromptKind::number) {
            double low = 0, high = 0;
            for (const auto &limit : test.limits) {
                for (const auto &bound : limit.bounds) {
                    if (limit.name != "answer" || bound.of != Statistic::value)
                        continue;
                    low = bound.has_min ? bound.min : bound.has_max ? bound.max : 0;
                    high = bound.has_max ? bound.max : low;
                }
            }
            char text[64];
            snprintf(text, sizeof text, "%g", (low + high) / 2);
            answers[test.name] = text;
        }
    }
    return answers;
}

int demo(double duration, bool hand, RunOptions &options, Plan &plan)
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
    SimBoard board(duration + 60, hand);
    try {
        board.build();
    } catch (const std::exception &error) {
        fprintf(stderr, "quillbench: can't set up the simulated board: %s\n", error.what());
        return exit_setup;
    }
    for (auto &test : plan.tests) {
        if (test.pass == PassRule::values)
            test.timeout = duration;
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
    if (options.board.serial.empty()) {
        options.board.serial = SimBoard::serial;
        options.board.serial_from = "simulated";
    }
    if (plan.asks()) {
        options.simulated_answers = simulated_answers(plan);
        options.simulated_after = simulated_answer_delay;
        fprintf(options.screen, "quillbench: a simulated operator answers the demo's prompts after %g s%s\n",
                simulated_answer_delay, options.answers_fd >= 0 ? ", unless an answer comes first" : "");
    }
    fprintf(options.screen, "quillbench: demo on a simulated board (serial %s), sensor streams for %g s\n",
            visible_text(options.board.serial).c_str(), duration);
    fflush(options.screen);
    return run_plan(plan, options);
}
#endif

// Runs `run` and, with a store or an MES, hands its JSON report to them:
// the run writes a copy of it. The reports' own errors count where the run
// ran (with `separate`, a child process).
int run_with_links(const StoreLink &store, const MesLink &mes, RunOptions &options, bool separate, Reports &reports,
                   const std::function<int()> &run)
{
    if (!store.wanted() && !mes.wanted())
        return reports.finish(run());
    std::string report;
    int status = run_capturing(separate, [&](FILE *json_copy) {
        reports.writer.json_copy = json_copy;
        return reports.finish(run());
    }, report);
    if (report.empty())
        return status; // the run never got to its report: nothing to keep
    if (store.wanted() && store.store(report, reports.json.is_file() ? reports.json.path() : "", options.screen) != 0)
        status = exit_setup;
    if (mes.wanted())
        mes.publish(report, options.screen);
    return status;
}

// The store and the MES, checked before anything runs; false (said) when
// one cannot be used.
bool check_links(const ParsedArgs &args, const std::string &command, StoreLink &store, MesLink &mes)
{
    if (!mes.wanted()) {
        for (const char *option : {"--mes-address", "--mes-handle", "--mes-credentials", "--mes-gzip"}) {
            if (args.has(option)) {
                usage(std::string(option) + " is for the MES: give --mes URL too", command);
                return false;
            }
        }
    }
    return (!store.wanted() || store.check()) && (!mes.wanted() || mes.check());
}

// The options that run and demo share, into `options`; false (said) when
// one cannot be.
bool run_options(const ParsedArgs &args, const std::string &command, RunOptions &options)
{
    if (args.has("--table") && args.has("--plain")) {
        usage("--plain and --table exclude each other", command);
        return false;
    }
    options.display = args.has("--table")   ? RunOptions::Display::table
                      : args.has("--plain") ? RunOptions::Display::plain
                                            : RunOptions::Display::automatic;
    if (args.has("--timeout") && !seconds_of(args.value("--timeout"), options.timeout)) {
        usage("--timeout needs a number of seconds, 0 up to 31536000 (365 days)", command);
        return false;
    }
    options.board.station = args.value("--station");
    options.board.operator_name = args.value("--operator");
    // The operator's answers: a file or standard input given, else the
    // terminal the run was started from, if any.
    if (args.has("--answers")) {
        std::string path = args.value("--answers");
        options.answers_fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (options.answers_fd < 0) {
            fprintf(stderr, "quillbench: can't read the answers %s(%s)\n", path.c_str(), strerror(errno));
            return false;
        }
        options.answers_via = "answers";
    } else if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        // Only in the terminal's foreground: a job in the background that
        // reads it is stopped by the terminal, and would wait for ever.
        options.answers_fd = STDIN_FILENO;
        options.answers_via = "terminal";
    }
    if (args.has("--serial")) {
        if (std::string why = serial_error(args.value("--serial")); !why.empty()) {
            usage("--serial: " + why, command);
            return false;
        }
        options.board.serial = args.value("--serial");
        options.board.serial_from = "option";
    }
    return true;
}

int demo_command([[maybe_unused]] const ParsedArgs &args)
{
#ifdef QB_HAVE_SIM
    if (args.words.size() > 1)
        return usage("demo takes its plan with --plan FILE", "demo");
    RunOptions options;
    if (!run_options(args, "demo", options))
        return exit_setup;
    double duration = 8;
    if (args.has("--duration") && !seconds_of(args.value("--duration"), duration))
        return usage("--duration needs a number of seconds, 0 up to 31536000 (365 days)", "demo");
    // The store and the MES are checked before the reports are opened,
    // which empties their files.
    StoreLink store(args.value("--store"), args.value("--state"));
    MesLink mes(args);
    if (!check_links(args, "demo", store, mes))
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
    // The demo changes its root: with a store it runs in a child, and this
    // process stores the report where the caller meant.
    return run_with_links(store, mes, options, true, reports, [&] { return demo(duration, !args.has("--no-hand"), options, plan); });
#else
    fprintf(stderr, "quillbench: this build has no simulated board; use 'quillbench run'\n");
    return exit_setup;
#endif
}

int plan_command(const ParsedArgs &args, const std::string &command)
{
    if (args.words.size() < 2)
        return usage(command + " needs a plan file", command);
    if (args.words.size() > 2)
        return usage("unexpected argument " + args.words[2], command);
    RunOptions options;
    if (command == "run" && !run_options(args, command, options))
        return exit_setup;
    block_run_signals();
    Plan plan;
    try {
        plan = parse_plan_file(args.words[1]);
    } catch (const PlanError &error) {
        fprintf(stderr, "%s\n", error.what());
        return exit_setup;
    }
    options.bin_dir = bin_dir_for(args, plan);
    if (command == "check")
        return check(plan, options.bin_dir);
    if (int status = select_tests(args, plan); status >= 0)
        return status;
    if (args.has("--list"))
        return check(plan, options.bin_dir);
    // A serial the board gives that cannot be one stops the run before
    // anything is opened or emptied.
    if (options.board.serial.empty() && !find_board_serial(plan, options.board))
        return exit_setup;
    StoreLink store(args.value("--store"), args.value("--state"));
    MesLink mes(args);
    if (!check_links(args, command, store, mes))
        return exit_setup;
    Reports reports;
    if (!reports.prepare(args, options))
        return exit_setup;
    if (options.board.serial.empty())
        fprintf(stderr, "quillbench: no board serial (give --serial, or the plan's [board] serial_file)\n");
    return run_with_links(store, mes, options, false, reports, [&] { return run_plan(plan, options); });
}

} // namespace

std::span<const Option> front_end_options()
{
    return options;
}

int run_command(const ParsedArgs &args)
{
    const std::string &command = args.words[0];
    if (command == "report") {
        if (args.words.size() != 2 || !args.has("--lava"))
            return usage("report needs --lava and a JSON report file", command);
        return lava_report(args.words[1], args.has("--dry-run"));
    }
    if (command == "demo")
        return demo_command(args);
    return plan_command(args, command);
}

} // namespace quillbench::cli
