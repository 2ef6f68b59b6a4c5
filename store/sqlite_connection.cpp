// The store in an SQLite file: WAL mode and a busy timeout, so that several
// processes (a station's runs, an import) write one file side by side.
#include <cerrno>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>

#include "connection.h"

namespace quillbench::store {

namespace {

// How long a writer waits for another one's transaction: runs are stored
// in milliseconds, but a checkpoint or a long import may hold the lock.
constexpr int busy_timeout_ms = 60000;

class SqliteRow : public Row {
public:
    explicit SqliteRow(sqlite3_stmt *stmt) : stmt_(stmt) {}
    bool null(int c) const override { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    int64_t integer(int c) const override { return sqlite3_column_int64(stmt_, c); }
    double real(int c) const override { return sqlite3_column_double(stmt_, c); }
    std::string text(int c) const override
    {
        const unsigned char *p = sqlite3_column_text(stmt_, c);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(p), sqlite3_column_bytes(stmt_, c));
    }

    std::string_view view(int c) const override
    {
        const unsigned char *p = sqlite3_column_text(stmt_, c);
        return p == nullptr ? std::string_view()
                            : std::string_view(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
    }

private:
    sqlite3_stmt *stmt_;
};

class SqliteConnection : public Connection {
public:
    SqliteConnection(const std::string &path, const std::string &shown, bool create) : shown_(shown)
    {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            struct stat st;
            if (!create && (rc & 0xff) == SQLITE_CANTOPEN && stat(path.c_str(), &st) != 0 && errno == ENOENT)
                throw StoreError("no store at " + shown_);
            throw StoreError("can't open the store " + shown_ + ": " + why);
        }
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        try {
            // Before anything that writes: the journal mode below would
            // make an empty file a database, and leave its log beside it.
            if (!create && !has_table("quillbench_schema"))
                throw StoreError("no store at " + shown_);
            // A file that is not a database shows here, at the first read.
            query("PRAGMA journal_mode=WAL", {}, [&](const Row &row) {
                if (row.text(0) != "wal")
                    throw StoreError("can't put the store " + shown_ + " in WAL mode (it stays in " + row.text(0) + " mode)");
            });
            // In WAL mode a commit that is not synced cannot corrupt the
            // file; a power cut may lose the last runs, whose report files
            // are still there to import again.
            exec("PRAGMA synchronous=NORMAL");
            // The file is read, not mapped: the figures read sums, and a
            // mapped file's pages would count in the process's memory, more
            // of them the larger the store.
            exec("PRAGMA mmap_size=0");
            // An import stores thousands of runs, each in a transaction of
            // its own, and every one rewrites the same pages at the ends of
            // the tables and indexes. Copying the log back into the file
            // every 10,000 pages instead of SQLite's 1,000 copies each of
            // those pages once where it copied it ten times (an import of
            // 10,000 runs about 13 % faster on the development VM). The
            // last connection to close copies the rest and removes the log.
            exec("PRAGMA wal_autocheckpoint=10000");
        } catch (...) {
            close();
            throw;
        }
    }

    ~SqliteConnection() override { close(); }

    bool postgres() const override { return false; }

    void exec(const std::string &sql) override
    {
        char *message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw StoreError(shown_ + ": " + why);
        }
    }

    void query(const std::string &sql, const std::vector<Value> &values, const std::function<void(const Row &)> &each) override
    {
        run(prepared(sql), values.data(), values.size(), [&](const Row &row) {
            if (each)
                each(row);
            return true;
        });
    }

    void query_anew(const std::string &sql, const std::vector<Value> &values, const std::function<void(const Row &)> &each) override
    {
        // Not kept: such statements come in many sizes.
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
            fail();
        try {
            run(stmt, values.data(), values.size(), [&](const Row &row) {
                if (each)
                    each(row);
                return true;
            });
        } catch (...) {
            sqlite3_finalize(stmt);
            throw;
        }
        sqlite3_finalize(stmt);
    }

    void stream(const std::string &sql, const std::vector<Value> &values, const std::function<bool(const Row &)> &each) override
    {
        run(prepared(sql), values.data(), values.size(), each);
    }

