// quillbench-station: `quillbench station`, a program of its own so that
// only a station maps its HTTP server, the store's database clients and
// the MES's AMQP client.
// quillbench runs it in its place.
#include <cstdio>
#include <cstdlib>

#include "help.h"
#include "lib/lib.h"
#include "run/run.h"
#include "station/station.h"

using namespace quillbench;

namespace {

// Entries are the option, its value placeholder (null for a flag) and null; --serial alone sets a
// fourth field, and station_options reads it with values(), one SLOT=SERIAL per use.
const Option options[] = {
    {"--listen", "HOST:PORT", nullptr},
    {"--token", "FILE", nullptr},
    {"--start", nullptr, nullptr},
    {"--once", nullptr, nullptr},
    {"--serial", "SLOT=SERIAL", nullptr, true},
    {"--store", "URL", nullptr},
    {"--state", "DIR", nullptr},
    {"--demo", "N", nullptr},
    {"--duration", "SECONDS", nullptr},
    {"--fail-limit", "SLOT", nullptr},
    {"--die", "SLOT", nullptr},
    {"--mes", "URL", nullptr},
    {"--mes-address", "ADDRESS", nullptr},
    {"--mes-handle", "HANDLE", nullptr},
    {"--mes-credentials", "FILE", nullptr},
    {"--mes-gzip", nullptr, nullptr},
};

// The station's options from its command line; throws UsageError.
station::Options station_options(const ParsedArgs &args)
{
    station::Options o;
    // Only one word is allowed, the station file; a second word such as "a.station b" is rejected
    // here before any option is read.
    if (args.words.size() > 1)
        throw UsageError("unexpected argument " + args.words[1]);
    // An empty file here is allowed only with --demo, which the checks below enforce.
    o.file = args.words.empty() ? "" : args.words[0];
    o.listen = args.value("--listen");
    o.token_file = args.value("--token");
    o.store = args.value("--store");
    o.state = args.value("--state");
    o.start = args.has("--start");
    o.once = args.has("--once");
    o.fail_limit = args.value("--fail-limit");
    o.die = args.value("--die");
    o.mes = args.value("--mes");
    o.mes_address = args.value("--mes-address");
    o.mes_handle = args.value("--mes-handle");
    o.mes_credentials = args.value("--mes-credentials");
    o.mes_gzip = args.has("--mes-gzip");
    // Each --serial splits at its first '=', so "A=B=C" gives slot "A" and serial "B=C"; "=X"
    // (empty slot) and "A" (no '=') are refused, and a later use of the same slot replaces the
    // earlier serial.
    for (const std::string &given : args.values("--serial")) {
        size_t eq = given.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("--serial needs SLOT=SERIAL");
        // An empty reason from serial_error means the serial is accepted; the slot goes through
        // visible_text before it is printed.
        if (std::string why = serial_error(given.substr(eq + 1)); !why.empty())
            throw UsageError("--serial " + visible_text(given.substr(0, eq)) + ": " + why);
        o.serials[given.substr(0, eq)] = given.substr(eq + 1);
    }
    if (args.has("--demo")) {
        std::string v = args.value("--demo");
        char *end;
        // The end pointer must reach the string's end, so "3x" fails; an empty value parses as 0
        // and fails n < 1.
        long n = strtol(v.c_str(), &end, 10);
        if (*end != '\0' || n < 1 || n > station::max_demo_slots)
            throw UsageError("--demo needs a number of slots, 1 to " + std::to_string(station::max_demo_slots));
        o.demo = static_cast<int>(n);
    }
    if (args.has("--duration")) {
        std::string v = args.value("--duration");
        char *end;
        double d = strtod(v.c_str(), &end);
        // Writing !(d > 0) rather than d <= 0 also rejects a NaN that strtod parses from "nan".
        if (*end != '\0' || !(d > 0) || d > max_seconds)
            throw UsageError("--duration needs a number of seconds above 0, at most 31536000");
        o.duration = d;
    }
    // Gathered before the checks below, which refuse these options unless --demo set a slot count.
    bool demo_options = args.has("--duration") || args.has("--fail-limit") || args.has("--die");
    if (o.demo == 0 && o.file.empty())
        throw UsageError("station needs a station file, or --demo N");
    if (o.demo > 0 && !o.file.empty())
        throw UsageError("--demo makes its own station; give no station file with it");
    if (o.demo == 0 && demo_options)
        throw UsageError("--duration, --fail-limit and --die are for the simulated station (--demo N)");
    if (!o.token_file.empty() && o.listen.empty())
        throw UsageError("--token is for the page; give --listen too");
    // Both slot options must name different slots; two empty values pass.
    if (o.fail_limit == o.die && !o.die.empty())
        throw UsageError("--fail-limit and --die name one slot");
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // The word "station" must come first and is dropped before parsing, so the options table never
    // sees it.
    if (args.empty() || args[0] != "station") {
        fprintf(stderr, "quillbench-station: runs quillbench's station; use 'quillbench station ...'\n");
        return exit_setup;
    }
    args.erase(args.begin());
    station::Options o;
    try {
        ParsedArgs parsed = parse_options(args, options);
        // Help is answered before station_options, so --help works without a station file.
        if (parsed.help) {
            fputs(station_help, stdout);
            return exit_passed;
        }
        o = station_options(parsed);
    } catch (const UsageError &error) {
        fprintf(stderr, "quillbench: %s\nTry 'quillbench station --help'.\n", error.what());
        return exit_setup;
    }
    // run_station's return value becomes the program's exit status.
    return station::run_station(o);
}
