/*
 * Turns a station's TOML text into a StationLayout and fails on the first bad key or value with a
 * StationError worded as "source:line:column: error: what". Reader reads the top-level keys in any
 * order, keeps the [[slot]] array for last so the station's timeout reaches every slot, and
 * resolves each slot's program on PATH as it reads. The placeholder helpers share one syntax:
 * placeholder_error checks an argument when the file is read, and fill_command later relies on
 * that check to substitute {plan}, {slot} and {serial}. demo_station builds the same layout in
 * code, with no file at all.
 */
#include "station_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "sim/board.h"
#include "run/run.h"
#include "lib/lib.h"

namespace quillbench::station {

namespace {

// Formats the place as source:line:column from the start of the region and throws; it never
// returns, so callers need no code after it.
[[noreturn]] void fail_at(const std::string &source, const toml::source_region &where, const std::string &what)
{
    std::ostringstream text;
    text << source << ":" << where.begin.line << ":" << where.begin.column << ": error: " << what;
    throw StationError(text.str());
}

[[noreturn]] void fail_at(const std::string &source, const toml::node &node, const std::string &what)
{
    fail_at(source, node.source(), what);
}

// Slot names go into URLs and onto the page: kept to a safe alphabet.
bool valid_slot_name(const std::string &name)
{
    // 1 to 32 bytes, each a letter, digit, '-', '_' or '.'.
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

// The program as the system will find it: a name with a '/' as it stands,
// else the first PATH directory that holds it; empty when none does.
std::string find_program(const std::string &name)
{
    // A name with a '/' needs only execute permission; a PATH match must also be a regular file.
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = getenv("PATH");
    // An unset PATH falls back to "/usr/bin:/bin".
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The <= lets a trailing colon yield a last empty entry; an empty entry means the current
    // directory, so "/bin::/usr/bin" searches "/bin", "." and "/usr/bin".
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = colon > start ? dirs.substr(start, colon - start) : ".";
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return "";
}

class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // The slot node is only remembered in the loop and read after it, so a top-level timeout sets
    // the default limit of every slot wherever it appears in the file.
    StationLayout read(const toml::table &root)
    {
        StationLayout station;
        station.source = source_;
        double limit = default_slot_limit;
        const toml::node *slots = nullptr;
        for (const auto &[key, node] : root) {
            std::string name(key.str());
            if (name == "name")
                station.name = string_of(node, "name");
            else if (name == "plan")
                station.plan = string_of(node, "plan");
            else if (name == "timeout")
                limit = seconds_of(node, "timeout");
            else if (name == "slot")
                slots = &node;
            else if (name == "listen")
                station.listen = string_of(node, "listen");
            else if (name == "token")
                station.token_file = string_of(node, "token");
            else if (name == "store")
                station.store = string_of(node, "store");
            else if (name == "mes")
                station.mes = read_mes(node);
            else
                fail_at(source_, key.source(),
                        "unknown key \"" + name + "\" (expected name, plan, timeout, listen, token, store, mes or slot)");
        }
        toml::source_region start;
        start.begin = {1, 1};
        if (station.plan.empty())
            fail_at(source_, start, "the station names no plan (plan = \"/usr/share/quillbench/examples/board.toml\")");
        if (slots == nullptr)
            fail_at(source_, start, "the station has no [[slot]] entries");
        // A [slot] table instead of [[slot]] gives a null array and the "array of tables" error;
        // an empty array gets "no entries".
        const toml::array *array = slots->as_array();
        if (array != nullptr && array->empty())
            fail_at(source_, *slots, "the station has no [[slot]] entries");
        if (array == nullptr || !array->is_array_of_tables())
            fail_at(source_, *slots, "slot must be an array of tables, as in [[slot]]");
        std::set<std::string> names;
        for (const toml::node &node : *array) {
            SlotLayout slot = read_slot(*node.as_table(), limit);
            // read_slot has already required a name, so get("name") is there when a duplicate is
            // reported at the second slot's name.
            if (!names.insert(slot.name).second)
                fail_at(source_, *node.as_table()->get("name"), "two slots are named \"" + slot.name + "\"");
            station.slots.push_back(std::move(slot));
        }
        return station;
    }

private:
    std::string string_of(const toml::node &node, const std::string &what)
    {
        const auto *value = node.as_string();
        if (value == nullptr)
            fail_at(source_, node, what + " must be a string");
        const std::string &text = value->get();
        // Empty text, or text holding a NUL, is rejected.
        if (text.empty() || text.find('\0') != std::string::npos)
            fail_at(source_, node, what + " must be a text without NUL characters, not empty");
        return text;
    }

    double seconds_of(const toml::node &node, const std::string &what)
    {
        // The starting -1 fails the check below for anything that isn't an integer or a float,
        // such as the string "30"; an integer 30 becomes 30.0.
        double v = -1;
        if (const auto *i = node.as_integer())
            v = static_cast<double>(i->get());
        else if (const auto *f = node.as_floating_point())
            v = f->get();
        // Accepted only when finite, above 0 and at most max_seconds.
        if (!std::isfinite(v) || v <= 0 || v > max_seconds)
            fail_at(source_, node, what + " must be a number of seconds above 0, at most 31536000 (365 days)");
        return v;
    }

    bool bool_of(const toml::node &node, const std::string &what)
    {
        const auto *value = node.as_boolean();
        if (value == nullptr)
            fail_at(source_, node, what + " must be true or false");
        return value->get();
    }

    // The line's MES, as the options --mes, --mes-address, ... say it, and
    // the route check, which only a station's file can ask for.
    mes::Link read_mes(const toml::node &node)
    {
        const toml::table *table = node.as_table();
        if (table == nullptr)
            fail_at(source_, node, "mes must be a table, as in [mes]");
        mes::Link link;
        for (const auto &[key, value] : *table) {
            std::string name(key.str());
            if (name == "broker")
                link.broker = string_of(value, "broker");
            else if (name == "address")
                link.address = string_of(value, "address");
            else if (name == "handle")
                link.handle = string_of(value, "handle");
            else if (name == "credentials")
                link.credentials_file = string_of(value, "credentials");
            else if (name == "gzip")
                link.gzip = bool_of(value, "gzip");
            else if (name == "validate")
                link.validate = bool_of(value, "validate");
            else if (name == "mes_handle")
                link.mes_handle = string_of(value, "mes_handle");
            else if (name == "request_address")
                link.request_address = string_of(value, "request_address");
            else if (name == "reply_address")
                link.reply_address = string_of(value, "reply_address");
            else if (name == "timeout")
                link.timeout = seconds_of(value, "the route check's timeout");
            else
                fail_at(source_, key.source(),
                        "unknown key \"" + name +
                            "\" in [mes] (expected broker, address, handle, credentials, gzip, validate, mes_handle, "
                            "request_address, reply_address or timeout)");
        }
        // A [mes] table without a broker is rejected even when its other keys are set.
        if (link.broker.empty())
            fail_at(source_, node, "[mes] names no broker (broker = \"amqp://mes.factory:5672\")");
        return link;
    }

    SlotLayout read_slot(const toml::table &table, double limit)
    {
        SlotLayout slot;
        // Each slot starts from the station's limit; its own timeout replaces it.
        slot.limit = limit;
        const toml::node *command = nullptr;
        for (const auto &[key, node] : table) {
            std::string name(key.str());
            if (name == "name") {
                slot.name = string_of(node, "a slot's name");
                if (!valid_slot_name(slot.name))
                    fail_at(source_, node, "a slot's name has 1 to 32 letters, digits, '-', '_' or '.'");
            } else if (name == "command") {
                command = &node;
            } else if (name == "timeout") {
                slot.limit = seconds_of(node, "timeout");
            } else {
                fail_at(source_, key.source(), "unknown key \"" + name + "\" in a [[slot]] (expected name, command or timeout)");
            }
        }
        if (slot.name.empty())
            fail_at(source_, table, "the slot has no name");
        if (command == nullptr)
            fail_at(source_, table, "slot " + slot.name + " has no command");
        const toml::array *array = command->as_array();
        if (array == nullptr || array->empty())
            fail_at(source_, *command, "command must be an argument vector, as in [\"quillbench\", \"run\", \"{plan}\", ...]");
        // Each argument must be a non-empty string whose placeholders pass placeholder_error.
        for (const toml::node &argument : *array) {
            std::string text = string_of(argument, "each argument of a command");
            std::string why = placeholder_error(text);
            if (!why.empty())
                fail_at(source_, argument, why);
            slot.command.push_back(text);
        }
        const toml::node &program = *array->get(0);
        // The program name is resolved now, before any filling, so braces are refused in it.
        if (slot.command[0].find('{') != std::string::npos || slot.command[0].find('}') != std::string::npos)
            fail_at(source_, program, "the program of a command is named without placeholders");
        // The PATH search happens when the file is read, and slot.program keeps the path it found.
        slot.program = find_program(slot.command[0]);
        if (slot.program.empty())
            fail_at(source_, program,
                    "no program " + slot.command[0] + (slot.command[0].find('/') != std::string::npos ? "" : " on PATH"));
        return slot;
    }

    std::string source_;
};

} // namespace

StationLayout read_station_text(const std::string &text, const std::string &source)
{
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error &error) {
        // Parse errors are reported at the parser's own position.
        fail_at(source, error.source(), std::string(error.description()));
    }
    StationLayout station = Reader(source).read(root);
    // Without a name the station takes the host name, or "station" if that fails or is empty; the
    // zeroed buffer and the size - 1 keep the name NUL-terminated.
    if (station.name.empty()) {
        char host[256] = {};
        station.name = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "station";
    }
    return station;
}

