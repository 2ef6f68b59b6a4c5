// The store's schema and its migrations. The version lives in a table of
// its own; each migration takes the schema from one version to the next,
// all of them in one transaction under the schema lock.
#include <string>

#include "connection.h"
#include "figures.h"
#include "lib/lib.h"
#include "store.h"

namespace quillbench::store {

namespace {

// The same statements for both databases, with the few types that differ
// as {words}.
struct Dialect {
    const char *key;       // an integer key that numbers itself
    const char *bytes;     // text compared byte by byte
    const char *real;      // a double
    const char *clustered; // a table kept in the order of its primary key
    const char *later;     // a time as the store keeps it, {minutes} later
    const char *unkeyed;   // schema 5: a run's tests and measurements without keys
};

// Tests and measurements are only ever read by their run: in SQLite they
// live in their key's B-tree, so that a run's commit writes fewer pages,
// and an append in the order of the runs keeps that key cheap. SQLite
// never checked the foreign keys (the store does not turn foreign_keys
// on): schema 5 changes nothing there.
const Dialect sqlite_dialect = {"INTEGER PRIMARY KEY", "", "REAL", "WITHOUT ROWID",
                                "strftime('%Y-%m-%dT%H:%M:%fZ', {time}, '+{minutes} minutes')", ""};
const Dialect postgres_dialect = {
    "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "COLLATE \"C\"", "DOUBLE PRECISION", "",
    "to_char(({time}::timestamptz + interval '{minutes} minutes') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')",
    R"(
ALTER TABLE measurements DROP CONSTRAINT IF EXISTS measurements_run_test_fkey;
ALTER TABLE tests DROP CONSTRAINT IF EXISTS tests_run_fkey;
ALTER TABLE measurements DROP CONSTRAINT IF EXISTS measurements_pkey;
ALTER TABLE tests DROP CONSTRAINT IF EXISTS tests_pkey;
CREATE INDEX measurements_by_run ON measurements USING brin (run);
CREATE INDEX tests_by_run ON tests USING brin (run);
)"};

// Migration N takes version N - 1 to version N.
const char *const migrations[] = {
    // 1: runs, their tests and the tests' measurements. Times are ISO 8601
    // text in UTC with milliseconds, which sorts as time does in both
    // databases.
    R"(
CREATE TABLE quillbench_schema (version INTEGER NOT NULL);
INSERT INTO quillbench_schema (version) VALUES (0);
CREATE TABLE runs (
  pk {key},
  run_id TEXT NOT NULL UNIQUE,
  plan TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  plan_sha256 TEXT,
  serial TEXT,
  station TEXT,
  operator TEXT,
  slot TEXT,
  started TEXT NOT NULL,
  duration {real} NOT NULL,
  ended TEXT NOT NULL,
  outcome TEXT NOT NULL,
  tool_version TEXT,
  report_path TEXT,
  stored TEXT NOT NULL
);
CREATE INDEX runs_by_serial ON runs (serial, started);
CREATE INDEX runs_by_start ON runs (started);
CREATE TABLE tests (
  run BIGINT NOT NULL REFERENCES runs (pk),
  position INTEGER NOT NULL,
  test_id BIGINT NOT NULL,
  name TEXT NOT NULL,
  program TEXT NOT NULL,
  outcome TEXT NOT NULL,
  reason TEXT NOT NULL,
  duration {real},
  PRIMARY KEY (run, position)
) {clustered};
CREATE TABLE measurements (
  run BIGINT NOT NULL,
  test INTEGER NOT NULL,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  unit TEXT,
  value {real},
  count BIGINT,
  min {real},
  mean {real},
  max {real},
  stddev {real},
  limits TEXT,
  passed INTEGER,
  PRIMARY KEY (run, test, position),
  FOREIGN KEY (run, test) REFERENCES tests (run, position)
) {clustered};
-- The Pareto reads only the tests that did not pass, the capability
-- figures only the measurements that have a limit (all they need of them
-- is in the index).
CREATE INDEX tests_not_passed ON tests (run, position) WHERE outcome <> 'pass';
CREATE INDEX measurements_limited ON measurements (run, test, position, name, unit, value, count, min, mean, max, stddev, limits)
  WHERE limits IS NOT NULL;
)",
    // 2: the time each run counts at and whose clock gave it (store.h),
    // and the run's own reason. Runs are ordered and windowed by that
    // time, no longer by the board's start.
    R"(
ALTER TABLE runs ADD COLUMN received TEXT;
ALTER TABLE runs ADD COLUMN clock TEXT CHECK (clock IN ('station', 'store', 'board', 'import'));
ALTER TABLE runs ADD COLUMN reason TEXT;
-- The runs of version 1. A station's (it alone gave a slot) reached the
-- store from the station a moment after it ended: stored is the station's
-- clock. Nothing tells a live run from an imported one: the board's start
-- when it can be trusted (no earlier than the first release, no more than
-- the allowance later than the time it was stored), else the time it was
-- stored, which is when it reached the store either way.
UPDATE runs SET received = stored, clock = 'station' WHERE slot IS NOT NULL;
UPDATE runs SET received = started, clock = 'board'
  WHERE received IS NULL AND started >= '{first_release}' AND started <= {stored_ahead};
UPDATE runs SET received = stored, clock = 'import' WHERE received IS NULL;
DROP INDEX runs_by_serial;
DROP INDEX runs_by_start;
CREATE INDEX runs_by_serial ON runs (serial, received);
CREATE INDEX runs_by_received ON runs (received);
)",
    // 3: what the figures read, kept as runs arrive, so that they take
    // work by the limits and boards they show, not by every stored row.
    // A plan, a plan's name or all plans is a scope: each board's first and
    // last run in each (boards), and per day and station of the boards'
    // first runs their counts (board_days) and the sums of their values of
    // each limit (value_days). Guard bands mark results marginal. The rows
    // of the runs stored before are made by the upgrade (schema.cpp).
    R"(
ALTER TABLE runs ADD COLUMN marginal INTEGER;
ALTER TABLE measurements ADD COLUMN marginal INTEGER;
ALTER TABLE tests ADD COLUMN failure TEXT;
CREATE TABLE scopes (
  id {key},
  kind INTEGER NOT NULL,
  name TEXT {bytes} NOT NULL,
  UNIQUE (kind, name)
);
CREATE TABLE limits (
  id {key},
  bound_key TEXT {bytes} NOT NULL UNIQUE,
  test TEXT NOT NULL,
  measurement TEXT NOT NULL,
  statistic TEXT NOT NULL,
  unit TEXT,
  lsl {real},
  usl {real},
  test_at INTEGER NOT NULL,
  measurement_at INTEGER NOT NULL,
  bound_at INTEGER NOT NULL
);
CREATE TABLE run_values (
  run BIGINT NOT NULL,
  limit_id BIGINT NOT NULL,
  value {real} NOT NULL,
  PRIMARY KEY (run, limit_id)
) {clustered};
CREATE TABLE boards (
  scope BIGINT NOT NULL,
  serial TEXT {bytes} NOT NULL,
  first_run BIGINT NOT NULL,
  first_order TEXT {bytes} NOT NULL,
  first_passed INTEGER NOT NULL,
  first_station TEXT {bytes} NOT NULL,
  last_run BIGINT NOT NULL,
  last_order TEXT {bytes} NOT NULL,
  last_passed INTEGER NOT NULL,
  last_marginal INTEGER NOT NULL,
  runs INTEGER NOT NULL,
  PRIMARY KEY (serial, scope)
) {clustered};
CREATE INDEX boards_in_order ON boards (scope, first_order);
CREATE INDEX boards_failed_first ON boards (scope, first_run) WHERE first_passed = 0;
CREATE TABLE board_days (
  scope BIGINT NOT NULL,
  day TEXT {bytes} NOT NULL,
  station TEXT {bytes} NOT NULL,
  boards BIGINT NOT NULL,
  first_passed BIGINT NOT NULL,
  last_passed BIGINT NOT NULL,
  retested BIGINT NOT NULL,
  marginal BIGINT NOT NULL,
  runs BIGINT NOT NULL,
  PRIMARY KEY (scope, day, station)
) {clustered};
CREATE TABLE value_days (
  scope BIGINT NOT NULL,
  limit_id BIGINT NOT NULL,
  day TEXT {bytes} NOT NULL,
  station TEXT {bytes} NOT NULL,
  n BIGINT NOT NULL,
  s1 {real} NOT NULL,
  s2 {real} NOT NULL,
  lo {real} NOT NULL,
  hi {real} NOT NULL,
  out BIGINT NOT NULL,
  PRIMARY KEY (scope, limit_id, day, station)
) {clustered};
-- The Pareto groups failing tests by test and failure; capability reads
-- run_values now.
DROP INDEX tests_not_passed;
DROP INDEX measurements_limited;
CREATE INDEX tests_failing ON tests (run, name, failure) WHERE outcome <> 'pass';
CREATE INDEX runs_error ON runs (plan_name, plan) WHERE outcome = 'error';
CREATE INDEX runs_without_serial ON runs (plan_name, plan) WHERE serial IS NULL;
)",
    // 4: how many times a test that may run again ran; null for a test
    // that may not (and for the runs stored before).
    R"(
