// The store in a PostgreSQL database, for several stations sharing one:
// libpq with its usual PG* variables and ~/.pgpass, statements prepared
// once per connection, values bound as text, rows written with binary COPY,
// every statement's answer awaited within a bound.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <map>
#include <poll.h>

#include "connection.h"

namespace quillbench::store {

namespace {

// Keys of our own for the advisory locks that creating the schema, and
// writing runs, hold.
constexpr long long schema_lock_key = 0x71756c6c62656e63; // "qullbenc"
constexpr long long write_lock_key = 0x71756c6c77726974; // "qullwrit"

// How many rows a cursor hands over at a time.
constexpr int rows_per_fetch = 20000;

// The column types binary COPY writes here, by their fixed OIDs
// (pg_type.dat): all that the store's tables take.
constexpr Oid int8_oid = 20, int4_oid = 23, text_oid = 25, float8_oid = 701;

// Its eleven bytes end in a NUL: the literal's own.
constexpr char binary_copy_header[] = "PGCOPY\n\377\r\n";
static_assert(sizeof binary_copy_header == 11);

template <typename T> void append_be(std::string &out, T v)
{
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); i++)
        bytes[i] = static_cast<char>(u >> (8 * (sizeof(T) - 1 - i)));
    out.append(bytes, sizeof(T));
}

// Rows as binary COPY takes them, each value as its column's type wants
// it, so that the server parses no text (numbers above all).
class CopyWriter : public RowWriter {
public:
    CopyWriter(std::string &data, const std::vector<Oid> &types, const std::string &table, const std::vector<const char *> &columns,
               const std::string &shown)
        : data_(data), types_(types), table_(table), columns_(columns), shown_(shown)
    {
    }

    void null() override
    {
        start();
        append_be<int32_t>(data_, -1);
        done();
    }

    void integer(int64_t v) override
    {
        Oid type = start();
        if (type == int8_oid) {
            append_be<int32_t>(data_, 8);
            append_be<int64_t>(data_, v);
        } else if (type == int4_oid) {
            if (v < INT32_MIN || v > INT32_MAX)
                refuse("the integer " + std::to_string(v));
            append_be<int32_t>(data_, 4);
            append_be<int32_t>(data_, static_cast<int32_t>(v));
        } else if (type == float8_oid) {
            append_real(static_cast<double>(v));
        } else {
            refuse("the integer " + std::to_string(v));
        }
        done();
    }

    void real(double v) override
    {
        if (start() != float8_oid)
            refuse("a number");
        append_real(v);
        done();
    }

    void text(std::string_view v) override
    {
        if (start() != text_oid || v.size() > INT32_MAX)
            refuse("a text");
        append_be<int32_t>(data_, static_cast<int32_t>(v.size()));
        data_ += v;
        done();
    }


private:
    Oid start()
    {
        if (at_ == 0)
            append_be<int16_t>(data_, static_cast<int16_t>(types_.size()));
        return types_[at_];
    }

    void done() { at_ = at_ + 1 == types_.size() ? 0 : at_ + 1; }

    void append_real(double v)
    {
        append_be<int32_t>(data_, 8);
        append_be<uint64_t>(data_, std::bit_cast<uint64_t>(v));
    }

    [[noreturn]] void refuse(const std::string &what)
    {
        throw StoreError(shown_ + ": can't store " + what + " in " + table_ + "." + columns_[at_]);
    }

    std::string &data_;
    const std::vector<Oid> &types_;
    const std::string &table_;
    const std::vector<const char *> &columns_;
    const std::string &shown_;
    size_t at_ = 0;
};

// The `?` of the store's SQL as PostgreSQL's $1, $2, ... (the store's SQL
// has no `?` inside a literal).
std::string numbered(const std::string &sql, int &count)
{
    std::string out;
    count = 0;
    for (char c : sql) {
        if (c == '?')
            out += "$" + std::to_string(++count);
        else
            out += c;
    }
    return out;
}

