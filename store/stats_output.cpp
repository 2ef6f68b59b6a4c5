// The figures of `quillbench stats` as a terminal summary and as JSON
// (which other tools read: names and meanings stay, stats_schema_version
// goes up when one changes).
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal.h"
#include "store.h"
#include "lib/lib.h"

namespace quillbench::store {

namespace {

using json = nlohmann::json;

json number_or_null(const std::optional<double> &v)
{
    return v ? json(*v) : json();
}

json text_or_null(const std::string &text)
{
    return text.empty() ? json() : json(text);
}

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

std::string two_decimals(const std::optional<double> &v)
{
    if (!v)
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", *v);
    return buf;
}

} // namespace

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

nlohmann::json stats_json(const Stats &s, const std::string &shown)
{
    json out;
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
    return out;
}

void print_stats(FILE *out, const Stats &s, const std::string &shown)
{
    fprintf(out, "Runs in %s (%s)\n", shown.c_str(), filter_text(s.filter).c_str());
    fprintf(out, "  runs counted       %d\n", s.runs);
    fprintf(out, "  error runs         %d (did not pass)\n", s.error_runs);
    fprintf(out, "  without a serial   %d (counted apart)\n", s.runs_without_serial);
    fprintf(out, "  boards             %d\n", s.boards);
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

    fprintf(out, "\nFailures on first runs\n");
    if (s.pareto.empty())
        fprintf(out, "  none\n");
    else
        fprintf(out, "  %5s %6s %6s  %s\n", "count", "%", "cum %", "test: reason");
    for (const auto &p : s.pareto)
        fprintf(out, "  %5d %6.1f %6.1f  %s: %s\n", p.count, p.percent, p.cumulative_percent, p.test.c_str(), p.reason.c_str());

    fprintf(out, "\nCapability (each board's first run)\n");
    if (s.capability.empty()) {
        fprintf(out, "  no limited measurement\n");
        return;
    }
    std::vector<std::string> names;
    size_t width = 4;
    for (const auto &c : s.capability) {
        names.push_back(c.test + " " + c.measurement + (c.statistic == "value" ? "" : " " + c.statistic) +
                        (c.unit.empty() ? "" : " (" + c.unit + ")"));
        width = std::max(width, names.back().size());
    }
    fprintf(out, "  %-*s %5s %10s %10s %10s %10s %4s %10s %10s %6s %6s\n", static_cast<int>(width), "limit", "n", "mean", "stddev",
            "min", "max", "out", "LSL", "USL", "Cp", "Cpk");
    for (size_t i = 0; i < s.capability.size(); i++) {
        const Capability &c = s.capability[i];
        fprintf(out, "  %-*s %5d %10s %10s %10s %10s %4d %10s %10s %6s %6s%s%s\n", static_cast<int>(width), names[i].c_str(), c.n,
                number_text(c.mean).c_str(), c.n > 1 ? number_text(c.stddev).c_str() : "-", number_text(c.min).c_str(),
                number_text(c.max).c_str(), c.out_of_limits, maybe_number(c.lsl).c_str(), maybe_number(c.usl).c_str(),
                two_decimals(c.cp).c_str(), two_decimals(c.cpk).c_str(), c.note.empty() ? "" : "  ", c.note.c_str());
    }
}

} // namespace quillbench::store