ALTER TABLE tests ADD COLUMN attempts INTEGER;
CREATE INDEX tests_retried ON tests (run) WHERE attempts IS NOT NULL;
)",
    // 5: in PostgreSQL the checks of a run's tests against its row and of
    // its measurements against its tests, a trigger's lookup for every row
    // stored, were most of an import's time on the server; so were the
    // keys of the tests and the measurements, which no query reads by (the
    // figures and history read the tests through their partial indexes).
    // The rows stay whole and one of each without them: a run's tests and
    // measurements are written only in the transaction that inserts the
    // run itself (a run already stored is left as it was, ON CONFLICT),
    // under the key that insert returned, each at its own place in the
    // report, and nothing updates or deletes a run. Block range indexes
    // still find a run's rows for whoever looks.
    "{unkeyed}",
};

constexpr int migration_count = static_cast<int>(sizeof migrations / sizeof migrations[0]);
static_assert(migration_count == schema_version, "one migration per schema version");


std::string in_dialect(std::string sql, const Dialect &d)
{
    std::string stored_ahead = replaced_all(replaced_all(d.later, "{time}", "stored"), "{minutes}", std::to_string(board_clock_ahead.count()));
    for (const auto &[word, text] : {std::pair<std::string, std::string>{"{key}", d.key},
                                     {"{bytes}", d.bytes},
                                     {"{real}", d.real},
                                     {"{clustered}", d.clustered},
                                     {"{unkeyed}", d.unkeyed},
                                     {"{stored_ahead}", stored_ahead},
                                     {"{first_release}", std::string(first_release)}})
        sql = replaced_all(sql, word, text);
    return sql;
}

