// Yield, failures and capability over the stored runs. The databases only
// pick the runs; every figure is worked out here, so that SQLite and
// PostgreSQL give the same numbers for the same runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <tuple>
#include <unordered_map>

#include "connection.h"
#include "store.h"

namespace quillbench::store {

namespace {

// Runs as SQL conditions on `runs r` and the values they bind.
struct Where {
    std::string sql;
    std::vector<Value> values;
};

void add_plan(const StatsFilter &f, const char *table, Where &w)
{
    if (f.plan.empty())
        return;
    std::string name = f.plan;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0)
        name.resize(name.size() - 5);
    w.sql += std::string(" AND (") + table + ".plan = ? OR " + table + ".plan_name = ?)";
    w.values.insert(w.values.end(), {f.plan, name});
}

// Whether the filter takes some of a plan's runs only (a station, a time).
bool partial(const StatsFilter &f)
{
    return !f.station.empty() || !f.since.empty() || !f.until.empty();
}

// The runs the filter takes.
Where runs_in(const StatsFilter &f, const char *table = "r")
{
    Where w;
    add_plan(f, table, w);
    std::string t = table;
    if (!f.station.empty()) {
        w.sql += " AND " + t + ".station = ?";
        w.values.push_back(f.station);
    }
    if (!f.since.empty()) {
        w.sql += " AND " + t + ".received >= ?";
        w.values.push_back(f.since);
    }
    if (!f.until.empty()) {
        w.sql += " AND " + t + ".received < ?";
        w.values.push_back(f.until);
    }
    return w;
}

// Every run, of the plan when the filter names one, of the boards with a
// run the filter takes: where their first runs are.
Where runs_of_boards_in(const StatsFilter &f)
{
    if (!partial(f))
        return runs_in(f);
    Where in = runs_in(f, "s");
    Where w;
    w.sql = " AND r.serial IN (SELECT s.serial FROM runs s WHERE 1 = 1" + in.sql + ")";
    w.values = std::move(in.values);
    add_plan(f, "r", w);
    return w;
}

// A failure's reason without the measured value of a broken limit
// ("signal_level -101 dBm below min -95 dBm" is "signal_level below min
// -95 dBm"), so that the boards that broke one limit count together.
std::string pareto_reason(const std::string &reason)
{
    static const std::regex breach("^(\\S+(?: (?:count|min|mean|max|stddev))?) \\S+(?: \\S+)? ((?:below min|above max) .*)$");
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t end = reason.find("; ", start);
        std::string part = reason.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::smatch m;
        out += std::regex_match(part, m, breach) ? m[1].str() + " " + m[2].str() : part;
        if (end == std::string::npos)
            break;
        out += "; ";
        start = end + 2;
    }
    return out;
}

// One bound of a limit: the statistic it limits and its range.
struct Bound {
    std::string statistic;
    std::optional<double> lsl, usl;
};

// The report's limit ({"min": -95, "mean": {"max": 50}}) as bounds: the
// value's first, then the statistics'.
std::vector<Bound> bounds_of(const std::string &limits)
{
    std::vector<Bound> out;
    nlohmann::json j = nlohmann::json::parse(limits, nullptr, false);
    if (!j.is_object())
        return out;
    Bound value{"value", {}, {}};
    for (const auto &[key, v] : j.items()) {
        if (v.is_number()) {
            if (key == "min")
                value.lsl = v.get<double>();
            else if (key == "max")
                value.usl = v.get<double>();
        } else if (v.is_object()) {
            Bound b{key, {}, {}};
            if (v.contains("min") && v["min"].is_number())
                b.lsl = v["min"].get<double>();
            if (v.contains("max") && v["max"].is_number())
                b.usl = v["max"].get<double>();
            if (b.lsl || b.usl)
                out.push_back(b);
        }
    }
    if (value.lsl || value.usl)
        out.insert(out.begin(), value);
    return out;
}

void capability_figures(Capability &c)
{
    c.n = static_cast<int>(c.values.size());
    double sum = 0;
    c.min = c.max = c.values.front().value;
    for (const auto &v : c.values) {
        sum += v.value;
        c.min = std::min(c.min, v.value);
        c.max = std::max(c.max, v.value);
        if ((c.lsl && v.value < *c.lsl) || (c.usl && v.value > *c.usl))
            c.out_of_limits++;
    }
    c.mean = sum / c.n;
    double squares = 0;
    for (const auto &v : c.values)
        squares += (v.value - c.mean) * (v.value - c.mean);
    c.stddev = c.n > 1 ? std::sqrt(squares / (c.n - 1)) : 0;
    if (c.n < 2) {
        c.note = "fewer than 2 values";
        return;
    }
    if (!(c.stddev > 0)) {
        c.note = "no spread (standard deviation 0)";
        return;
    }
    double sigma3 = 3 * c.stddev;
    if (c.lsl && c.usl) {
        c.cp = (*c.usl - *c.lsl) / (2 * sigma3);
        c.cpk = std::min(*c.usl - c.mean, c.mean - *c.lsl) / sigma3;
    } else if (c.usl) {
        c.cpk = (*c.usl - c.mean) / sigma3;
    } else {
        c.cpk = (c.mean - *c.lsl) / sigma3;
    }
}

