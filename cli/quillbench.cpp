// quillbench: the dispatcher of every command. run, check, demo and report
// are this program's own; the store's commands, the station and the MES
// link are programs of their own beside it (quillbench-store,
// quillbench-station, quillbench-mes), which it runs in its place, so that
// a run pays only for what it uses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cli.h"
#include "help.h"

using namespace quillbench;

namespace {

const char *const commands_text = "run, check, demo, report, store, stats, history, station, mes or help";

// `quillbench help [COMMAND]`, and --help with or without a command.
int help(const std::string &command)
{
    if (command.empty()) {
        fputs(help_text, stdout);
        return exit_passed;
    }
    const char *text = command_help(command);
    if (text == nullptr)
        return cli::usage("no help for " + command + " (commands: " + commands_text + ")");
    fputs(text, stdout);
    return exit_passed;
}

} // namespace

namespace quillbench::cli {

int usage(const std::string &what, const std::string &command)
{
    fprintf(stderr, "quillbench: %s\nTry 'quillbench %s--help'.\n", what.c_str(), command.empty() ? "" : (command + " ").c_str());
    return exit_setup;
}

int exec_sibling(const std::string &program, const std::vector<std::string> &args, const char *what)
{
    std::string path = own_dir() + "/" + program;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    exec_beside(program, argv.data(), what);
    return exit_setup;
}

void exec_beside(const std::string &program, char *const argv[], const char *what)
{
    execv(argv[0], argv);
    if (errno == ENOENT)
        fprintf(stderr, "quillbench: this build has no %s (%s is not beside quillbench): it is built on a host with %s\n",
                program.c_str(), argv[0], what);
    else
        fprintf(stderr, "quillbench: can't run %s(%s)\n", argv[0], strerror(errno));
}

} // namespace quillbench::cli

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // The store's commands and the station take options of their own, in
    // their own programs.
    if (!args.empty() && (args[0] == "store" || args[0] == "stats" || args[0] == "history"))
        return cli::exec_sibling("quillbench-store", args, "SQLite's and libpq's headers (the results store)");
    if (!args.empty() && args[0] == "station")
        return cli::exec_sibling("quillbench-station", args, "Debian's libcpp-httplib-dev (the station)");
    if (!args.empty() && args[0] == "mes")
        return cli::exec_sibling("quillbench-mes", args, "Debian's libqpid-proton-cpp12-dev (the MES link)");

    ParsedArgs parsed;
    try {
        parsed = parse_options(args, cli::front_end_options());
    } catch (const UsageError &error) {
        std::string command = !args.empty() && command_help(args[0]) != nullptr ? args[0] : "";
        return cli::usage(error.what(), command);
    }
    if (parsed.has("--version")) {
        printf("quillbench %s\n", QB_VERSION);
        return exit_passed;
    }
    const std::string command = parsed.words.empty() ? "" : parsed.words[0];
    if (command == "help")
        return help(parsed.words.size() > 1 ? parsed.words[1] : "");
    if (parsed.help) {
        if (!command.empty() && command_help(command) == nullptr)
            return cli::usage("unknown command " + command + " (" + commands_text + ")");
        return help(command);
    }
    if (command.empty())
        return cli::usage(std::string("no command given (") + commands_text + ")");
    if (command_help(command) == nullptr)
        return cli::usage("unknown command " + command + " (" + commands_text + ")");
    try {
        check_options_apply(parsed, cli::front_end_options(), command);
    } catch (const UsageError &error) {
        return cli::usage(error.what(), command);
    }
    return cli::run_command(parsed);
}