// libpq's message without its trailing line feed.
std::string message_of(const char *text)
{
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

void no_notice(void *, const char *) {}

class PgRow : public Row {
public:
    PgRow(PGresult *result, int row) : result_(result), row_(row) {}
    bool null(int c) const override { return PQgetisnull(result_, row_, c) != 0; }
    int64_t integer(int c) const override { return strtoll(PQgetvalue(result_, row_, c), nullptr, 10); }
    // PostgreSQL 12 and later write the shortest text that reads back as
    // the same double.
    double real(int c) const override { return strtod(PQgetvalue(result_, row_, c), nullptr); }
    std::string text(int c) const override
    {
        return std::string(PQgetvalue(result_, row_, c), static_cast<size_t>(PQgetlength(result_, row_, c)));
    }

    std::string_view view(int c) const override
    {
        return std::string_view(PQgetvalue(result_, row_, c), static_cast<size_t>(PQgetlength(result_, row_, c)));
    }

private:
    PGresult *result_;
    int row_;
};

// The settings quillbench gives libpq beside the URL. What the URL says
// wins (it comes after them), and so does what the environment says:
// PGCONNECT_TIMEOUT, or a service file (PGSERVICE, or service= in the
// URL), whose settings libpq takes only for what is not given here.
std::vector<std::pair<std::string, std::string>> settings_for(const std::string &url, std::chrono::milliseconds answer_within)
{
    long long seconds = (answer_within.count() + 999) / 1000;
    std::vector<std::pair<std::string, std::string>> bounds = {
        // libpq takes no less than 2 s.
        {"connect_timeout", std::to_string(std::clamp(seconds, 2LL, 10LL))},
        // A server that vanished without a word (a cable pulled, a power
        // cut) is found dead after 10 s of silence and 3 probes 5 s apart,
        // instead of after the system's two hours.
        {"keepalives", "1"},
        {"keepalives_idle", "10"},
        {"keepalives_interval", "5"},
        {"keepalives_count", "3"},
        // What was sent and not acknowledged for as long as a statement
        // may wait ends the connection.
        {"tcp_user_timeout", std::to_string(answer_within.count())},
    };
    bool service = false;
    if (PQconninfoOption *parsed = PQconninfoParse(url.c_str(), nullptr)) {
        for (PQconninfoOption *o = parsed; o->keyword != nullptr; o++)
            service = service || (std::string(o->keyword) == "service" && o->val != nullptr);
        PQconninfoFree(parsed);
    }
    std::vector<std::pair<std::string, std::string>> out = {{"application_name", "quillbench"}, {"client_encoding", "UTF8"}};
    PQconninfoOption *environment = PQconndefaults();
    for (const auto &[key, value] : bounds) {
        bool said = service;
        for (PQconninfoOption *o = environment; o != nullptr && o->keyword != nullptr && !said; o++)
            said = key == o->keyword && o->val != nullptr;
        if (!said)
            out.emplace_back(key, value);
    }
    PQconninfoFree(environment);
    return out;
}

struct ResultFree {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

bool succeeded(const PGresult *r)
{
    ExecStatusType status = PQresultStatus(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

class PgConnection : public Connection {
public:
    PgConnection(const std::string &url, const std::string &shown, std::chrono::milliseconds answer_within)
        : shown_(shown), answer_within_(answer_within)
    {
        std::vector<std::pair<std::string, std::string>> settings = settings_for(url, answer_within);
        std::vector<const char *> keys, values;
        for (const auto &[key, value] : settings) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        keys.push_back("dbname");
        values.push_back(url.c_str());
        keys.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            std::string why = conn_ != nullptr ? message_of(PQerrorMessage(conn_)) : "out of memory";
            PQfinish(conn_);
            conn_ = nullptr;
            throw StoreError("can't connect to the store " + shown_ + ": " + why);
        }
        // Statements are sent without blocking and their answers awaited
        // with a deadline: libpq's own calls would wait for a server that
        // stopped answering mid-statement for as long as the socket lives.
        if (PQsetnonblocking(conn_, 1) != 0) {
            std::string why = message_of(PQerrorMessage(conn_));
            PQfinish(conn_);
            conn_ = nullptr;
            throw StoreError("can't use the store " + shown_ + ": " + why);
        }
        PQsetNoticeProcessor(conn_, no_notice, nullptr);
    }

    ~PgConnection() override { PQfinish(conn_); }

    bool postgres() const override { return true; }

    void exec(const std::string &sql) override
    {
        check(answer([&] { return PQsendQuery(conn_, sql.c_str()); }));
    }

    void query(const std::string &sql, const std::vector<Value> &values, const std::function<void(const Row &)> &each) override
    {
        run_query(prepared(sql), nullptr, values, each);
    }

    void query_anew(const std::string &sql, const std::vector<Value> &values, const std::function<void(const Row &)> &each) override
    {
        int count = 0;
        std::string numbered_sql = numbered(sql, count);
        run_query({}, &numbered_sql, values, each);
    }

    void stream(const std::string &sql, const std::vector<Value> &values, const std::function<bool(const Row &)> &each) override
    {
        // Declared once per statement text: a cursor's query is planned
        // with its values like any prepared statement.
        query("DECLARE qb_cursor NO SCROLL CURSOR FOR " + sql, values, {});
        bool more = true;
        while (more) {
            Result result = answer([&] { return PQsendQuery(conn_, fetch_.c_str()); });
            check(result);
            int rows = PQntuples(result.get());
            for (int r = 0; r < rows && more; r++)
                more = each(PgRow(result.get(), r));
            more = more && rows == rows_per_fetch;
        }
        exec("CLOSE qb_cursor");
    }

    void insert_rows(const std::string &table, const std::vector<const char *> &columns,
                     const std::function<void(RowWriter &)> &write) override
    {
        std::string sql = "COPY " + table + " (";
        for (size_t c = 0; c < columns.size(); c++)
            sql += std::string(c ? ", " : "") + columns[c];
        sql += ") FROM STDIN WITH (FORMAT binary)";
        const std::vector<Oid> &types = column_types(table, columns);
        std::string &data = copy_data_;
        data.assign(binary_copy_header, sizeof binary_copy_header);
        append_be<int32_t>(data, 0); // flags
        append_be<int32_t>(data, 0); // no header extension
        size_t empty = data.size();
        CopyWriter writer(data, types, table, columns, shown_);
        write(writer);
        if (data.size() == empty)
            return;
        append_be<int16_t>(data, -1);
        copy_in(sql, data);
    }

    void begin() override { exec("BEGIN"); }

    void lock_writes() override
    {
        // Writers take turns, as in SQLite, where they read and write back
        // rows: the boards, the day sums and the limits that each run
        // changes (store.h).
        query("SELECT pg_advisory_xact_lock(?)", {static_cast<int64_t>(write_lock_key)}, {});
    }

    void lock_schema() override { query("SELECT pg_advisory_xact_lock(?)", {static_cast<int64_t>(schema_lock_key)}, {}); }

    bool has_table(const std::string &name) override
    {
        // A query of the catalog, which this statement's snapshot sees as
        // committed: a lookup through the catalog caches (to_regclass) may
        // miss a table another process created while we waited for the
        // advisory lock, which brings no cache invalidation with it.
        bool found = false;
        query("SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND tablename = ?", {name},
              [&](const Row &) { found = true; });
        return found;
    }

private:
    // The prepared statement `name` with `values`, or, without a name, the
    // statement `sql`, planned for these values.
    void run_query(const std::string &name, const std::string *sql, const std::vector<Value> &values,
                   const std::function<void(const Row &)> &each)
    {
        std::vector<std::string> texts(values.size());
        std::vector<const char *> params(values.size());
        for (size_t i = 0; i < values.size(); i++) {
            const Value &v = values[i];
            if (std::holds_alternative<std::nullptr_t>(v)) {
                params[i] = nullptr;
                continue;
            }
            if (std::holds_alternative<int64_t>(v)) {
                texts[i] = std::to_string(std::get<int64_t>(v));
            } else if (std::holds_alternative<double>(v)) {
                char buf[40];
                snprintf(buf, sizeof buf, "%.17g", std::get<double>(v));
                texts[i] = buf;
            } else {
                texts[i] = std::get<std::string>(v);
            }
            params[i] = texts[i].c_str();
        }
        Result result = answer([&] {
            return sql != nullptr ? PQsendQueryParams(conn_, sql->c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                                                      nullptr, 0)
                                  : PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), params.data(), nullptr,
                                                        nullptr, 0);
        });
        check(result);
        if (each) {
            int rows = PQntuples(result.get());
            for (int r = 0; r < rows; r++)
                each(PgRow(result.get(), r));
        }
    }

    const std::string &prepared(const std::string &sql)
    {
        auto it = statements_.find(sql);
        if (it != statements_.end())
            return it->second;
        std::string name = "qb" + std::to_string(statements_.size() + 1);
        int count = 0;
        std::string numbered_sql = numbered(sql, count);
        check(answer([&] { return PQsendPrepare(conn_, name.c_str(), numbered_sql.c_str(), 0, nullptr); }));
        return statements_.emplace(sql, name).first->second;
    }

    // The types of `columns` of `table`, looked up once per connection.
    // Throws StoreError for a column of a type copy_binary does not write.
    const std::vector<Oid> &column_types(const std::string &table, const std::vector<const char *> &columns)
    {
        std::string key = table;
        for (const char *c : columns)
            key += std::string(" ") + c;
        auto it = column_types_.find(key);
        if (it != column_types_.end())
            return it->second;
        std::map<std::string, Oid> by_name;
        query("SELECT attname, atttypid::bigint FROM pg_catalog.pg_attribute WHERE attrelid = ?::regclass AND attnum > 0 AND NOT "
              "attisdropped",
              {table}, [&](const Row &row) { by_name[row.text(0)] = static_cast<Oid>(row.integer(1)); });
        std::vector<Oid> types;
        for (const char *c : columns) {
            auto found = by_name.find(c);
            Oid type = found == by_name.end() ? 0 : found->second;
            if (type != int8_oid && type != int4_oid && type != text_oid && type != float8_oid)
                throw StoreError(shown_ + ": can't store rows in " + table + "." + c + ": " +
                                 (type == 0 ? "no such column" : "the store writes no column of its type"));
            types.push_back(type);
        }
        return column_types_.emplace(key, std::move(types)).first->second;
    }

    // Sends a statement (`send`: libpq's PQsend... call) and takes every
    // result of it, all within the bound from the moment it is sent: the
    // first that failed, else the last. Throws StoreError when the
    // connection fails, and when the bound passes, after dropping the
    // connection: it is in the middle of a statement and of no further use.
    Result answer(const std::function<int()> &send)
    {
        if (conn_ == nullptr)
            throw StoreError(dropped_);
        auto deadline = std::chrono::steady_clock::now() + answer_within_;
        if (send() != 1)
            broken();
        for (;;) {
            int left = PQflush(conn_);
            if (left == 0)
                break;
            if (left < 0)
                broken();
            if ((wait(POLLIN | POLLOUT, deadline) & (POLLIN | POLLHUP | POLLERR)) != 0 && PQconsumeInput(conn_) == 0)
                broken();
        }
        Result kept;
        for (;;) {
            while (PQisBusy(conn_) != 0) {
                wait(POLLIN, deadline);
                if (PQconsumeInput(conn_) == 0)
                    broken();
            }
            Result next(PQgetResult(conn_));
            if (!next)
                break;
            if (!kept || succeeded(kept.get()))
                kept = std::move(next);
        }
        if (!kept)
            broken();
        return kept;
    }

    // Waits until the socket is ready for `events`; at the deadline drops
    // the connection and throws.
    short wait(short events, std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                char seconds[32];
                snprintf(seconds, sizeof seconds, "%g", static_cast<double>(answer_within_.count()) / 1000);
                dropped_ = "the PostgreSQL server at " + shown_ + " did not answer within " + seconds + " s";
                PQfinish(conn_);
                conn_ = nullptr;
                throw StoreError(dropped_);
            }
            pollfd fd = {PQsocket(conn_), events, 0};
            int n = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            if (n > 0)
                return fd.revents;
            if (n < 0 && errno != EINTR)
                throw StoreError(shown_ + ": can't wait for the server (" + strerror(errno) + ")");
        }
    }

    [[noreturn]] void broken() { throw StoreError(shown_ + ": " + message_of(PQerrorMessage(conn_))); }

    // COPY ... FROM STDIN with `data`, within the answer's bound.
    void copy_in(const std::string &sql, const std::string &data)
    {
        if (conn_ == nullptr)
            throw StoreError(dropped_);
        auto deadline = std::chrono::steady_clock::now() + answer_within_;
        if (PQsendQuery(conn_, sql.c_str()) != 1)
            broken();
        flush(deadline);
        Result started = next_result(deadline);
        if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) {
            Result rest = std::move(started);
            while (Result more = next_result(deadline))
                rest = std::move(more);
            check(rest);
            broken();
        }
        constexpr size_t part = 1 << 18;
        for (size_t at = 0; at < data.size();) {
            size_t n = std::min(part, data.size() - at);
            int sent = PQputCopyData(conn_, data.data() + at, static_cast<int>(n));
            if (sent < 0)
                broken();
            if (sent == 0) {
                wait(POLLOUT, deadline);
                if (PQflush(conn_) < 0)
                    broken();
                continue;
            }
            at += n;
        }
        for (;;) {
            int ended = PQputCopyEnd(conn_, nullptr);
            if (ended < 0)
                broken();
            if (ended == 1)
                break;
            wait(POLLOUT, deadline);
        }
        flush(deadline);
        Result kept;
        while (Result next = next_result(deadline))
            if (!kept || succeeded(kept.get()))
                kept = std::move(next);
        if (!kept)
            broken();
        check(kept);
    }

    void flush(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            int left = PQflush(conn_);
            if (left == 0)
                return;
            if (left < 0)
                broken();
            if ((wait(POLLIN | POLLOUT, deadline) & (POLLIN | POLLHUP | POLLERR)) != 0 && PQconsumeInput(conn_) == 0)
                broken();
        }
    }

    Result next_result(std::chrono::steady_clock::time_point deadline)
    {
        while (PQisBusy(conn_) != 0) {
            wait(POLLIN, deadline);
            if (PQconsumeInput(conn_) == 0)
                broken();
        }
        return Result(PQgetResult(conn_));
    }

    void check(const Result &result)
    {
        if (succeeded(result.get()))
            return;
        std::string why = message_of(PQresultErrorMessage(result.get()));
        if (why.empty())
            why = message_of(PQerrorMessage(conn_));
        const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        if (state != nullptr && std::string(state) == "23505") // unique_violation
            throw KeyTaken(shown_ + ": " + why);
        throw StoreError(shown_ + ": " + why);
    }

    PGconn *conn_ = nullptr;
    std::string shown_;
    std::chrono::milliseconds answer_within_;
    std::string dropped_; // why the connection was dropped
    const std::string fetch_ = "FETCH " + std::to_string(rows_per_fetch) + " FROM qb_cursor";
    std::map<std::string, std::string> statements_;
    std::map<std::string, std::vector<Oid>> column_types_; // by table and columns
    std::string copy_data_; // kept from batch to batch, its memory reused
};

} // namespace

std::unique_ptr<Connection> open_postgres(const std::string &url, const std::string &shown, std::chrono::milliseconds answer_within)
{
    return std::make_unique<PgConnection>(url, shown, answer_within);
}

} // namespace quillbench::store