StationLayout read_station_file(const std::string &path)
{
    struct stat st;
    // A directory gets its own message before the ifstream tries to open it.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw StationError(path + ": error: is a directory; name the station file in it (a .toml file)");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw StationError(path + ": error: can't read the station file(" + strerror(errno) + ")");
    std::stringstream text;
    text << file.rdbuf();
    return read_station_text(text.str(), path);
}

std::string placeholder_error(const std::string &argument)
{
    for (size_t i = 0; i < argument.size(); i++) {
        // "{{" and "}}" are escapes and skip their second brace, so "a{{b}}" passes; a lone brace
        // or a name other than plan, slot or serial fails: "{plan}-{x}" names x.
        if (argument.compare(i, 2, "{{") == 0 || argument.compare(i, 2, "}}") == 0) {
            i++;
        } else if (argument[i] == '}') {
            return "a '}' without its '{' in \"" + argument + "\" (write }} for a brace)";
        } else if (argument[i] == '{') {
            size_t end = argument.find('}', i);
            if (end == std::string::npos)
                return "a '{' without its '}' in \"" + argument + "\" (write {{ for a brace)";
            std::string name = argument.substr(i + 1, end - i - 1);
            if (name != "plan" && name != "slot" && name != "serial")
                return "unknown placeholder {" + name + "} (known: {plan}, {serial}, {slot})";
            i = end;
        }
    }
    return "";
}