int version_of(Connection &db)
{
    if (!db.has_table("quillbench_schema"))
        return 0;
    int version = -1;
    db.query("SELECT version FROM quillbench_schema", {}, [&](const Row &row) { version = static_cast<int>(row.integer(0)); });
    return version;
}

} // namespace

int migrate(Connection &db, const std::string &shown, bool create_only)
{
    // The usual case, without taking the write lock.
    int current = version_of(db);
    if (current == schema_version)
        return current;
    db.begin_write();
    try {
        db.lock_schema();
        int found = version_of(db);
        if (found < 0)
            throw StoreError(shown + ": its schema table is empty; not a quillbench store?");
        if (found > schema_version)
            throw StoreError(shown + ": its schema is version " + std::to_string(found) + ", newer than this quillbench knows (" +
                             std::to_string(schema_version) + "); use a newer quillbench");
        if (found > 0 && found < schema_version && create_only)
            throw StoreError(shown + ": its schema is version " + std::to_string(found) + "; 'quillbench store init " + shown +
                             "' upgrades it to version " + std::to_string(schema_version));
        const Dialect &d = db.postgres() ? postgres_dialect : sqlite_dialect;
        for (int v = found + 1; v <= schema_version; v++) {
            db.exec(in_dialect(migrations[v - 1], d));
            // What the figures read of the runs stored before: worked out
            // here, from the runs' rows and their reports' limits.
            if (v == 3 && found > 0)
                Figures(db).make_for_stored_runs();
            db.query("UPDATE quillbench_schema SET version = ?", {static_cast<int64_t>(v)});
        }
        db.exec("COMMIT");
        return found;
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (const StoreError &) {
        }
        throw;
    }
}

} // namespace quillbench::store
