// Yield, failures, capability, stations and control charts, worked out by
// the database. Over a whole scope (no station, no time) the figures are
// sums of what the store keeps per day as runs arrive (figures.h); with a
// station or a time they are SQL aggregates over the boards the filter
// shows. Either way the work grows with the boards and limits shown, and
// only the charts read the boards' values one by one, as a stream.
#include <algorithm>
#include <cmath>
#include <map>

#include "connection.h"
#include "figures.h"
#include "internal.h"
#include "store.h"

namespace quillbench::store {

namespace {

// The mean moving range of two points is sigma times 2 / sqrt(pi) (d2,
// about 1.128) for a normal process.
const double d2 = 2 / std::sqrt(std::acos(-1.0));
// What the page draws of a long series: about twice this many points.
constexpr size_t chart_stretches = 500;
// A series this short keeps every value, with its board, for the page.
constexpr size_t every_value_up_to = 200;

// Runs as SQL conditions on `runs r` and the values they bind.
struct Where {
    std::string sql;
    std::vector<Value> values;
};

// Returns the last path component with a trailing ".toml" removed, so "plans/psu.toml" gives
// "psu". A name of exactly ".toml" is kept whole, because the size must be above 5.
std::string plan_name_of(const std::string &plan)
{
    size_t slash = plan.rfind('/');
    std::string name = slash == std::string::npos ? plan : plan.substr(slash + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0)
        name.resize(name.size() - 5);
    return name;
}

// Each condition starts with " AND ", so the caller's WHERE must already hold a condition. A plan
// path binds its derived name and then the full path, in placeholder order. Any other kind adds
// nothing and takes every run.
void add_scope(ScopeKind kind, const std::string &name, Where &w)
{
    if (kind == plan_name_scope) {
        w.sql += " AND r.plan_name = ?";
        w.values.push_back(name);
    } else if (kind == plan_path_scope) {
        w.sql += " AND r.plan_name = ? AND r.plan = ?";
        w.values.insert(w.values.end(), {plan_name_of(name), name});
    }
}

// Whether the filter takes some of a plan's runs only (a station, a time).
bool partial(const StatsFilter &f)
{
    return !f.station.empty() || !f.since.empty() || !f.until.empty();
}

// The runs the filter takes.
Where runs_in(const StatsFilter &f, ScopeKind kind, const std::string &name)
{
    // Scope conditions come first, then station, then time. The time window is half open: since is
    // included and until is not. Values are pushed in the same order as their placeholders.
    Where w;
    add_scope(kind, name, w);
    if (!f.station.empty()) {
        w.sql += " AND r.station = ?";
        w.values.push_back(f.station);
    }
    if (!f.since.empty()) {
        w.sql += " AND r.received >= ?";
        w.values.push_back(f.since);
    }
    if (!f.until.empty()) {
        w.sql += " AND r.received < ?";
        w.values.push_back(f.until);
    }
    return w;
}

// Takes a by value and appends b to it. The stats queries bind the filter's values first and the
// scope id last, because the scope placeholder follows the "shown" subquery in their SQL text.
std::vector<Value> joined(std::vector<Value> a, const std::vector<Value> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A NULL column reads as 0. For example, SUM over no rows gives NULL, so an empty scope counts
// zero boards rather than failing.
int as_int(const Row &row, int column)
{
    return row.null(column) ? 0 : static_cast<int>(row.integer(column));
}

// With no boards the three rates are left as they are, so the page shows "-". Otherwise each is a
// share of the boards: 90 first-pass boards of 100 give 0.9.
void yields(Stats &s)
{
    if (s.boards == 0)
        return;
    s.first_pass_yield = static_cast<double>(s.first_pass_boards) / s.boards;
    s.final_yield = static_cast<double>(s.final_pass_boards) / s.boards;
    s.retest_rate = static_cast<double>(s.retested_boards) / s.boards;
}

// Mean and sample variance from sums about a shift; values all alike
// (lo == hi) have none, whatever the sums' last digits say.
void moments(const Sums &t, double shift, double &mean, double &variance, bool spread = true)
{
    // As the formula reads, s1 and s2 are sums of the shifted values and of their squares. With
    // shift 10 and values 11 and 13: s1 = 4, s2 = 10, n = 2, so the mean is 12 and the variance is
    // (10 - 16/2) / 1 = 2. The max with 0 absorbs a small negative result from rounding.
    mean = shift + t.s1 / static_cast<double>(t.n);
    variance = 0;
    if (t.n > 1 && spread && t.lo != t.hi)
        variance = std::max(0.0, (t.s2 - t.s1 * t.s1 / static_cast<double>(t.n)) / static_cast<double>(t.n - 1));
}

// Cp is the limit width over six sigma; Cpk is the distance to the nearer limit over three sigma.
// With LSL 9, USL 11, mean 10.2 and sigma 0.2: Cp = 2 / 1.2 ≈ 1.67 and Cpk = min(0.8, 1.2) / 0.6 ≈
// 1.33. With one limit only, Cp stays unset.
void capability_figures(const LimitRow &l, const Sums &t, Capability &c)
{
    c.test = l.test;
    c.measurement = l.measurement;
    c.statistic = l.statistic;
    c.unit = l.unit;
    c.lsl = l.lsl;
    c.usl = l.usl;
    c.n = static_cast<int>(t.n);
    c.min = t.lo;
    c.max = t.hi;
    c.out_of_limits = static_cast<int>(t.out);
    double variance = 0;
    moments(t, l.shift(), c.mean, variance);
    c.stddev = std::sqrt(variance);
    // Below two values, or with no spread, the note explains why Cp and Cpk stay unset. The page
    // prints that note in their place.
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

// Each station's offset from the line, with Welch's interval: the offset
// is (n_other / n) (mean_station - mean_other).
StationComparison compare_stations(const LimitRow &l, const Sums &total, const std::map<std::string, Sums> &by_station)
{
    // Example: 100 values, 40 of them at the station with mean 10.5 and 60 elsewhere with mean
    // 10.0. The line's mean is 10.2, so the offset is 0.3, which is also 0.6 × 0.5. The interval's
    // standard error is scaled by the same share of 0.6.
    StationComparison out{l.test, l.measurement, l.statistic, l.unit, static_cast<int>(total.n), 0, {}};
    double variance = 0;
    moments(total, l.shift(), out.mean, variance);
    for (const auto &[station, here] : by_station) {
        StationOffset o;
        o.station = station;
        o.n = static_cast<int>(here.n);
        double here_var = 0, other_mean = 0, other_var = 0;
        moments(here, l.shift(), o.mean, here_var);
        o.offset = o.mean - out.mean;
        Sums other;
        // The other stations' sums are the line's sums minus this station's. This needs no second
        // pass over the values.
        other.n = total.n - here.n;
        other.s1 = total.s1 - here.s1;
        other.s2 = total.s2 - here.s2;
        // The others' extremes are not kept: theirs are within the line's.
        other.lo = total.lo;
        other.hi = total.hi;
        // An interval needs at least two values on each side. Without one, low and high stay unset
        // and the station is not flagged.
        if (here.n >= 2 && other.n >= 2) {
            moments(other, l.shift(), other_mean, other_var);
            double a = here_var / static_cast<double>(here.n), b = other_var / static_cast<double>(other.n);
            double share = static_cast<double>(other.n) / static_cast<double>(total.n);
            double se = share * std::sqrt(a + b);
            // With no variance on either side, the degrees of freedom would divide by zero, so no
            // interval is made.
            if (a + b > 0) {
                // Welch–Satterthwaite degrees of freedom. The half width is the two-sided 95 % t
                // quantile times the standard error.
                double df = (a + b) * (a + b) / (a * a / static_cast<double>(here.n - 1) + b * b / static_cast<double>(other.n - 1));
                double half = t_quantile(0.975, df) * se;
                o.low = o.offset - half;
                o.high = o.offset + half;
                // A station is flagged when its interval lies wholly above or wholly below zero.
                o.flagged = *o.low > 0 || *o.high < 0;
            }
        }
        out.stations.push_back(o);
    }
    return out;
}

// Keeps a long series' shape: in each of `stretches` stretches of the
// places in time order, its lowest and its highest point.
class Thinning {
public:
    // out.n records the length of the whole series, not the number of points kept. add must be
    // called with at = 0, 1, 2, … in order, and flush once after the last value.
    Thinning(ChartSeries &out, size_t n) : out_(out), n_(n) { out_.n = n; }
    void add(size_t at, double v, const std::string &serial, const std::string &time)
    {
        if (at == 0)
            out_.first_at = time;
        out_.last_at = time;
        // A series of at most 200 values keeps every value with its serial and time, for the
        // page's dots.
        if (n_ <= every_value_up_to)
            out_.values.push_back({time, serial, v});
        // Up to 1000 values (twice chart_stretches), every point is kept, so no thinning happens.
        if (n_ <= 2 * chart_stretches) {
            out_.points.emplace_back(at, v);
            return;
        }
        // The place maps to one of 500 stretches: with n = 10000, place 37 falls in stretch 37 ×
        // 500 / 10000 = 1.
        size_t stretch = at * chart_stretches / n_;
        // A new stretch, or the first value, flushes the previous stretch before starting this
        // one.
        if (stretch != stretch_ || !any_) {
            flush();
            stretch_ = stretch;
            any_ = true;
            low_ = high_ = {at, v};
            return;
        }
        if (v < low_.second)
            low_ = {at, v};
        if (v > high_.second)
            high_ = {at, v};
    }
    void flush()
    {
        if (!any_)
            return;
        // A stretch of one value, or of equal values, has the same place as both low and high, so
        // it gives one point. The strict comparisons keep the first place.
        if (low_.first == high_.first) {
            out_.points.push_back(low_);
        } else {
            // The low and high are pushed in place order, so the polyline only moves forward along
            // x.
            out_.points.push_back(low_.first < high_.first ? low_ : high_);
            out_.points.push_back(low_.first < high_.first ? high_ : low_);
        }
        any_ = false;
    }

private:
    ChartSeries &out_;
    size_t n_;
    size_t stretch_ = 0;
    bool any_ = false;
    std::pair<size_t, double> low_, high_;
};

// One limit's charts as the values come, in time order.
struct Watched {
    // These point into s.capability and s.control, so those vectors must not reallocate once the
    // pointers are taken.
    const LimitRow *limit = nullptr;
    Capability *capability = nullptr;
    ControlChart *control = nullptr;
    // the baseline: its points (with no window), and what they sum to
    size_t base_points = 0;
    size_t base_n = 0;
    double base_sum = 0, base_ranges = 0, base_last = 0;
    // the series
    size_t at = 0;
    double last = 0;
    // watch is set only when the baseline gave control limits. The three thinnings are set only
    // when charts are wanted; values and ranges also need a control chart.
    std::unique_ptr<RuleWatch> watch;
    std::unique_ptr<Thinning> trend, values, ranges;
};

} // namespace

Stats Store::stats(const StatsFilter &filter, const StatsWanted &wanted)
{
    Stats s;
    s.filter = filter;
    s.wanted = wanted;
    Connection &db = *db_;
    // The snapshot holds one transaction across every query below, so all figures come from the
    // same data. Its destructor commits.
    ReadSnapshot snapshot(db);
    auto [kind, name] = scope_of_filter(filter.plan);
    // Found scope may be empty. When it is, -1 is bound as the scope id so that the scope
    // placeholders still have a value.
    std::optional<int64_t> found_scope = figures_->scope(kind, name, false);
    const std::map<int64_t, LimitRow> &limits = figures_->limits();
    // A whole scope reads the per-day tables. A station or time filter aggregates over the runs
    // instead.
    const bool whole = !partial(filter);
    Where taken = runs_in(filter, kind, name);
    // The boards the filter shows: their serials.
    const std::string shown = "(SELECT DISTINCT r.serial FROM runs r WHERE r.serial IS NOT NULL" + taken.sql + ") s";
    // Text compared byte by byte, as the boards' columns are.
    const std::string c = db.postgres() ? " COLLATE \"C\"" : "";
    const Value scope_id = found_scope ? Value(*found_scope) : Value(int64_t{-1});

    // Runs, and the boards' first and last runs.
    if (whole) {
        Where plan;
        add_scope(kind, name, plan);
        // Both counts use the plan conditions alone, since a whole scope has no station or time.
        db.query("SELECT COUNT(*) FROM runs r WHERE r.outcome = 'error'" + plan.sql, plan.values,
                 [&](const Row &row) { s.error_runs = as_int(row, 0); });
        db.query("SELECT COUNT(*) FROM runs r WHERE r.serial IS NULL" + plan.sql, plan.values,
                 [&](const Row &row) { s.runs_without_serial = as_int(row, 0); });
        // The per-day rows of the scope are summed over all its days.
        db.query("SELECT SUM(boards), SUM(first_passed), SUM(last_passed), SUM(retested), SUM(marginal), SUM(runs) FROM board_days "
                 "WHERE scope = ?",
                 {scope_id}, [&](const Row &row) {
                     s.boards = as_int(row, 0);
                     s.first_pass_boards = as_int(row, 1);
                     s.final_pass_boards = as_int(row, 2);
                     s.retested_boards = as_int(row, 3);
                     s.marginal_boards = as_int(row, 4);
                     s.runs = as_int(row, 5);
                 });
    } else {
        // COUNT(*) counts every run taken and COUNT(r.serial) only those with a serial. For
        // example, 120 runs with 115 serials give 115 runs counted and 5 without a serial.
        db.query("SELECT COUNT(*), COUNT(r.serial), SUM(CASE WHEN r.outcome = 'error' THEN 1 ELSE 0 END) FROM runs r WHERE 1 = 1" + taken.sql,
                 taken.values, [&](const Row &row) {
                     s.runs = as_int(row, 1);
                     s.runs_without_serial = as_int(row, 0) - s.runs;
                     s.error_runs = as_int(row, 2);
                 });
        // Each board's last run the filter takes, beside its first of all.
        db.query("SELECT COUNT(*), SUM(b.first_passed), SUM(CASE WHEN l.outcome = 'pass' THEN 1 ELSE 0 END), "
                 "SUM(CASE WHEN l.pk <> b.first_run THEN 1 ELSE 0 END), SUM(COALESCE(l.marginal, 0)) FROM "
                 "(SELECT r.pk, r.serial, r.outcome, r.marginal, ROW_NUMBER() OVER (PARTITION BY r.serial ORDER BY r.received" +
                     c + " DESC, r.started" + c + " DESC, r.run_id" + c + " DESC) AS newest FROM runs r WHERE r.serial IS NOT NULL" +
                     taken.sql + ") l JOIN boards b ON b.serial = l.serial" + c + " AND b.scope = ? WHERE l.newest = 1",
                 joined(taken.values, {scope_id}), [&](const Row &row) {
                     s.boards = as_int(row, 0);
                     s.first_pass_boards = as_int(row, 1);
                     s.final_pass_boards = as_int(row, 2);
                     s.retested_boards = as_int(row, 3);
                     s.marginal_boards = as_int(row, 4);
                 });
    }
    // The rates are worked out before the early return, so an empty result still carries them
    // unset.
    yields(s);
    // With no boards, the Pareto, capability and charts stay empty.
    if (s.boards == 0)
        return s;

    // Pareto of the first runs' failing tests.
    std::map<std::pair<std::string, std::string>, int> failures;
    int failed_tests = 0;
    // Rows are keyed by test name and failure text, the latter possibly NULL. Counts for the same
    // key add up. failed_tests is the total for the percentages.
    auto pareto_row = [&](const Row &row) {
        int n = as_int(row, 2);
        failures[{row.text(0), row.maybe_text(1)}] += n;
        failed_tests += n;
    };
    if (whole)
        db.query("SELECT t.name, t.failure, COUNT(*) FROM boards b JOIN tests t ON t.run = b.first_run "
                 "WHERE b.scope = ? AND b.first_passed = 0 AND t.outcome <> 'pass' GROUP BY t.name, t.failure",
                 {scope_id}, pareto_row);
    else
        db.query("SELECT t.name, t.failure, COUNT(*) FROM " + shown + " JOIN boards b ON b.serial = s.serial" + c + " AND b.scope = ? " +
                     "JOIN tests t ON t.run = b.first_run WHERE b.first_passed = 0 AND t.outcome <> 'pass' GROUP BY t.name, t.failure",
                 joined(taken.values, {scope_id}), pareto_row);
    // The map yields keys in name order. The stable sort by descending count keeps that order
    // among ties.
    for (const auto &[key, count] : failures)
        s.pareto.push_back({key.first, key.second, count, 0, 0});
    std::stable_sort(s.pareto.begin(), s.pareto.end(), [](const ParetoRow &a, const ParetoRow &b) { return a.count > b.count; });
    // Counts 6, 3 and 1 give percents 60, 30 and 10, with cumulative percents 60, 90 and 100.
    int running = 0;
    for (auto &p : s.pareto) {
        running += p.count;
        p.percent = 100.0 * p.count / failed_tests;
        p.cumulative_percent = 100.0 * running / failed_tests;
    }

    // Tests that may run again, over every run taken (not only first runs):
    // the index holds only their rows.
    db.query("SELECT t.name, COUNT(*), SUM(CASE WHEN t.attempts = 1 AND t.outcome = 'pass' THEN 1 ELSE 0 END), "
             "SUM(CASE WHEN t.attempts > 1 THEN 1 ELSE 0 END), SUM(CASE WHEN t.attempts > 1 AND t.outcome = 'pass' THEN 1 ELSE 0 END) "
             "FROM tests t JOIN runs r ON r.pk = t.run WHERE t.attempts IS NOT NULL AND r.serial IS NOT NULL" + taken.sql +
                 " GROUP BY t.name ORDER BY t.name" + c,
             taken.values, [&](const Row &row) {
                 s.retries.push_back({row.text(0), as_int(row, 1), as_int(row, 2), as_int(row, 3), as_int(row, 4)});
             });

    // Capability and the stations: sums of the first runs' values per
    // limit and station.
    std::map<int64_t, std::map<std::string, Sums>> by_station;
    if (whole) {
        // Added here, day by day in order, so that both databases give
        // the same digits.
        db.query("SELECT limit_id, station, n, s1, s2, lo, hi, out FROM value_days WHERE scope = ? ORDER BY limit_id, station, day",
                 {scope_id}, [&](const Row &row) {
                     // The columns fill the day's Sums in the order n, s1, s2, lo, hi, out. Each
                     // day is then merged into its limit's sums at its station.
                     Sums day{row.integer(2), row.real(3), row.real(4), row.real(5), row.real(6), row.integer(7)};
                     by_station[row.integer(0)][row.text(1)].add(day);
                 });
    } else {
        // Each first-run value, added here in one order, so that both
        // databases give the same digits; streamed, so that only the sums
        // are held.
        const LimitRow *l = nullptr;
        Sums *sums = nullptr;
        int64_t at_limit = -1;
        std::string at_station;
        db.stream("SELECT v.limit_id, b.first_station, v.value FROM " + shown + " JOIN boards b ON b.serial = s.serial" + c +
                      " AND b.scope = ? JOIN run_values v ON v.run = b.first_run ORDER BY v.limit_id, b.first_station" + c +
                      ", b.first_order" + c,
                  joined(taken.values, {scope_id}), [&](const Row &row) {
                      int64_t id = row.integer(0);
                      if (sums == nullptr || id != at_limit || row.text(1) != at_station) {
                          at_limit = id;
                          at_station = row.text(1);
                          l = &limits.at(id);
                          sums = &by_station[id][at_station];
                      }
                      double v = row.real(2);
                      // Each value is added about the limit's shift, with whether it lies outside
                      // the limits.
                      sums->add(v, l->shift(), l->outside(v));
                      return true;
                  });
    }
    // In the order the limits stand in the plan's runs.
    std::vector<const LimitRow *> order;
    // The places of a limit are compared as a tuple: test first, then measurement, then bound.
    std::map<int64_t, std::tuple<int64_t, int64_t, int64_t>> places;
    db.query("SELECT id, test_at, measurement_at, bound_at FROM limits", {},
             [&](const Row &row) { places[row.integer(0)] = {row.integer(1), row.integer(2), row.integer(3)}; });
    // by_station yields limit ids in ascending order. The stable sort keeps that order for equal
    // places, including limits absent from the table, which get a zeroed tuple through operator[].
    for (const auto &[id, stations] : by_station)
        order.push_back(&limits.at(id));
    std::stable_sort(order.begin(), order.end(),
                     [&](const LimitRow *a, const LimitRow *b) { return places[a->id] < places[b->id]; });
    std::map<int64_t, size_t> index;
    for (const LimitRow *l : order) {
        Sums total;
        for (const auto &[station, sums] : by_station[l->id])
            total.add(sums);
        // A limit without values gets no capability row and no charts.
        if (total.n == 0)
            continue;
        Capability cap;
        capability_figures(*l, total, cap);
        // The index stores positions rather than pointers, because s.capability still grows inside
        // this loop.
        index[l->id] = s.capability.size();
        s.capability.push_back(std::move(cap));
        // A station comparison needs at least two stations for the limit.
        if (by_station[l->id].size() >= 2)
            s.stations.push_back(compare_stations(*l, total, by_station[l->id]));
    }
    if (!wanted.control && !wanted.charts)
        return s;

    // The charts: the values one by one, in the order of the first runs.
    std::map<int64_t, Watched> watched;
    // s.capability no longer grows from here, so pointers into it stay valid.
    for (const auto &[id, at] : index) {
        Watched &w = watched[id];
        w.limit = &limits.at(id);
        w.capability = &s.capability[at];
    }
    if (wanted.control) {
        // Reserving space means the pushes below never reallocate, so each w.control pointer stays
        // valid. At most one chart is pushed per indexed limit.
        s.control.reserve(index.size());
        for (const LimitRow *l : order) {
            if (!index.count(l->id))
                continue;
            ControlChart chart;
            chart.test = l->test;
            chart.measurement = l->measurement;
            chart.statistic = l->statistic;
            chart.unit = l->unit;
            chart.lsl = l->lsl;
            chart.usl = l->usl;
            // The rules asked for win if nonzero; otherwise the limit's own rules; otherwise the
            // Nelson set.
            chart.rules = wanted.rules ? wanted.rules : l->rules ? l->rules : nelson_rules;
            s.control.push_back(chart);
            Watched &w = watched[l->id];
            w.control = &s.control.back();
            // The baseline length is the requested one, else the limit's if positive, else the
            // default Baseline's.
            w.base_points = wanted.baseline ? wanted.baseline->points : l->baseline > 0 ? static_cast<size_t>(l->baseline) : Baseline().points;
        }
        // The baseline: the first points of the whole scope, or those of
        // the window, whatever the filter's station or time.
        const Baseline base = wanted.baseline.value_or(Baseline());
        // With a window, every value inside it counts and base_points is ignored.
        bool window = !base.since.empty() || !base.until.empty();
        std::string sql = "SELECT b.first_order, v.limit_id, v.value FROM boards b JOIN run_values v ON v.run = b.first_run WHERE b.scope = ?";
        std::vector<Value> values = {scope_id};
        if (!base.since.empty()) {
            sql += " AND b.first_order >= ?";
            values.push_back(base.since);
        }
        if (!base.until.empty()) {
            sql += " AND b.first_order < ?";
            values.push_back(base.until);
        }
        // full counts limits whose baseline is complete. Once every watched limit is full, the
        // stream returns false and stops reading. With a window it reads to the end.
        size_t full = 0;
        db.stream(sql + " ORDER BY b.first_order, v.limit_id", values, [&](const Row &row) {
            auto it = watched.find(row.integer(1));
            if (it == watched.end())
                return true;
            Watched &w = it->second;
            if (!window && w.base_n >= w.base_points)
                return true;
            double v = row.real(2);
            // The first baseline point sets baseline_from. Each later point adds its distance from
            // the previous one to the range sum.
            if (w.base_n == 0)
                w.control->baseline_from = order_time(row.text(0));
            else
                w.base_ranges += std::fabs(v - w.base_last);
            w.control->baseline_to = order_time(row.text(0));
            w.base_sum += v;
            w.base_last = v;
            w.base_n++;
            full += !window && w.base_n == w.base_points ? 1 : 0;
            return window || full < watched.size();
        });
        for (auto &[id, w] : watched) {
            ControlChart &chart = *w.control;
            chart.baseline_n = w.base_n;
            if (w.base_n < 2) {
                chart.note = "fewer than 2 points in the baseline";
                continue;
            }
            // Example baseline values 10, 12 and 11 give center 11 and ranges 2 + 1 = 3, so the
            // mean moving range is 1.5. Sigma is 1.5 / 1.128 ≈ 1.33, UCL ≈ 14.99 and LCL ≈ 7.01.
            double center = w.base_sum / static_cast<double>(w.base_n);
            double mr = w.base_ranges / static_cast<double>(w.base_n - 1);
            chart.limits.mr_mean = mr;
            // Without spread no RuleWatch is made, so that chart gets no alarms and no center
            // line.
            if (!(mr > 0)) {
                chart.note = "no spread in the baseline";
                continue;
            }
            chart.limits.center = center;
            chart.limits.sigma = mr / d2;
            chart.limits.ucl = center + 3 * *chart.limits.sigma;
            chart.limits.lcl = center - 3 * *chart.limits.sigma;
            w.watch = std::make_unique<RuleWatch>(chart.limits, chart.rules);
        }
    }
    for (auto &[id, w] : watched) {
        // Each Thinning needs the series length in advance to place its stretches. It takes the
        // count of first-run values from the capability figures.
        size_t n = static_cast<size_t>(w.capability->n);
        if (w.control)
            w.control->n = n;
        if (!wanted.charts)
            continue;
        w.trend = std::make_unique<Thinning>(w.capability->trend, n);
        // The bin count is ceil(sqrt(n)), kept between 5 and 30. For example, 100 values give 10
        // bins, 10 values give 5, and 2000 give 30.
        int bins = std::clamp(static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))), 5, 30);
        w.capability->bins.assign(static_cast<size_t>(bins), 0);
        if (w.control) {
            w.values = std::make_unique<Thinning>(w.control->values, n);
            // n values give n - 1 moving ranges.
            w.ranges = std::make_unique<Thinning>(w.control->ranges, n > 0 ? n - 1 : 0);
        }
    }
    std::string series;
    std::vector<Value> values;
    if (whole) {
        series = "SELECT b.first_order, b.serial, b.first_station, v.limit_id, v.value FROM boards b JOIN run_values v ON v.run = b.first_run "
                 "WHERE b.scope = ? ORDER BY b.first_order, v.limit_id";
        values = {scope_id};
    } else {
        series = "SELECT b.first_order, b.serial, b.first_station, v.limit_id, v.value FROM " + shown +
                 " JOIN boards b ON b.serial = s.serial" + c + " AND b.scope = ? JOIN run_values v ON v.run = b.first_run "
                 "ORDER BY b.first_order, v.limit_id";
        values = joined(taken.values, {scope_id});
    }
    // fired is reused across rows. watch->add fills it with the rules that fired on the value just
    // added, each with its side.
    std::vector<std::pair<int, std::string>> fired;
    db.stream(series, values, [&](const Row &row) {
        auto it = watched.find(row.integer(3));
        if (it == watched.end())
            return true;
        Watched &w = it->second;
        double v = row.real(4);
        // Rows for different limits are interleaved, so each limit counts its own places.
        size_t at = w.at++;
        std::string time, serial;
        // Time and serial are read only when a chart or a watch uses them.
        if (w.trend || w.watch) {
            time = order_time(row.text(0));
            serial = row.text(1);
        }
        if (w.trend) {
            w.trend->add(at, v, serial, time);
            Capability &cap = *w.capability;
            // The bins span the capability's min to max. With min 9, max 11 and 5 bins, the width
            // is 0.4, and v = 11 gives bin 5, which is clamped to 4. With no spread, every value
            // goes to the middle bin.
            double width = (cap.max - cap.min) / static_cast<double>(cap.bins.size());
            int bin = width > 0 ? static_cast<int>((v - cap.min) / width) : static_cast<int>(cap.bins.size()) / 2;
            cap.bins[static_cast<size_t>(std::clamp(bin, 0, static_cast<int>(cap.bins.size()) - 1))]++;
        }
        if (w.values) {
            w.values->add(at, v, serial, time);
            // The range between places at - 1 and at is placed at at - 1. Ranges therefore run
            // over places 0 to n - 2, as the ranges thinning expects.
            if (at > 0)
                w.ranges->add(at - 1, std::fabs(v - w.last), serial, time);
        }
        // last is updated after the range above has used the previous value.
        w.last = v;
        if (w.watch) {
            w.watch->add(v, fired);
            for (const auto &[rule, side] : fired) {
                std::string order = row.text(0);
                // Each alarm records the rule, place, value and side, the board's serial, the run
                // id and station of its first run, and its time.
                w.control->alarms.push_back({rule, at, v, side, serial, order_run_id(order), row.text(2), time});
            }
        }
        return true;
    });
    // Flushing emits each series' last stretch, which add alone never pushes.
    for (auto &[id, w] : watched) {
        if (w.trend)
            w.trend->flush();
        if (w.values) {
            w.values->flush();
            w.ranges->flush();
        }
    }
    return s;
}