// Splits each argument on spaces, tabs and newlines, so "--answers -" inside a shell script counts
// too, as do {"--answers", "-"} across two arguments and "--answers=-".
bool takes_answers(const std::vector<std::string> &command)
{
    bool after_option = false;
    for (const auto &argument : command) {
        size_t at = 0;
        while ((at = argument.find_first_not_of(" \t\n", at)) != std::string::npos) {
            size_t end = argument.find_first_of(" \t\n", at);
            std::string word = argument.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if ((after_option && word == "-") || word == "--answers=-")
                return true;
            // Reset on each word, so only the word right after --answers is checked.
            after_option = word == "--answers";
            at = end;
        }
    }
    return false;
}

std::vector<std::string> fill_command(const std::vector<std::string> &command, const CommandValues &values)
{
    std::vector<std::string> out;
    for (const std::string &argument : command) {
        // With no serial, an argument holding {serial} is left out; if it is exactly "{serial}"
        // and the word before it starts with '-' and isn't the program, that option goes too:
        // {"qb", "demo", "--serial", "{serial}"} becomes {"qb", "demo"}.
        bool wants_serial = argument.find("{serial}") != std::string::npos;
        if (wants_serial && values.serial.empty()) {
            if (argument == "{serial}" && out.size() > 1 && out.back().rfind("-", 0) == 0)
                out.pop_back();
            continue;
        }
        std::string text;
        for (size_t i = 0; i < argument.size(); i++) {
            if (argument.compare(i, 2, "{{") == 0 || argument.compare(i, 2, "}}") == 0) {
                // An escape adds one brace and skips the second.
                text += argument[i++];
            } else if (argument[i] == '{') {
                size_t end = argument.find('}', i);
                std::string name = argument.substr(i + 1, end - i - 1);
                // Any name other than plan or slot gets the serial; read_slot has already rejected
                // other names through placeholder_error.
                text += name == "plan" ? values.plan : name == "slot" ? values.slot : values.serial;
                i = end;
            } else {
                text += argument[i];
            }
        }
        out.push_back(std::move(text));
    }
    return out;
}

