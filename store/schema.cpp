// The store's schema and its migrations. The version lives in a table of
// its own; each migration takes the schema from one version to the next,
// all of them in one transaction under the schema lock.
#include <string>

#include "connection.h"
#include "lib/lib.h"
#include "store.h"

namespace quillbench::store {

namespace {

// The same statements for both databases, with the few types that differ
// as {words}.
struct Dialect {
    const char *key;       // an integer key that numbers itself
    const char *real;      // a double
    const char *clustered; // a table kept in the order of its primary key
    const char *later;     // a time as the store keeps it, {minutes} later
};

// Tests and measurements are only ever read by their run: in SQLite they
// live in their key's B-tree, so that a run's commit writes fewer pages.
const Dialect sqlite_dialect = {"INTEGER PRIMARY KEY", "REAL", "WITHOUT ROWID",
                                "strftime('%Y-%m-%dT%H:%M:%fZ', {time}, '+{minutes} minutes')"};
const Dialect postgres_dialect = {
    "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "DOUBLE PRECISION", "",
    "to_char(({time}::timestamptz + interval '{minutes} minutes') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"};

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
};

constexpr int migration_count = static_cast<int>(sizeof migrations / sizeof migrations[0]);
static_assert(migration_count == schema_version, "one migration per schema version");


std::string in_dialect(std::string sql, const Dialect &d)
{
    std::string stored_ahead = replaced_all(replaced_all(d.later, "{time}", "stored"), "{minutes}", std::to_string(board_clock_ahead.count()));
    for (const auto &[word, text] : {std::pair<std::string, std::string>{"{key}", d.key},
                                     {"{real}", d.real},
                                     {"{clustered}", d.clustered},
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
