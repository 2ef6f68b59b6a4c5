// What the figures read, kept as runs arrive (schema version 3): the
// limits of the plans, each run's value of each of its limits, each board's
// first and last run in each scope, and per scope, day and station of the
// boards' first runs their counts and the sums of their values. Inside
// store/ only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "connection.h"
#include "store.h"

namespace quillbench::store {

// A failure's reason without the measured value of a broken limit
// ("signal_level -101 dBm below min -95 dBm" is "signal_level below min
// -95 dBm"), so that the boards that broke one limit count together.
std::string pareto_reason(const std::string &reason);

// One bound of a report's limit: the statistic it limits and its range,
// and the run rules and baseline points its plan chose for its control
// chart (0: none).
struct Bound {
    std::string statistic;
    std::optional<double> lsl, usl;
    unsigned rules = 0;
    int baseline = 0;
};

// The report's limit ({"min": -95, "mean": {"max": 50, "rules": "1,2"}})
// as bounds: the value's first, then the statistics'. A guard band is not
// a bound; rules or a baseline that are not one are passed over.
std::vector<Bound> bounds_of(const std::string &limits);

// Which runs a scope holds: every plan, the plans of one name ("board"),
// or one plan by its path.
enum ScopeKind { every_plan = 0, plan_name_scope = 1, plan_path_scope = 2 };

// The scope a --plan filter means: runs whose plan is the text, or whose
// plan's name is the text without ".toml". A name never holds a '/', so
// the text with one is a path, and the text without one the name.
std::pair<ScopeKind, std::string> scope_of_filter(const std::string &plan);

// A limit as the figures keep it.
struct LimitRow {
    int64_t id = 0;
    std::string test, measurement, statistic, unit;
    std::optional<double> lsl, usl;
    // Its control chart's run rules and baseline points as the newest run
    // of it says its plan chose them; 0: none chosen.
    unsigned rules = 0;
    int baseline = 0;
    std::string chart_order; // the time order text of the run that said so
    // What the sums of its values are taken from: the middle of the
    // limits, or the one limit. Near the values, so that the sum of their
    // squares keeps its digits.
    double shift() const;
    bool outside(double v) const { return (lsl && v < *lsl) || (usl && v > *usl); }
};

// What the figures take of a stored run.
struct FigureRun {
    int64_t pk = 0;
    std::string serial, station, plan, plan_name;
    std::string order; // received, started and run_id, one after the other: compared byte by byte
    bool passed = false, marginal = false;
    std::vector<std::pair<int64_t, double>> values; // limit id, value
    // Each of its limits' chart rules and baseline points as it says (0: none chosen).
    std::vector<std::tuple<int64_t, unsigned, int>> charts;
};

// A run's time order text: it sorts as the runs do.
inline std::string run_order(const std::string &received, const std::string &started, const std::string &run_id)
{
    return received + started + run_id;
}
// The parts of a time order text.
inline std::string order_time(const std::string &order)
{
    return order.substr(0, 24);
}
inline std::string order_run_id(const std::string &order)
{
    return order.size() > 48 ? order.substr(48) : "";
}

// Sums of the values of one limit: count, the sums of (v - shift) and of
// its square, the extremes and how many lay outside the limit.
struct Sums {
    int64_t n = 0;
    double s1 = 0, s2 = 0, lo = 0, hi = 0;
    int64_t out = 0;
    void add(double v, double shift, bool outside);
    void add(const Sums &o);
};

// The counts of boards as a scope's day and station hold them.
struct DayCounts {
    int64_t boards = 0, first_passed = 0, last_passed = 0, retested = 0, marginal = 0, runs = 0;
};

// The figures' rows of one store connection, with what it has looked up.
class Figures {
public:
    explicit Figures(Connection &db) : db_(db) {}

    // The id of a scope; without `create`, nullopt when it has none.
    std::optional<int64_t> scope(ScopeKind kind, const std::string &name, bool create);
    // The id of a limit, made when new (in the caller's write transaction):
    // its names, bound and unit, and where it stands in the run that
    // brought it (for the order of the figures).
    int64_t limit(const std::string &test, const std::string &measurement, const Bound &bound, const std::string &unit,
                  int64_t test_at, int64_t measurement_at, int64_t bound_at);
    // The id of a limit this connection knows already (without the write
    // lock: a limit once made keeps its key and id); null for one it does not.
    std::optional<int64_t> known_limit(const std::string &test, const std::string &measurement, const Bound &bound);
    // Every limit, by id.
    const std::map<int64_t, LimitRow> &limits();
    // bounds_of(limits), worked out once for each text: every run of a
    // plan gives the same ones.
    const std::vector<Bound> &bounds(const std::string &limits);
    // Brings the boards and the day sums up to date with runs just stored,
    // in the caller's write transaction.
    void add(std::vector<FigureRun> runs);
    // What was looked up may be gone with a transaction rolled back.
    void forget();
    // Makes the figures' rows of the runs stored before schema version 3,
    // in the upgrade's transaction.
    void make_for_stored_runs();

private:
    struct Board {
        int64_t first_run = 0, last_run = 0, runs = 0;
        std::string first_order, last_order, first_station;
        bool first_passed = false, last_passed = false, last_marginal = false;
    };
    using DayKey = std::tuple<int64_t, std::string, std::string>; // scope, day, station
    using ValueKey = std::tuple<int64_t, int64_t, std::string, std::string>; // scope, limit, day, station

    void load_limits();
    void recompute(const DayKey &day);

    Connection &db_;
    std::map<std::pair<int, std::string>, int64_t> scopes_;
    std::map<std::string, int64_t> limit_ids_;
    std::map<int64_t, LimitRow> limits_;
    bool limits_loaded_ = false;
    std::map<std::string, std::vector<Bound>, std::less<>> bounds_;
};

// `INSERT INTO table (columns) VALUES ...` + `tail` for `values` row after
// row, as few statements as the rows allow (each size prepared once).
// `each` takes the rows a RETURNING in `tail` gives.
void insert_values(Connection &db, const std::string &table, const std::vector<const char *> &columns,
                   const std::vector<Value> &values, const std::string &tail = "",
                   const std::function<void(const Row &)> &each = {});

} // namespace quillbench::store
