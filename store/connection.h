// The store's view of a database: prepared statements with bound values,
// the same SQL for SQLite and PostgreSQL (written with `?` placeholders),
// and a write transaction that takes its lock at once. Inside store/ only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store.h"

namespace quillbench::store {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A row that another's key already has (a unique index): PostgreSQL says
// so apart from other failures.
class KeyTaken : public StoreError {
public:
    using StoreError::StoreError;
};

// One row of a result, columns from 0.
class Row {
public:
    virtual ~Row() = default;
    virtual bool null(int column) const = 0;
    virtual int64_t integer(int column) const = 0;
    virtual double real(int column) const = 0;
    virtual std::string text(int column) const = 0;
    // The text without a copy, valid until the next row.
    virtual std::string_view view(int column) const = 0;
    std::optional<double> maybe_real(int column) const
    {
        return null(column) ? std::nullopt : std::optional<double>(real(column));
    }
    std::string maybe_text(int column) const { return null(column) ? std::string() : text(column); }
};

// Where insert_rows takes its rows: the values of a row, one after
// another in the order of its columns, and then those of the next. A text
// must stay as it is until its row is complete (SQLite binds it without a
// copy). Throws StoreError for a value its column cannot take.
class RowWriter {
public:
    virtual void null() = 0;
    virtual void integer(int64_t v) = 0;
    virtual void real(double v) = 0;
    virtual void text(std::string_view v) = 0;

    void value(const Value &v)
    {
        if (const int64_t *n = std::get_if<int64_t>(&v))
            integer(*n);
        else if (const double *d = std::get_if<double>(&v))
            real(*d);
        else if (const std::string *t = std::get_if<std::string>(&v))
            text(*t);
        else
            null();
    }
    void real(const std::optional<double> &v) { v ? real(*v) : null(); }
    // Empty text as NULL, as the store keeps a text it was not given.
    void text_or_null(std::string_view v) { v.empty() ? null() : text(v); }

protected:
    ~RowWriter() = default;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual bool postgres() const = 0;
    // A statement without values (BEGIN, COMMIT, DDL); throws StoreError.
    virtual void exec(const std::string &sql) = 0;
    // Runs `sql` (prepared once per connection, kept for the next call)
    // with `values` bound to its `?` in order, and calls `each` for every
    // row. Throws StoreError.
    virtual void query(const std::string &sql, const std::vector<Value> &values,
                       const std::function<void(const Row &)> &each = {}) = 0;
    // Like query, planned for these values each time and not kept: for a
    // lookup whose best plan changes as its table grows (PostgreSQL would
    // keep a plan made while the table was empty), or that comes in many
    // sizes.
    virtual void query_anew(const std::string &sql, const std::vector<Value> &values,
                            const std::function<void(const Row &)> &each) = 0;
    // Like query, for an answer too large to hold: PostgreSQL hands it over
    // in parts (a cursor, so inside a transaction), SQLite row by row.
    // `each` returns false to stop early.
    virtual void stream(const std::string &sql, const std::vector<Value> &values, const std::function<bool(const Row &)> &each) = 0;
    // Rows into `table`, as many as `write` gives the writer: PostgreSQL
    // takes them with binary COPY (a value must be of its column's kind: an
    // integer for an integer column, a number for a DOUBLE PRECISION one,
    // text for TEXT), SQLite with one prepared INSERT per row. `write` may
    // not use the connection. Inside the caller's transaction.
    virtual void insert_rows(const std::string &table, const std::vector<const char *> &columns,
                             const std::function<void(RowWriter &)> &write) = 0;
    // The same with `values` row after row.
    void insert_rows(const std::string &table, const std::vector<const char *> &columns, const std::vector<Value> &values)
    {
        insert_rows(table, columns, [&](RowWriter &w) {
            for (const Value &v : values)
                w.value(v);
        });
    }
    // Starts a transaction that will write. SQLite takes its write lock
    // at once (BEGIN IMMEDIATE, waiting up to the busy timeout);
    // PostgreSQL only when lock_writes asks for it, so that writers can
    // store their own rows side by side.
    virtual void begin() = 0;
    // The write lock, inside the transaction, until it ends: writers that
    // read and write back the same rows take turns (PostgreSQL: an
    // advisory lock; SQLite holds it already).
    virtual void lock_writes() = 0;
    void begin_write()
    {
        begin();
        lock_writes();
    }
    // The schema lock that creating or upgrading the schema takes, inside
    // a write transaction (PostgreSQL: an advisory lock; SQLite's write
    // lock is one already).
    virtual void lock_schema() = 0;
    virtual bool has_table(const std::string &name) = 0;
};

// A read of several statements that sees one state of the store (SQLite:
// a deferred transaction; PostgreSQL: REPEATABLE READ, READ ONLY), ended
// when it goes.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Connection &db);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    Connection &db_;
};

// Throw StoreError naming `shown` on failure. Without `create`, a file
// that does not exist, or holds no store's schema, is "no store at SHOWN",
// and is left as it was.
std::unique_ptr<Connection> open_sqlite(const std::string &path, const std::string &shown, bool create);
// Each statement waits for the server's answer up to `answer_within`.
std::unique_ptr<Connection> open_postgres(const std::string &url, const std::string &shown, std::chrono::milliseconds answer_within);

// Creates the schema or brings it to schema_version, in one transaction
// under the schema lock. `create_only`: an older schema is refused instead
// of upgraded. Returns the version found.
int migrate(Connection &db, const std::string &shown, bool create_only);

} // namespace quillbench::store
