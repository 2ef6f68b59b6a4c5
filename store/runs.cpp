// Opening a store and writing runs into it; the history of a board.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <tuple>
#include <regex>
#include <set>
#include <unordered_set>

#include "connection.h"
#include "figures.h"
#include "internal.h"
#include "store.h"

namespace quillbench::store {

namespace {

// Ends the open transaction, swallowing a StoreError from the ROLLBACK itself, so a caller rolling
// back after an error goes on to rethrow that error and not one raised by ROLLBACK.
void rollback(Connection &db)
{
    try {
        db.exec("ROLLBACK");
    } catch (const StoreError &) {
        // The transaction is gone with the connection: nothing was kept.
    }
}

// "board" for "/usr/share/quillbench/examples/board.toml".
std::string plan_name_of(const std::string &plan)
{
    // Keeps the text after the last slash, or all of it when there is none, then drops a trailing
    // ".toml" only when something is left before it: "a/b.toml" gives "b", a bare ".toml" stays
    // ".toml", and "b.TOML" keeps its suffix because the comparison is case-sensitive.
    size_t slash = plan.rfind('/');
    std::string name = slash == std::string::npos ? plan : plan.substr(slash + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0)
        name.resize(name.size() - 5);
    return name;
}

// Each backend takes one of the options: SQLite gets the create flag and PostgreSQL gets the
// answer_within timeout.
std::unique_ptr<Connection> connect(const StoreUrl &url, const OpenOptions &options)
{
    return url.kind == StoreUrl::Kind::sqlite ? open_sqlite(url.target, url.shown, options.create)
                                              : open_postgres(url.target, url.shown, options.answer_within);
}

} // namespace

// A text with no "scheme:" prefix is a plain SQLite path. A scheme is one letter followed by
// letters, digits, "+", "." or "-" and then a colon, and it is matched case-insensitively.
// url.target is what the backend opens, and url.shown is what messages print.
StoreUrl parse_store_url(const std::string &text)
{
    StoreUrl url;
    if (text.empty())
        throw StoreError("no store given (--store URL or QUILLBENCH_STORE)");
    static const std::regex scheme("([A-Za-z][A-Za-z0-9+.-]*):(.*)");
    std::smatch m;
    if (!std::regex_match(text, m, scheme)) {
        url.kind = StoreUrl::Kind::sqlite;
        url.target = text;
        url.shown = text;
        return url;
    }
    std::string name = m[1];
    // The scheme is lowercased only to pick a branch, so "SQLite:" and "POSTGRES:" match. Messages
    // still use m[1] as written.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string rest = m[2];
    if (name == "sqlite") {
        // "sqlite:///var/lib/x.db" is "sqlite:/var/lib/x.db".
        if (rest.rfind("//", 0) == 0)
            rest = rest.substr(2);
        if (rest.empty())
            throw StoreError("the store URL " + text + " names no file (sqlite:PATH)");
        url.kind = StoreUrl::Kind::sqlite;
        url.target = rest;
        // shown is rebuilt as "sqlite:" plus the path, whichever of the accepted spellings was
        // given.
        url.shown = "sqlite:" + rest;
        return url;
    }
    if (name == "postgresql" || name == "postgres") {
        if (rest.rfind("//", 0) != 0)
            throw StoreError("the store URL " + text + " is not postgresql://[USER@]HOST[:PORT]/DATABASE");
        // The authority runs from just after "//" to the first "/" or "?", or to the end:
        // "//u:pw@h:5432/db" gives "u:pw@h:5432".
        size_t end = rest.find_first_of("/?", 2);
        std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        size_t at = authority.rfind('@');
        // A password is a colon before the last "@". The port's colon after the "@" does not
        // count, and an authority with no "@" has no password.
        bool password = at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
        std::string shown = text;
        if (password) {
            size_t colon = authority.find(':');
            shown = m[1].str() + "://" + authority.substr(0, colon) + ":***" + authority.substr(at) +
                    (end == std::string::npos ? "" : rest.substr(end));
        }
        // The password= query parameter is matched in any letter case, after "?" or "&".
        static const std::regex password_parameter("[?&]password=", std::regex::icase);
        if (password || std::regex_search(rest, password_parameter)) {
            if (!password)
                shown = text.substr(0, text.find('?'));
            throw StoreError("the store URL " + shown +
                             " carries a password; keep it out of the command line and the reports: put it in ~/.pgpass "
                             "(or the file PGPASSFILE names), one line HOST:PORT:DATABASE:USER:PASSWORD, mode 0600");
        }
        url.kind = StoreUrl::Kind::postgresql;
        // PostgreSQL receives the full URL text as given, and the same text is shown.
        url.target = text;
        url.shown = text;
        return url;
    }
    // The scheme appears in the message as typed, not lowercased.
    throw StoreError("unknown store URL scheme \"" + m[1].str() + ":\" in " + m[1].str() +
                     ":... (use sqlite:PATH, a plain path, or postgresql://HOST/DATABASE)");
}

// Figures is built on the same connection that the Store now owns, so the writes of both share its
// transactions.
Store::Store(const StoreUrl &url, std::unique_ptr<Connection> db)
    : url_(url), db_(std::move(db)), figures_(std::make_unique<Figures>(*db_))
{
}

Store::~Store() = default;

// Without create, a database that lacks the quillbench_schema table is refused before migrate can
// touch it. Otherwise the schema is migrated and the connection is handed to the new Store.
std::unique_ptr<Store> Store::open(const StoreUrl &url, const OpenOptions &options)
{
    std::unique_ptr<Connection> db = connect(url, options);
    if (!options.create && !db->has_table("quillbench_schema"))
        throw StoreError("no store at " + url.shown);
    migrate(*db, url.shown, true);
    return std::unique_ptr<Store>(new Store(url, std::move(db)));
}

// Always connects with create set, and returns whatever migrate reports for the store it prepared.
int Store::init(const StoreUrl &url, std::chrono::milliseconds answer_within)
{
    std::unique_ptr<Connection> db = connect(url, {.create = true, .answer_within = answer_within});
    return migrate(*db, url.shown, false);
}

// Each rollback of a write goes through here, so Figures is told to forget at the same moment the
// database drops the transaction.
void Store::rollback()
{
    store::rollback(*db_);
    figures_->forget();
}

bool Store::put(const StoredRun &run, const std::string &report_path)
{
    // A single run is stamped with the current time under the clock "store" and gets an empty
    // turn. Returns false when a run with its run_id is already stored.
    return store_runs({{&run, &report_path, now_time(), "store"}}, {}) > 0;
}

size_t Store::put_batch(std::span<const std::pair<std::string, StoredRun>> runs, const std::string &imported,
                        const std::function<void()> &turn)
{
    // Each Pending points into runs, which stays alive for the whole synchronous store_runs call.
    std::vector<Pending> pending;
    auto now = std::chrono::system_clock::now();
    for (const auto &[path, run] : runs) {
        // A run's own start time is used as its received time only when board_clock_trusted
        // accepts it against now. Otherwise the caller's imported time is used, under the clock
        // "import".
        bool board = board_clock_trusted(run.started, now);
        pending.push_back({&run, &path, board ? run.started : imported, board ? "board" : "import"});
    }
    return store_runs(pending, turn);
}

size_t Store::store_runs(const std::vector<Pending> &runs, const std::function<void()> &turn)
{
    // At most two passes. The first writes without the write lock and hands turn to insert. When
    // insert returns nullopt because another writer took a key, the work is rolled back and redone
    // with the lock taken first and no turn. With no turn, insert rethrows KeyTaken instead of
    // returning nullopt, so the loop cannot go round a third time.
    for (bool locked = false;; locked = true) {
        db_->begin();
        try {
            // The second time, when another writer stored one of these runs
            // while this one wrote the rows of its own, the write lock
            // comes first, so that none can.
            if (locked)
                db_->lock_writes();
            std::optional<size_t> added = insert(runs, locked ? nullptr : &turn);
            if (!added) {
                rollback();
                continue;
            }
            // Nothing was written when no run was new, so the transaction is rolled back rather
            // than committed, and 0 is returned.
            if (*added == 0)
                rollback();
            else
                db_->exec("COMMIT");
            return *added;
        } catch (...) {
            // Any exception rolls back and clears Figures before it propagates.
            rollback();
            throw;
        }
    }
}

namespace {

// The value of a bound's statistic in a measurement; null when it has none.
std::optional<double> bound_value(const StoredMeasurement &m, const std::string &statistic)
{
    // Maps a bound's statistic name to the matching field. An unknown name, or a count that is
    // absent, yields nullopt, and the caller then skips that bound.
    if (statistic == "value")
        return m.value;
    if (statistic == "count")
        return m.count ? std::optional<double>(static_cast<double>(*m.count)) : std::nullopt;
    return statistic == "min" ? m.min : statistic == "mean" ? m.mean : statistic == "max" ? m.max : statistic == "stddev" ? m.stddev : std::nullopt;
}

} // namespace

// Returns the number of runs written, which is 0 when every id is already stored. Returns nullopt
// only when turn is given and write_runs finds a key taken, which tells store_runs to retry under
// the lock.
std::optional<size_t> Store::insert(const std::vector<Pending> &runs, const std::function<void()> *turn)
{
    Connection &db = *db_;
    // One run of each id (a file named twice is one run), and only those
    // not stored already.
    std::vector<const Pending *> fresh;
    // For a duplicated run_id, the first Pending in the input order is the one kept.
    std::set<std::string> ids;
    for (const Pending &p : runs)
        if (ids.insert(p.run->run_id).second)
            fresh.push_back(&p);
    // Which of them are stored, in one statement (planned for the table
    // as it is: the lookup must take its index however large it has
    // grown since the store was new).
    auto stored_of = [&](const std::vector<const Pending *> &list) {
        std::set<std::string> found;
        // Ids go in chunks of most_values placeholders per statement. With most_values at 2, five
        // ids take three statements of 2, 2 and 1.
        for (size_t first = 0; first < list.size(); first += most_values) {
            std::string sql = "SELECT run_id FROM runs WHERE run_id IN (?";
            std::vector<Value> values;
            for (size_t i = first; i < std::min(list.size(), first + most_values); i++) {
                // The first placeholder is already in the literal "(?", so only the later ones add
                // ", ?".
                sql += values.empty() ? "" : ", ?";
                values.push_back(list[i]->run->run_id);
            }
            db.query_anew(sql + ")", values, [&](const Row &row) { found.insert(row.text(0)); });
        }
        return found;
    };
    std::set<std::string> known = stored_of(fresh);
    std::erase_if(fresh, [&](const Pending *p) { return known.count(p->run->run_id) > 0; });
    // Returns before any key is taken or any row is written.
    if (fresh.empty())
        return 0;

    // Their keys, taken before their rows are written, so that the rows of
    // their tests and measurements need not wait for the write lock:
    // PostgreSQL's sequence hands out keys no other writer gets, and in
    // SQLite, which holds its lock from the start, the keys after the
    // largest are free.
    std::vector<std::pair<const Pending *, int64_t>> added;
    if (db.postgres()) {
        // Rows arrive one per key, and each is paired with the fresh run at the current size of
        // added, so keys follow the order of fresh.
        db.query("SELECT nextval(pg_get_serial_sequence('runs', 'pk')) FROM generate_series(1, ?)", {static_cast<int64_t>(fresh.size())},
                 [&](const Row &row) { added.emplace_back(fresh[added.size()], row.integer(0)); });
    } else {
        int64_t last = 0;
        // SQLite keys continue from the largest stored pk. An empty table starts at 1.
        db.query("SELECT COALESCE(MAX(pk), 0) FROM runs", {}, [&](const Row &row) { last = row.integer(0); });
        for (const Pending *p : fresh)
            added.emplace_back(p, ++last);
    }
    // A key count that differs from the run count would pair runs with the wrong keys, so it is an
    // error.
    if (added.size() != fresh.size())
        throw StoreError(url_.shown + ": the database gave " + std::to_string(added.size()) + " keys for " + std::to_string(fresh.size()) +
                         " runs");

    // position is the test's index within its run and becomes the measurement rows' test. failure,
    // which comes from pareto_reason of the reason, is written only for tests whose outcome is not
    // "pass".
    db.insert_rows("tests", {"run", "position", "test_id", "name", "program", "outcome", "reason", "duration", "failure", "attempts"},
                   [&](RowWriter &w) {
                       std::string failure;
                       for (const auto &[p, pk] : added) {
                           const StoredRun *run = p->run;
                           for (size_t i = 0; i < run->tests.size(); i++) {
                               const StoredTest &t = run->tests[i];
                               w.integer(pk);
                               w.integer(static_cast<int64_t>(i));
                               w.integer(t.id);
                               w.text(t.name);
                               w.text(t.program);
                               w.text(t.outcome);
                               w.text(t.reason);
                               w.real(t.duration);
                               if (t.outcome == "pass") {
                                   w.null();
                               } else {
                                   failure = pareto_reason(t.reason);
                                   w.text(failure);
                               }
                               t.attempts ? w.integer(*t.attempts) : w.null();
                           }
                       }
                   });
    // A measurement is keyed by its run's pk, its test's position and its own index within that
    // test.
    db.insert_rows("measurements",
                   {"run", "test", "position", "name", "unit", "value", "count", "min", "mean", "max", "stddev", "limits", "passed",
                    "marginal"},
                   [&](RowWriter &w) {
                       for (const auto &[p, pk] : added) {
                           const StoredRun *run = p->run;
                           for (size_t i = 0; i < run->tests.size(); i++) {
                               const std::vector<StoredMeasurement> &ms = run->tests[i].measurements;
                               for (size_t k = 0; k < ms.size(); k++) {
                                   const StoredMeasurement &m = ms[k];
                                   w.integer(pk);
                                   w.integer(static_cast<int64_t>(i));
                                   w.integer(static_cast<int64_t>(k));
                                   w.text(m.name);
                                   w.text_or_null(m.unit);
                                   w.real(m.value);
                                   m.count ? w.integer(*m.count) : w.null();
                                   w.real(m.min);
                                   w.real(m.mean);
                                   w.real(m.max);
                                   w.real(m.stddev);
                                   w.text_or_null(m.limits);
                                   // passed is stored as 1, 0 or null when unknown.
                                   m.passed ? w.integer(*m.passed ? 1 : 0) : w.null();
                                   w.integer(m.marginal);
                               }
                           }
                       }
                   });

    // What the figures take of the runs: each limited value with its
    // limit. When every limit is one this connection knows, the values go
    // now too; a new limit must wait for the write lock to be made.
    std::vector<FigureRun> figure_runs;
    // Rebuilds values and charts for every run, then writes run_values. With make false it looks
    // up only limits already known and gives up at the first unknown one, writing no run_values.
    // With make true it creates the limits it needs. figure_runs[r] matches added[r], because
    // figure_runs is filled before the first call.
    auto take_values = [&](bool make) {
        for (size_t r = 0; r < added.size(); r++) {
            const StoredRun &run = *added[r].first->run;
            FigureRun &f = figure_runs[r];
            // Clearing matters because a second call follows a first that may have stopped partway
            // through a run.
            f.values.clear();
            f.charts.clear();
            std::unordered_set<int64_t> limited;
            for (size_t i = 0; i < run.tests.size(); i++) {
                const StoredTest &t = run.tests[i];
                for (size_t k = 0; k < t.measurements.size(); k++) {
                    const StoredMeasurement &m = t.measurements[k];
                    if (m.limits.empty())
                        continue;
                    const std::vector<Bound> &bounds = figures_->bounds(m.limits);
                    for (size_t b = 0; b < bounds.size(); b++) {
                        std::optional<double> v = bound_value(m, bounds[b].statistic);
                        if (!v)
                            continue;
                        std::optional<int64_t> limit_id = make ? figures_->limit(t.name, m.name, bounds[b], m.unit, static_cast<int64_t>(i),
                                                                                 static_cast<int64_t>(k), static_cast<int64_t>(b))
                                                               : figures_->known_limit(t.name, m.name, bounds[b]);
                        if (!limit_id)
                            return false;
                        // A test of the same name twice in a run counts with its first.
                        if (!limited.insert(*limit_id).second)
                            continue;
                        f.values.emplace_back(*limit_id, *v);
                        f.charts.emplace_back(*limit_id, bounds[b].rules, bounds[b].baseline);
                    }
                }
            }
        }
        db.insert_rows("run_values", {"run", "limit_id", "value"}, [&](RowWriter &w) {
            for (const FigureRun &f : figure_runs) {
                for (const auto &[limit_id, v] : f.values) {
                    w.integer(f.pk);
                    w.integer(limit_id);
                    w.real(v);
                }
            }
        });
        return true;
    };
    for (const auto &[p, pk] : added) {
        const StoredRun &run = *p->run;
        FigureRun f;
        f.pk = pk;
        f.serial = run.serial;
        // A non-empty station from the received record wins over the run's own, the same choice
        // write_runs makes for the runs row.
        f.station = run.received && !run.received->station.empty() ? run.received->station : run.station;
        f.plan = run.plan;
        f.plan_name = plan_name_of(run.plan);
        // The order uses the received time when there is one, or else the Pending's time, then the
        // start time and the run_id.
        f.order = run_order(run.received ? run.received->at : p->at, run.started, run.run_id);
        f.passed = run.outcome == "pass";
        f.marginal = run.marginal;
        figure_runs.push_back(std::move(f));
    }
    // The first attempt creates no limits, so it can finish before the write lock in the common
    // case.
    bool values_stored = take_values(false);

    // Only the first pass calls turn, if it is set, and then takes the lock. On the second pass
    // store_runs already holds it.
    if (turn != nullptr) {
        if (*turn)
            (*turn)();
        db.lock_writes();
    }
    // No other writer stores a run while this one holds the write lock;
    // but one may have stored some of these since they were looked up,
    // and the rows written here for them are not theirs. (SQLite holds
    // its lock from the start.)
    const std::string stored = now_time();
    try {
        write_runs(added, stored);
    } catch (const KeyTaken &) {
        if (turn == nullptr)
            throw;
        return std::nullopt;
    }
    // New limits are made only now, under the write lock, and their values are written with them.
    if (!values_stored)
        take_values(true);
    // Figures receives the runs only after all their rows are written in this transaction.
    figures_->add(std::move(figure_runs));
    return added.size();
}

// Writes one runs row per added run under its pre-taken pk. A pk already in use raises KeyTaken,
// which insert turns into a retry.
void Store::write_runs(const std::vector<std::pair<const Pending *, int64_t>> &added, const std::string &stored)
{
    db_->insert_rows("runs",
                   {"pk", "run_id", "plan", "plan_name", "plan_sha256", "serial", "station", "operator", "slot", "started", "duration",
                    "ended", "outcome", "reason", "tool_version", "report_path", "stored", "received", "clock", "marginal"},
                   [&](RowWriter &w) {
                       std::string plan_name;
                       for (const auto &[p, pk] : added) {
                           const StoredRun &run = *p->run;
                           const std::optional<Received> &received = run.received;
                           w.integer(pk);
                           w.text(run.run_id);
                           w.text(run.plan);
                           plan_name = plan_name_of(run.plan);
                           w.text(plan_name);
                           w.text_or_null(run.plan_sha256);
                           w.text_or_null(run.serial);
                           // The station and slot come from the received record when there is one.
                           // The clock is then "station", and otherwise the Pending's own clock
                           // and time are used.
                           w.text_or_null(received && !received->station.empty() ? received->station : run.station);
                           w.text_or_null(run.operator_name);
                           w.text_or_null(received ? received->slot : std::string_view());
                           w.text(run.started);
                           w.real(run.duration);
                           w.text(run.ended);
                           w.text(run.outcome);
                           w.text_or_null(run.reason);
                           w.text_or_null(run.tool_version);
                           w.text_or_null(*p->report_path);
                           w.text(stored);
                           w.text(received ? received->at : p->at);
                           w.text(received ? "station" : p->clock);
                           w.integer(run.marginal);
                       }
                   });
}

// Loads a serial's runs, orders them by received time, start time and run_id, and attaches each
// run's failing tests by name and reason in test order. index maps each pk to the run's place in
// query order, which stays valid because the runs are moved into sorted only after the failing
// tests are attached.
std::vector<HistoryRun> Store::history(const std::string &serial)
{
    std::vector<HistoryRun> runs;
    std::map<int64_t, size_t> index;
    db_->query("SELECT pk, run_id, started, outcome, ended, plan, station, slot, report_path, duration, received, clock, reason "
               "FROM runs WHERE serial = ?",
               {serial}, [&](const Row &row) {
                   HistoryRun run;
                   run.run_id = row.text(1);
                   run.started = row.text(2);
                   run.outcome = row.text(3);
                   run.ended = row.text(4);
                   run.plan = row.text(5);
                   run.station = row.maybe_text(6);
                   run.slot = row.maybe_text(7);
                   run.report_path = row.maybe_text(8);
                   run.duration = row.real(9);
                   run.at = row.text(10);
                   run.clock = row.text(11);
                   run.reason = row.maybe_text(12);
                   index[row.integer(0)] = runs.size();
                   runs.push_back(std::move(run));
               });
    // Sorted here, byte by byte: a database's collation may order text
    // otherwise, and both stores must give one order.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // Comparing std::string tuples orders by byte values, so SQLite and PostgreSQL give the same
    // history.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::tie(runs[a].at, runs[a].started, runs[a].run_id) < std::tie(runs[b].at, runs[b].started, runs[b].run_id);
    });
    db_->query("SELECT t.run, t.name, t.reason FROM tests t JOIN runs r ON r.pk = t.run "
               "WHERE r.serial = ? AND t.outcome <> 'pass' ORDER BY t.run, t.position",
               {serial}, [&](const Row &row) {
                   // A failing test whose run pk is not in index is ignored.
                   auto it = index.find(row.integer(0));
                   if (it != index.end())
                       runs[it->second].failing.emplace_back(row.text(1), row.text(2));
               });
    std::vector<HistoryRun> sorted;
    sorted.reserve(runs.size());
    for (size_t i : order)
        sorted.push_back(std::move(runs[i]));
    return sorted;
}

long long Store::run_count()
{
    long long n = 0;
    // Counts every stored run, whatever its serial.
    db_->query("SELECT COUNT(*) FROM runs", {}, [&](const Row &row) { n = row.integer(0); });
    return n;
}

} // namespace quillbench::store