    void insert_rows(const std::string &table, const std::vector<const char *> &columns,
                     const std::function<void(RowWriter &)> &write) override
    {
        std::string sql = "INSERT INTO " + table + " (", marks;
        for (size_t c = 0; c < columns.size(); c++) {
            sql += std::string(c ? ", " : "") + columns[c];
            marks += c ? ", ?" : "?";
        }
        Binder binder(*this, prepared(sql + ") VALUES (" + marks + ")"), static_cast<int>(columns.size()));
        write(binder);
    }

    void begin() override { exec("BEGIN IMMEDIATE"); }
    void lock_writes() override {}
    void lock_schema() override {}

    bool has_table(const std::string &name) override
    {
        bool found = false;
        query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}, [&](const Row &) { found = true; });
        return found;
    }

private:
    sqlite3_stmt *prepared(const std::string &sql)
    {
        auto it = statements_.find(sql);
        if (it != statements_.end())
            return it->second;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK)
            fail();
        statements_.emplace(sql, stmt);
        return stmt;
    }

    [[noreturn]] void fail() { throw StoreError(shown_ + ": " + sqlite3_errmsg(db_)); }

    void run(sqlite3_stmt *stmt, const Value *values, size_t count, const std::function<bool(const Row &)> &each)
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        for (size_t i = 0; i < count; i++) {
            int at = static_cast<int>(i) + 1, rc = SQLITE_OK;
            const Value &v = values[i];
            if (std::holds_alternative<int64_t>(v))
                rc = sqlite3_bind_int64(stmt, at, std::get<int64_t>(v));
            else if (std::holds_alternative<double>(v))
                rc = sqlite3_bind_double(stmt, at, std::get<double>(v));
            else if (std::holds_alternative<std::string>(v))
                rc = sqlite3_bind_text(stmt, at, std::get<std::string>(v).data(),
                                       static_cast<int>(std::get<std::string>(v).size()), SQLITE_STATIC);
            else
                rc = sqlite3_bind_null(stmt, at);
            if (rc != SQLITE_OK)
                fail();
        }
        step(stmt, each);
    }

    // Runs the statement with what is bound to it, and resets it.
    void step(sqlite3_stmt *stmt, const std::function<bool(const Row &)> &each)
    {
        SqliteRow row(stmt);
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                std::string why = sqlite3_errmsg(db_);
                sqlite3_reset(stmt);
                throw StoreError(shown_ + ": " + why);
            }
            if (each && !each(row))
                break;
        }
        sqlite3_reset(stmt);
    }

    void close()
    {
        for (auto &[sql, stmt] : statements_)
            sqlite3_finalize(stmt);
        statements_.clear();
        if (db_ != nullptr)
            sqlite3_close(db_);
        db_ = nullptr;
    }

    // Each row's values bound to the INSERT, which runs once its last is.
    class Binder : public RowWriter {
    public:
        Binder(SqliteConnection &db, sqlite3_stmt *stmt, int columns) : db_(db), stmt_(stmt), columns_(columns) {}
        void null() override { bound(sqlite3_bind_null(stmt_, next())); }
        void integer(int64_t v) override { bound(sqlite3_bind_int64(stmt_, next(), v)); }
        void real(double v) override { bound(sqlite3_bind_double(stmt_, next(), v)); }
        void text(std::string_view v) override { bound(sqlite3_bind_text(stmt_, next(), v.data(), static_cast<int>(v.size()), SQLITE_STATIC)); }

    private:
        int next() { return ++at_; }
        void bound(int rc)
        {
            if (rc != SQLITE_OK)
                db_.fail();
            if (at_ < columns_)
                return;
            at_ = 0;
            db_.step(stmt_, {});
        }
        SqliteConnection &db_;
        sqlite3_stmt *stmt_;
        int columns_, at_ = 0;
    };

    sqlite3 *db_ = nullptr;
    std::string shown_;
    std::map<std::string, sqlite3_stmt *> statements_;
};

} // namespace

std::unique_ptr<Connection> open_sqlite(const std::string &path, const std::string &shown, bool create)
{
    return std::make_unique<SqliteConnection>(path, shown, create);
}

} // namespace quillbench::store