// A board's first run: its place among the first runs and what the trend charts
// name it by.
struct FirstRun {
    size_t order;
    std::string at, serial;
};

// A run of a board where it stands among the others: by the time it
// counts at; runs placed at one time (an import's) in the order of their
// boards' clocks, then of their ids. Compared here, byte by byte: a
// database's collation may order text otherwise, and both stores must
// agree.
struct Placed {
    int64_t pk = 0;
    std::string at, started, run_id;
    bool passed = false;
    bool operator<(const Placed &o) const { return std::tie(at, started, run_id) < std::tie(o.at, o.started, o.run_id); }
};

Placed placed(const Row &row)
{
    return {row.integer(0), row.text(3), row.text(4), row.text(5), row.view(2) == "pass"};
}

const char *const placed_columns = "SELECT r.pk, r.serial, r.outcome, r.received, r.started, r.run_id FROM runs r WHERE 1 = 1";

// The boards the filter shows (those with a run it takes), the runs that
// stand for each: its first run of all (of the plan, when the filter names
// one: another plan is another test, not a retest), wherever and whenever
// that was, and its last run the filter takes; the counts and yields of
// them, and the first runs by their pk. An error run is a run that did not
// pass like any other.
void count_boards(Connection &db, const StatsFilter &f, Stats &s, std::unordered_map<int64_t, FirstRun> &first_runs)
{
    struct Board {
        Placed first, last;
    };
    std::unordered_map<std::string, Board> boards;
    Where w = runs_in(f);
    db.query(placed_columns + w.sql, w.values, [&](const Row &row) {
        bool serial = !row.null(1) && !row.view(1).empty();
        if (row.view(2) == "error")
            s.error_runs++;
        if (!serial) {
            s.runs_without_serial++;
            return;
        }
        s.runs++;
        Placed run = placed(row);
        auto [it, fresh] = boards.try_emplace(row.text(1));
        if (fresh || run < it->second.first)
            it->second.first = run;
        if (fresh || it->second.last < run)
            it->second.last = std::move(run);
    });
    // A board the filter shows may have been tested before its window, or
    // at another station.
    if (partial(f)) {
        Where all = runs_of_boards_in(f);
        db.query(placed_columns + all.sql, all.values, [&](const Row &row) {
            auto it = boards.find(row.text(1));
            if (it == boards.end())
                return;
            Placed run = placed(row);
            if (run < it->second.first)
                it->second.first = std::move(run);
        });
    }
    std::vector<std::pair<const Placed *, const std::string *>> firsts;
    for (const auto &[serial, board] : boards) {
        s.first_pass_boards += board.first.passed ? 1 : 0;
        s.final_pass_boards += board.last.passed ? 1 : 0;
        s.retested_boards += board.first.pk != board.last.pk ? 1 : 0;
        firsts.emplace_back(&board.first, &serial);
    }
    std::sort(firsts.begin(), firsts.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
    for (size_t i = 0; i < firsts.size(); i++)
        first_runs.emplace(firsts[i].first->pk, FirstRun{i, firsts[i].first->at, *firsts[i].second});
    s.boards = static_cast<int>(boards.size());
    if (s.boards > 0) {
        s.first_pass_yield = static_cast<double>(s.first_pass_boards) / s.boards;
        s.final_yield = static_cast<double>(s.final_pass_boards) / s.boards;
        s.retest_rate = static_cast<double>(s.retested_boards) / s.boards;
    }
}

} // namespace

