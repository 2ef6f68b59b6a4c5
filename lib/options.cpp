// The one option parser of every command: a table of the options, each
// with the commands it applies to, as toybox's commands share one.
#include "lib.h"

#include <algorithm>

namespace quillbench {

namespace {

// A linear search by exact name; null when there is none, which parse_options turns into a
// UsageError and check_options_apply skips.
const Option *option_named(std::span<const Option> table, const std::string &name)
{
    for (const auto &option : table)
        if (name == option.name)
            return &option;
    return nullptr;
}

// "run, demo and check" for "run demo check".
std::string listed(const std::string &commands)
{
    std::vector<std::string> words;
    for (size_t at = 0; at < commands.size();) {
        size_t space = commands.find(' ', at);
        if (space == std::string::npos)
            space = commands.size();
        words.push_back(commands.substr(at, space - at));
        at = space + 1;
    }
    std::string text;
    for (size_t i = 0; i < words.size(); i++)
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return text;
}

} // namespace

std::string ParsedArgs::value(const std::string &name) const
{
    auto it = given.find(name);
    return it == given.end() || it->second.empty() ? "" : it->second.back();
}

std::vector<std::string> ParsedArgs::values(const std::string &name) const
{
    auto it = given.find(name);
    return it == given.end() ? std::vector<std::string>{} : it->second;
}

ParsedArgs parse_options(const std::vector<std::string> &args, std::span<const Option> table)
{
    ParsedArgs out;
    for (size_t i = 0; i < args.size(); i++) {
        std::string arg = args[i];
        if (arg == "-h" || arg == "--help") {
            out.help = true;
            continue;
        }
        // A lone "-" and anything not starting with '-' is a plain word, not an option.
        if (arg.size() < 2 || arg[0] != '-') {
            out.words.push_back(arg);
            continue;
        }
        // "--name=value"; a value may hold '=' of its own.
        std::string value;
        size_t eq = arg.find('=');
        // Only a "--" argument is split, at its first '=', so "--out=a=b" gives the name "--out"
        // and the value "a=b"; a single-dash argument keeps any '=' in its name when it is looked
        // up.
        bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const Option *option = option_named(table, arg);
        if (option == nullptr)
            throw UsageError("unknown option " + arg);
        // A flag stores "" as its value, so has() finds it and value() returns "".
        if (option->value == nullptr) {
            if (inline_value)
                throw UsageError(arg + " takes no value");
        } else {
            if (!inline_value) {
                if (i + 1 >= args.size())
                    throw UsageError(arg + " needs a value");
                // The next argument is taken as the value even when it begins with '-', so "--json
                // -h" stores "-h" instead of asking for help.
                value = args[++i];
            }
            if (value.empty())
                throw UsageError(arg + " needs a value");
        }
        std::vector<std::string> &values = out.given[arg];
        // Without repeats a later occurrence replaces the earlier values, so the last one wins,
        // while order still records every occurrence.
        if (!option->repeats)
            values.clear();
        values.push_back(value);
        out.order.push_back(arg);
    }
    return out;
}

void check_options_apply(const ParsedArgs &args, std::span<const Option> table, const std::string &command)
{
    for (const auto &name : args.order) {
        const Option *option = option_named(table, name);
        // Names the table does not hold are passed over, as are options that apply to every
        // command.
        if (option == nullptr || option->commands == nullptr)
            continue;
        // Padding both the list and the command with spaces matches whole words only, so "run"
        // does not match "rundown".
        std::string commands = std::string(" ") + option->commands + " ";
        if (commands.find(" " + command + " ") == std::string::npos)
            throw UsageError(name + " does not apply to " + command + " (only to " + listed(option->commands) + ")");
    }
}

} // namespace quillbench
