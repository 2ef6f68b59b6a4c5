// The results store of a test station: every run's JSON report (the one
// `quillbench run --json` writes) kept in SQLite or PostgreSQL, keyed by
// its run id, and the yield, failure and capability figures over the runs.
// The front end (run, demo, store, stats, history) and a station's own
// programs use the store through this header only.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/lib.h"

namespace quillbench::store {

// Every failure of the store: a bad URL, a database that cannot be reached
// or written, a report that cannot be read. The text names what failed
// (never a password) and is meant for the operator.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a store is: "sqlite:PATH" or a plain path (an SQLite file), or
// "postgresql://..." / "postgres://..." (libpq's URL; its PG* variables and
// ~/.pgpass supply what the URL leaves out).
struct StoreUrl {
    enum class Kind { sqlite, postgresql };
    Kind kind = Kind::sqlite;
    std::string target; // the SQLite file, or the URL as libpq takes it
    std::string shown;  // the URL for messages
};

// Throws StoreError for an empty text, an unknown scheme, and a URL that
// carries a password (which belongs in ~/.pgpass or PGPASSFILE).
StoreUrl parse_store_url(const std::string &text);

// ---- what the store keeps of a report ------------------------------------------

struct StoredMeasurement {
    std::string name, unit;
    std::optional<double> value, min, mean, max, stddev;
    std::optional<long long> count;
    std::string limits;          // the report's limit as JSON text; empty: none
    std::optional<bool> passed;  // the limit's verdict
    bool marginal = false;       // within the limit, inside its guard band
};

struct StoredTest {
    long long id = 0;
    std::string name, program, outcome, reason; // outcome: pass, fail or error
    std::optional<double> duration;
    std::vector<StoredMeasurement> measurements;
    std::optional<int> attempts; // a test that may run again: how many times it ran
};

// When a run reached the station that tested its board, by the station's
// clock: the report's top-level "received": {"at": TIME, "station": NAME,
// "slot": NAME}, which the station writes.
struct Received {
    std::string at;            // "2026-12-08T23:10:00.250Z"
    std::string station, slot; // empty: not given
};

struct StoredRun {
    std::string run_id;
    std::string plan, plan_sha256;
    std::string serial, station, operator_name; // empty: not known
    std::string started;                        // by the board's clock: "2026-12-08T23:10:00.250Z"
    double duration = 0;                        // seconds
    std::string ended;                          // "complete", "timeout", ...
    std::string outcome;                        // pass, fail or error
    std::string reason;                         // the run's own (a lost run's); empty: none
    bool marginal = false;                      // a result inside a guard band
    std::string tool_version;
    std::optional<Received> received;
    std::vector<StoredTest> tests;
};

// Reads the text of a JSON report of schema version 3. Throws StoreError
// saying what is wrong: not JSON (or cut short), not a quillbench report,
// another schema version, a field missing or of the wrong kind. Fields the
// store does not keep, and fields it does not know, are passed over.
StoredRun read_report(const std::string &text);

// ---- the time a run counts at --------------------------------------------------

// Each run is ordered, and taken by --since and --until, by the time it
// counts at, from a clock that can be trusted; its `clock` says whose:
//   "station"  the station's, when the run reached it (the report's "received")
//   "store"    the store's, when a live run reached it (run or demo --store)
//   "board"    the board's own start, imported, when that clock can be trusted
//   "import"   the import's, when the board's clock could not be
// The board's own start is kept beside it. Boards without an RTC or NTP
// say 1970, or the day their image was built.

// Midnight UTC of the day the first quillbench to write the reports the
// store reads came out (QB_FIRST_RELEASE_DATE, set in CMake beside the
// version): no such report can have started before it.
constexpr std::string_view first_release = QB_FIRST_RELEASE_DATE "T00:00:00.000Z";
static_assert(first_release.size() == 24, "QB_FIRST_RELEASE_DATE is a day: 2026-11-01");
// How far ahead of the importing host a board's clock may be and still be
// believed: an RTC that drifts, not one that was set to another zone.
constexpr std::chrono::minutes board_clock_ahead{15};

// Whether a board's start (as the store keeps times) can be trusted at
// `now`: not before first_release, and no more than board_clock_ahead
// ahead of `now`.
bool board_clock_trusted(const std::string &started, std::chrono::system_clock::time_point now);

// A time as the store keeps it: "2026-12-08T23:10:00.250Z" (UTC).
std::string store_time(std::chrono::system_clock::time_point when);

// ---- figures ---------------------------------------------------------------------

// Which runs the figures take. Times are as the store keeps them
// ("2026-12-08T00:00:00.000Z"); empty: no bound. A run is taken when
// since <= the time it counts at < until.
struct StatsFilter {
    std::string plan;    // the plan as the report names it, or its file name with or without ".toml"
    std::string station;
    std::string since, until;
};

// A DATE of the command line as a bound of StatsFilter: "2026-12-08" (local
// midnight; for `until` the midnight after it, so that the day is in),
// "2026-12-08T14:00" or "2026-12-08 14:00:05" (local time), or either with
// "Z" or "+01:00". Throws StoreError for anything else.
std::string filter_time(const std::string &text, bool until);

// Failing tests of the boards' first runs, by test and reason.
struct ParetoRow {
    std::string test, reason;
    int count = 0;
    double percent = 0, cumulative_percent = 0;
};

// A test that may run again after a failure, over the runs the filter
// takes: how often its first attempt passed, how often it needed another.
struct RetryRow {
    std::string test;
    int runs = 0;                 // runs of it
    int first_attempt_passed = 0; // passed on its first attempt
    int retried = 0;              // ran more than once
    int passed_after_retry = 0;   // and then passed
};

// One board's value of a limited quantity, from its first run.
struct CapabilityValue {
    std::string at, serial; // at: the time its run counts at
    double value = 0;
};

// A limit's values in time order as the page draws them: all of them
// when they are few, else the lowest and highest of each stretch, so that
// a year of boards keeps its shape in about a thousand points.
struct ChartSeries {
    size_t n = 0;                                  // values in all
    std::vector<std::pair<size_t, double>> points; // place in time order, value
    std::vector<CapabilityValue> values;           // every value, when there are at most 200
    std::string first_at, last_at;
};

// Process capability of one limit of the plan: one value per board.
struct Capability {
    std::string test, measurement, statistic, unit; // statistic: "value", "mean", "stddev", ...
    int n = 0;
    double mean = 0, stddev = 0, min = 0, max = 0; // stddev: sample (n - 1)
    int out_of_limits = 0;
    std::optional<double> lsl, usl, cp, cpk;
    std::string note; // why cp or cpk is missing ("fewer than 2 values", ...)
    // With StatsWanted::charts: the values in time order and their
    // histogram (bins of equal width from min to max).
    ChartSeries trend;
    std::vector<int> bins;
};

// Nelson's eight rules, by his numbers; the Western Electric four are 1,
// 2, 5 and 6. A rule holds at a point of a control chart:
//   1  the point is beyond 3 sigma from the center
//   2  it is the ninth in a row on one side of the center
//   3  the sixth in a row rising, or falling
//   4  the fourteenth in a row going up and down in turn
//   5  two of the last three are beyond 2 sigma on one side
//   6  four of the last five are beyond 1 sigma on one side
//   7  the fifteenth in a row within 1 sigma
//   8  the eighth in a row beyond 1 sigma, on both sides
// A point on the center is on neither side, and a value equal to the one
// before it neither rises nor falls.
// (nelson_rules, western_electric and rules_text are lib.h's.)
// "nelson", "western-electric", or rule numbers ("1,2,5"); throws
// StoreError for anything else.
unsigned rules_of(const std::string &text);

// Where a control chart's center line and limits come from.
struct Baseline {
    size_t points = 100;       // the first points of the chart
    std::string since, until;  // or the boards whose first run counts in this window (filter_time's)
};
// "100" (points) or "DATE..DATE" (either may be left out) as a Baseline;
// throws StoreError for anything else.
Baseline baseline_of(const std::string &text);

// A limit's chart: its center, sigma (the mean moving range / 1.128) and
// control limits at 3 sigma, from the baseline. Null without 2 points in
// the baseline, or without spread.
struct ControlLimits {
    std::optional<double> center, sigma, ucl, lcl, mr_mean;
};

// A rule that began to hold at a point: reported where it first holds, and
// again only after it stopped holding (rule 1 at every point beyond 3
// sigma).
struct Alarm {
    int rule = 0;
    size_t index = 0;         // the point's place in the chart, from 0
    double value = 0;         // the point's
    std::string side;         // "above", "below", "rising", "falling"; empty: none
    std::string serial, run_id, station, at;
};

// The rule's name ("nine in a row on one side"), and what it says at a
// point ("9 in a row above the center").
std::string rule_name(int rule);
std::string alarm_text(const Alarm &alarm);

// Judges a chart's points, one after another, by `rules`; what the store
// does for each limit's chart, for anyone to call with a series.
class RuleWatch {
public:
    RuleWatch(const ControlLimits &limits, unsigned rules);
    // The rules that began to hold at the next point, from rule 1 up:
    // `fired` gets their numbers and sides.
    void add(double value, std::vector<std::pair<int, std::string>> &fired);

private:
    ControlLimits limits_;
    unsigned rules_;
    size_t n_ = 0;
    double z_[15] = {};     // the last points in sigmas from the center, newest at (n_ - 1) % 15
    double value_[15] = {};
    bool held_[9] = {};     // whether rule N held at the point before
};

// The control chart of one limit: each board's first-run value in the
// order of the first runs (an I-MR chart), judged by the rules.
struct ControlChart {
    std::string test, measurement, statistic, unit;
    std::optional<double> lsl, usl;
    unsigned rules = 0;         // the run rules that judged it
    size_t n = 0;               // points
    size_t baseline_n = 0;      // points in the baseline
    std::string baseline_from, baseline_to; // the times of its first and last
    ControlLimits limits;
    std::string note;           // why there are no limits
    std::vector<Alarm> alarms;
    // With StatsWanted::charts: the points and their moving ranges.
    ChartSeries values, ranges;
};

// How far each station's boards lie from the line's, for one limit: the
// mean of its boards' first-run values less the mean of all, and the 95 %
// confidence interval of that offset (Welch's, from the station's spread
// and the others'). A station whose interval leaves out 0 is flagged: a
// worn fixture or a drifting meter shows as an offset of its station.
struct StationOffset {
    std::string station; // of the boards' first runs; empty: none named
    int n = 0;
    double mean = 0, offset = 0;
    std::optional<double> low, high; // null with fewer than 2 boards here or elsewhere
    bool flagged = false;
};

struct StationComparison {
    std::string test, measurement, statistic, unit;
    int n = 0;
    double mean = 0; // the line's
    std::vector<StationOffset> stations;
};

// An alarm of one limit's chart, and what a banner says of it: "imu
// gyro_x mean: 9 in a row above the center (rule 2) since SN0412".
struct LimitAlarm {
    std::string test, measurement, statistic;
    Alarm alarm;
};
std::string banner_text(const LimitAlarm &alarm);

// What `stats` works out besides the yields, the Pareto and capability.
// The charts' rules and baseline are each limit's as its plan chose them
// (the newest run's of it), else Nelson's eight over the first 100 points,
// unless these say otherwise for every chart.
struct StatsWanted {
    bool control = false; // the control charts
    unsigned rules = 0;   // 0: each limit's
    std::optional<Baseline> baseline;
    bool charts = false; // what the page draws
};

// The figures of the boards a filter shows: those with a run it takes.
// Each board stands for its first run of all (of the plan, when the filter
// names one), wherever and whenever that was, and for its last run the
// filter takes. An error run is a run that did not pass.
struct Stats {
    StatsFilter filter;
    int runs = 0;                // runs the filter takes that have a serial, error runs too
    int runs_without_serial = 0; // kept apart: counted, not used
    int error_runs = 0;          // runs the filter takes whose outcome is error, with a serial or without
    int boards = 0;              // distinct serials among `runs`
    // Boards whose first run passed, whose last run passed, whose last run
    // is not their first, whose last run was marginal.
    int first_pass_boards = 0, final_pass_boards = 0, retested_boards = 0, marginal_boards = 0;
    // Null when there is no board.
    std::optional<double> first_pass_yield, final_yield, retest_rate;
    std::vector<ParetoRow> pareto;
    std::vector<RetryRow> retries;          // by test name
    std::vector<Capability> capability;
    std::vector<StationComparison> stations; // limits with boards of 2 stations or more
    StatsWanted wanted;
    std::vector<ControlChart> control;       // with StatsWanted::control
};

// One run of a board, for its history.
struct HistoryRun {
    std::string run_id, outcome, ended, plan, station, slot, report_path, reason;
    std::string at, clock, started; // the time it counts at and whose clock gave it; the board's start
    double duration = 0;
    std::vector<std::pair<std::string, std::string>> failing; // test, reason
};

// ---- the store ---------------------------------------------------------------------

class Connection;
class Figures;

// How long a statement waits for a PostgreSQL server's answer unless the
// caller says otherwise: far more than storing a run or the figures over a
// year of runs take, and short enough that an operator learns of a server
// that stopped answering while still at the station.
constexpr std::chrono::milliseconds default_answer_within{30000};

// How a store is opened.
struct OpenOptions {
    // Make the store when there is none: the SQLite file, and the schema
    // in a file or database that has none (under a lock, so that first
    // runs racing on a new store agree). Only what writes runs makes one
    // (store init and import, run and demo with --store, the station):
    // a mistyped store of `stats` or `history` must not leave an empty
    // one behind that reports "0 boards" from then on.
    bool create = false;
    // How long each statement may wait for a PostgreSQL server's answer
    // (SQLite: not used), and about how long connecting may take: a
    // server that stops answering gives a StoreError, "the PostgreSQL
    // server at URL did not answer within N s", and the connection is
    // dropped (every later call on the store throws that too).
    std::chrono::milliseconds answer_within = default_answer_within;
};

class Store {
public:
    // Opens the store. One of an older schema is refused until `init`
    // upgrades it, and one of a newer schema is refused. Throws StoreError;
    // without `create`, "no store at URL" when the SQLite file does not
    // exist (nothing is created) or the file or database has no schema.
    static std::unique_ptr<Store> open(const StoreUrl &url, const OpenOptions &options = {});
    // Creates the store or upgrades its schema to this version. Returns the
    // version found (0: none). `answer_within` as for OpenOptions: an
    // upgrade rewrites every run. Throws StoreError.
    static int init(const StoreUrl &url, std::chrono::milliseconds answer_within = std::chrono::minutes(10));

    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Stores a run as it ends, in one transaction: the run, its tests and
    // their measurements, or nothing. It counts at its `received` time
    // (clock "station", with received's station and slot), else now
    // (clock "store"). `report_path`: where its report file is (empty:
    // none). Returns false when a run of that id is stored already, which
    // is then left as it was.
    bool put(const StoredRun &run, const std::string &report_path);
    // Stores imported runs, each given with its report's path, in one
    // transaction: all of them or none, each as whole as with `put`. A
    // run counts at its `received` time (clock "station"), else at its
    // start when board_clock_trusted (clock "board"), else at `imported`
    // (clock "import"): the time the import began, as the store keeps
    // times. Returns how many were new; the others were stored already.
    // `turn`, when given, is called once the rows of the runs' tests and
    // measurements are written and before the rest, which needs the write
    // lock: a caller storing batches side by side, each through a Store of
    // its own, waits there until the batch before has been committed, so
    // that batches go in in its order. What the figures add up then has
    // the same digits in every store, whoever stored it. An exception from
    // `turn` stores nothing of the batch.
    size_t put_batch(std::span<const std::pair<std::string, StoredRun>> runs, const std::string &imported,
                     const std::function<void()> &turn = {});