std::string demo_serial(size_t slot_index)
{
    char text[32];
    // Numbers from 1 with four digits: slot index 0 gives QBSIM-0001.
    snprintf(text, sizeof text, "QBSIM-%04zu", slot_index + 1);
    return text;
}

namespace {

// The demo's plan with the modem's signal level held to a band the
// simulated modem (-73 dBm) is below: one test fails on a broken limit,
// the others pass as usual.
std::string failing_plan()
{
    // The demo plan text is parsed, and each test whose program is modemcheck gets a signal_level
    // limit replacing any it had.
    toml::table plan = toml::parse(std::string_view(demo_plan_text), std::string_view("demo"));
    toml::array *tests = plan["test"].as_array();
    for (toml::node &node : *tests) {
        toml::table &test = *node.as_table();
        if (test["program"].value_or(std::string()) == "modemcheck")
            test.insert_or_assign("limits", toml::table{{"signal_level", toml::table{{"min", -60}, {"max", -51}}}});
    }
    std::ostringstream text;
    text << "# The demo's plan, with a modem limit the simulated board breaks.\n" << plan << "\n";
    return text.str();
}

} // namespace

StationLayout demo_station(int count, double duration, const std::string &fail_limit, const std::string &die,
                         const std::string &quillbench)
{
    StationLayout station;
    station.source = "demo";
    station.name = "demo";
    station.plan = "demo";
    std::string seconds = seconds_text(duration);
    // A flag starts true when its option wasn't given, so only a named slot has to be found.
    bool fail_found = fail_limit.empty(), die_found = die.empty();
    for (int i = 0; i < count; i++) {
        SlotLayout slot;
        // Slots are named by letter from 'A', one per index.
        slot.name = std::string(1, static_cast<char>('A' + i));
        slot.serial = demo_serial(static_cast<size_t>(i));
        // The demo's own limit is about duration + 3 s on an idle machine;
        // a loaded one may need a good deal more.
        slot.limit = duration + 120;
        slot.command = {quillbench, "demo", "--events", "-", "--plain", "--duration", seconds, "--serial", "{serial}"};
        if (slot.name == fail_limit) {
            fail_found = true;
            slot.input = failing_plan();
            // /proc rather than /dev/stdin: a private /dev may have no such link.
            slot.command.insert(slot.command.end(), {"--plan", "/proc/self/fd/0"});
        } else {
            // The page's answers reach the board's prompts; the simulated
            // operator answers those nobody does. The failing plan above
            // holds the slot's input, and asks nothing.
            slot.command.insert(slot.command.end(), {"--answers", "-"});
        }
        if (slot.name == die) {
            die_found = true;
            // The board's connection drops halfway through its run, as a
            // dead board looks from the station: ssh says its last words
            // and ends with 255, once the board is gone and can say nothing
            // after them. sh -c SCRIPT QUILLBENCH ARGS...
            std::string script = "\"$0\" \"$@\" & sleep " + std::to_string(static_cast<int>(duration / 2) + 1) +
                                 "; kill -9 $!; wait $!; echo 'Connection to the simulated board closed: it lost power' >&2; exit 255";
            // Prepended, so /bin/sh runs the script, and the original command becomes $0 and $@.
            slot.command.insert(slot.command.begin(), {"/bin/sh", "-c", script});
        }
        // Demo programs are used as given, with no PATH search.
        slot.program = slot.command[0];
        station.slots.push_back(std::move(slot));
    }
    // The message names whichever slot is missing, the failing one first: with 3 slots and
    // --fail-limit D it says "(A to C)".
    if (!fail_found || !die_found)
        throw StationError("demo: error: no slot " + (!fail_found ? fail_limit : die) + " among the " + std::to_string(count) +
                           " slots of the simulated station (A to " + std::string(1, static_cast<char>('A' + count - 1)) + ")");
    return station;
}

} // namespace quillbench::station
