// The results store, whole program: quillbench store, stats, history and
// --store against a real SQLite file and a real PostgreSQL server (the
// ctest fixture's, named by QB_TEST_POSTGRES). The same cases run against
// both and must give the same figures.
#include "testbed.h"

#include "store/internal.h"
#include "store/store.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qbtest;
using json = nlohmann::json;

namespace {

enum class Backend { sqlite, postgres };

std::string chromium()
{
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/local/bin/chromium"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// A JSON report of schema 3, as `quillbench run --json` writes it (only the
// fields the store reads, and one it does not know).
struct Case {
    std::string name, outcome = "pass", reason = "test done";
    json measurements = json::array();
};

json report(const std::string &id, const std::string &serial, const std::string &started, const std::string &station,
            const std::vector<Case> &tests)
{
    std::string outcome = "pass";
    json list = json::array();
    int n = 0;
    for (const auto &t : tests) {
        if (t.outcome == "error" || (t.outcome == "fail" && outcome == "pass"))
            outcome = t.outcome;
        list.push_back({{"name", t.name},
                        {"id", ++n},
                        {"program", t.name + "check"},
                        {"passed", t.outcome == "pass"},
                        {"outcome", t.outcome},
                        {"reason", t.reason},
                        {"started", started},
                        {"duration_seconds", 1.5},
                        {"program_end", nullptr},
                        {"measurements", t.measurements},
                        {"console", json::array()},
                        {"lines", json::array()}});
    }
    return {{"schema_version", 3},
            {"run_id", id},
            {"tool", {{"name", "quillbench"}, {"version", "0.1.0"}}},
            {"started", started},
            {"host", "station"},
            {"board",
             {{"model", nullptr},
              {"serial", serial.empty() ? json() : json(serial)},
              {"serial_from", "option"},
              {"station", station},
              {"operator", "Ana"}}},
            {"plan", "/plans/board.toml"},
            {"plan_sha256", std::string(64, 'a')},
            {"elapsed_seconds", 12.5},
            {"ended", "complete"},
            {"outcome", outcome},
            {"tests", list},
            {"passed", 0},
            {"failed", 0},
            {"errors", 0},
            {"stray_lines", json::array()}};
}

std::string uuid(int n)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", n, n);
    return buf;
}

json level(double dbm)
{
    json m = {{"name", "signal_level"}, {"unit", "dBm"}, {"value", dbm}, {"limit", {{"min", -95}, {"max", -51}}},
              {"passed", dbm >= -95 && dbm <= -51}};
    return m;
}

Case modem(double dbm)
{
    Case t{"modem"};
    t.measurements.push_back(level(dbm));
    if (dbm < -95) {
        t.outcome = "fail";
        char buf[80];
        snprintf(buf, sizeof buf, "signal_level %g dBm below min -95 dBm", dbm);
        t.reason = buf;
    }
    return t;
}

// The gyroscope's mean is limited on both sides, its spread from above.
Case imu(double mean)
{
    Case t{"imu", "pass", "stopped after 9 values"};
    t.measurements.push_back({{"name", "gyro_x"},
                              {"unit", "counts"},
                              {"value", mean},
                              {"count", 9},
                              {"min", mean - 5},
                              {"mean", mean},
                              {"max", mean + 5},
                              {"stddev", 5},
                              {"limit", {{"mean", {{"min", -300}, {"max", 300}}}, {"stddev", {{"max", 100}}}}},
                              {"passed", true}});
    return t;
}

Case storage(double throughput, bool ok = true)
{
    Case t{"storage", ok ? "pass" : "fail", ok ? "exit status 0" : "exit status 1"};
    t.measurements.push_back({{"name", "throughput"}, {"unit", "MiB/s"}, {"value", throughput}, {"limit", {{"min", 2}}}, {"passed", true}});
    return t;
}

class StoreTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        QB_NEED_SANDBOX();
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = scratch_dir(name);
        if (GetParam() == Backend::sqlite) {
            url_ = "sqlite:" + dir_ + "/runs.db";
            return;
        }
        const char *pg = getenv("QB_TEST_POSTGRES");
        if (pg == nullptr)
            GTEST_SKIP() << "QB_TEST_POSTGRES is not set: run the test through ctest, whose fixture starts the server";
        pg_dir_ = pg;
        std::string state = read_file(pg_dir_ + "/state");
        if (state.rfind("ready", 0) != 0)
            GTEST_SKIP() << "no PostgreSQL server for the tests: " << state;
        database_ = "qbt_" + std::to_string(getpid());
        admin("DROP DATABASE IF EXISTS " + database_);
        admin("CREATE DATABASE " + database_);
        url_ = "postgresql:///" + database_ + "?host=" + pg_dir_ + "&user=quillbench";
    }

    void TearDown() override
    {
        if (!database_.empty())
            admin("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    }

    void admin(const std::string &sql)
    {
        PGconn *c = PQconnectdb(("host=" + pg_dir_ + " user=quillbench dbname=postgres").c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PQsetNoticeProcessor(c, [](void *, const char *) {}, nullptr);
        PGresult *r = PQexec(c, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }

    // COUNT(*) of a table, straight from the database.
    long long count(const std::string &table)
    {
        std::string sql = "SELECT COUNT(*) FROM " + table;
        if (GetParam() == Backend::sqlite) {
            sqlite3 *db = nullptr;
            long long n = -1;
            if (sqlite3_open_v2((dir_ + "/runs.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
                sqlite3_close(db);
                return -1; // no store yet
            }
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
                n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            return n;
        }
        PGconn *c = PQconnectdb(("host=" + pg_dir_ + " user=quillbench dbname=" + database_).c_str());
        PGresult *r = PQexec(c, sql.c_str());
        long long n = PQresultStatus(r) == PGRES_TUPLES_OK ? atoll(PQgetvalue(r, 0, 0)) : -1;
        PQclear(r);
        PQfinish(c);
        return n;
    }

    // Statements run straight on the database, as an older quillbench or
    // an administrator would.
    void exec_sql(const std::string &sql)
    {
        if (GetParam() == Backend::sqlite) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open_v2((dir_ + "/runs.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            char *error = nullptr;
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
            sqlite3_free(error);
            sqlite3_close(db);
            return;
        }
        PGconn *c = PQconnectdb(("host=" + pg_dir_ + " user=quillbench dbname=" + database_).c_str());
        PGresult *r = PQexec(c, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c) << sql;
        PQclear(r);
        PQfinish(c);
    }

    std::string write_report(const std::string &name, const json &r)
    {
        std::string path = dir_ + "/" + name;
        write_file(path, r.dump(2));
        return path;
    }

    RunResult quillbench(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        args.insert(args.begin(), program("quillbench"));
        return run(args, {{"QUILLBENCH_STATE", dir_ + "/state"}}, timeout);
    }

    // Runs SQL of the test's own on the store's database.
    void sql(const std::string &statements)
    {
        if (GetParam() == Backend::sqlite) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open((dir_ + "/runs.db").c_str(), &db), SQLITE_OK);
            char *error = nullptr;
            EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
            sqlite3_free(error);
            sqlite3_close(db);
            return;
        }
        PGconn *c = PQconnectdb(("host=" + pg_dir_ + " user=quillbench dbname=" + database_).c_str());
        PGresult *r = PQexec(c, statements.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }

    json stats(std::vector<std::string> args = {})
    {
        std::vector<std::string> all = {"stats", "--store", url_, "--json", dir_ + "/stats.json"};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = quillbench(all);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return json::parse(read_file(dir_ + "/stats.json"), nullptr, false);
    }

    // The runs whose figures were worked out by hand (see HandWorkedFigures).
    std::vector<std::string> hand_worked_reports()
    {
        return {
            write_report("b1.json", report(uuid(1), "B1", "2026-12-01T08:00:00.000Z", "line 1", {modem(-70), imu(10), storage(40)})),
            write_report("b2a.json", report(uuid(2), "B2", "2026-12-01T08:10:00.000Z", "line 1", {modem(-100), imu(20), storage(30)})),
            write_report("b2b.json", report(uuid(3), "B2", "2026-12-01T09:00:00.000Z", "line 2", {modem(-80), imu(21), storage(31)})),
            write_report("b3.json",
                         report(uuid(4), "SN \"3\" \\xff", "2026-12-01T08:20:00.000Z", "line 2", {modem(-60), imu(30), storage(50)})),
            write_report("b4a.json",
                         report(uuid(5), "B4", "2026-12-01T08:30:00.000Z", "line 2", {modem(-97), imu(40), storage(20, false)})),
            write_report("b4b.json", report(uuid(6), "B4", "2026-12-01T09:10:00.000Z", "line 2", {modem(-96), imu(41), storage(21)})),
            write_report("b5a.json", report(uuid(7), "B5", "2026-12-01T08:40:00.000Z", "line 2",
                                            {Case{"modem", "error", "killed by SIGKILL"}, imu(99), storage(99)})),
            write_report("b5b.json", report(uuid(8), "B5", "2026-12-01T09:20:00.000Z", "line 2", {modem(-75), imu(50), storage(60)})),
            write_report("b6.json", report(uuid(9), "B6", "2026-12-01T08:45:00.000Z", "line 2", {Case{"modem", "error", "not run"}})),
            write_report("anon.json", report(uuid(10), "", "2026-12-01T08:50:00.000Z", "line 2", {modem(-99), imu(0), storage(1)})),
        };
    }

    std::string dir_, url_, pg_dir_, database_;
};

void PrintTo(Backend b, std::ostream *out)
{
    *out << (b == Backend::sqlite ? "SQLite" : "PostgreSQL");
}

std::string backend_name(const testing::TestParamInfo<Backend> &info)
{
    return info.param == Backend::sqlite ? "sqlite" : "postgres";
}

const json *capability(const json &stats, const std::string &measurement, const std::string &statistic)
{
    for (const auto &c : stats["capability"])
        if (c["measurement"] == measurement && c["statistic"] == statistic)
            return &c;
    return nullptr;
}

// Six boards, nine runs of them (two of them error runs), one run without
// a serial. Each board's first run:
//   B1 pass (-70 dBm), B2 fail (-100), "SN "3" \xff" pass (-60), B4 fail (-97),
//   B5 error (its modem killed; no level, gyro mean 99, throughput 99),
//   B6 error (its only run)
// first_pass_yield 2/6; B2 and B5 passed their retests, B4 did not, B6 had
// none: final_yield 4/6; B2, B4 and B5 were retested: retest_rate 3/6;
// error_runs 2.
// Pareto of first runs, 5 failing tests: modem "signal_level below min -95
// dBm" 2 (B2, B4): 40 %; then 1 each, 20 % each: modem "killed by
// SIGKILL" (B5), modem "not run" (B6), storage "exit status 1" (B4).
// signal_level, first runs: -70 -100 -60 -97; n 4, mean -327/4 = -81.75;
// deviations 11.75 -18.25 21.75 -15.25, squares 138.0625 333.0625
// 473.0625 232.5625, sum 1176.75, /3 = 392.25, sigma 19.80530; out of
// -95..-51: 2; Cp 44 / (6 sigma) = 0.37027; Cpk min(-51 + 81.75, -81.75 +
// 95) / (3 sigma) = 13.25 / 59.4159 = 0.22300.
// gyro_x mean: 10 20 30 40 99, mean 39.8; deviations -29.8 -19.8 -9.8 0.2
// 59.2, squares sum 4880.8, /4 = 1220.2, sigma 34.93136; Cp 600 /
// 209.588 = 2.86276, Cpk (300 - 39.8) / 104.794 = 2.48296; its stddev is
// 5 on every board: no spread, no Cp or Cpk.
// throughput (min 2 only): 40 30 50 20 99, mean 47.8, squares sum 3776.8,
// /4 = 944.2, sigma 30.72784; Cpk (47.8 - 2) / 92.1835 = 0.49684,
// one-sided, no Cp.
TEST_P(StoreTest, HandWorkedFigures)
{
    std::vector<std::string> files = hand_worked_reports();
    std::vector<std::string> args = {"store", "import", "--store", url_};
    args.insert(args.end(), files.begin(), files.end());
    RunResult r = quillbench(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("10 runs stored, 0 already"), std::string::npos) << r.out;

    json s = stats();
    EXPECT_EQ(s["schema_version"], 3);
    EXPECT_EQ(s["boards"], 6);
    EXPECT_EQ(s["runs"], 9);
    EXPECT_EQ(s["error_runs"], 2);
    EXPECT_EQ(s["runs_without_serial"], 1);
    EXPECT_DOUBLE_EQ(s["first_pass_yield"].get<double>(), 2.0 / 6);
    EXPECT_DOUBLE_EQ(s["final_yield"].get<double>(), 4.0 / 6);
    EXPECT_DOUBLE_EQ(s["retest_rate"].get<double>(), 3.0 / 6);
    ASSERT_EQ(s["pareto"].size(), 4u) << s["pareto"].dump();
    EXPECT_EQ(s["pareto"][0]["test"], "modem");
    EXPECT_EQ(s["pareto"][0]["reason"], "signal_level below min -95 dBm");
    EXPECT_EQ(s["pareto"][0]["count"], 2);
    EXPECT_DOUBLE_EQ(s["pareto"][0]["cumulative_percent"].get<double>(), 40);
    std::set<std::string> ones;
    for (size_t i = 1; i < 4; i++) {
        EXPECT_EQ(s["pareto"][i]["count"], 1);
        EXPECT_DOUBLE_EQ(s["pareto"][i]["percent"].get<double>(), 20);
        ones.insert(s["pareto"][i]["test"].get<std::string>() + ": " + s["pareto"][i]["reason"].get<std::string>());
    }
    EXPECT_EQ(ones, (std::set<std::string>{"modem: killed by SIGKILL", "modem: not run", "storage: exit status 1"}));
    EXPECT_DOUBLE_EQ(s["pareto"][3]["cumulative_percent"].get<double>(), 100);

    const json *level = capability(s, "signal_level", "value");
    ASSERT_NE(level, nullptr) << s["capability"].dump();
    EXPECT_EQ((*level)["test"], "modem");
    EXPECT_EQ((*level)["n"], 4);
    EXPECT_DOUBLE_EQ((*level)["mean"].get<double>(), -81.75);
    EXPECT_NEAR((*level)["stddev"].get<double>(), 19.80530, 1e-5);
    EXPECT_EQ((*level)["min"], -100);
    EXPECT_EQ((*level)["max"], -60);
    EXPECT_EQ((*level)["out_of_limits"], 2);
    EXPECT_EQ((*level)["lsl"], -95);
    EXPECT_EQ((*level)["usl"], -51);
    EXPECT_NEAR((*level)["cp"].get<double>(), 0.37027, 1e-5);
    EXPECT_NEAR((*level)["cpk"].get<double>(), 0.22300, 1e-5);
    const json *gyro = capability(s, "gyro_x", "mean");
    ASSERT_NE(gyro, nullptr);
    EXPECT_EQ((*gyro)["n"], 5);
    EXPECT_NEAR((*gyro)["cp"].get<double>(), 2.86276, 1e-5);
    EXPECT_NEAR((*gyro)["cpk"].get<double>(), 2.48296, 1e-5);
    const json *spread = capability(s, "gyro_x", "stddev");
    ASSERT_NE(spread, nullptr);
    EXPECT_TRUE((*spread)["cpk"].is_null());
    EXPECT_NE((*spread)["note"].get<std::string>().find("no spread"), std::string::npos);
    const json *throughput = capability(s, "throughput", "value");
    ASSERT_NE(throughput, nullptr);
    EXPECT_TRUE((*throughput)["cp"].is_null());
    EXPECT_TRUE((*throughput)["usl"].is_null());
    EXPECT_NEAR((*throughput)["cpk"].get<double>(), 0.49684, 1e-5);

    // The terminal's summary says the same.
    r = quillbench({"stats", "--store", url_});
    EXPECT_NE(r.out.find("first-pass yield   33.3 %"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("final yield        66.7 %"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("modem: signal_level below min -95 dBm"), std::string::npos) << r.out;

    // Filters choose the boards; each still stands for its first run of
    // all. On line 1: B1 passed, B2 failed its first run. Since 08:55 UTC
    // only the retests of B2, B4 and B5 remain, whose first runs all
    // failed; two of the three passed their last.
    s = stats({"--station", "line 1", "--since", "2026-12-01"});
    EXPECT_EQ(s["boards"], 2);
    EXPECT_DOUBLE_EQ(s["first_pass_yield"].get<double>(), 0.5);
    s = stats({"--since", "2026-12-01T08:55:00Z", "--plan", "board"});
    EXPECT_EQ(s["boards"], 3);
    EXPECT_EQ(s["runs"], 3);
    EXPECT_DOUBLE_EQ(s["first_pass_yield"].get<double>(), 0);
    EXPECT_NEAR(s["final_yield"].get<double>(), 2.0 / 3, 1e-12);
    EXPECT_DOUBLE_EQ(s["retest_rate"].get<double>(), 1);
    EXPECT_EQ(s["pareto"][0]["count"], 2) << "the first runs' failures, from before the window";
    s = stats({"--until", "2026-11-30"});
    EXPECT_EQ(s["boards"], 0);
    EXPECT_TRUE(s["first_pass_yield"].is_null());
    for (const char *day : {"2026-02-31", "2026-00-10"}) {
        RunResult bad = quillbench({"stats", "--store", url_, "--since", day});
        EXPECT_EQ(bad.exit_code, 2) << day;
        EXPECT_NE(bad.err.find(std::string("not a date or time: ") + day), std::string::npos) << bad.err;
    }
    s = stats({"--plan", "other.toml"});
    EXPECT_EQ(s["boards"], 0);

    // A board's history, oldest first, with its failing tests and reports;
    // a serial with quotes, spaces and \xNN text comes back as it went in.
    r = quillbench({"history", "B4", "--store", url_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    size_t first = r.out.find("2026-12-01T08:30:00.000Z  FAIL");
    size_t second = r.out.find("2026-12-01T09:10:00.000Z  FAIL");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << r.out;
    EXPECT_NE(r.out.find("storage: exit status 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("modem: signal_level -97 dBm below min -95 dBm"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("station line 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("report " + dir_ + "/b4b.json"), std::string::npos) << r.out;
    r = quillbench({"history", "SN \"3\" \\xff", "--store", url_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Board SN \"3\" \\xff in"), std::string::npos) << r.out;
    r = quillbench({"history", "SN \"3\" \xff", "--store", url_});
    EXPECT_EQ(r.exit_code, 0) << "the serial with its raw byte: " << r.out;
    r = quillbench({"history", "B9", "--store", url_});
    EXPECT_EQ(r.exit_code, 1);
}

// The same run twice, in one import and in a second one, is one run.
TEST_P(StoreTest, ReimportStoresEachRunOnce)
{
    std::vector<std::string> files = hand_worked_reports();
    std::vector<std::string> args = {"store", "import", "--store", url_, files[0], files[1], files[0]};
    RunResult r = quillbench(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("2 runs stored, 1 already"), std::string::npos) << r.out;
    args.insert(args.end(), files.begin(), files.end());
    r = quillbench(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("8 runs stored, 5 already"), std::string::npos) << r.out;
    EXPECT_EQ(count("runs"), 10);
    EXPECT_EQ(count("tests"), 28);
    EXPECT_EQ(count("measurements"), 26);
    EXPECT_EQ(stats()["boards"], 6);
}

// A board is shown when it has a run in the filter, and stands for its
// first run of all: one that failed yesterday and passed today did not pass
// first time today, whichever day or station is asked about. A run of
// another plan is another test, not the first run of this one.
TEST_P(StoreTest, BoardsStandForTheirFirstRunOfAll)
{
    json other_plan = report(uuid(5), "D3", "2026-12-01T11:00:00.000Z", "line 1", {modem(-100)});
    other_plan["plan"] = "/plans/other.toml";
    RunResult r = quillbench(
        {"store", "import", "--store", url_,
         write_report("d1a.json", report(uuid(1), "D1", "2026-12-01T10:00:00.000Z", "line 1", {modem(-100)})),
         write_report("d1b.json", report(uuid(2), "D1", "2026-12-02T10:00:00.000Z", "line 2", {modem(-70)})),
         write_report("d2.json", report(uuid(3), "D2", "2026-12-02T10:10:00.000Z", "line 2", {modem(-70)})),
         write_report("d3a.json", other_plan),
         write_report("d3b.json", report(uuid(6), "D3", "2026-12-02T11:00:00.000Z", "line 2", {modem(-70)}))});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::vector<std::string> &filter :
         {std::vector<std::string>{"--since", "2026-12-02T00:00:00Z"}, {"--station", "line 2"}}) {
        json s = stats(filter);
        EXPECT_EQ(s["boards"], 3) << filter[0];
        EXPECT_EQ(s["first_pass_boards"], 1) << filter[0] << ": D2 only";
        EXPECT_EQ(s["final_pass_boards"], 3) << filter[0];
        EXPECT_EQ(s["retested_boards"], 2) << filter[0];
        ASSERT_EQ(s["pareto"].size(), 1u) << s["pareto"].dump();
        EXPECT_EQ(s["pareto"][0]["count"], 2) << "D1's and D3's first runs, the day before";
        const json *level = capability(s, "signal_level", "value");
        ASSERT_NE(level, nullptr);
        EXPECT_EQ((*level)["min"], -100);
    }
    json s = stats({"--since", "2026-12-02T00:00:00Z", "--plan", "board"});
    EXPECT_EQ(s["boards"], 3);
    EXPECT_EQ(s["first_pass_boards"], 2) << "D2, and D3 on its first run of this plan";
    s = stats({"--until", "2026-12-02T00:00:00Z"});
    EXPECT_EQ(s["boards"], 2);
    EXPECT_EQ(s["final_pass_boards"], 0) << "the last runs the filter takes";

    namespace qs = quillbench::store;
    std::optional<double> yield =
        qs::Store::open(qs::parse_store_url(url_))->first_pass_yield("line 2", qs::filter_time("2026-12-02T00:00:00Z", false));
    ASSERT_TRUE(yield.has_value());
    EXPECT_DOUBLE_EQ(*yield, 1.0 / 3);
}

// An error run is a run of its board that did not pass: a board whose only
// run was lost counts, and a pass after a lost run is no first pass. The
// run's own reason is in its history.
TEST_P(StoreTest, ErrorRunsAreRunsThatDidNotPass)
{
    const std::string lost_reason = "the board's events stopped: Connection to 10.0.0.7 closed by remote host. (exit status 255)";
    auto lost = [&](int id, const std::string &serial, const std::string &at) {
        json r = report(uuid(id), serial, at, "line 1", {});
        r["outcome"] = "error";
        r["reason"] = lost_reason;
        return r;
    };
    RunResult r = quillbench({"store", "import", "--store", url_, write_report("e1.json", lost(1, "E1", "2026-12-01T10:00:00.000Z")),
                              write_report("e2a.json", lost(2, "E2", "2026-12-01T10:10:00.000Z")),
                              write_report("e2b.json", report(uuid(3), "E2", "2026-12-01T10:30:00.000Z", "line 1", {modem(-70)}))});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json s = stats();
    EXPECT_EQ(s["boards"], 2);
    EXPECT_EQ(s["runs"], 3);
    EXPECT_EQ(s["error_runs"], 2);
    EXPECT_EQ(s["first_pass_boards"], 0);
    EXPECT_EQ(s["final_pass_boards"], 1);
    EXPECT_EQ(s["retested_boards"], 1);

    r = quillbench({"history", "E2", "--store", url_});
    size_t lost_at = r.out.find("2026-12-01T10:10:00.000Z  ERROR");
    size_t reason_at = r.out.find("\n      " + lost_reason + "\n");
    size_t pass_at = r.out.find("2026-12-01T10:30:00.000Z  PASS");
    EXPECT_TRUE(lost_at < reason_at && reason_at < pass_at && pass_at != std::string::npos) << r.out;
}

// Today's local midnight as --since takes it, and now, as reports give times.
std::pair<std::string, std::string> today_and_now()
{
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    tm local, utc;
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
    char day[16], at[40];
    strftime(day, sizeof day, "%Y-%m-%d", &local);
    strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return {day, at};
}

// Boards whose clock was never set (no RTC, no NTP) say 1970: their runs
// count when they reached the station or the store, today, and an import
// with no better time places such a run at the import and says so; so does
// a board clock a day ahead.
TEST_P(StoreTest, RunsOfBoardsWithoutAClockCountWhenTheyArrived)
{
    auto [today, now] = today_and_now();
    json station_run = report(uuid(1), "NORTC-1", "1970-01-01T00:00:05.000Z", "bench", {modem(-70)});
    station_run["received"] = {{"at", now}, {"station", "line 9"}, {"slot", "B"}};
    json imported = report(uuid(2), "NORTC-2", "1970-01-01T00:00:05.000Z", "line 9", {modem(-70)});
    json ahead = report(uuid(3), "AHEAD", "2099-01-01T00:00:00.000Z", "line 9", {modem(-100)});
    RunResult r = quillbench({"store", "import", "--store", url_, write_report("station.json", station_run),
                              write_report("imported.json", imported), write_report("ahead.json", ahead)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A live run, whose report has no "received": it reached the store now.
    {
        namespace qs = quillbench::store;
        qs::StoredRun live = qs::read_report(report(uuid(4), "NORTC-3", "1970-01-01T00:00:07.000Z", "line 9", {modem(-100)}).dump());
        auto store = qs::Store::open(qs::parse_store_url(url_));
        ASSERT_TRUE(store->put(live, ""));
        // The station's page: its yield since local midnight.
        std::optional<double> yield = store->first_pass_yield("line 9", qs::filter_time(today, false));
        ASSERT_TRUE(yield.has_value());
        EXPECT_DOUBLE_EQ(*yield, 0.5); // NORTC-1 passed, NORTC-3 failed
    }

    json s = stats({"--since", today});
    EXPECT_EQ(s["boards"], 4);
    EXPECT_DOUBLE_EQ(s["first_pass_yield"].get<double>(), 0.5);
    EXPECT_EQ(stats({"--until", "2026-01-01"})["boards"], 0);
    s = stats({"--station", "line 9", "--since", today});
    EXPECT_EQ(s["boards"], 4) << "received's station is the run's";

    r = quillbench({"history", "NORTC-1", "--store", url_});
    EXPECT_NE(r.out.find("  " + now + "  PASS   station line 9 slot B  plan"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("placed at"), std::string::npos) << r.out;
    for (const char *board : {"NORTC-2", "AHEAD"}) {
        r = quillbench({"history", board, "--store", url_});
        EXPECT_NE(r.out.find("\n  " + today.substr(0, 4)), std::string::npos) << r.out; // this year's, not the board's
        std::string said = board == std::string("AHEAD") ? "2099-01-01T00:00:00.000Z" : "1970-01-01T00:00:05.000Z";
        EXPECT_NE(r.out.find("      placed at its import time: the board's clock said " + said + "\n"), std::string::npos) << r.out;
    }
}

// A store of schema version 1 is refused until `store init` upgrades it;
// its runs then count at the time that can be trusted: a station's (it
// gave a slot) when it was stored, else the board's start when believable,
// else when it was stored.
TEST_P(StoreTest, UpgradedRunsCountAtATimeThatCanBeTrusted)
{
    std::vector<std::string> files = hand_worked_reports();
    json old_clock = report(uuid(20), "OLD", "2000-01-01T00:00:00.000Z", "line 1", {modem(-70)});
    files.push_back(write_report("old.json", old_clock));
    std::vector<std::string> args = {"store", "import", "--store", url_};
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(quillbench(args).exit_code, 0);
    // What version 1 had: no time to count at, indexes by the start, and
    // in PostgreSQL the keys of the tests and measurements and the checks
    // of the rows against their run's; B1's run came from a station, slot A, which
    // stored it 65 minutes after its board said it started.
    if (GetParam() == Backend::postgres)
        exec_sql("ALTER TABLE runs ALTER COLUMN pk SET GENERATED ALWAYS;"
                 "DROP INDEX measurements_by_run; DROP INDEX tests_by_run; ALTER TABLE tests ADD PRIMARY KEY (run, position);"
                 "ALTER TABLE measurements ADD PRIMARY KEY (run, test, position);"
                 "ALTER TABLE tests ADD FOREIGN KEY (run) REFERENCES runs (pk);"
                 "ALTER TABLE measurements ADD FOREIGN KEY (run, test) REFERENCES tests (run, position);");
    exec_sql("DROP INDEX tests_retried; ALTER TABLE tests DROP COLUMN attempts;"
             "DROP TABLE boards; DROP TABLE board_days; DROP TABLE value_days; DROP TABLE run_values; DROP TABLE limits;"
             "DROP TABLE scopes; DROP INDEX tests_failing; DROP INDEX runs_error; DROP INDEX runs_without_serial;"
             "ALTER TABLE runs DROP COLUMN marginal; ALTER TABLE measurements DROP COLUMN marginal; ALTER TABLE tests DROP COLUMN failure;"
             "CREATE INDEX tests_not_passed ON tests (run, position) WHERE outcome <> 'pass';"
             "CREATE INDEX measurements_limited ON measurements (run, test, position, name, unit, value, count, min, mean, max, stddev, "
             "limits) WHERE limits IS NOT NULL;"
             "DROP INDEX runs_by_serial; DROP INDEX runs_by_received;"
             "ALTER TABLE runs DROP COLUMN received; ALTER TABLE runs DROP COLUMN clock; ALTER TABLE runs DROP COLUMN reason;"
             "CREATE INDEX runs_by_serial ON runs (serial, started); CREATE INDEX runs_by_start ON runs (started);"
             "UPDATE runs SET stored = '2026-12-01T09:05:00.000Z', slot = 'A' WHERE serial = 'B1';"
             "UPDATE runs SET stored = '2026-12-02T10:00:00.000Z' WHERE serial = 'OLD';"
             "UPDATE quillbench_schema SET version = 1;");
    RunResult r = quillbench({"stats", "--store", url_});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("its schema is version 1; 'quillbench store init " + url_ + "' upgrades it to version 5"), std::string::npos)
        << r.err;
    r = quillbench({"store", "init", url_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("schema upgraded from version 1 to 5"), std::string::npos) << r.out;
    // The figures' rows of the runs stored before, made by the upgrade:
    // the hand-worked figures, and OLD, which passed.
    json s = stats();
    EXPECT_EQ(s["boards"], 7);
    EXPECT_EQ(s["runs"], 10);
    EXPECT_EQ(s["first_pass_boards"], 3);
    EXPECT_EQ(s["final_pass_boards"], 5);
    EXPECT_EQ(s["pareto"][0]["count"], 2) << s["pareto"].dump();
    const json *level = capability(s, "signal_level", "value");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ((*level)["n"], 5);
    EXPECT_DOUBLE_EQ((*level)["mean"].get<double>(), (-327.0 - 70) / 5);

    r = quillbench({"history", "B1", "--store", url_});
    EXPECT_NE(r.out.find("  2026-12-01T09:05:00.000Z  PASS   station line 1 slot A"), std::string::npos) << r.out;
    r = quillbench({"history", "B4", "--store", url_});
    EXPECT_NE(r.out.find("  2026-12-01T08:30:00.000Z  FAIL"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("placed at"), std::string::npos) << r.out;
    r = quillbench({"history", "OLD", "--store", url_});
    EXPECT_NE(r.out.find("  2026-12-02T10:00:00.000Z  PASS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("placed at its import time: the board's clock said 2000-01-01T00:00:00.000Z"), std::string::npos) << r.out;
    EXPECT_EQ(stats({"--since", "2026-12-01T09:04:00Z", "--until", "2026-12-01T09:06:00Z"})["boards"], 1) << "B1, by its stored time";
}

// Many reports with three tests and a measurement in each.
std::vector<std::string> many_reports(const std::string &dir, int n)
{
    std::vector<std::string> files;
    for (int i = 0; i < n; i++) {
        std::string path = dir + "/r" + std::to_string(i) + ".json";
        write_file(path, report(uuid(1000 + i), "S" + std::to_string(i), "2026-12-02T10:00:00.000Z", "line 1",
                                {modem(-60 - i % 30), imu(i % 50), storage(10 + i % 7)})
                             .dump());
        files.push_back(path);
    }
    return files;
}

// Four importers at once into one new store, with overlapping files: the
// first to come creates the schema, and every run is stored once.
TEST_P(StoreTest, ConcurrentImportersLoseAndDoubleNothing)
{
    std::vector<std::string> files = many_reports(dir_, 200);
    std::vector<std::unique_ptr<Process>> importers;
    for (int k = 0; k < 4; k++) {
        // Importer k takes files 40k .. 40k + 79: each overlaps the next,
        // and every other one takes them in reverse (importers that lock
        // the same runs in opposite orders must not deadlock).
        std::vector<std::string> args = {program("quillbench"), "store", "import", "--store", url_};
        for (int i = 40 * k; i < 40 * k + 80; i++)
            args.push_back(files[static_cast<size_t>(k % 2 ? 40 * k + 40 * k + 79 - i : i)]);
        importers.push_back(std::make_unique<Process>(args));
    }
    for (auto &p : importers) {
        ASSERT_TRUE(p->wait(std::chrono::seconds(60)));
        EXPECT_EQ(p->exit_code(), 0) << p->out() << p->err();
    }
    EXPECT_EQ(count("runs"), 200);
    EXPECT_EQ(count("tests"), 600);
    EXPECT_EQ(count("measurements"), 200 * 3);
}

// kill -9 in the middle of an import: whole runs only, and the next import
// completes the set.
TEST_P(StoreTest, KilledImportLeavesWholeRuns)
{
    std::vector<std::string> files = many_reports(dir_, 1500);
    std::vector<std::string> args = {program("quillbench"), "store", "import", "--store", url_};
    args.insert(args.end(), files.begin(), files.end());
    {
        Process p(args);
        // Killed once runs are going in.
        for (int i = 0; i < 3000 && count("runs") <= 0; i++)
            usleep(2000);
        kill(p.pid(), SIGKILL);
        ASSERT_TRUE(p.wait(std::chrono::seconds(10)));
        EXPECT_TRUE(p.signaled());
    }
    long long runs = count("runs");
    EXPECT_GT(runs, 0);
    EXPECT_LT(runs, 1500) << "the import ended before the kill; the test needs more reports";
    EXPECT_EQ(count("tests"), runs * 3);
    EXPECT_EQ(count("measurements"), runs * 3);
    Process again(args);
    ASSERT_TRUE(again.wait(std::chrono::seconds(120)));
    EXPECT_EQ(again.exit_code(), 0) << again.err();
    EXPECT_EQ(count("runs"), 1500);
    EXPECT_EQ(count("measurements"), 1500 * 3);
}

// A report given through a pipe (a shell's <(...)) is read once: the
// import, which reads each regular file a second time to store it, keeps
// the pipe's run instead of waiting for the pipe to be written again.
TEST_P(StoreTest, AReportThroughAPipeIsReadOnce)
{
    std::string fifo = dir_ + "/report.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string text = report(uuid(1), "P1", "2026-12-01T08:00:00.000Z", "line 1", {modem(-70)}).dump();
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
    });
    RunResult r = quillbench({"store", "import", "--store", url_, fifo,
                              write_report("b.json", report(uuid(2), "P2", "2026-12-01T08:00:00.000Z", "line 1", {modem(-71)}))},
                             std::chrono::seconds(20));
    // The writer waits for a reader no longer, whatever became of the import.
    close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    EXPECT_TRUE(r.finished) << "the import waited for the pipe again";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("2 runs stored"), std::string::npos) << r.out;
    EXPECT_EQ(quillbench({"history", "P1", "--store", url_}).exit_code, 0);
}

// A report that cannot be read stores nothing, names the file and says why.
TEST_P(StoreTest, BadReportsAreNamedAndNothingIsStored)
{
    json good = report(uuid(1), "B1", "2026-12-01T08:00:00.000Z", "line 1", {modem(-70)});
    std::string text = good.dump(2);
    json old = good;
    old["schema_version"] = 2;
    old.erase("run_id");
    json future = good;
    future["schema_version"] = 4;
    json strange = good;
    strange["tests"][0]["outcome"] = "maybe";
    json month13 = good;
    month13["started"] = "2026-13-01T08:00:00.000Z";
    json countless = good; // a count no integer holds
    countless["tests"][0]["measurements"][0]["count"] = 1e300;
    // A syntax error after a test's console lines is said at its own line.
    json console = good;
    console["tests"][0]["console"] = {"one", "two", "three"};
    std::string misspelt = console.dump(2);
    size_t error_at = misspelt.find(']', misspelt.find("\"three\"")) + 1;
    misspelt.insert(error_at, " oops");
    std::string error_line = "line " + std::to_string(count_of(misspelt.substr(0, error_at), "\n") + 1) + ",";
    const std::pair<std::string, std::string> bad[] = {
        {"notes.txt", "hello"},
        {"other.json", R"({"name": "something else"})"},
        {"old.json", old.dump()},
        {"future.json", future.dump()},
        {"cut.json", text.substr(0, text.size() / 2)},
        {"strange.json", strange.dump()},
        {"month13.json", month13.dump()},
        {"countless.json", countless.dump()},
        {"misspelt.json", misspelt},
    };
    const char *expected[] = {"not a JSON report", "not a quillbench JSON report", "schema version 2", "schema version 4",
                              "truncated", "\"outcome\" is \"maybe\"", "\"started\" is not a time",
                              "\"count\" is beyond what a count holds", error_line.c_str()};
    std::string good_path = write_report("good.json", good);
    std::vector<std::string> args = {"store", "import", "--store", url_, good_path};
    for (const auto &[name, content] : bad) {
        write_file(dir_ + "/" + name, content);
        args.push_back(dir_ + "/" + name);
    }
    args.push_back(dir_ + "/missing.json");
    RunResult r = quillbench(args);
    EXPECT_EQ(r.exit_code, 2);
    for (size_t i = 0; i < std::size(bad); i++) {
        size_t at = r.err.find("quillbench: " + dir_ + "/" + bad[i].first + ": ");
        ASSERT_NE(at, std::string::npos) << bad[i].first << "\n" << r.err;
        EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(expected[i]), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("missing.json: can't read it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("10 of 11 reports cannot be read; nothing was stored"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("good.json"), std::string::npos) << r.err;
    if (GetParam() == Backend::sqlite)
        EXPECT_FALSE(exists(dir_ + "/runs.db"));
    else
        EXPECT_EQ(count("runs"), -1); // not even a schema
}

// A writer that read the limits before another one stored new limits
// takes those as they are when its runs have them too: two stores open at
// once, each storing runs whose limits the other made first.
TEST_P(StoreTest, WritersTakeTheLimitsOthersMade)
{
    namespace qs = quillbench::store;
    ASSERT_EQ(quillbench({"store", "init", url_}).exit_code, 0);
    auto first = qs::Store::open(qs::parse_store_url(url_));
    auto second = qs::Store::open(qs::parse_store_url(url_));
    auto run = [](int n, const std::vector<Case> &tests) {
        return qs::read_report(report(uuid(n), "W" + std::to_string(n), "2026-12-01T08:00:00.000Z", "line 1", tests).dump());
    };
    ASSERT_TRUE(first->put(run(1, {modem(-70)}), ""));
    ASSERT_TRUE(second->put(run(2, {storage(40)}), ""));
    ASSERT_TRUE(first->put(run(3, {storage(41)}), ""));
    ASSERT_TRUE(second->put(run(4, {modem(-72)}), ""));
    json s = stats();
    const json *throughput = capability(s, "throughput", "value");
    ASSERT_NE(throughput, nullptr) << s["capability"].dump();
    EXPECT_EQ((*throughput)["n"], 2);
    EXPECT_EQ((*capability(s, "signal_level", "value"))["n"], 2);
    EXPECT_EQ(s["capability"].size(), 2u) << s["capability"].dump();
}

// stats and history only read: a store that is not there (a mistyped
// path, a database nobody initialised) is said, and none is made for it.
TEST_P(StoreTest, StatsAndHistoryMakeNoStore)
{
    if (GetParam() == Backend::sqlite)
        write_file(dir_ + "/empty.db", "");
    for (const std::string &url : {url_, GetParam() == Backend::sqlite ? "sqlite:" + dir_ + "/empty.db" : url_}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"stats", "--store", url}, {"history", "B1", "--store", url}}) {
            RunResult r = quillbench(args);
            EXPECT_EQ(r.exit_code, 2) << args[0] << " " << url << r.out;
            EXPECT_EQ(r.err, "quillbench: no store at " + url + "\n") << args[0];
        }
    }
    if (GetParam() == Backend::sqlite) {
        EXPECT_FALSE(exists(dir_ + "/runs.db"));
        EXPECT_FALSE(exists(dir_ + "/runs.db-wal"));
        EXPECT_FALSE(exists(dir_ + "/empty.db-wal"));
        EXPECT_EQ(read_file(dir_ + "/empty.db"), "");
    } else {
        EXPECT_EQ(count("runs"), -1);
    }
    // What writes runs makes the store.
    RunResult r = quillbench({"store", "import", "--store", url_, hand_worked_reports()[0]});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(quillbench({"history", "B1", "--store", url_}).exit_code, 0);
}

// `demo --store` stores the run where the caller meant, though the demo
// runs in a private /tmp of its own: an SQLite file under /tmp, and a
// PostgreSQL socket reached through /tmp.
TEST_P(StoreTest, DemoStoresItsRunWhereTheCallerMeant)
{
    std::string url = url_;
    if (GetParam() == Backend::postgres) {
        std::string link = dir_ + "/pg";
        ASSERT_EQ(symlink(pg_dir_.c_str(), link.c_str()), 0);
        url = "postgresql:///" + database_ + "?host=" + link + "&user=quillbench";
    }
    RunResult r = quillbench({"demo", "--plain", "--duration", "2", "--serial", "DEMO-1", "--station", "bench",
                              "--store", url, "--json", dir_ + "/demo.json"},
                             std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stored in"), std::string::npos) << r.out;
    json report = json::parse(read_file(dir_ + "/demo.json"));
    r = quillbench({"history", "DEMO-1", "--store", url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("PASS   station bench"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("run " + report["run_id"].get<std::string>() + ", report " + dir_ + "/demo.json"), std::string::npos)
        << r.out;
    EXPECT_EQ(count("tests"), static_cast<long long>(report["tests"].size()));

    // A run without --json, its store named by QUILLBENCH_STORE, is stored
    // too, with no report path.
    write_file(dir_ + "/near.toml", "[[test]]\nname = \"near\"\nprogram = \"nearcheck\"\nargs = [\"qb-proximity\"]\n"
                                    "background = true\npass = \"values\"\nmin_values = 1\ntimeout = 60\n");
    setenv("QUILLBENCH_STORE", url.c_str(), 1);
    r = quillbench({"demo", "--plain", "--duration", "1", "--serial", "DEMO-2", "--plan", dir_ + "/near.toml"}, std::chrono::seconds(60));
    unsetenv("QUILLBENCH_STORE");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    r = quillbench({"history", "DEMO-2", "--store", url});
    EXPECT_NE(r.out.find("report (none)"), std::string::npos) << r.out;
}

// A run whose store fails at its end is not lost: its report waits in the
// spool, the message says how to import it, and the import stores it.
TEST_P(StoreTest, ARunTheStoreRefusesAtItsEndWaitsInTheSpool)
{
    ASSERT_EQ(quillbench({"store", "init", url_}).exit_code, 0);
    sql(GetParam() == Backend::sqlite
            ? "CREATE TRIGGER refuse_runs BEFORE INSERT ON runs BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;"
            : "CREATE FUNCTION refuse_runs() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'the disk is full'; END $$ LANGUAGE plpgsql;"
              "CREATE TRIGGER refuse_runs BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION refuse_runs();");
    write_file(dir_ + "/plan.toml", "[[test]]\nname = \"near\"\nprogram = \"nearcheck\"\nargs = [\"qb-proximity\"]\n"
                                    "background = true\npass = \"values\"\nmin_values = 1\ntimeout = 60\n");
    RunResult r = quillbench({"demo", "--plain", "--duration", "1", "--serial", "SPOOL-1", "--plan", dir_ + "/plan.toml", "--store", url_},
                             std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("its report waits in (\\S+); 'quillbench store import (\\S+) --store ")))
        << r.err;
    EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
    std::string kept = m[1];
    EXPECT_EQ(kept.rfind(dir_ + "/state/spool/run/", 0), 0u) << kept;
    sql("DROP TRIGGER refuse_runs" + std::string(GetParam() == Backend::sqlite ? "" : " ON runs"));
    r = quillbench({"store", "import", kept, "--store", url_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(quillbench({"history", "SPOOL-1", "--store", url_}).exit_code, 0);
}

// The stats page in a real browser: the figures, a histogram and a trend
// per limit with their limit lines, and the Pareto bars; names escaped.
TEST_P(StoreTest, StatsPageRendersInChromium)
{
    std::string browser = chromium();
    if (browser.empty())
        GTEST_SKIP() << "no chromium (scripts/install-deps.sh installs it)";
    std::vector<std::string> args = {"store", "import", "--store", url_};
    for (const auto &f : hand_worked_reports())
        args.push_back(f);
    ASSERT_EQ(quillbench(args).exit_code, 0);
    RunResult r = quillbench({"stats", "--store", url_, "--html", dir_ + "/stats.html"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string page = read_file(dir_ + "/stats.html");
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
    EXPECT_NE(page.find("SN &quot;3&quot; \\xff"), std::string::npos) << "the serial, escaped, on its point";

    RunResult dom = run({browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                         "--no-first-run", "--user-data-dir=" + dir_ + "/chromium", "--dump-dom", "file://" + dir_ + "/stats.html"},
                        {}, std::chrono::seconds(60));
    ASSERT_TRUE(dom.finished && dom.exit_code == 0) << dom.err;
    const std::string &d = dom.out;
    EXPECT_NE(d.find("<td class=\"num\" id=\"first_pass_yield\">33.3 %</td>"), std::string::npos);
    EXPECT_NE(d.find("<td class=\"num\" id=\"final_yield\">66.7 %</td>"), std::string::npos);
    EXPECT_EQ(count_of(d, "<rect class=\"bar\""), 4u);
    EXPECT_NE(d.find("<rect class=\"bar\" data-count=\"2\""), std::string::npos);
    // signal_level, gyro_x mean and stddev, throughput.
    EXPECT_EQ(count_of(d, "<figure class=\"capability\""), 4u);
    size_t at = d.find("<figure class=\"capability\" data-test=\"modem\" data-measurement=\"signal_level\"");
    ASSERT_NE(at, std::string::npos);
    std::string figure = d.substr(at, d.find("</figure>", at) - at);
    EXPECT_NE(figure.find("Cpk 0.22"), std::string::npos) << figure;
    std::smatch m;
    int binned = 0;
    std::regex bin("class=\"bin\" data-count=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(figure.begin(), figure.end(), bin);
         it != std::sregex_iterator(); ++it)
        binned += std::stoi((*it)[1]);
    EXPECT_EQ(binned, 4);
    EXPECT_EQ(count_of(figure, "class=\"limit lsl\" data-value=\"-95\""), 2u); // histogram and trend
    EXPECT_EQ(count_of(figure, "class=\"limit usl\" data-value=\"-51\""), 2u);
    EXPECT_EQ(count_of(figure, "class=\"sigma\""), 2u);
    ASSERT_TRUE(std::regex_search(figure, m, std::regex("<polyline class=\"values\" data-points=\"([0-9]+)\"[^>]* points=\"([^\"]*)\"")));
    EXPECT_EQ(m[1], "4");
    EXPECT_EQ(static_cast<int>(std::count(m[2].first, m[2].second, ',')), 4);
}

// The chart of gyro_x mean in `stats --control --json`.
const json *gyro_chart(const json &s)
{
    for (const auto &c : s["control"])
        if (c["measurement"] == "gyro_x" && c["statistic"] == "mean")
            return &c;
    return nullptr;
}

// A 1 sigma shift at point 200 of 400 trips "nine in a row on one side" at
// the ninth point after it, and nowhere else; the chart's center and limits
// are those of the baseline, worked out here from the values.
TEST_P(StoreTest, ShiftTripsNineInARowAtItsNinthPoint)
{
    const double d2 = 2 / std::sqrt(std::acos(-1.0));
    std::vector<double> values;
    for (int i = 0; i < 200; i++)
        values.push_back(10 + (i % 2 ? -0.5 : 0.5));
    double center = 0, mr = 0;
    for (int i = 0; i < 200; i++)
        center += values[i] / 200;
    for (int i = 1; i < 200; i++)
        mr += std::fabs(values[i] - values[i - 1]) / 199;
    double sigma = mr / d2;
    for (int i = 200; i < 400; i++)
        values.push_back(center + sigma + (i % 2 ? 0.5 : -0.5));
    std::vector<std::string> args = {"store", "import", "--store", url_};
    for (size_t i = 0; i < values.size(); i++) {
        char serial[32], started[64];
        snprintf(serial, sizeof serial, "S%04zu", i);
        snprintf(started, sizeof started, "2026-12-01T%02zu:%02zu:00.000Z", 8 + i / 60, i % 60);
        Case t = imu(values[i]);
        // The newest run's plan chose western-electric for the chart of the mean.
        if (i + 1 == values.size()) {
            t.measurements[0]["limit"]["mean"]["rules"] = "1,2,5,6";
            t.measurements[0]["limit"]["mean"]["baseline"] = 200;
        }
        args.push_back(write_report(std::string(serial) + ".json",
                                    report(uuid(static_cast<int>(i) + 1), serial, started, i % 2 ? "line 1" : "line 2", {t})));
    }
    ASSERT_EQ(quillbench(args).exit_code, 0);

    for (const char *rules : {"nelson", "western-electric", ""}) {
        SCOPED_TRACE(rules);
        // Without --rules and --baseline, the plan's choice.
        json s = *rules ? stats({"--control", "--baseline", "200", "--rules", rules}) : stats({"--control"});
        EXPECT_EQ(s["control_rules"], *rules ? json(std::string(rules) == "nelson" ? json{1, 2, 3, 4, 5, 6, 7, 8} : json{1, 2, 5, 6})
                                             : json());
        const json *c = gyro_chart(s);
        ASSERT_NE(c, nullptr) << s.dump();
        EXPECT_EQ((*c)["n"], 400);
        EXPECT_EQ((*c)["baseline"]["points"], 200);
        EXPECT_NEAR((*c)["center"].get<double>(), center, 1e-9);
        EXPECT_NEAR((*c)["mr_mean"].get<double>(), mr, 1e-9);
        EXPECT_NEAR((*c)["ucl"].get<double>(), center + 3 * sigma, 1e-9);
        EXPECT_NEAR((*c)["lcl"].get<double>(), center - 3 * sigma, 1e-9);
        std::vector<json> nine;
        std::set<int> fired;
        for (const auto &a : (*c)["alarms"]) {
            fired.insert(a["rule"].get<int>());
            if (a["rule"] == 2)
                nine.push_back(a);
        }
        ASSERT_EQ(nine.size(), 1u) << (*c)["alarms"].dump();
        EXPECT_EQ(nine[0]["index"], 208);
        EXPECT_EQ(nine[0]["serial"], "S0208");
        EXPECT_EQ(nine[0]["run_id"], uuid(209));
        EXPECT_EQ(nine[0]["station"], "line 2");
        // The baseline goes up and down in turn within 1 sigma: rules 4
        // and 7, which the Western Electric four leave out.
        EXPECT_EQ(fired, (std::string(rules) == "nelson" ? std::set<int>{2, 4, 7} : std::set<int>{2}));
        EXPECT_EQ((*c)["rules"], (std::string(rules) == "nelson" ? json{1, 2, 3, 4, 5, 6, 7, 8} : json{1, 2, 5, 6}));
    }
    // The same baseline as a time window: the boards first tested before
    // the shift.
    json s = stats({"--control", "--baseline", "2026-12-01T08:00:00Z..2026-12-01T11:20:00Z"});
    const json *c = gyro_chart(s);
    ASSERT_NE(c, nullptr) << s.dump();
    EXPECT_EQ((*c)["baseline"]["points"], 200);
    EXPECT_NEAR((*c)["center"].get<double>(), center, 1e-9);
    EXPECT_NEAR((*c)["mr_mean"].get<double>(), mr, 1e-9);

    RunResult r = quillbench({"stats", "--store", url_, "--control", "--baseline", "200", "--rules", "2"});
    EXPECT_NE(r.out.find("ALARM 9 in a row above the center (rule 2) since S0208, point 209, station line 2"), std::string::npos)
        << r.out;
    r = quillbench({"stats", "--store", url_, "--control", "--rules", "2,9"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("not a set of rules: 2,9"), std::string::npos) << r.err;
    r = quillbench({"stats", "--store", url_, "--rules", "2"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--rules needs --control"), std::string::npos) << r.err;
}

// Of three stations with 30 boards each, the one whose boards read 0.5
// sigma high is flagged, and only it; the offsets are each station's mean
// less the line's.
TEST_P(StoreTest, OneStationsOffsetIsFlagged)
{
    // The same spread at every station: 0..29 in a shuffled order, scaled
    // to a standard deviation of 1.
    const double scale = std::sqrt(30.0 * 31 / 12);
    std::vector<std::string> args = {"store", "import", "--store", url_};
    double sum = 0;
    std::map<std::string, double> sums;
    std::map<std::string, std::vector<double>> values;
    for (int i = 0; i < 90; i++) {
        std::string station = "line " + std::to_string(i % 3 + 1);
        double v = 100 + ((i / 3 * 7) % 30 - 14.5) / scale + (i % 3 == 1 ? 0.5 : 0);
        sum += v;
        sums[station] += v;
        values[station].push_back(v);
        char started[64];
        snprintf(started, sizeof started, "2026-12-01T%02d:%02d:00.000Z", 8 + i / 60, i % 60);
        args.push_back(write_report("r" + std::to_string(i) + ".json",
                                    report(uuid(i + 1), "B" + std::to_string(i), started, station, {imu(v)})));
    }
    ASSERT_EQ(quillbench(args).exit_code, 0);
    json s = stats();
    const json *gyro = nullptr;
    for (const auto &c : s["stations"])
        if (c["measurement"] == "gyro_x" && c["statistic"] == "mean")
            gyro = &c;
    ASSERT_NE(gyro, nullptr) << s["stations"].dump();
    ASSERT_EQ((*gyro)["stations"].size(), 3u);
    for (const auto &o : (*gyro)["stations"]) {
        std::string station = o["station"];
        SCOPED_TRACE(station);
        EXPECT_EQ(o["n"], 30);
        double offset = sums[station] / 30 - sum / 90;
        EXPECT_NEAR(o["offset"].get<double>(), offset, 1e-9);
        // Welch's interval of the station against the other 60 boards,
        // scaled by their share of the line; t of about 58 degrees of
        // freedom lies between 1.96 and 2.01.
        auto variance = [](const std::vector<double> &v) {
            double m = 0, s2 = 0;
            for (double x : v)
                m += x / static_cast<double>(v.size());
            for (double x : v)
                s2 += (x - m) * (x - m);
            return s2 / static_cast<double>(v.size() - 1);
        };
        std::vector<double> others;
        for (const auto &[name, list] : values)
            if (name != station)
                others.insert(others.end(), list.begin(), list.end());
        double se = 60.0 / 90 * std::sqrt(variance(values[station]) / 30 + variance(others) / 60);
        double half = o["ci_high"].get<double>() - offset;
        EXPECT_NEAR(offset - o["ci_low"].get<double>(), half, 1e-9);
        EXPECT_GT(half, 1.96 * se);
        EXPECT_LT(half, 2.01 * se);
        EXPECT_EQ(o["flagged"], station == "line 2");
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::Values(Backend::sqlite, Backend::postgres), backend_name);

// Store URLs: an unknown scheme, a password, and a store that cannot be
// opened stop a run before anything runs; a password is never shown.
TEST(StoreUrl, BadStoresStopTheRunBeforeItStarts)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("store-urls");
    auto quillbench = [](std::vector<std::string> args) {
        args.insert(args.begin(), program("quillbench"));
        return run(args, {}, std::chrono::seconds(60));
    };
    RunResult r = quillbench({"stats", "--store", "ftp://host/x"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("unknown store URL scheme \"ftp:\""), std::string::npos) << r.err;
    r = quillbench({"store", "init", "postgresql://ana:s3cret@db.example/runs"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("~/.pgpass"), std::string::npos) << r.err;
    r = quillbench({"stats", "--store", "postgresql://db.example/runs?sslmode=require&password=s3cret"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;

    for (const std::string &store : {std::string("sqlite:") + dir + "/no/such/dir/runs.db", std::string("ftp://x")}) {
        write_file(dir + "/events.jsonl", "an earlier run's events\n");
        r = quillbench({"demo", "--plain", "--duration", "1", "--store", store, "--json", dir + "/demo.json", "--events",
                        dir + "/events.jsonl"});
        EXPECT_EQ(r.exit_code, 2) << store;
        EXPECT_NE(r.err.find("nothing was run"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir + "/demo.json")) << store;
        EXPECT_EQ(read_file(dir + "/events.jsonl"), "an earlier run's events\n") << store;
    }
    // A store in a folder that does not exist is not made by stats.
    r = quillbench({"stats", "--store", "sqlite:" + dir + "/nonexistent/x.db"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "quillbench: no store at sqlite:" + dir + "/nonexistent/x.db\n");
    EXPECT_FALSE(exists(dir + "/nonexistent"));
    // A file that is no database is not taken for one.
    write_file(dir + "/notes.db", "just some notes, not a database at all, long enough to have a header");
    r = quillbench({"stats", "--store", dir + "/notes.db"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("notes.db"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir + "/notes.db"), "just some notes, not a database at all, long enough to have a header");
}

// Everything a StoredRun holds, numbers to the bit, for comparing two.
std::string stored_text(const quillbench::store::StoredRun &r)
{
    std::string out;
    char buf[64];
    auto number = [&](const std::optional<double> &v) {
        if (!v)
            return std::string("-");
        snprintf(buf, sizeof buf, "%a", *v);
        return std::string(buf);
    };
    out += r.run_id + "|" + r.plan + "|" + r.plan_sha256 + "|" + r.serial + "|" + r.station + "|" + r.operator_name + "|" + r.started +
           "|" + number(r.duration) + "|" + r.ended + "|" + r.outcome + "|" + r.reason + "|" + std::to_string(r.marginal) + "|" +
           r.tool_version + "|";
    if (r.received)
        out += r.received->at + "/" + r.received->station + "/" + r.received->slot;
    for (const auto &t : r.tests) {
        out += "\n" + std::to_string(t.id) + "|" + t.name + "|" + t.program + "|" + t.outcome + "|" + t.reason + "|" + number(t.duration) +
               "|" + (t.attempts ? std::to_string(*t.attempts) : "-");
        for (const auto &m : t.measurements)
            out += "\n  " + m.name + "|" + m.unit + "|" + number(m.value) + number(m.min) + number(m.mean) + number(m.max) +
                   number(m.stddev) + "|" + (m.count ? std::to_string(*m.count) : "-") + "|" + m.limits + "|" +
                   (m.passed ? std::to_string(*m.passed) : "-") + std::to_string(m.marginal);
    }
    return out;
}

// The store reads a report straight from its text, and leaves any text it
// is not sure of to the JSON document reader, which says what is wrong:
// every text the quick reader takes, the document reader takes too, and
// both give the same run, to the bit. Reports with all the kinds of text
// and number JSON allows, and thousands of them broken at random.
TEST(ReportReaders, TheQuickReaderReadsAsTheDocumentReaderOrLeavesItToIt)
{
    namespace qs = quillbench::store;
    std::vector<std::string> seeds;
    json plain = report(uuid(7), "SN7", "2026-12-01T08:00:00.000Z", "line 1", {modem(-70), imu(10), storage(40, false)});
    seeds.push_back(plain.dump());
    seeds.push_back(plain.dump(1));
    json odd = report(uuid(8), "SN \"\xc2\xb5\" \xf0\x9f\x98\x80\t\x7f", "2026-12-01T08:00:00.25Z", "line\n1", {imu(-0.0), modem(-96)});
    odd["received"] = {{"at", "2026-12-01T08:00:01.123456Z"}, {"station", nullptr}, {"slot", "A/\u00e9"}};
    odd["tool"]["version"] = nullptr;
    odd["plan_sha256"] = nullptr;
    odd["reason"] = "a \\ reason with \x01 and \xe2\x80\xa8";
    odd["tests"][0]["attempts"] = json::array({json::object(), 1});
    odd["tests"][0]["duration_seconds"] = nullptr;
    odd["tests"][0]["console"] = {"[not] {a} \"list\"", "BYTES"};
    odd["tests"][1]["measurements"][0]["marginal"] = true;
    odd["tests"][1]["measurements"][0]["unit"] = nullptr;
    odd["tests"][1]["measurements"][0]["limit"] = {{"min", -95}, {"max", -51.5}, {"guard", {{"band", 1e-3}}}};
    odd["tests"][0]["measurements"][0]["value"] = 123456789012345678;
    odd["tests"][0]["measurements"][0]["count"] = 9007199254740993;
    // Console lines are not read: bytes no JSON may hold pass too.
    for (std::string text : {odd.dump(2), odd.dump(-1, ' ', true)}) { // the second with every other byte as \u escapes
        text.replace(text.find("BYTES"), 5, "\xff\xfe");
        seeds.push_back(text);
    }
    std::string spelled = plain.dump(1);
    for (auto [from, to] : {std::pair<std::string, std::string>{"-70.0", "-7.0e1"}, {"1.5", "15E-1"}, {"12.5", "1.25e+1"},
                            {"\"line 1\"", "\"line\\u00201\\ud83d\\ude00\\/\""}})
        spelled.replace(spelled.find(from), from.size(), to);
    seeds.push_back(spelled);

    qs::StoredRun quick;
    for (const std::string &seed : seeds)
        ASSERT_TRUE(qs::read_report_quickly(seed, quick)) << "a report quillbench could write, left to the slow reader:\n" << seed;

    const std::vector<std::string> pieces = {
        "\"", "\\", "{", "}", "[", "]", ",", ":", "0", "-", ".", "e", "+", "7", " ", "\t", "n", "null", "true", "\x01", "\x7f", "\xc3",
        "\xa9", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xef\xbb\xbf", "\\u", "\\ud800", "\\udc00", "\\u00e9", "\\n",
        "9223372036854775808", "-9223372036854775809", "18446744073709551616", "1e999", "1e-999", "-0", "01", ".5", "1.",
        "\"lines\": [", "\"lines\": [1, {]}, ", "\"console\": null, ", "\"marginal\": true, ", "\"limit\": {\"min\": 1}, ",
        "\"limit\": {\"lines\": [1]}, ", "\"id\": 18446744073709551615, ", "\"count\": 1e30, ", "\"attempts\": [], ",
        "\"schema_version\": 3, ", "\"received\": null, ", "\"name\": \"x\", "};
    std::mt19937 random(20261210);
    auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
    int both = 0, quick_only_declined = 0;
    for (int round = 0; round < 3000; round++) {
        std::string text = seeds[below(seeds.size())];
        for (int edits = 1 + static_cast<int>(below(2)); edits > 0; edits--) {
            size_t at = below(text.size());
            switch (below(5)) {
            case 0: text.erase(at, 1 + below(3)); break;
            case 1: text[at] = pieces[below(pieces.size())][0]; break;
            case 2: text.insert(at, pieces[below(pieces.size())]); break;
            case 3: {
                size_t from = below(text.size()), n = below(200);
                text.insert(at, text.substr(from, n));
                break;
            }
            default: text.resize(at);
            }
        }
        std::optional<qs::StoredRun> document;
        try {
            document = qs::read_report_document(text);
        } catch (const std::exception &) { // a number beyond a double is the JSON library's own error
        }
        if (!qs::read_report_quickly(text, quick)) {
            quick_only_declined += document.has_value();
            continue;
        }
        ASSERT_TRUE(document.has_value()) << "the quick reader took a text the document reader refuses:\n" << text;
        ASSERT_EQ(stored_text(quick), stored_text(*document)) << text;
        both++;
    }
    // The edits leave a good share of readable reports, most of them for
    // the quick reader.
    EXPECT_GT(both, 300);
    EXPECT_LT(quick_only_declined, both / 4);
}

// The processes of a PostgreSQL server: its postmaster and every child.
std::vector<pid_t> server_processes(const std::string &data_dir)
{
    std::vector<pid_t> pids;
    pid_t postmaster = static_cast<pid_t>(atol(read_file(data_dir + "/postmaster.pid").c_str()));
    if (postmaster <= 0)
        return pids;
    pids.push_back(postmaster);
    DIR *proc = opendir("/proc");
    while (dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(atol(e->d_name));
        if (pid <= 0)
            continue;
        // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses.
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && atol(stat.c_str() + close + 4) == postmaster)
            pids.push_back(pid);
    }
    if (proc != nullptr)
        closedir(proc);
    return pids;
}

// A server that stops answering: every process of it stopped, and let go
// on however the test ends, so that nothing is left stopped.
class StoppedServer {
public:
    explicit StoppedServer(std::vector<pid_t> pids) : pids_(std::move(pids))
    {
        for (pid_t pid : pids_)
            kill(pid, SIGSTOP);
    }
    ~StoppedServer()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGCONT);
    }
    StoppedServer(const StoppedServer &) = delete;
    StoppedServer &operator=(const StoppedServer &) = delete;

private:
    std::vector<pid_t> pids_;
};

// A server that stops answering in the middle of a store's work costs the
// caller the bound it asked for, not minutes: the statement gives up, the
// connection is dropped, and a store command says so with exit status 2.
// The test's own server, so that stopping it holds up no other test.
TEST(StorePostgres, StoppedServerAnswersWithinTheBound)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("store-stopped") + "/pg";
    struct Server {
        std::string dir;
        ~Server() { run({QB_PG_TEST_SERVER, "stop", dir}, {}, std::chrono::seconds(60)); }
    } server{dir};
    RunResult started = run({QB_PG_TEST_SERVER, "start", dir}, {}, std::chrono::seconds(90));
    std::string state = read_file(dir + "/state");
    if (state.rfind("none", 0) == 0 && getenv("CI") == nullptr)
        GTEST_SKIP() << state;
    ASSERT_EQ(state, "ready\n") << started.out << started.err;
    std::string url = "postgresql:///postgres?host=" + dir + "&user=quillbench";

    namespace qs = quillbench::store;
    using std::chrono::steady_clock;
    auto store = qs::Store::open(qs::parse_store_url(url), {.create = true, .answer_within = std::chrono::seconds(2)});
    {
        StoppedServer stopped(server_processes(dir + "/data"));
        auto start = steady_clock::now();
        try {
            store->stats({});
            ADD_FAILURE() << "a stopped server gave figures";
        } catch (const qs::StoreError &error) {
            EXPECT_EQ(std::string(error.what()), "the PostgreSQL server at " + url + " did not answer within 2 s");
        }
        auto took = steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(5));
        // The connection is gone: nothing waits on it again.
        start = steady_clock::now();
        EXPECT_THROW(store->run_count(), qs::StoreError);
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));

        // A command against the stopped server (its connecting bounded by
        // PGCONNECT_TIMEOUT, which quillbench leaves as it is).
        start = steady_clock::now();
        RunResult r = run({program("quillbench"), "stats", "--store", url}, {{"PGCONNECT_TIMEOUT", "2"}}, std::chrono::seconds(60));
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_NE(r.err.find("quillbench: can't connect to the store " + url + ": "), std::string::npos) << r.err;
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(6));
    }
    // Let go on, the server answers a new connection.
    EXPECT_EQ(qs::Store::open(qs::parse_store_url(url))->run_count(), 0);
}

// kill -9 of a demo that stores its run, whose run goes on in a child:
// nothing of it outlives it.
TEST(StoreUrl, KilledDemoWithAStoreLeavesNoProcess)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("store-kill");
    std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
    for (int round = 0; round < 5; round++) {
        std::string mark = std::to_string(getpid()) + "-store-" + std::to_string(round);
        std::vector<pid_t> left =
            killed_leaves({program("quillbench"), "demo", "--plain", "--duration", "20", "--store", "sqlite:" + dir + "/runs.db"},
                          mark, static_cast<useconds_t>(300000 + random() % 700000));
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived round " << round;
    }
}

} // namespace

// Each rule holds first at the point its number of points makes, not one
// before; the chart's center is 0 and its sigma 1.
TEST(ControlRules, EachHoldsFirstAtItsNumberedPoint)
{
    using quillbench::store::ControlLimits;
    using quillbench::store::RuleWatch;
    ControlLimits limits{0.0, 1.0, 3.0, -3.0, 1.128};
    auto alternate = [](size_t n, double a, double b) {
        std::vector<double> v;
        for (size_t i = 0; i < n; i++)
            v.push_back(i % 2 ? b : a);
        return v;
    };
    struct Case {
        int rule;
        std::vector<double> values;
        long first; // the point where it first holds; -1: never
        std::string side;
    } cases[] = {
        {1, {0, 3.0, -3.0, 0.2, -3.1}, 4, "below"},
        {2, std::vector<double>(9, 0.3), 8, "above"},
        {2, {0.3, 0.3, 0.3, 0.3, 0.0, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, 13, "above"}, // a point on the center breaks the row
        {3, {0.5, 0.4, 0.3, 0.2, 0.1, 0.0}, 5, "falling"},
        {3, {0.1, 0.2, 0.2, 0.3, 0.4, 0.5, 0.6}, -1, ""}, // equal neighbours do not rise
        {4, alternate(14, 0.1, -0.1), 13, ""},
        {5, {2.5, 0.0, 2.5}, 2, "above"},
        {5, {2.5, 0.0, -2.5, 0.0}, -1, ""},
        {6, {1.5, 1.5, 0.0, 1.5, 1.5}, 4, "above"},
        {7, alternate(15, 0.5, -0.5), 14, ""},
        {8, alternate(8, 1.5, -1.5), 7, ""},
        {8, std::vector<double>(8, 1.5), -1, ""}, // all on one side is not rule 8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("rule " + std::to_string(c.rule) + ", " + testing::PrintToString(c.values));
        RuleWatch watch(limits, 1u << (c.rule - 1));
        std::vector<std::pair<int, std::string>> fired;
        long first = -1;
        std::string side;
        for (size_t i = 0; i < c.values.size(); i++) {
            watch.add(c.values[i], fired);
            if (!fired.empty() && first < 0) {
                first = static_cast<long>(i);
                side = fired[0].second;
            }
        }
        EXPECT_EQ(first, c.first);
        if (c.first >= 0 && !c.side.empty()) {
            EXPECT_EQ(side, c.side);
        }
    }
}

// 10,000 points of an in-control normal process: about 0.27 % beyond 3
// sigma.
TEST(ControlRules, RuleOneAlarmsAtItsRateInControl)
{
    quillbench::store::RuleWatch watch({0.0, 1.0, 3.0, -3.0, 1.128}, 1);
    std::mt19937_64 random(20261210);
    std::normal_distribution<double> normal;
    std::vector<std::pair<int, std::string>> fired;
    int alarms = 0;
    for (int i = 0; i < 10000; i++) {
        watch.add(normal(random), fired);
        alarms += static_cast<int>(fired.size());
    }
    EXPECT_NEAR(alarms / 10000.0, 0.0027, 0.001) << alarms;
}