Stats Store::stats(const StatsFilter &filter)
{
    Stats s;
    s.filter = filter;
    std::unordered_map<int64_t, FirstRun> first_runs;
    count_boards(*db_, filter, s, first_runs);
    // The Pareto and the capability take the first runs, which may lie
    // outside the filter.
    Where w = runs_of_boards_in(filter);

    // Pareto of the first runs' failing tests.
    std::map<std::pair<std::string, std::string>, int> failures;
    int failed_tests = 0;
    db_->query("SELECT t.run, t.name, t.reason FROM tests t JOIN runs r ON r.pk = t.run WHERE t.outcome <> 'pass'" + w.sql,
               w.values, [&](const Row &row) {
                   if (!first_runs.count(row.integer(0)))
                       return;
                   failures[{row.text(1), pareto_reason(row.text(2))}]++;
                   failed_tests++;
               });
    for (const auto &[key, count] : failures)
        s.pareto.push_back({key.first, key.second, count, 0, 0});
    std::stable_sort(s.pareto.begin(), s.pareto.end(), [](const ParetoRow &a, const ParetoRow &b) { return a.count > b.count; });
    int running = 0;
    for (auto &p : s.pareto) {
        running += p.count;
        p.percent = 100.0 * p.count / failed_tests;
        p.cumulative_percent = 100.0 * running / failed_tests;
    }

    // Capability: each limit's quantity from each board's first run.
    // Every run of a plan has its limited measurements at the same places,
    // so the entries a place leads to are looked up by the place and only
    // checked against its names and limit.
    using Key = std::tuple<std::string, std::string, std::string, std::optional<double>, std::optional<double>>;
    std::map<Key, size_t> index;
    struct Found {
        std::tuple<int64_t, int64_t, size_t> order; // test, measurement, bound
        Capability c;
        // (the run's place in time, test, measurement) and the value
        std::vector<std::pair<std::tuple<size_t, int64_t, int64_t>, double>> values;
    };
    std::vector<Found> found;
    struct Place {
        std::string test, measurement, limits;
        std::vector<std::pair<size_t, int>> entries; // entry, column of its statistic
    };
    std::map<std::pair<int64_t, int64_t>, Place> places;
    db_->query("SELECT m.run, t.name, t.position, m.position, m.name, m.unit, m.value, m.count, m.min, m.mean, m.max, m.stddev, "
               "m.limits FROM measurements m JOIN tests t ON t.run = m.run AND t.position = m.test " +
                   std::string(w.sql.empty() ? "" : "JOIN runs r ON r.pk = m.run ") + "WHERE m.limits IS NOT NULL" + w.sql,
               w.values, [&](const Row &row) {
                   int64_t run = row.integer(0);
                   auto first = first_runs.find(run);
                   if (first == first_runs.end())
                       return;
                   int64_t test_at = row.integer(2), measurement_at = row.integer(3);
                   Place &place = places[{test_at, measurement_at}];
                   if (place.test != row.view(1) || place.measurement != row.view(4) || place.limits != row.view(12)) {
                       place.test = row.text(1);
                       place.measurement = row.text(4);
                       place.limits = row.text(12);
                       place.entries.clear();
                       std::vector<Bound> bounds = bounds_of(place.limits);
                       for (size_t b = 0; b < bounds.size(); b++) {
                           const std::string &st = bounds[b].statistic;
                           int column = st == "value" ? 6 : st == "count" ? 7 : st == "min" ? 8 : st == "mean" ? 9
                                                                            : st == "max"                   ? 10
                                                                            : st == "stddev"                ? 11
                                                                                                            : -1;
                           if (column < 0)
                               continue;
                           Key key{place.test, place.measurement, st, bounds[b].lsl, bounds[b].usl};
                           auto [at, fresh] = index.emplace(std::move(key), found.size());
                           if (fresh) {
                               Found f;
                               f.order = {test_at, measurement_at, b};
                               f.c.test = place.test;
                               f.c.measurement = place.measurement;
                               f.c.statistic = st;
                               f.c.unit = st == "count" ? "" : row.maybe_text(5);
                               f.c.lsl = bounds[b].lsl;
                               f.c.usl = bounds[b].usl;
                               found.push_back(std::move(f));
                           }
                           place.entries.emplace_back(at->second, column);
                       }
                   }
                   for (const auto &[entry, column] : place.entries)
                       if (!row.null(column))
                           found[entry].values.push_back({{first->second.order, test_at, measurement_at}, row.real(column)});
               });
    // Time order, and one value per board: a test of the same name twice
    // in a run counts with its first.
    std::vector<const FirstRun *> by_order(first_runs.size());
    for (const auto &[pk, f] : first_runs)
        by_order[f.order] = &f;
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.order < b.order; });
    for (auto &f : found) {
        std::sort(f.values.begin(), f.values.end());
        size_t last = SIZE_MAX;
        for (const auto &[at, v] : f.values) {
            size_t run_order = std::get<0>(at);
            if (run_order == last)
                continue;
            last = run_order;
            f.c.values.push_back({by_order[run_order]->at, by_order[run_order]->serial, v});
        }
        if (f.c.values.empty())
            continue;
        capability_figures(f.c);
        s.capability.push_back(std::move(f.c));
    }
    return s;
}

std::optional<double> Store::first_pass_yield(const std::string &station, const std::string &since)
{
    StatsFilter filter;
    filter.station = station;
    filter.since = since;
    Stats s;
    std::unordered_map<int64_t, FirstRun> first_runs;
    count_boards(*db_, filter, s, first_runs);
    return s.first_pass_yield;
}

} // namespace quillbench::store
