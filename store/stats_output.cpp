// The figures of `quillbench stats` as a terminal summary and as JSON
// (which other tools read: names and meanings stay, stats_schema_version
// goes up when one changes).
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal.h"
#include "store.h"
#include "lib/lib.h"

namespace quillbench::store {

// Returns the rules the command line set when any bit is set, else the fallback wording used by
// both the terminal header and anyone else who shows the choice.
std::string rules_chosen_text(const StatsWanted &wanted)
{
    return wanted.rules ? rules_text(wanted.rules) : "as each limit's plan chose, else 1 to 8";
}

namespace {

using json = nlohmann::json;

// An empty optional becomes JSON null, so the key is always present and readers can tell a missing
// figure from an absent field.
json number_or_null(const std::optional<double> &v)
{
    return v ? json(*v) : json();
}

// An empty string is written as null, not as "", so readers test for one kind of absence only.
json text_or_null(const std::string &text)
{
    return text.empty() ? json() : json(text);
}

// Takes a fraction, not a percentage: 0.9234 is printed as "92.3 %", and an empty optional as "-".
std::string percent(const std::optional<double> &fraction)
{
    if (!fraction)
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %%", *fraction * 100);
    return buf;
}

std::string maybe_number(const std::optional<double> &v)
{
    return v ? number_text(*v) : "-";
}

// The statistic "value" is left out of the name: test "power", measurement "vout", statistic "max"
// gives "power vout max", while statistic "value" gives "power vout".
std::string limit_name(const std::string &test, const std::string &measurement, const std::string &statistic)
{
    return test + " " + measurement + (statistic == "value" ? "" : " " + statistic);
}

// Fixed at two decimals, as used for the Cp and Cpk columns; an empty optional prints "-".
std::string two_decimals(const std::optional<double> &v)
{
    if (!v)
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", *v);
    return buf;
}

// How many alarms of each limit the terminal lists; --json has them all.
constexpr size_t alarms_listed = 8;

// Only flagged stations get a line each; if none is flagged, a single summary line is printed
// instead.
void print_stations(FILE *out, const Stats &s)
{
    fprintf(out, "\nStations compared (offset of each station's boards from the line's mean, 95 %% interval)\n");
    if (s.stations.empty()) {
        fprintf(out, "  no limit with boards of two stations or more\n");
        return;
    }
    int flagged = 0;
    for (const auto &c : s.stations)
        for (const auto &o : c.stations) {
            if (!o.flagged)
                continue;
            flagged++;
            // A flagged offset has both interval bounds dereferenced here, so every flagged entry
            // must carry low and high.
            fprintf(out, "  %s: station %s is off by %s (%s to %s) over %d boards, line mean %s  FLAGGED\n",
                    limit_name(c.test, c.measurement, c.statistic).c_str(), o.station.empty() ? "-" : o.station.c_str(),
                    number_text(o.offset).c_str(), number_text(*o.low).c_str(), number_text(*o.high).c_str(), o.n,
                    number_text(c.mean).c_str());
        }
    // The station count in this line is taken from the first limit only.
    if (flagged == 0)
        fprintf(out, "  %zu limits over %zu stations: no station's interval leaves out 0\n", s.stations.size(),
                s.stations.front().stations.size());
}

// Prints the control section; print_stats calls it only when control charts were asked for.
void print_control(FILE *out, const Stats &s)
{
    fprintf(out, "\nControl charts (each board's first run in time order; rules %s)\n", rules_chosen_text(s.wanted).c_str());
    if (s.control.empty()) {
        fprintf(out, "  no limited measurement\n");
        return;
    }
    for (const auto &c : s.control) {
        std::string name = limit_name(c.test, c.measurement, c.statistic);
        // A chart without a center has no limits at all, so only its note is shown; once center is
        // set, ucl, lcl and mr_mean are dereferenced below and must be set too.
        if (!c.limits.center) {
            fprintf(out, "  %s: %zu points, no control limits: %s\n", name.c_str(), c.n, c.note.c_str());
            continue;
        }
        fprintf(out, "  %s: %zu points, center %s, UCL %s, LCL %s, mean moving range %s (baseline: %zu points; rules %s)\n",
                name.c_str(), c.n, number_text(*c.limits.center).c_str(), number_text(*c.limits.ucl).c_str(),
                number_text(*c.limits.lcl).c_str(), number_text(*c.limits.mr_mean).c_str(), c.baseline_n, rules_text(c.rules).c_str());
        if (c.alarms.empty()) {
            fprintf(out, "      no alarm\n");
            continue;
        }
        // The latest first: what the line is doing now.
        for (size_t k = 0; k < c.alarms.size() && k < alarms_listed; k++) {
            // Walks the alarms from the end. With 10 alarms, k = 0 shows alarm 9 and k = 7 shows
            // alarm 2, and the line after the loop reports "and 2 earlier alarms".
            const Alarm &a = c.alarms[c.alarms.size() - 1 - k];
            // Rule 1 concerns a single point, so it reads "at" the serial; the other rules span
            // points and read "since". The point number is shown counting from 1.
            fprintf(out, "      ALARM %s (rule %d) %s %s, point %zu, station %s, %s\n", alarm_text(a).c_str(), a.rule,
                    a.rule == 1 ? "at" : "since", a.serial.c_str(), a.index + 1, a.station.empty() ? "-" : a.station.c_str(),
                    a.at.c_str());
        }
        if (c.alarms.size() > alarms_listed)
            fprintf(out, "      and %zu earlier alarms (--json lists every one)\n", c.alarms.size() - alarms_listed);
    }
}

} // namespace

// Joins the non-empty filter fields in a fixed order. With only station "S2" and since set, the
// result is "station S2, since …"; with none set, it is "all runs".
std::string filter_text(const StatsFilter &f)
{
    std::string out;
    auto add = [&](const char *what, const std::string &v) {
        if (!v.empty())
            out += (out.empty() ? "" : ", ") + std::string(what) + " " + v;
    };
    add("plan", f.plan);
    add("station", f.station);
    add("since", f.since);
    add("until", f.until);
    return out.empty() ? "all runs" : out;
}

namespace {

// Where a chart's alarms go in the dump of the rest: a string no figure
// can hold (the store keeps control characters as \xNN text).
const char *const alarms_mark = "\x01alarms";

// Bit r-1 stands for rule r, so rules = 0b101 gives [1, 3]. Only the low eight bits are read.
json rule_list(unsigned rules)
{
    json list = json::array();
    for (int rule = 1; rule <= 8; rule++)
        if (rules & (1u << (rule - 1)))
            list.push_back(rule);
    return list;
}

// One alarm's object. write_stats_json dumps each one on its own instead of putting it in the
// tree.
json alarm_json(const Alarm &a)
{
    return {{"rule", a.rule},
            {"name", rule_name(a.rule)},
            {"text", alarm_text(a)},
            {"serial", a.serial},
            {"run_id", a.run_id},
            {"station", text_or_null(a.station)},
            {"at", a.at},
            {"index", a.index},
            {"value", a.value}};
}

// The figures as a JSON tree, each chart's alarms as alarms_mark.
json stats_tree(const Stats &s, const std::string &shown)
{
    json out;
    // Readers check this number before trusting the meaning of any field below.
    out["schema_version"] = stats_schema_version;
    out["tool"] = {{"name", "quillbench"}, {"version", QB_VERSION}};
    out["store"] = shown;
    out["filter"] = {{"plan", text_or_null(s.filter.plan)},
                     {"station", text_or_null(s.filter.station)},
                     {"since", text_or_null(s.filter.since)},
                     {"until", text_or_null(s.filter.until)}};
    out["runs"] = s.runs;
    out["runs_without_serial"] = s.runs_without_serial;
    out["error_runs"] = s.error_runs;
    out["boards"] = s.boards;
    out["first_pass_boards"] = s.first_pass_boards;
    out["final_pass_boards"] = s.final_pass_boards;
    out["retested_boards"] = s.retested_boards;
    out["marginal_boards"] = s.marginal_boards;
    // These three ratios stay null when there was nothing to divide by.
    out["first_pass_yield"] = number_or_null(s.first_pass_yield);
    out["final_yield"] = number_or_null(s.final_yield);
    out["retest_rate"] = number_or_null(s.retest_rate);
    json pareto = json::array();
    for (const auto &p : s.pareto)
        pareto.push_back({{"test", p.test},
                          {"reason", p.reason},
                          {"count", p.count},
                          {"percent", p.percent},
                          {"cumulative_percent", p.cumulative_percent}});
    out["pareto"] = pareto;
    json retries = json::array();
    for (const auto &r : s.retries)
        retries.push_back({{"test", r.test},
                           {"runs", r.runs},
                           {"first_attempt_passed", r.first_attempt_passed},
                           {"first_attempt_yield", static_cast<double>(r.first_attempt_passed) / r.runs},
                           {"retried", r.retried},
                           {"passed_after_retry", r.passed_after_retry},
                           {"retry_rate", static_cast<double>(r.retried) / r.runs}});
    out["retries"] = retries;
    json capability = json::array();
    for (const auto &c : s.capability) {
        json item = {{"test", c.test},
                     {"measurement", c.measurement},
                     {"statistic", c.statistic},
                     {"unit", text_or_null(c.unit)},
                     {"n", c.n},
                     {"mean", c.mean},
                     {"stddev", c.n > 1 ? json(c.stddev) : json()},
                     {"min", c.min},
                     {"max", c.max},
                     {"out_of_limits", c.out_of_limits},
                     {"lsl", number_or_null(c.lsl)},
                     {"usl", number_or_null(c.usl)},
                     {"cp", number_or_null(c.cp)},
                     {"cpk", number_or_null(c.cpk)},
                     {"note", text_or_null(c.note)}};
        capability.push_back(item);
    }
    out["capability"] = capability;
    json stations = json::array();
    for (const auto &c : s.stations) {
        json list = json::array();
        for (const auto &o : c.stations)
            list.push_back({{"station", text_or_null(o.station)},
                            {"n", o.n},
                            {"mean", o.mean},
                            {"offset", o.offset},
                            {"ci_low", number_or_null(o.low)},
                            {"ci_high", number_or_null(o.high)},
                            {"flagged", o.flagged}});
        stations.push_back({{"test", c.test},
                            {"measurement", c.measurement},
                            {"statistic", c.statistic},
                            {"unit", text_or_null(c.unit)},
                            {"n", c.n},
                            {"mean", c.mean},
                            {"stations", list}});
    }
    out["stations"] = stations;
    // The control_rules and control keys are left out entirely, not set to null, when control
    // charts were not asked for.
    if (s.wanted.control) {
        // The command line's rules for every chart; null: each chart's own.
        out["control_rules"] = s.wanted.rules ? rule_list(s.wanted.rules) : json();
        json control = json::array();
        for (const auto &c : s.control) {
            control.push_back({{"test", c.test},
                               {"rules", rule_list(c.rules)},
                               {"measurement", c.measurement},
                               {"statistic", c.statistic},
                               {"unit", text_or_null(c.unit)},
                               {"lsl", number_or_null(c.lsl)},
                               {"usl", number_or_null(c.usl)},
                               {"n", c.n},
                               {"baseline", {{"points", c.baseline_n}, {"from", text_or_null(c.baseline_from)}, {"to", text_or_null(c.baseline_to)}}},
                               {"center", number_or_null(c.limits.center)},
                               {"sigma", number_or_null(c.limits.sigma)},
                               {"ucl", number_or_null(c.limits.ucl)},
                               {"lcl", number_or_null(c.limits.lcl)},
                               {"mr_mean", number_or_null(c.limits.mr_mean)},
                               {"note", text_or_null(c.note)},
                               {"alarms", alarms_mark}});
        }
        out["control"] = control;
    }
    return out;
}

} // namespace

// Writes the same JSON a full dump would give, but streams each chart's alarms in place of their
// marks.
void write_stats_json(FILE *out, const Stats &s, const std::string &shown)
{
    // A year of boards' charts hold hundreds of thousands of alarms: each
    // is made and written on its own rather than held as a tree and a text.
    const std::string text = stats_tree(s, shown).dump(2);
    // Dumping the mark as a JSON string gives the exact quoted, escaped text that appears in the
    // tree's dump, so the search matches it character for character.
    const std::string mark = json(alarms_mark).dump();
    size_t at = 0;
    // The marks appear in the dump in the same order as s.control, so the n-th mark found belongs
    // to the n-th chart. When no control section was written, the first search fails, the loop
    // stops, and the whole text is written unchanged below.
    for (const ControlChart &c : s.control) {
        size_t found = text.find(mark, at);
        if (found == std::string::npos)
            break;
        // Writes everything between the previous mark and this one, which is the chart's other
        // fields up to the "alarms" key.
        fwrite(text.data() + at, 1, found - at, out);
        if (c.alarms.empty())
            fputs("[]", out);
        for (size_t i = 0; i < c.alarms.size(); i++) {
            // In the two-space dump, alarm objects sit eight spaces deep. Adding eight spaces
            // after each newline of the item's own dump lines its inner fields up at ten, and the
            // closing bracket goes at six, under the "alarms" key.
            std::string item = replaced_all(alarm_json(c.alarms[i]).dump(2), "\n", "\n        ");
            // The first item opens the array and each later one is preceded by a comma, so the
            // result is valid JSON without building it in memory.
            fprintf(out, "%s\n        %s", i == 0 ? "[" : ",", item.c_str());
        }
        if (!c.alarms.empty())
            fputs("\n      ]", out);
        // Moves past the mark so the next search and the final write start after it.
        at = found + mark.size();
    }
    // Writes what follows the last mark, or the whole text if no mark was found.
    fwrite(text.data() + at, 1, text.size() - at, out);
    fputc('\n', out);
}

// Terminal summary; the same figures in JSON come from write_stats_json.
void print_stats(FILE *out, const Stats &s, const std::string &shown)
{
    fprintf(out, "Runs in %s (%s)\n", shown.c_str(), filter_text(s.filter).c_str());
    fprintf(out, "  runs counted       %d\n", s.runs);
    fprintf(out, "  error runs         %d (did not pass)\n", s.error_runs);
    fprintf(out, "  without a serial   %d (counted apart)\n", s.runs_without_serial);
    fprintf(out, "  boards             %d\n", s.boards);
    // With no board, every ratio below would be undefined, so the summary stops after the counts.
    if (s.boards == 0) {
        fprintf(out, "No board to give figures for.\n");
        return;
    }
    fprintf(out, "  first-pass yield   %-8s (%d of %d boards passed their first run)\n", percent(s.first_pass_yield).c_str(),
            s.first_pass_boards, s.boards);
    fprintf(out, "  final yield        %-8s (%d of %d passed their last run)\n", percent(s.final_yield).c_str(), s.final_pass_boards,
            s.boards);
    fprintf(out, "  retest rate        %-8s (%d of %d were tested more than once)\n", percent(s.retest_rate).c_str(),
            s.retested_boards, s.boards);
    fprintf(out, "  marginal boards    %-8d (their last run had a result inside a guard band)\n", s.marginal_boards);

    fprintf(out, "\nFailures on first runs\n");
    // The column header is printed only when there are rows to go under it.
    if (s.pareto.empty())
        fprintf(out, "  none\n");
    else
        fprintf(out, "  %5s %6s %6s  %s\n", "count", "%", "cum %", "test: reason");
    for (const auto &p : s.pareto)
        fprintf(out, "  %5d %6.1f %6.1f  %s: %s\n", p.count, p.percent, p.cumulative_percent, p.test.c_str(), p.reason.c_str());

    if (!s.retries.empty()) {
        fprintf(out, "\nTests that may run again (every run)\n");
        for (const auto &r : s.retries) {
            // Wrapped in optionals only so that percent() can format them.
            std::optional<double> first = static_cast<double>(r.first_attempt_passed) / r.runs;
            std::optional<double> rate = static_cast<double>(r.retried) / r.runs;
            fprintf(out, "  %s: first-attempt yield %s (%d of %d), retry rate %s (%d of %d, %d of them passed)\n", r.test.c_str(),
                    percent(first).c_str(), r.first_attempt_passed, r.runs, percent(rate).c_str(), r.retried, r.runs,
                    r.passed_after_retry);
        }
    }

    fprintf(out, "\nCapability (each board's first run)\n");
    // Returning here also skips the station and control sections, so they never print when
    // capability is empty.
    if (s.capability.empty()) {
        fprintf(out, "  no limited measurement\n");
        return;
    }
    std::vector<std::string> names;
    // The name column is as wide as the longest name, and never narrower than 4 characters.
    size_t width = 4;
    for (const auto &c : s.capability) {
        // A unit is added in brackets only when the limit has one, e.g. "power vout (V)".
        names.push_back(limit_name(c.test, c.measurement, c.statistic) + (c.unit.empty() ? "" : " (" + c.unit + ")"));
        width = std::max(width, names.back().size());
    }
    fprintf(out, "  %-*s %5s %10s %10s %10s %10s %4s %10s %10s %6s %6s\n", static_cast<int>(width), "limit", "n", "mean", "stddev",
            "min", "max", "out", "LSL", "USL", "Cp", "Cpk");
    for (size_t i = 0; i < s.capability.size(); i++) {
        const Capability &c = s.capability[i];
        // The note follows two spaces only when there is one, so rows without a note end at the
        // Cpk column.
        fprintf(out, "  %-*s %5d %10s %10s %10s %10s %4d %10s %10s %6s %6s%s%s\n", static_cast<int>(width), names[i].c_str(), c.n,
                number_text(c.mean).c_str(), c.n > 1 ? number_text(c.stddev).c_str() : "-", number_text(c.min).c_str(),
                number_text(c.max).c_str(), c.out_of_limits, maybe_number(c.lsl).c_str(), maybe_number(c.usl).c_str(),
                two_decimals(c.cp).c_str(), two_decimals(c.cpk).c_str(), c.note.empty() ? "" : "  ", c.note.c_str());
    }
    print_stations(out, s);
    if (s.wanted.control)
        print_control(out, s);
}

} // namespace quillbench::store