std::optional<double> Store::first_pass_yield(const std::string &station, const std::string &since)
{
    // Only station and since are set, with the default wanted charts. The yield is empty when no
    // board is taken.
    StatsFilter filter;
    filter.station = station;
    filter.since = since;
    return stats(filter).first_pass_yield;
}

std::vector<LimitAlarm> Store::alarms(const std::string &station, const std::string &since, unsigned rules,
                                      const std::optional<Baseline> &baseline)
{
    StatsFilter filter;
    filter.station = station;
    filter.since = since;
    StatsWanted wanted;
    wanted.control = true;
    wanted.rules = rules;
    wanted.baseline = baseline;
    Stats s = stats(filter, wanted);
    // Only alarms at the station, at or after since, are kept; the times are compared as text. The
    // stable sort puts the newest first and keeps chart order among equal times.
    std::vector<LimitAlarm> out;
    for (const ControlChart &chart : s.control)
        for (const Alarm &a : chart.alarms)
            if (a.station == station && a.at >= since)
                out.push_back({chart.test, chart.measurement, chart.statistic, a});
    std::stable_sort(out.begin(), out.end(), [](const LimitAlarm &a, const LimitAlarm &b) { return a.alarm.at > b.alarm.at; });
    return out;
}

ReadSnapshot::ReadSnapshot(Connection &db) : db_(db)
{
    // On Postgres the transaction is a read-only repeatable read, so every query in it sees one
    // snapshot. Other databases get a plain BEGIN.
    db_.exec(db_.postgres() ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN");
}

ReadSnapshot::~ReadSnapshot()
{
    // A destructor must not throw, so a failed COMMIT is swallowed.
    try {
        db_.exec("COMMIT");
    } catch (const StoreError &) {
        // The connection is gone, and the transaction with it.
    }
}

} // namespace quillbench::store
