// quillbench-store: the results store's commands (`quillbench store`,
// `stats`, `history`), a program of its own so that only what uses the
// store maps its database clients. quillbench runs it in its place for
// these commands, and a run with --store calls it.
#include <cstdio>

#include "help.h"
#include "lib/lib.h"
#include "store/store.h"

using namespace quillbench;

namespace {

// The third field names the one command an option belongs to (null for --store); the table and the
// command both go to check_options_apply.
const Option options[] = {
    {"--store", "URL", nullptr},         {"--plan", "NAME", "stats"},        {"--station", "NAME", "stats"},
    {"--since", "DATE", "stats"},        {"--until", "DATE", "stats"},       {"--json", "FILE", "stats"},
    {"--html", "FILE", "stats"},         {"--report-path", "FILE", "store"}, {"--control", nullptr, "stats"},
    {"--rules", "LIST", "stats"},        {"--baseline", "N|DATE..DATE", "stats"},
};

// Prints the usage error with a pointer to the command's help and returns exit_setup for main to
// return.
int usage(const std::string &what, const std::string &command)
{
    fprintf(stderr, "quillbench: %s\nTry 'quillbench %s --help'.\n", what.c_str(), command.c_str());
    return exit_setup;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only store, stats and history get through; the dispatch below relies on this to treat
    // anything else as history.
    if (args.empty() || (args[0] != "store" && args[0] != "stats" && args[0] != "history")) {
        fprintf(stderr, "quillbench-store: runs quillbench's store, stats and history; use 'quillbench store ...'\n");
        return exit_setup;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    store::CommandArgs o;
    try {
        ParsedArgs parsed = parse_options(args, options);
        // Help comes before check_options_apply, so --help with options meant for another command
        // still prints help.
        if (parsed.help) {
            fputs(command_help(command), stdout);
            return exit_passed;
        }
        check_options_apply(parsed, options, command);
        o.store = parsed.value("--store");
        o.plan = parsed.value("--plan");
        o.station = parsed.value("--station");
        o.since = parsed.value("--since");
        o.until = parsed.value("--until");
        o.json = parsed.value("--json");
        o.html = parsed.value("--html");
        o.report_path = parsed.value("--report-path");
        o.control = parsed.has("--control");
        o.rules = parsed.value("--rules");
        o.baseline = parsed.value("--baseline");
        o.words = parsed.words;
        // Bare "store" prints its help to standard error and fails, since store needs a subcommand
        // word.
        if (command == "store" && o.words.empty()) {
            fputs(command_help("store"), stderr);
            return exit_setup;
        }
        return command == "store" ? store::store_command(o) : command == "stats" ? store::stats_command(o) : store::history_command(o);
    } catch (const UsageError &error) {
        // Usage errors from parsing, the option check or a command all end here with exit_setup.
        return usage(error.what(), command);
    } catch (const store::StoreError &error) {
        fprintf(stderr, "quillbench: %s\n", error.what());
        return exit_setup;
    }
}
