// The store's schema and its migrations. The version lives in a table of
// its own; each migration takes the schema from one version to the next,
// all of them in one transaction under the schema lock.
#include <string>

#include "connection.h"

namespace quillbench::store {

namespace {

// The same statements for both databases, with the few types that differ
// as {words}.
struct Dialect {
    const char *key;       // an integer key that numbers itself
    const char *real;      // a double
    const char *clustered; // a table kept in the order of its primary key
};

// Tests and measurements are only ever read by their run: in SQLite they
// live in their key's B-tree, so that a run's commit writes fewer pages.
const Dialect sqlite_dialect = {"INTEGER PRIMARY KEY", "REAL", "WITHOUT ROWID"};
const Dialect postgres_dialect = {"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "DOUBLE PRECISION", ""};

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
};

constexpr int migration_count = static_cast<int>(sizeof migrations / sizeof migrations[0]);
static_assert(migration_count == schema_version, "one migration per schema version");

std::string in_dialect(std::string sql, const Dialect &d)
{
    for (const auto &[word, text] : {std::pair<std::string, const char *>{"{key}", d.key}, {"{real}", d.real}, {"{clustered}", d.clustered}}) {
        for (size_t at = sql.find(word); at != std::string::npos; at = sql.find(word, at))
            sql.replace(at, word.size(), text);
    }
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
