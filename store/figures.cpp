// The rows the figures read, kept as runs arrive: boards, their day
// counts and the day sums of their first runs' values. A board's first run
// changes when a run older than it arrives (an import of old reports);
// the days it leaves and joins are then worked out again from the boards.
#include "figures.h"
#include "internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

namespace quillbench::store {

namespace {

// to_chars without a format writes the shortest text that reads back to the same double, so two
// doubles give the same text only when they are equal. Forty characters hold any double.
std::string exact_text(double v)
{
    char buf[40];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A limit's names and bounds, as text that tells every limit apart.
std::string bound_key(const std::string &test, const std::string &measurement, const Bound &bound)
{
    // Fields are joined by newlines and a missing bound is "-". Test T, measurement V and a value
    // bound with lsl 1.5 and no usl give "T\nV\nvalue\n1.5\n-".
    return test + '\n' + measurement + '\n' + bound.statistic + '\n' + (bound.lsl ? exact_text(*bound.lsl) : "-") + '\n' +
           (bound.usl ? exact_text(*bound.usl) : "-");
}

Value optional_value(const std::optional<double> &v)
{
    return v ? Value(*v) : Value(nullptr);
}

std::string day_of(const std::string &order)
{
    // The day is the first ten characters of the order text. recompute finds a day's boards by
    // that prefix.
    return order.substr(0, 10);
}

} // namespace

std::string pareto_reason(const std::string &reason)
{
    // Each "; "-separated part that matches keeps the name, with its optional statistic, and the
    // breach phrase, dropping the one or two words between them. "Vout mean 3.1 V below min 3.2"
    // becomes "Vout mean below min 3.2", so failures that differ only in the reading group
    // together. Parts that do not match are kept as they are.
    static const std::regex breach("^(\\S+(?: (?:count|min|mean|max|stddev))?) \\S+(?: \\S+)? ((?:below min|above max|marginal near) .*)$");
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

std::vector<Bound> bounds_of(const std::string &limits)
{
    std::vector<Bound> out;
    // Parsing does not throw: malformed or non-object text yields no bounds.
    nlohmann::json j = nlohmann::json::parse(limits, nullptr, false);
    if (!j.is_object())
        return out;
    // The chart's choice of a bound: rules as their text, a baseline of 2
    // points or more.
    auto chart = [](Bound &b, const std::string &key, const nlohmann::json &v) {
        if (key == "rules" && v.is_string())
            b.rules = rules_of_text(v.get<std::string>());
        else if (key == "baseline" && v.is_number_integer() && v.get<int64_t>() >= 2 && v.get<int64_t>() <= max_baseline_points)
            b.baseline = static_cast<int>(v.get<int64_t>());
    };
    Bound value{"value", {}, {}};
    for (const auto &[key, v] : j.items()) {
        // A top-level number named min or max belongs to the plain value. An object names a
        // statistic's own bound. Any other top-level key can only carry the value bound's chart
        // settings.
        if (v.is_number() && (key == "min" || key == "max")) {
            (key == "min" ? value.lsl : value.usl) = v.get<double>();
        } else if (v.is_object()) {
            Bound b{key, {}, {}};
            if (v.contains("min") && v["min"].is_number())
                b.lsl = v["min"].get<double>();
            if (v.contains("max") && v["max"].is_number())
                b.usl = v["max"].get<double>();
            for (const auto &[sub, w] : v.items())
                chart(b, sub, w);
            // A statistic with neither min nor max is dropped, along with any chart settings it
            // carried.
            if (b.lsl || b.usl)
                out.push_back(b);
        } else {
            chart(value, key, v);
        }
    }
    if (value.lsl || value.usl)
        out.insert(out.begin(), value);
    return out;
}

std::pair<ScopeKind, std::string> scope_of_filter(const std::string &plan)
{
    if (plan.empty())
        return {every_plan, ""};
    // A slash marks a path. Otherwise ".toml" is stripped, so "psu.toml" and "psu" share a scope.
    // The name ".toml" itself, only 5 long, is kept.
    if (plan.find('/') != std::string::npos)
        return {plan_path_scope, plan};
    std::string name = plan;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0)
        name.resize(name.size() - 5);
    return {plan_name_scope, name};
}

double LimitRow::shift() const
{
    // Sums store values less this shift to keep s2 from losing precision. With lsl 4.9 and usl 5.1
    // the shift is 5.0. With neither bound it is 0.
    if (lsl && usl)
        return (*lsl + *usl) / 2;
    return lsl ? *lsl : usl ? *usl : 0;
}

void Sums::add(double v, double shift, bool outside)
{
    double d = v - shift;
    // lo and hi hold raw values, and the first value sets both, while s1 and s2 hold shifted ones.
    lo = n == 0 ? v : std::min(lo, v);
    hi = n == 0 ? v : std::max(hi, v);
    n++;
    s1 += d;
    s2 += d * d;
    out += outside ? 1 : 0;
}

void Sums::add(const Sums &o)
{
    // An empty set is skipped so that its unset lo and hi never enter the minimum or maximum.
    if (o.n == 0)
        return;
    lo = n == 0 ? o.lo : std::min(lo, o.lo);
    hi = n == 0 ? o.hi : std::max(hi, o.hi);
    n += o.n;
    s1 += o.s1;
    s2 += o.s2;
    out += o.out;
}

void insert_values(Connection &db, const std::string &table, const std::vector<const char *> &columns,
                   const std::vector<Value> &values, const std::string &tail, const std::function<void(const Row &)> &each)
{
    size_t width = columns.size();
    // values holds rows one after another, width per row, so its size is expected to be a multiple
    // of the column count.
    size_t rows = values.size() / width;
    std::string head = "INSERT INTO " + table + " (";
    std::string one = "(";
    for (size_t c = 0; c < width; c++) {
        head += std::string(c ? ", " : "") + columns[c];
        one += c ? ", ?" : "?";
    }
    head += ") VALUES ";
    one += ")";
    // Statements of a power of two rows each: a handful of sizes to prepare.
    size_t largest = 1;
    // largest is the greatest power of two rows whose values fit in most_values.
    while (largest * 2 * width <= most_values)
        largest *= 2;
    for (size_t first = 0; first < rows;) {
        size_t count = largest;
        // Each statement takes the largest power of two that fits what is left. With largest 8 and
        // 13 rows, this gives statements of 8, 4 and 1.
        while (count > rows - first)
            count /= 2;
        std::string sql = head;
        for (size_t r = 0; r < count; r++)
            sql += (r ? ", " : "") + one;
        std::vector<Value> part(values.begin() + static_cast<long>(first * width),
                                values.begin() + static_cast<long>((first + count) * width));
        // tail, such as an ON CONFLICT clause, ends every statement, and each receives any rows
        // the statements return.
        db.query(sql + tail, part, each);
        first += count;
    }
}

std::optional<int64_t> Figures::scope(ScopeKind kind, const std::string &name, bool create)
{
    // Only ids that were found are cached, so a scope asked for without create is looked up again
    // next time.
    auto it = scopes_.find({kind, name});
    if (it != scopes_.end())
        return it->second;
    std::optional<int64_t> id;
    auto look = [&] {
        db_.query("SELECT id FROM scopes WHERE kind = ? AND name = ?", {static_cast<int64_t>(kind), name},
                  [&](const Row &row) { id = row.integer(0); });
    };
    look();
    // After the insert the id is read back by a second lookup rather than taken from the insert.
    if (!id && create) {
        db_.query("INSERT INTO scopes (kind, name) VALUES (?, ?)", {static_cast<int64_t>(kind), name});
        look();
    }
    if (id)
        scopes_[{kind, name}] = *id;
    return id;
}

void Figures::load_limits()
{
    // The limits are read once per connection, until forget.
    if (limits_loaded_)
        return;
    db_.query("SELECT id, bound_key, test, measurement, statistic, unit, lsl, usl, rules, baseline, chart_order "
              "FROM limits", {}, [&](const Row &row) {
        LimitRow l;
        l.id = row.integer(0);
        l.test = row.text(2);
        l.measurement = row.text(3);
        l.statistic = row.text(4);
        l.unit = row.maybe_text(5);
        l.lsl = row.maybe_real(6);
        l.usl = row.maybe_real(7);
        // A null rules or baseline column means none was chosen, kept as 0.
        l.rules = row.null(8) ? 0 : rules_of_text(row.text(8));
        l.baseline = row.null(9) ? 0 : static_cast<int>(row.integer(9));
        l.chart_order = row.maybe_text(10);
        // limit_ids_ is keyed by bound_key text, so the same test, measurement, statistic and
        // bounds always map to one id.
        limit_ids_[row.text(1)] = l.id;
        limits_[l.id] = l;
    });
    limits_loaded_ = true;
}

const std::vector<Bound> &Figures::bounds(const std::string &limits)
{
    // The cache is keyed by the raw JSON text, so equal limits written differently are parsed and
    // kept separately.
    auto it = bounds_.find(limits);
    if (it != bounds_.end())
        return it->second;
    if (bounds_.size() >= 4096)
        bounds_.clear(); // the limits of a great many plans: a bound, not a cache of them all
    // The reference stays valid until a later call clears the cache.
    return bounds_.emplace(limits, bounds_of(limits)).first->second;
}

const std::map<int64_t, LimitRow> &Figures::limits()
{
    load_limits();
    return limits_;
}

std::optional<int64_t> Figures::known_limit(const std::string &test, const std::string &measurement, const Bound &bound)
{
    load_limits();
    auto it = limit_ids_.find(bound_key(test, measurement, bound));
    return it == limit_ids_.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

int64_t Figures::limit(const std::string &test, const std::string &measurement, const Bound &bound, const std::string &unit,
                       int64_t test_at, int64_t measurement_at, int64_t bound_at)
{
    load_limits();
    std::string key = bound_key(test, measurement, bound);
    auto it = limit_ids_.find(key);
    if (it != limit_ids_.end())
        return it->second;
    // A count has no unit. A new row starts with no rules, no baseline and an empty chart order.
    LimitRow l{0, test, measurement, bound.statistic, bound.statistic == "count" ? "" : unit, bound.lsl, bound.usl, 0, 0, ""};
    std::optional<int64_t> id;
    // RETURNING gives a row only when this insert took place, so an existing key leaves id empty.
    db_.query("INSERT INTO limits (bound_key, test, measurement, statistic, unit, lsl, usl, test_at, measurement_at, bound_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (bound_key) DO NOTHING RETURNING id",
              {key, test, measurement, bound.statistic, l.unit.empty() ? Value(nullptr) : Value(l.unit), optional_value(l.lsl),
               optional_value(l.usl), test_at, measurement_at, bound_at},
              [&](const Row &row) { id = row.integer(0); });
    // Another writer made it after this connection read the limits, and
    // committed it before this one took the write lock: it is that one's,
    // unit and all.
    if (!id)
        db_.query("SELECT id, unit FROM limits WHERE bound_key = ?", {key}, [&](const Row &row) {
            id = row.integer(0);
            l.unit = row.maybe_text(1);
        });
    // Neither inserted nor found means the row cannot be identified, so the call throws rather
    // than return a wrong id.
    if (!id)
        throw StoreError("the limit " + test + " " + measurement + " " + bound.statistic + " could not be stored");
    l.id = *id;
    limit_ids_[key] = l.id;
    limits_[l.id] = l;
    return l.id;
}

void Figures::forget()
{
    // Dropping the caches makes the next use read scopes and limits from the database again.
    // Parsed bounds depend only on their text and are kept.
    scopes_.clear();
    limit_ids_.clear();
    limits_.clear();
    limits_loaded_ = false;
}

void Figures::add(std::vector<FigureRun> runs)
{
    load_limits();
    // In time order: a board's runs then come first run first, and its days
    // are worked out again only when a run older than those stored comes.
    std::stable_sort(runs.begin(), runs.end(), [](const FigureRun &a, const FigureRun &b) { return a.order < b.order; });
    // Each limit's chart takes the rules and baseline its newest run says
    // its plan chose, whichever writer stored that run.
    std::map<int64_t, std::tuple<const std::string *, unsigned, int>> newest; // limit: order, rules, baseline
    // The runs are sorted by order, so the last assignment for a limit is its newest run in this
    // batch.
    for (const FigureRun &r : runs)
        for (const auto &[id, rules, baseline] : r.charts)
            newest[id] = {&r.order, rules, baseline};
    for (const auto &[id, chart] : newest) {
        const auto &[order, rules, baseline] = chart;
        // The row as it stands afterwards, which another writer's newer
        // run may have chosen.
        LimitRow &l = limits_.at(id);
        auto take = [&l](const Row &row) {
            l.rules = row.null(0) ? 0 : rules_of_text(row.text(0));
            l.baseline = row.null(1) ? 0 : static_cast<int>(row.integer(1));
            l.chart_order = row.maybe_text(2);
        };
        bool updated = false;
        // The row changes only when its stored chart order is missing or older than this run's, so
        // an older batch cannot override a newer choice. An equal order also leaves it as it is.
        db_.query("UPDATE limits SET rules = ?, baseline = ?, chart_order = ? WHERE id = ? AND (chart_order IS NULL OR chart_order < ?) "
                  "RETURNING rules, baseline, chart_order",
                  {rules ? Value(rules_text(rules)) : Value(nullptr), baseline ? Value(int64_t{baseline}) : Value(nullptr), *order, id,
                   *order},
                  [&](const Row &row) {
                      take(row);
                      updated = true;
                  });
        if (!updated)
            db_.query("SELECT rules, baseline, chart_order FROM limits WHERE id = ?", {id}, take);
    }
    // The boards of these runs as they stand, in every scope of theirs.
    std::map<std::pair<int64_t, std::string>, Board> boards;
    std::set<std::pair<int64_t, std::string>> known, changed;
    // Each run with a serial counts in three scopes: every plan, its plan name and its plan path.
    // A run without a serial gets no scopes and is skipped from here on.
    std::vector<std::vector<int64_t>> scopes_of(runs.size());
    std::set<std::string> serials;
    std::set<int64_t> scope_ids;
    for (size_t i = 0; i < runs.size(); i++) {
        const FigureRun &r = runs[i];
        if (r.serial.empty())
            continue;
        scopes_of[i] = {*scope(every_plan, "", true), *scope(plan_name_scope, r.plan_name, true), *scope(plan_path_scope, r.plan, true)};
        serials.insert(r.serial);
        scope_ids.insert(scopes_of[i].begin(), scopes_of[i].end());
    }
    // With no serials there are no boards to update, but the chart settings above are already
    // written.
    if (serials.empty())
        return;
    {
        // Looked up a fixed number of serials at a time (the last one
        // again to fill up), so that one statement serves every batch.
        constexpr size_t per_lookup = 64;
        std::vector<std::string> list(serials.begin(), serials.end());
        std::string sql = "SELECT scope, serial, first_run, first_order, first_passed, first_station, last_run, last_order, "
                          "last_passed, last_marginal, runs FROM boards WHERE serial IN (?";
        for (size_t k = 1; k < per_lookup; k++)
            sql += ", ?";
        sql += ")";
        for (size_t first = 0; first < list.size(); first += per_lookup) {
            std::vector<Value> values;
            for (size_t k = 0; k < per_lookup; k++)
                values.push_back(list[std::min(first + k, list.size() - 1)]);
            db_.query(sql, values, [&](const Row &row) {
                // The serial may also have boards in scopes none of these runs belong to, and
                // those are left alone.
                if (!scope_ids.count(row.integer(0)))
                    return;
                Board b;
                b.first_run = row.integer(2);
                b.first_order = row.text(3);
                b.first_passed = row.integer(4) != 0;
                b.first_station = row.text(5);
                b.last_run = row.integer(6);
                b.last_order = row.text(7);
                b.last_passed = row.integer(8) != 0;
                b.last_marginal = row.integer(9) != 0;
                b.runs = row.integer(10);
                std::pair<int64_t, std::string> key{row.integer(0), row.text(1)};
                // known marks boards already stored, so they are written over rather than
                // inserted.
                known.insert(key);
                boards[key] = std::move(b);
            });
        }
    }

    std::map<DayKey, DayCounts> days;
    std::map<ValueKey, Sums> sums;
    std::set<DayKey> again; // days worked out again from the boards
    for (size_t i = 0; i < runs.size(); i++) {
        const FigureRun &r = runs[i];
        for (int64_t scope_id : scopes_of[i]) {
            std::pair<int64_t, std::string> key{scope_id, r.serial};
            auto it = boards.find(key);
            changed.insert(key);
            // A board seen for the first time is counted on its run's day and station, and only
            // this first run's values enter the value sums.
            if (it == boards.end()) {
                Board b;
                b.first_run = b.last_run = r.pk;
                b.first_order = b.last_order = r.order;
                b.first_station = r.station;
                b.first_passed = b.last_passed = r.passed;
                b.last_marginal = r.marginal;
                b.runs = 1;
                boards[key] = b;
                DayKey day{scope_id, day_of(r.order), r.station};
                DayCounts &c = days[day];
                c.boards++;
                c.first_passed += r.passed;
                c.last_passed += r.passed;
                c.marginal += r.marginal;
                c.runs++;
                for (const auto &[limit_id, v] : r.values) {
                    const LimitRow &l = limits_.at(limit_id);
                    sums[{scope_id, limit_id, day_of(r.order), r.station}].add(v, l.shift(), l.outside(v));
                }
                continue;
            }
            Board &b = it->second;
            DayKey first_day{scope_id, day_of(b.first_order), b.first_station};
            b.runs++;
            // Since runs arrive in order, an older run can only come from an earlier stored board.
            // Its deltas are not added; both days are excluded from the upserts and rebuilt from
            // the boards instead.
            if (r.order < b.first_order) {
                // An older run: the board moves to another day, or stays
                // with another first run; both days are worked out again.
                again.insert(first_day);
                again.insert({scope_id, day_of(r.order), r.station});
                b.first_run = r.pk;
                b.first_order = r.order;
                b.first_station = r.station;
                b.first_passed = r.passed;
            } else if (r.order > b.last_order) {
                DayCounts &c = days[first_day];
                c.last_passed += static_cast<int>(r.passed) - static_cast<int>(b.last_passed);
                c.retested += b.first_run == b.last_run ? 1 : 0;
                c.marginal += static_cast<int>(r.marginal) - static_cast<int>(b.last_marginal);
                c.runs++;
                b.last_run = r.pk;
                b.last_order = r.order;
                b.last_passed = r.passed;
                b.last_marginal = r.marginal;
            } else {
                days[first_day].runs++;
            }
        }
    }

    // The boards as they are now: new ones added (no other writer adds one
    // while this one holds the write lock), the others written over.
    const std::vector<const char *> board_columns = {"scope",     "serial",    "first_run",   "first_order",   "first_passed", "first_station",
                                                     "last_run", "last_order", "last_passed", "last_marginal", "runs"};
    // New boards are inserted as rows. Known ones go through the upsert below with every column
    // replaced.
    db_.insert_rows("boards", board_columns, [&](RowWriter &w) {
        for (const auto &key : changed) {
            if (known.count(key))
                continue;
            const Board &b = boards.at(key);
            w.integer(key.first);
            w.text(key.second);
            w.integer(b.first_run);
            w.text(b.first_order);
            w.integer(b.first_passed);
            w.text(b.first_station);
            w.integer(b.last_run);
            w.text(b.last_order);
            w.integer(b.last_passed);
            w.integer(b.last_marginal);
            w.integer(b.runs);
        }
    });
    std::vector<Value> rows;
    for (const auto &key : changed) {
        if (!known.count(key))
            continue;
        const Board &b = boards.at(key);
        rows.insert(rows.end(), {key.first, key.second, b.first_run, b.first_order, static_cast<int64_t>(b.first_passed), b.first_station,
                                 b.last_run, b.last_order, static_cast<int64_t>(b.last_passed), static_cast<int64_t>(b.last_marginal),
                                 b.runs});
    }
    insert_values(db_, "boards", board_columns, rows,
                  " ON CONFLICT (serial, scope) DO UPDATE SET first_run = excluded.first_run, first_order = excluded.first_order, "
                  "first_passed = excluded.first_passed, first_station = excluded.first_station, last_run = excluded.last_run, "
                  "last_order = excluded.last_order, last_passed = excluded.last_passed, last_marginal = excluded.last_marginal, "
                  "runs = excluded.runs");

    rows.clear();
    for (const auto &[key, c] : days) {
        // Rows for these days are deltas added onto the stored counts, except for days that are
        // rebuilt whole.
        if (again.count(key))
            continue;
        const auto &[scope_id, day, station] = key;
        rows.insert(rows.end(), {scope_id, day, station, c.boards, c.first_passed, c.last_passed, c.retested, c.marginal, c.runs});
    }
    insert_values(db_, "board_days", {"scope", "day", "station", "boards", "first_passed", "last_passed", "retested", "marginal", "runs"},
                  rows,
                  " ON CONFLICT (scope, day, station) DO UPDATE SET boards = board_days.boards + excluded.boards, "
                  "first_passed = board_days.first_passed + excluded.first_passed, "
                  "last_passed = board_days.last_passed + excluded.last_passed, retested = board_days.retested + excluded.retested, "
                  "marginal = board_days.marginal + excluded.marginal, runs = board_days.runs + excluded.runs");

    rows.clear();
    for (const auto &[key, s] : sums) {
        const auto &[scope_id, limit_id, day, station] = key;
        if (again.count({scope_id, day, station}))
            continue;
        rows.insert(rows.end(), {scope_id, limit_id, day, station, s.n, s.s1, s.s2, s.lo, s.hi, s.out});
    }
    // Two-argument LEAST and GREATEST on PostgreSQL, and the scalar two-argument min and max
    // elsewhere, keep lo and hi as running extremes.
    const char *least = db_.postgres() ? "LEAST" : "min";
    const char *greatest = db_.postgres() ? "GREATEST" : "max";
    insert_values(db_, "value_days", {"scope", "limit_id", "day", "station", "n", "s1", "s2", "lo", "hi", "out"}, rows,
                  std::string(" ON CONFLICT (scope, limit_id, day, station) DO UPDATE SET n = value_days.n + excluded.n, "
                              "s1 = value_days.s1 + excluded.s1, s2 = value_days.s2 + excluded.s2, lo = ") +
                      least + "(value_days.lo, excluded.lo), hi = " + greatest +
                      "(value_days.hi, excluded.hi), out = value_days.out + excluded.out");
    // Rebuilding comes after every upsert, so it reads the boards as they now stand.
    for (const auto &day : again)
        recompute(day);
}

void Figures::recompute(const DayKey &key)
{
    const auto &[scope_id, day, station] = key;
    DayCounts c;
    std::map<int64_t, Sums> sums;
    std::string board;
    // The range takes every order that begins with the day and whose next character sorts below
    // "U". There is one row per value of a board's first run, or a single null-value row when that
    // run has none.
    db_.query("SELECT b.first_order, b.first_passed, b.last_passed, CASE WHEN b.first_run <> b.last_run THEN 1 ELSE 0 END, "
              "b.last_marginal, b.runs, v.limit_id, "
              "v.value FROM boards b LEFT JOIN run_values v ON v.run = b.first_run "
              "WHERE b.scope = ? AND b.first_order >= ? AND b.first_order < ? AND b.first_station = ? ORDER BY b.first_order, v.limit_id",
              {scope_id, day, day + "U", station}, [&](const Row &row) {
                  // A new board starts whenever first_order changes from the previous row. Rows
                  // are ordered by it.
                  if (row.view(0) != board) {
                      board = row.text(0);
                      c.boards++;
                      c.first_passed += row.integer(1);
                      c.last_passed += row.integer(2);
                      c.retested += row.integer(3) != 0 ? 1 : 0;
                      c.marginal += row.integer(4);
                      c.runs += row.integer(5);
                  }
                  if (row.null(6))
                      return;
                  const LimitRow &l = limits_.at(row.integer(6));
                  double v = row.real(7);
                  sums[l.id].add(v, l.shift(), l.outside(v));
              });
    // The day's rows are deleted and written afresh. A day left with no boards stays deleted.
    db_.query("DELETE FROM board_days WHERE scope = ? AND day = ? AND station = ?", {scope_id, day, station});
    db_.query("DELETE FROM value_days WHERE scope = ? AND day = ? AND station = ?", {scope_id, day, station});
    if (c.boards > 0)
        db_.query("INSERT INTO board_days (scope, day, station, boards, first_passed, last_passed, retested, marginal, runs) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {scope_id, day, station, c.boards, c.first_passed, c.last_passed, c.retested, c.marginal, c.runs});
    for (const auto &[limit_id, s] : sums)
        db_.query("INSERT INTO value_days (scope, limit_id, day, station, n, s1, s2, lo, hi, out) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {scope_id, limit_id, day, station, s.n, s.s1, s.s2, s.lo, s.hi, s.out});
}

} // namespace quillbench::store

namespace quillbench::store {

void Figures::make_for_stored_runs()
{
    // The failures as the Pareto groups them.
    std::vector<std::tuple<int64_t, int64_t, std::string>> failing;
    // Reasons are read in full before any update, so no row changes while the query runs.
    db_.query("SELECT run, position, reason FROM tests WHERE outcome <> 'pass'", {},
              [&](const Row &row) { failing.emplace_back(row.integer(0), row.integer(1), pareto_reason(row.text(2))); });
    for (const auto &[run, position, failure] : failing)
        db_.query("UPDATE tests SET failure = ? WHERE run = ? AND position = ?", {failure, run, position});
    // Null marginal flags become 0 so that the counts below add integers.
    db_.exec("UPDATE runs SET marginal = 0 WHERE marginal IS NULL");
    db_.exec("UPDATE measurements SET marginal = 0 WHERE marginal IS NULL");

    // Then the runs as if they came now, a part at a time in the order they
    // were stored.
    constexpr int64_t per_part = 2000;
    // Runs are paged by pk: each part starts after the last pk of the one before.
    for (int64_t after = 0;;) {
        std::vector<FigureRun> runs;
        std::map<int64_t, size_t> index;
        db_.query("SELECT pk, serial, station, plan, plan_name, outcome, received, started, run_id FROM runs WHERE pk > ? ORDER BY pk LIMIT ?",
                  {after, per_part}, [&](const Row &row) {
                      FigureRun f;
                      f.pk = row.integer(0);
                      f.serial = row.maybe_text(1);
                      f.station = row.maybe_text(2);
                      f.plan = row.text(3);
                      f.plan_name = row.text(4);
                      f.passed = row.view(5) == "pass";
                      // The order is made from the received and started times and the run id, and
                      // add sorts by it.
                      f.order = run_order(row.text(6), row.text(7), row.text(8));
                      index[f.pk] = runs.size();
                      runs.push_back(std::move(f));
                  });
        if (runs.empty())
            break;
        int64_t first = runs.front().pk, last = runs.back().pk;
        std::vector<Value> values;
        std::set<std::pair<int64_t, int64_t>> taken;
        db_.query("SELECT m.run, t.name, m.test, m.position, m.name, m.unit, m.value, m.count, m.min, m.mean, m.max, m.stddev, m.limits "
                  "FROM measurements m JOIN tests t ON t.run = m.run AND t.position = m.test "
                  "WHERE m.run >= ? AND m.run <= ? AND m.limits IS NOT NULL ORDER BY m.run, m.test, m.position",
                  {first, last}, [&](const Row &row) {
                      int64_t pk = row.integer(0);
                      const std::vector<Bound> &bounds = this->bounds(row.text(12));
                      for (size_t b = 0; b < bounds.size(); b++) {
                          const std::string &st = bounds[b].statistic;
                          // A statistic with no column, or a null in its column, gives no value.
                          int column = st == "value" ? 6 : st == "count" ? 7 : st == "min" ? 8 : st == "mean" ? 9 : st == "max" ? 10 : st == "stddev" ? 11 : -1;
                          if (column < 0 || row.null(column))
                              continue;
                          int64_t id = limit(row.text(1), row.text(4), bounds[b], row.maybe_text(5), row.integer(2), row.integer(3),
                                             static_cast<int64_t>(b));
                          // Only one value is kept per run and limit. A second measurement with
                          // the same limit in the same run is skipped.
                          if (!taken.insert({pk, id}).second)
                              continue;
                          double v = row.real(column);
                          values.insert(values.end(), {pk, id, v});
                          FigureRun &f = runs[index.at(pk)];
                          f.values.emplace_back(id, v);
                          f.charts.emplace_back(id, bounds[b].rules, bounds[b].baseline);
                      }
                  });
        // run_values are stored before add, so any day that add rebuilds finds its first runs'
        // values.
        db_.insert_rows("run_values", {"run", "limit_id", "value"}, values);
        add(std::move(runs));
        after = last;
    }
}

} // namespace quillbench::store