    Stats stats(const StatsFilter &filter, const StatsWanted &wanted = {});
    // The first-pass yield of the boards with a run at one station since a
    // time (filter_time), for a station's live page, by the rule of Stats,
    // without the rest of the figures; null when no board was tested.
    std::optional<double> first_pass_yield(const std::string &station, const std::string &since);
    // The alarms of the control charts of the boards with a run at one
    // station since a time, the charts' limits from the line's baseline:
    // what the station's page shows as a banner, latest first.
    std::vector<LimitAlarm> alarms(const std::string &station, const std::string &since, unsigned rules = 0,
                                   const std::optional<Baseline> &baseline = {});
    // Every run of the board, in the order of the times they count at.
    std::vector<HistoryRun> history(const std::string &serial);
    // Runs stored in all.
    long long run_count();

    const StoreUrl &url() const { return url_; }

private:
    Store(const StoreUrl &url, std::unique_ptr<Connection> db);
    // A run to store, with its report's path, counting at `at` by `clock`
    // unless it was received.
    struct Pending {
        const StoredRun *run;
        const std::string *report_path;
        std::string at;
        const char *clock;
    };
    // The runs in a transaction of their own, committed when one is new:
    // how many were new (the others are stored already, and left as they
    // were). `turn` as for put_batch.
    size_t store_runs(const std::vector<Pending> &runs, const std::function<void()> &turn);
    // The runs' rows, and the figures' (figures.h), inside the caller's
    // transaction: how many were new; null when another writer stored
    // one of them meanwhile, and the transaction must be rolled back.
    // With `turn`, the write lock is taken after the rows of the tests and
    // measurements (once `turn` has been called, if it holds a function);
    // without, the caller holds it.
    std::optional<size_t> insert(const std::vector<Pending> &runs, const std::function<void()> *turn);
    // The runs' own rows, under the keys taken for them.
    void write_runs(const std::vector<std::pair<const Pending *, int64_t>> &added, const std::string &stored);
    void rollback();
    StoreUrl url_;
    std::unique_ptr<Connection> db_;
    std::unique_ptr<Figures> figures_;
};

// The version of the schema this build writes.
constexpr int schema_version = 5;

// Version of the layout and meaning of the figures that `stats --json`
// writes.
constexpr int stats_schema_version = 3;

// ---- commands ------------------------------------------------------------------------

// What one of the store's commands was given; the command line fills it.
struct CommandArgs {
    std::string store;                               // --store; empty: QUILLBENCH_STORE
    std::string plan, station, since, until, json, html; // stats
    bool control = false;                            // stats --control
    std::string rules, baseline;                     // --rules, --baseline, as given
    std::string report_path;                         // store put --report-path
    std::vector<std::string> words;                  // the rest: "import" and its files, a serial
};

// `quillbench store init|check|import|put ...`: words[0] is the store
// command. `check` opens the store as a run would (making its schema when
// it has none); `put FILE` stores the report in FILE as a run that just
// reached the store, with --report-path as its report's file. Returns
// quillbench's exit status, the reason said on standard error; throws
// UsageError for a command line that cannot be.
int store_command(const CommandArgs &args);
// `quillbench stats` and `quillbench history SERIAL`, as above.
int stats_command(const CommandArgs &args);
int history_command(const CommandArgs &args);

} // namespace quillbench::store
