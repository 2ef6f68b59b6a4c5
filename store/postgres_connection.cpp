// The store in a PostgreSQL database, for several stations sharing one:
// libpq with its usual PG* variables and ~/.pgpass, statements prepared
// once per connection, values bound as text.
#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <map>

#include "connection.h"

namespace quillbench::store {

namespace {

// A key of our own for the advisory lock that creating the schema holds.
constexpr long long schema_lock_key = 0x71756c6c62656e63; // "qullbenc"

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

class PgConnection : public Connection {
public:
    PgConnection(const std::string &url, const std::string &shown) : shown_(shown)
    {
        // The URL comes last, so that what it says wins over these defaults.
        std::vector<const char *> keys = {"application_name", "client_encoding"};
        std::vector<const char *> values = {"quillbench", "UTF8"};
        if (getenv("PGCONNECT_TIMEOUT") == nullptr) {
            keys.push_back("connect_timeout");
            values.push_back("10");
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
        PQsetNoticeProcessor(conn_, no_notice, nullptr);
    }

    ~PgConnection() override { PQfinish(conn_); }

    bool postgres() const override { return true; }

    void exec(const std::string &sql) override
    {
        PGresult *result = PQexec(conn_, sql.c_str());
        check(result);
        PQclear(result);
    }

    void query(const std::string &sql, const std::vector<Value> &values, const std::function<void(const Row &)> &each) override
    {
        const std::string &name = prepared(sql);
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
        PGresult *result =
            PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), params.data(), nullptr, nullptr, 0);
        check(result);
        if (each) {
            int rows = PQntuples(result);
            try {
                for (int r = 0; r < rows; r++)
                    each(PgRow(result, r));
            } catch (...) {
                PQclear(result);
                throw;
            }
        }
        PQclear(result);
    }

    void begin_write() override { exec("BEGIN"); }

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
    const std::string &prepared(const std::string &sql)
    {
        auto it = statements_.find(sql);
        if (it != statements_.end())
            return it->second;
        std::string name = "qb" + std::to_string(statements_.size() + 1);
        int count = 0;
        PGresult *result = PQprepare(conn_, name.c_str(), numbered(sql, count).c_str(), 0, nullptr);
        check(result);
        PQclear(result);
        return statements_.emplace(sql, name).first->second;
    }

    void check(PGresult *result)
    {
        ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return;
        std::string why = message_of(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
        if (why.empty())
            why = message_of(PQerrorMessage(conn_));
        PQclear(result);
        throw StoreError(shown_ + ": " + why);
    }

    PGconn *conn_ = nullptr;
    std::string shown_;
    std::map<std::string, std::string> statements_;
};

} // namespace

std::unique_ptr<Connection> open_postgres(const std::string &url, const std::string &shown)
{
    return std::make_unique<PgConnection>(url, shown);
}

} // namespace quillbench::store
