// Whole runs of `quillbench station`: the simulated station's outcomes,
// slots whose commands go wrong, a station killed with SIGKILL, bad
// station files, and the page's answers over HTTP.
#include "testbed.h"

#include <arpa/inet.h>
#include <csignal>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "station/page.h"
#include "station/station_file.h"

using namespace qbtest;
using namespace quillbench::station;

namespace {

class StationTest : public testing::Test {
protected:
    void SetUp() override
    {
        QB_NEED_SANDBOX();
        dir_ = scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = dir_ + "/" + name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string station_file(const std::string &text)
    {
        std::string path = dir_ + "/station.toml";
        write_file(path, text);
        return path;
    }

    static std::vector<std::string> station(std::vector<std::string> args)
    {
        args.insert(args.begin(), {program("quillbench"), "station"});
        return args;
    }

    // Each slot's last line in the station's log: state, and the detail
    // after the columns.
    struct Row {
        std::string serial, state, progress, detail;
    };
    static std::map<std::string, Row> last_rows(const std::string &out)
    {
        std::map<std::string, Row> rows;
        std::regex row(R"(^(\S+) +(\S+) +(IDLE|RUNNING|PASS|FAIL|ERROR) +(\d+/\d+)? +([0-9:]+)?  (.*)$)");
        for (const auto &line : split_lines(out)) {
            std::smatch m;
            if (std::regex_match(line, m, row))
                rows[m[1]] = {m[2], m[3], m[4], m[6]};
        }
        return rows;
    }

    std::string dir_;
};

// The README's station: four simulated boards at once, one breaking a
// limit and one dying halfway; each slot ends with its own outcome, and
// the dead one with its command's last words.
TEST_F(StationTest, SimulatedStationGivesEverySlotItsOwnOutcome)
{
    auto start = std::chrono::steady_clock::now();
    std::string store = "sqlite:" + dir_ + "/runs.db";
    RunResult r = run(station({"--demo", "4", "--fail-limit", "B", "--die", "C", "--duration", "5", "--start", "--once",
                               "--store", store, "--state", dir_ + "/state"}),
                      {}, std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "slots run side by side";
    auto rows = last_rows(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows["A"].state, "PASS") << r.out;
    EXPECT_EQ(rows["A"].serial, "QBSIM-0001");
    EXPECT_EQ(rows["A"].progress, "11/11");
    EXPECT_EQ(rows["B"].state, "FAIL") << r.out;
    EXPECT_EQ(rows["B"].detail, "modem: signal_level -73 dBm below min -60 dBm");
    EXPECT_EQ(rows["C"].state, "ERROR") << r.out;
    EXPECT_EQ(rows["C"].detail,
              "the board's events stopped: Connection to the simulated board closed: it lost power (exit status 255)");
    EXPECT_EQ(rows["D"].state, "PASS") << r.out;
    EXPECT_EQ(rows["D"].serial, "QBSIM-0004");
#ifdef QB_HAVE_STORE
    // Every run is stored with its slot, under the station's name; the dead
    // board's too, as an error run in the station's words, and the spool
    // is empty again.
    for (const char *slot : {"A", "B", "C", "D"}) {
        RunResult history = run({program("quillbench"), "history", "QBSIM-000" + std::to_string(slot[0] - 'A' + 1), "--store", store});
        EXPECT_EQ(history.exit_code, 0) << history.out << history.err;
        EXPECT_NE(history.out.find(std::string("station demo slot ") + slot), std::string::npos) << history.out;
        if (*slot == 'C') {
            EXPECT_NE(history.out.find("ERROR  station demo slot C"), std::string::npos) << history.out;
            EXPECT_NE(history.out.find("the board's events stopped: Connection to the simulated board closed: it lost power"),
                      std::string::npos)
                << history.out;
        }
    }
    EXPECT_EQ(listing(dir_ + "/state/spool/station-demo"), std::vector<std::string>{});
#endif

    // Every slot passing is the only exit status 0.
    r = run(station({"--demo", "1", "--duration", "5", "--start", "--once"}), {}, std::chrono::seconds(90));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Commands that go wrong each end their own slot in error, with what they
// said last, while the board beside them passes; placeholders are filled
// and a missing serial leaves its option out.
TEST_F(StationTest, SlotsWhoseEventsGoWrongEndInErrorAndTheOthersGoOn)
{
    auto run_start = [](const std::string &version) {
        return "echo '{\"event\":\"run_start\",\"at\":0,\"version\":" + version +
               ",\"board\":{\"serial\":null},\"tests\":[{\"index\":0},{\"index\":1}]}'\n";
    };
    script("notjson", "echo \"args: $*\" >&2; echo 'Summary: 2 tests, 2 passed'; exec sleep 300");
    script("midway", run_start("1") + "echo '{\"event\":\"test_start\",\"at\":0.1,\"index\":0,\"id\":1,\"name\":\"imu\"}'\n"
                                      "echo \"Connection to 10.0.0.9 closed by remote host. ($*)\" >&2; exit 255");
    script("hang", run_start("1") + "echo 'waiting for the board' >&2; exec sleep 300");
    script("future", run_start("99") + "exec sleep 300");
    std::string path = station_file(R"(
plan = "/boards/plan.toml"

[[slot]]
name = "notjson"
command = [")" + dir_ + R"(/notjson", "{slot}", "--serial", "{serial}", "{plan}"]

[[slot]]
name = "midway"
command = [")" + dir_ + R"(/midway", "--serial", "{serial}", "{{{slot}}}", "x={serial}"]

[[slot]]
name = "hang"
command = [")" + dir_ + R"(/hang"]
timeout = 1

[[slot]]
name = "future"
command = [")" + dir_ + R"(/future"]

[[slot]]
name = "good"
command = [")" + program("quillbench") + R"(", "demo", "--events", "-", "--duration", "5", "--serial", "{serial}"]
)");
    auto begun = std::chrono::steady_clock::now();
    RunResult r = run(station({path, "--start", "--once", "--serial", "notjson=SN-42"}), {}, std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The hung and the confused commands were ended, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    auto rows = last_rows(r.out);
    EXPECT_EQ(rows["notjson"].state, "ERROR") << r.out;
    EXPECT_EQ(rows["notjson"].detail, "the board's events stopped at line 1, which is not an event ('Summary: 2 tests, 2 "
                                      "passed'): args: notjson --serial SN-42 /boards/plan.toml");
    EXPECT_EQ(rows["midway"].state, "ERROR");
    EXPECT_EQ(rows["midway"].detail,
              "the board's events stopped: Connection to 10.0.0.9 closed by remote host. ({midway}) (exit status 255)");
    EXPECT_EQ(rows["hang"].detail, "time limit of 1 s passed: waiting for the board");
    EXPECT_EQ(rows["future"].detail, "the board's quillbench writes events of version 99; this station reads version 1");
    EXPECT_EQ(rows["good"].state, "PASS") << r.out;
    // Without a serial the board names itself.
    EXPECT_EQ(rows["good"].serial, "QBSIM-0001");
}

// kill -9 of the station at random moments: within 10 s no slot command
// is left, nor anything they started, nor a run's directory or pipe. The
// slots: quillbench run on this machine (in the test's /tmp), a simulated
// board, and a shell that leaves work in its group.
TEST_F(StationTest, KilledStationLeavesNothingBehind)
{
    script("launcher", "exec " + program("launcher") + " \"$@\"");
    script("hang", R"(printf '%s 0 hanging\n' "$3" > /tmp/cmd_pipe; exec sleep 300)");
    write_file(dir_ + "/plan.toml", "bin = \"" + dir_ + "\"\n[[test]]\nprogram = \"hang\"\n");
    std::string path = station_file(R"(
plan = ")" + dir_ + R"(/plan.toml"

[[slot]]
name = "run"
command = [")" + program("quillbench") + R"(", "run", "{plan}", "--events", "-", "--plain"]

[[slot]]
name = "demo"
command = [")" + program("quillbench") + R"(", "demo", "--events", "-", "--duration", "20"]

[[slot]]
name = "shell"
command = ["/bin/sh", "-c", "sleep 300 & sleep 300 & wait"]
)");
    std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
    for (int round = 0; round < 4; round++) {
        std::string mark = "QB_KILL_TEST=" + std::to_string(getpid()) + "-station-" + std::to_string(round);
        Process p(station({path, "--start"}), {{"QB_KILL_TEST", mark.substr(mark.find('=') + 1)}});
        // Once the slots' commands run (the station, its keeper and at
        // least two of them), at some moment of their runs.
        size_t running = 0;
        for (int i = 0; i < 2000 && (running = processes_with(mark).size()) < 4; i++)
            usleep(10000);
        EXPECT_GE(running, 4u) << "round " << round << ": the slots did not start";
        usleep(static_cast<useconds_t>(random() % 1500000));
        kill(p.pid(), SIGKILL);
        EXPECT_TRUE(p.wait(std::chrono::seconds(5)));
        std::vector<pid_t> left = processes_with(mark);
        for (int i = 0; i < 1000 && !left.empty(); i++) {
            usleep(10000);
            left = processes_with(mark);
        }
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived round " << round;
        for (const auto &name : listing("/tmp"))
            EXPECT_NE(name.rfind("quillbench.", 0), 0u) << "round " << round << ": " << name;
        EXPECT_FALSE(exists("/tmp/cmd_pipe")) << "round " << round;
    }
}

// A bad station file is refused at its place, with exit status 2, and
// nothing starts.
TEST_F(StationTest, BadStationFilesAreRefusedAtTheirPlace)
{
    struct Case {
        const char *text;
        const char *error; // after "station.toml:"
    };
    const Case cases[] = {
        {"plan = \"p\"\n", "1:1: error: the station has no [[slot]] entries"},
        {"plan = \"p\"\nslot = []\n", "2:8: error: the station has no [[slot]] entries"},
        {"[[slot]]\nname = \"A\"\ncommand = [\"true\"]\n", "1:1: error: the station names no plan"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"no-such-program-qb\", \"{plan}\"]\n",
         "4:12: error: no program no-such-program-qb on PATH"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"/nowhere/quillbench\"]\n",
         "4:12: error: no program /nowhere/quillbench"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"true\"]\n[[slot]]\nname = \"A\"\ncommand = [\"true\"]\n",
         "6:8: error: two slots are named \"A\""},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"true\", \"--board\", \"{board}\"]\n",
         "4:31: error: unknown placeholder {board} (known: {plan}, {serial}, {slot})"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"true\", \"{serial\"]\n", "4:20: error: a '{' without its '}'"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"true\", \"serial}\"]\n", "4:20: error: a '}' without its '{'"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"{slot}\"]\n",
         "4:12: error: the program of a command is named without placeholders"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = \"true --once\"\n", "4:11: error: command must be an argument vector"},
        {"plan = \"p\"\n[[slot]]\nname = \"A B\"\ncommand = [\"true\"]\n", "3:8: error: a slot's name has 1 to 32 letters"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\n", "2:1: error: slot A has no command"},
        {"plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"true\"]\nbaud = 115200\n",
         "5:1: error: unknown key \"baud\" in a [[slot]]"},
        {"plan = \"p\"\ntimeout = 0\n[[slot]]\nname = \"A\"\ncommand = [\"true\"]\n",
         "2:11: error: timeout must be a number of seconds above 0"},
        {"plan = \"p\"\n[[slot]\n", "2:8: error: "},
    };
    for (const auto &c : cases) {
        std::string path = station_file(c.text);
        RunResult r = run(station({path, "--start", "--once"}));
        EXPECT_EQ(r.exit_code, 2) << c.text;
        EXPECT_NE(r.err.find(path + ":" + c.error), std::string::npos) << c.text << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.text;
    }
    RunResult r = run(station({dir_}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(dir_ + ": error: is a directory"), std::string::npos) << r.err;
    r = run(station({"--demo", "3", "--die", "D"}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("no slot D among the 3 slots"), std::string::npos) << r.err;
}

// Without a serial an argument that uses {serial} goes, and an option just
// before a lone one; {{ and }} are braces.
TEST(StationCommand, ArgumentsWithoutTheirSerialAreLeftOut)
{
    std::vector<std::string> command = {"ssh", "b", "run", "{plan}", "--serial", "{serial}", "--tag={serial}", "{{{slot}}}"};
    EXPECT_EQ(fill_command(command, {"p.toml", "A", "SN1"}),
              (std::vector<std::string>{"ssh", "b", "run", "p.toml", "--serial", "SN1", "--tag=SN1", "{A}"}));
    EXPECT_EQ(fill_command(command, {"p.toml", "A", ""}), (std::vector<std::string>{"ssh", "b", "run", "p.toml", "{A}"}));
}

// A command takes answers when --answers and - are two words of it, in
// arguments of their own or inside a shell script; an answers file, or a
// lone - elsewhere, is not the slot's input.
TEST(StationCommand, AnswersOnStandardInputAreSeenInEveryForm)
{
    EXPECT_TRUE(takes_answers({"ssh", "b", "quillbench", "run", "{plan}", "--answers", "-", "--events", "-"}));
    EXPECT_TRUE(takes_answers({"quillbench", "run", "{plan}", "--answers=-"}));
    EXPECT_TRUE(takes_answers({"/bin/sh", "-c", "exec quillbench run {plan} --answers\t- --events -"}));
    EXPECT_TRUE(takes_answers({"ssh", "b", "quillbench run {plan} --answers", "- --events -"}));
    EXPECT_FALSE(takes_answers({"quillbench", "run", "{plan}", "--answers", "/tmp/answers", "--events", "-"}));
    EXPECT_FALSE(takes_answers({"/bin/sh", "-c", "quillbench demo --events - --plain"}));
}

// Lines typed on the terminal: NAME=SERIAL is a scan for the slot's next
// board, NAME starts the slot, an empty line every slot not running. A
// serial is data: slot A's command is a shell, as ssh's remote one is,
// and gets every allowed character intact; one that shell would run is
// refused wherever it comes from.
TEST_F(StationTest, TypedLinesScanSerialsAndStartSlots)
{
    script("board", "echo '{\"event\":\"run_start\",\"at\":0,\"version\":1,\"board\":{\"serial\":\"'\"$1\"'\"},\"tests\":[]}'\n"
                    "echo '{\"event\":\"run_end\",\"at\":0.1,\"ended\":\"complete\",\"outcome\":\"pass\",\"report\":{}}'");
    std::string path = station_file("plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"/bin/sh\", \"-c\", \"" + dir_ +
                                    "/board {serial}\"]\n[[slot]]\nname = \"B\"\ncommand = [\"" + dir_ +
                                    "/board\", \"{serial}\"]\n");
    const std::string owned = "/tmp/owned"; // the test's own /tmp
    RunResult r = run({"/bin/sh", "-c",
                       "printf 'Z\\nA=bad serial\\nA=X;touch${IFS}" + owned + "\\nA=SN.9_a-b:c/d+e\\nA\\n\\n' | "
                       "\"$0\" station \"$1\" --once --serial B=SN-1",
                       program("quillbench"), path});
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto rows = last_rows(r.out);
    EXPECT_EQ(rows["A"].state, "PASS") << r.out;
    EXPECT_EQ(rows["A"].serial, "SN.9_a-b:c/d+e") << "the scan is the next run's serial, intact through the shell";
    EXPECT_EQ(rows["B"].state, "PASS") << r.out;
    EXPECT_EQ(rows["B"].serial, "SN-1");
    EXPECT_NE(r.err.find("quillbench: no slot Z"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("slot A: the serial \"bad serial\" has a space at position 4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("has ';' at position 2"), std::string::npos) << r.err;
    EXPECT_NE(access(owned.c_str(), F_OK), 0) << "a serial ran as a command";

    r = run(station({path, "--once", "--serial", "B=X;touch${IFS}" + owned}));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("--serial B: the serial \"X;touch${IFS}" + owned + "\" has ';' at position 2"), std::string::npos) << r.err;
    EXPECT_NE(access(owned.c_str(), F_OK), 0) << "a serial ran as a command";
}

// SIGTERM ends the station: every slot's group gets TERM, and KILL when it
// holds on; the runs end as error and nothing is left.
TEST_F(StationTest, EndingTheStationEndsEverySlotsGroup)
{
    std::string path = station_file(R"(plan = "p"
[[slot]]
name = "stubborn"
command = ["/bin/sh", "-c", "trap '' TERM; sleep 300 & sleep 300 & wait"]
[[slot]]
name = "plain"
command = ["/bin/sleep", "300"]
)");
    const std::string mark = "QB_END_TEST=" + std::to_string(getpid());
    Process p(station({path, "--start"}), {{"QB_END_TEST", mark.substr(12)}});
    size_t running = 0;
    for (int i = 0; i < 2000 && (running = processes_with(mark).size()) < 6; i++)
        usleep(10000);
    ASSERT_GE(running, 6u) << "station, keeper, two shells' worth of sleeps";
    auto stopped = std::chrono::steady_clock::now();
    kill(p.pid(), SIGTERM);
    ASSERT_TRUE(p.wait(std::chrono::seconds(20)));
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(4)) << "KILL came before the grace was over";
    EXPECT_TRUE(processes_with(mark).empty());
    auto rows = last_rows(p.out());
    EXPECT_EQ(rows["stubborn"].state, "ERROR") << p.out();
    EXPECT_EQ(rows["stubborn"].detail, "the station was stopped");
    EXPECT_EQ(rows["plain"].detail, "the station was stopped");
}

// A PostgreSQL server of the test's own (scripts/pg-test-server.sh), which
// the test may halt and resume, or freeze (SIGSTOP) as a server that stops
// answering mid-query; its processes carry a mark in their environment.
class PgServer {
public:
    explicit PgServer(std::string dir) : dir_(std::move(dir)), mark_(std::to_string(getpid()))
    {
        RunResult r = control("start");
        state_ = read_file(dir_ + "/state");
        if (!ready())
            state_ += r.out + r.err;
    }
    ~PgServer()
    {
        thaw();
        control("stop");
    }
    bool ready() const { return state_.rfind("ready", 0) == 0; }
    const std::string &state() const { return state_; }
    std::string url() const { return "postgresql:///postgres?host=" + dir_ + "&user=quillbench"; }
    bool halt() { return control("halt").exit_code == 0; }
    bool resume() { return control("resume").exit_code == 0; }
    void freeze() { signal_all(SIGSTOP); }
    void thaw() { signal_all(SIGCONT); }
    // Runs stored in all.
    std::string runs(const std::string &column = "COUNT(*)")
    {
        RunResult r = run({psql(), "-h", dir_, "-U", "quillbench", "-d", "postgres", "-Atc", "SELECT " + column + " FROM runs"});
        return r.exit_code == 0 ? r.out : "psql failed: " + r.err;
    }

private:
    RunResult control(const std::string &what)
    {
        return run({QB_SOURCE_DIR "/scripts/pg-test-server.sh", what, dir_}, {{"QB_PG_TEST", mark_}}, std::chrono::seconds(120));
    }
    void signal_all(int sig)
    {
        for (pid_t pid : processes_with("QB_PG_TEST=" + mark_))
            kill(pid, sig);
    }
    static std::string psql()
    {
        return access("/usr/bin/psql", X_OK) == 0 ? "/usr/bin/psql" : "psql";
    }
    std::string dir_, mark_, state_;
};

// The station's page state, as its /state gives it.
nlohmann::json page_state(httplib::Client &page)
{
    auto answer = page.Get("/state");
    return answer && answer->status == 200 ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
}

// The port of the page a station prints as it comes up; 0 when it did not.
int page_port(const Process &station)
{
    std::regex said(R"(station page at http://127\.0\.0\.1:(\d+)/)");
    for (int i = 0; i < 3000; i++) {
        std::smatch m;
        std::string out = station.out();
        if (std::regex_search(out, m, said))
            return std::stoi(m[1]);
        usleep(10000);
    }
    return 0;
}

// No run is lost to a store that goes away: twenty boards go through a
// station whose PostgreSQL server is down for the middle ten; the page
// says how many runs wait, and once the server is back every run is in
// the store exactly once and the spool is empty. The board that dies
// midway is there too, as an error run.
TEST_F(StationTest, RunsWaitInTheSpoolWhileTheStoreIsDown)
{
    PgServer pg(dir_ + "/pg");
    ASSERT_TRUE(pg.ready()) << pg.state();
    std::string spool = dir_ + "/state/spool/station-demo";
    Process p(station({"--demo", "5", "--die", "C", "--duration", "1", "--listen", "127.0.0.1:0", "--store", pg.url(), "--state",
                       dir_ + "/state"}));
    int port = page_port(p);
    ASSERT_GT(port, 0) << p.out() << p.err();
    httplib::Client page("127.0.0.1", port);
    // One round: every slot runs one more board.
    int rounds = 0;
    auto round = [&] {
        auto started = page.Post("/start", "{}", "application/json");
        ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
        ASSERT_EQ(nlohmann::json::parse(started->body)["started"].size(), 5u);
        rounds++;
        for (int i = 0; i < 9000; i++) {
            nlohmann::json state = page_state(page);
            if (state.is_object() &&
                std::all_of(state["slots"].begin(), state["slots"].end(), [&](const auto &s) { return s["runs"] == rounds && s["busy"] == false; }))
                return;
            usleep(10000);
        }
        FAIL() << "a round of runs did not end: " << page_state(page).dump();
    };
    round();
    for (int i = 0; i < 3000 && !listing(spool).empty(); i++)
        usleep(10000);
    ASSERT_EQ(pg.runs(), "5\n");
    ASSERT_TRUE(pg.halt());
    round();
    round();
    nlohmann::json state;
    for (int i = 0; i < 3000 && (state = page_state(page)).value("waiting", 0) != 10; i++)
        usleep(10000);
    EXPECT_EQ(state["waiting_text"], "10 runs waiting for the store") << state.dump();
    EXPECT_EQ(listing(spool).size(), 10u) << testing::PrintToString(listing(spool));
    ASSERT_TRUE(pg.resume());
    round();
    for (int i = 0; i < 6000 && (!listing(spool).empty() || page_state(page).value("waiting", -1) != 0); i++)
        usleep(10000);
    EXPECT_EQ(listing(spool), std::vector<std::string>{});
    EXPECT_EQ(pg.runs(), "20\n");
    EXPECT_EQ(pg.runs("COUNT(DISTINCT run_id)"), "20\n");
    EXPECT_EQ(pg.runs("COUNT(*) FILTER (WHERE serial = 'QBSIM-0003' AND outcome = 'error' AND ended = 'lost') +0"), "4\n");
    kill(p.pid(), SIGTERM);
    EXPECT_TRUE(p.wait(std::chrono::seconds(20)));
}

// A database that stops answering mid-query cannot hold the station: with
// the server frozen, SIGTERM ends the station well within 10 s, and the
// runs the store did not take wait in the spool, where the station's next
// start finds them and stores them.
TEST_F(StationTest, AFrozenStoreDoesNotHoldTheStationsEnd)
{
    PgServer pg(dir_ + "/pg");
    ASSERT_TRUE(pg.ready()) << pg.state();
    std::string spool = dir_ + "/state/spool/station-demo";
    std::vector<std::string> args = {"--demo", "2", "--duration", "1", "--listen", "127.0.0.1:0", "--store", pg.url(),
                                     "--state", dir_ + "/state"};
    auto p = std::make_unique<Process>(station(args));
    int port = page_port(*p);
    ASSERT_GT(port, 0) << p->out() << p->err();
    httplib::Client page("127.0.0.1", port);
    pg.freeze();
    auto started = page.Post("/start", "{}", "application/json");
    ASSERT_TRUE(started && started->status == 200);
    for (int i = 0; i < 9000 && listing(spool).size() < 2; i++)
        usleep(10000);
    ASSERT_EQ(listing(spool).size(), 2u) << page_state(page).dump();
    auto stopping = std::chrono::steady_clock::now();
    kill(p->pid(), SIGTERM);
    ASSERT_TRUE(p->wait(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
    EXPECT_EQ(listing(spool).size(), 2u);
    pg.thaw();

    // The next start stores what waits.
    p = std::make_unique<Process>(station(args));
    for (int i = 0; i < 3000 && !listing(spool).empty(); i++)
        usleep(10000);
    EXPECT_EQ(listing(spool), std::vector<std::string>{});
    EXPECT_EQ(pg.runs(), "2\n");
    kill(p->pid(), SIGTERM);
    EXPECT_TRUE(p->wait(std::chrono::seconds(20)));
}

// The operator answers a board's prompt on the page: the answer reaches
// the run through the slot's command (here a shell) on its standard input,
// and the board's report holds it. A prompt that is not open, and a slot
// whose command takes no answers, refuse one.
TEST_F(StationTest, PageAnswersABoardsPrompt)
{
    script("launcher", "exec " + program("launcher") + " \"$@\"");
    write_file(dir_ + "/plan.toml", "bin = \"" + dir_ + "\"\n[[test]]\nname = \"rail\"\nprompt = \"Measure 3V3\"\n"
                                    "prompt_kind = \"number\"\nprompt_units = \"V\"\nprompt_timeout = 60\n"
                                    "limits = { answer = { min = 3.2, max = 3.4 } }\n");
    std::string path = station_file(R"(
plan = ")" + dir_ + R"(/plan.toml"

[[slot]]
name = "A"
command = ["/bin/sh", "-c", "exec \"$0\" run {plan} --answers - --events - --plain --json )" + dir_ + R"(/A.json", ")" +
                                    program("quillbench") + R"("]

[[slot]]
name = "B"
command = [")" + program("quillbench") + R"(", "run", "{plan}", "--events", "-"]
)");
    Process p(station({path, "--listen", "127.0.0.1:0"}));
    int port = page_port(p);
    ASSERT_GT(port, 0) << p.out() << p.err();
    httplib::Client page("127.0.0.1", port);
    auto started = page.Post("/start/A", "{}", "application/json");
    ASSERT_TRUE(started && started->status == 200);
    nlohmann::json prompts;
    for (int i = 0; i < 3000 && (prompts = page_state(page)["slots"][0]["prompts"]).empty(); i++)
        usleep(10000);
    ASSERT_EQ(prompts.size(), 1u) << page_state(page).dump();
    EXPECT_EQ(prompts[0]["test"], "rail");
    EXPECT_EQ(prompts[0]["kind"], "number");
    EXPECT_EQ(prompts[0]["units"], "V");
    long id = prompts[0]["id"];
    auto post_answer = [&](const char *slot, long prompt, const char *text) {
        return page.Post(std::string("/answer/") + slot, nlohmann::json{{"prompt", prompt}, {"answer", text}}.dump(),
                         "application/json");
    };
    auto refused = post_answer("A", id + 1, "3.31");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << refused->body;
    refused = post_answer("B", 1, "3.31");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_NE(refused->body.find("give it --answers -"), std::string::npos) << refused->body;
    auto answered = post_answer("A", id, "3.31");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200) << answered->body;
    nlohmann::json slot;
    for (int i = 0; i < 3000 && (slot = page_state(page)["slots"][0])["runs"] != 1; i++)
        usleep(10000);
    EXPECT_EQ(slot["state"], "pass") << slot.dump();
    nlohmann::json report = nlohmann::json::parse(read_file(dir_ + "/A.json"), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["tests"][0]["prompt"]["answer"], "3.31");
    EXPECT_EQ(report["tests"][0]["prompt"]["via"], "answers");
    EXPECT_NE(p.out().find("? Measure 3V3"), std::string::npos) << p.out();
    kill(p.pid(), SIGTERM);
    EXPECT_TRUE(p.wait(std::chrono::seconds(20)));
}

// Where the page listens, and whether that is this machine only: anything
// else needs a token.
TEST(StationListen, AddressesAndLoopback)
{
    struct Case {
        const char *text;
        bool valid;
        const char *host;
        int port;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true}, {"127.3.4.5:0", true, "127.3.4.5", 0, true},
        {"localhost:80", true, "localhost", 80, true},      {"[::1]:8080", true, "::1", 8080, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},     {":8080", true, "0.0.0.0", 8080, false},
        {"10.0.0.2:8080", true, "10.0.0.2", 8080, false},   {"128.0.0.1:1", true, "128.0.0.1", 1, false},
        {"[::]:8080", true, "::", 8080, false},             {"::1:8080", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},                 {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},           {"127.0.0.1:80x", false, "", 0, false},
    };
    for (const auto &c : cases) {
        std::string host;
        int port = -1;
        EXPECT_EQ(split_listen(c.text, host, port), c.valid) << c.text;
        if (!c.valid)
            continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(loopback_host(host), c.loopback) << c.text;
    }
}

// The station's peak resident size (VmHWM), in kB.
long peak_kb(pid_t pid)
{
    std::smatch m;
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    return std::regex_search(status, m, std::regex(R"(VmHWM:\s+([0-9]+) kB)")) ? std::stol(m[1]) : -1;
}

// A client on a raw socket, as a hostile one would be: it sends what it
// likes, reads when it likes and holds its connection open.
class RawClient {
public:
    explicit RawClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool send_all(const std::string &data) const
    {
        return fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Sends `head` and then `body_bytes` of body (chunked when asked) as
    // fast as the station takes them, reading all the while: the status of
    // the answer (0: none) and how long it took to come.
    std::pair<int, std::chrono::milliseconds> send_while_reading(const std::string &head, size_t body_bytes, bool chunked)
    {
        const std::string piece(65536, 'x');
        std::string pending = head;
        size_t body_left = body_bytes;
        bool sending = true;
        auto begun = std::chrono::steady_clock::now();
        while (fd_ >= 0 && std::chrono::steady_clock::now() - begun < std::chrono::seconds(10)) {
            if (pending.empty() && body_left > 0) {
                size_t n = std::min(body_left, piece.size());
                pending = chunked ? hex(n) + "\r\n" + piece.substr(0, n) + "\r\n" : piece.substr(0, n);
                body_left -= n;
                if (chunked && body_left == 0)
                    pending += "0\r\n\r\n";
            }
            sending = sending && !pending.empty();
            pollfd fds = {fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
            if (poll(&fds, 1, 100) <= 0)
                continue;
            if ((fds.revents & POLLOUT) != 0) {
                ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    pending.erase(0, static_cast<size_t>(n));
                else if (errno != EAGAIN)
                    sending = false; // the station closed: what it said is still to be read
            }
            if ((fds.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                int status = read_status(std::chrono::milliseconds(0));
                if (status != 0)
                    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)};
                if (closed_)
                    break;
            }
        }
        return {0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)};
    }

    // The status of the answer once its first line is in, or 0.
    int read_status(std::chrono::milliseconds limit)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::smatch m;
            if (std::regex_search(received_, m, std::regex("^HTTP/1\\.1 ([0-9]{3}) ")))
                return std::stoi(m[1]);
            if (!receive(until))
                return 0;
        }
    }

    // Whether the station closes the connection within `limit` (what it
    // sends until then is read).
    bool closed_within(std::chrono::milliseconds limit)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!closed_ && receive(until)) {
        }
        return closed_;
    }

    const std::string &received() const { return received_; }

private:
    static std::string hex(size_t n)
    {
        char text[32];
        snprintf(text, sizeof text, "%zx", n);
        return text;
    }

    bool receive(std::chrono::steady_clock::time_point until)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd fds = {fd_, POLLIN, 0};
        if (fd_ < 0 || closed_ || poll(&fds, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == EAGAIN))
            closed_ = true;
        if (n > 0)
            received_.append(buf, static_cast<size_t>(n));
        return n > 0;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

// The fastest of three tries of `request`, so that one hiccup of a busy
// machine does not count.
template <class F>
std::chrono::milliseconds fastest_of_three(F request)
{
    auto best = std::chrono::milliseconds::max();
    for (int i = 0; i < 3; i++) {
        auto begun = std::chrono::steady_clock::now();
        request();
        best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun));
    }
    return best;
}

// With a token the station shows nothing of its own to whoever lacks it,
// reads included; a browser logs in once for a session cookie, a script
// sends the token. The page answers its own requests only, starts what it
// is asked to once, and no page or log shows the token.
TEST_F(StationTest, PageWantsItsTokenForEveryRequestAndLogsInOnce)
{
    script("slow", "echo '{\"event\":\"run_start\",\"at\":0,\"version\":1,\"board\":{\"serial\":\"SN-7\"},\"tests\":[]}'; exec sleep 300");
    std::string slots = "[[slot]]\nname = \"A\"\ncommand = [\"" + dir_ + "/slow\"]\n[[slot]]\nname = \"B\"\ncommand = [\"" + dir_ +
                        "/slow\"]\n";
    write_file(dir_ + "/open.toml", "name = \"line-3-station\"\nplan = \"plan-of-line-3\"\n" + slots);
    RunResult refused = run(station({dir_ + "/open.toml", "--listen", "0.0.0.0:0"}));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("needs --token FILE"), std::string::npos) << refused.err;

    // The station's own file names its page and token, as a service's does.
    const std::string token = "k3y-of-the-line-0815";
    write_file(dir_ + "/token", token + "\n");
    std::string path = station_file("name = \"line-3-station\"\nplan = \"plan-of-line-3\"\nlisten = \"127.0.0.1:0\"\ntoken = \"" + dir_ +
                                    "/token\"\n" + slots);
    const std::string mark = "QB_PAGE_TEST=" + std::to_string(getpid());
    Process p(station({path}), {{"QB_PAGE_TEST", mark.substr(13)}});
    int port = page_port(p);
    ASSERT_NE(port, 0) << p.out() << p.err();
    httplib::Client page("127.0.0.1", port);
    page.set_read_timeout(std::chrono::seconds(5));
    httplib::Headers with_token = {{"Authorization", "Bearer " + token}};

    EXPECT_EQ(page.Get("/favicon.ico", with_token)->status, 404);
    EXPECT_EQ(page.Get("/start/A", with_token)->status, 404);
    EXPECT_EQ(page.Post("/start/A", "{}", "application/json")->status, 403);
    EXPECT_EQ(page.Post("/start/A", httplib::Headers{{"Authorization", "Bearer " + token + "x"}}, "{}", "application/json")->status,
              403);
    EXPECT_EQ(page.Post("/start/A", with_token, "start", "text/plain")->status, 415);
    EXPECT_EQ(page.Post("/start/Z", with_token, "{}", "application/json")->status, 404);
    EXPECT_EQ(page.Post("/serial/A", with_token, R"({"serial": "has space"})", "application/json")->status, 400);
    auto scan = page.Post("/serial/A", with_token, R"({"serial": "X;touch${IFS}/tmp/owned"})", "application/json");
    EXPECT_EQ(scan->status, 400);
    EXPECT_NE(scan->body.find("has ';' at position 2"), std::string::npos) << scan->body;
    EXPECT_EQ(page.Post("/serial/A", with_token, R"({"serial": "SN-7"})", "application/json")->status, 200);
    EXPECT_EQ(page.Post("/start/A", with_token, "{}", "application/json")->status, 200);
    EXPECT_EQ(page.Post("/start/A", with_token, "{}", "application/json")->status, 409);

    nlohmann::json state;
    for (int i = 0; i < 500; i++) {
        state = nlohmann::json::parse(page.Get("/state", with_token)->body);
        if (state["slots"][0]["serial"] == "SN-7")
            break;
        usleep(10000);
    }
    EXPECT_EQ(state["slots"][0]["state"], "running") << state.dump();
    EXPECT_EQ(state["slots"][0]["serial"], "SN-7");
    EXPECT_EQ(state["token"], true);

    // Without the token (or with a wrong one, or a made-up session): the
    // login page or a refusal, and nothing of the station's.
    for (const httplib::Headers &stranger :
         {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer " + token + "x"}},
          httplib::Headers{{"Cookie", "quillbench_session=" + std::string(64, '0')}}}) {
        for (const char *route : {"/", "/state", "/events", "/start/A"}) {
            auto got = page.Get(route, stranger);
            ASSERT_TRUE(got) << route;
            EXPECT_EQ(got->status, 401) << route;
            for (const char *secret : {"SN-7", "plan-of-line-3", "line-3-station", "running", token.c_str()})
                EXPECT_EQ(got->body.find(secret), std::string::npos) << route << " shows " << secret;
        }
    }
    auto login_page = page.Get("/");
    EXPECT_NE(login_page->body.find(R"(<form method="post" action="login">)"), std::string::npos) << login_page->body;

    // A wrong token gets no session; the right one a cookie for the
    // browser's session only, out of scripts' reach, never sent by other
    // sites.
    auto wrong = page.Post("/login", "token=" + token + "x", "application/x-www-form-urlencoded");
    EXPECT_EQ(wrong->status, 403);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    auto login = [&] {
        auto in = page.Post("/login", "token=" + httplib::detail::encode_query_param(token), "application/x-www-form-urlencoded");
        EXPECT_EQ(in->status, 303);
        return in->get_header_value("Set-Cookie");
    };
    std::string set_cookie = login();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(set_cookie, m, std::regex("(quillbench_session=[0-9a-f]{64}); (.*)"))) << set_cookie;
    std::string attributes = m[2];
    for (const char *attribute : {"HttpOnly", "SameSite=Strict", "Path=/"})
        EXPECT_NE(attributes.find(attribute), std::string::npos) << set_cookie;
    EXPECT_EQ(attributes.find("Max-Age"), std::string::npos) << set_cookie;
    EXPECT_EQ(attributes.find("Expires"), std::string::npos) << set_cookie;
    httplib::Headers with_cookie = {{"Cookie", "theme=dark; " + std::string(m[1])}};
    auto home = page.Get("/", with_cookie);
    EXPECT_EQ(home->status, 200);
    EXPECT_NE(home->body.find("<main id=\"slots\">"), std::string::npos);
    EXPECT_EQ(home->body.find(token), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(page.Get("/state", with_cookie)->body)["slots"][0]["serial"], "SN-7");
    for (const httplib::Headers &known : {with_cookie, with_token}) {
        std::string first_event;
        page.Get("/events", known, [&](const char *data, size_t size) {
            first_event.append(data, size);
            return first_event.find("\n\n") == std::string::npos;
        });
        EXPECT_NE(first_event.find("data: {"), std::string::npos) << first_event;
        EXPECT_NE(first_event.find("SN-7"), std::string::npos) << first_event;
    }
    auto all = page.Post("/start", with_cookie, "{}", "application/json");
    EXPECT_EQ(all->status, 200);
    EXPECT_EQ(nlohmann::json::parse(all->body)["started"], nlohmann::json::array({"B"}));
    EXPECT_EQ(page.Post("/start", with_token, "{}", "application/json")->status, 409);

    // Logins are bounded: enough new ones push the oldest out.
    std::string last;
    for (int i = 0; i < 64; i++)
        last = login();
    EXPECT_EQ(page.Get("/state", with_cookie)->status, 401);
    EXPECT_EQ(page.Get("/state", {{"Cookie", last.substr(0, last.find(';'))}})->status, 200);

    kill(p.pid(), SIGTERM);
    ASSERT_TRUE(p.wait(std::chrono::seconds(15)));
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_EQ(p.out().find(token), std::string::npos);
    EXPECT_EQ(p.err().find(token), std::string::npos);
    EXPECT_TRUE(processes_with(mark).empty()) << "the slots' commands outlived the station";
}

// No page of the station's can be framed, every answer says so, and the
// page's inline style and script run under a nonce of that answer only.
TEST_F(StationTest, PageCannotBeFramedAndRunsOnlyItsOwnScript)
{
    Process p(station({"--demo", "1", "--listen", "127.0.0.1:0"}));
    int port = page_port(p);
    ASSERT_NE(port, 0) << p.out() << p.err();
    httplib::Client page("127.0.0.1", port);
    std::vector<std::string> nonces;
    for (int i = 0; i < 2; i++) {
        auto home = page.Get("/");
        ASSERT_TRUE(home);
        std::string policy = home->get_header_value("Content-Security-Policy");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src 'nonce-([0-9a-f]{32})'"))) << policy;
        nonces.push_back(m[1]);
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_EQ(count_of(home->body, "<script nonce=\"" + nonces.back() + "\">"), 1u);
        EXPECT_EQ(count_of(home->body, "<style nonce=\"" + nonces.back() + "\">"), 1u);
        EXPECT_EQ(count_of(home->body, "<script"), 1u);
    }
    EXPECT_NE(nonces[0], nonces[1]);
    for (const char *route : {"/", "/state", "/favicon.ico"}) {
        auto got = page.Get(route);
        ASSERT_TRUE(got) << route;
        EXPECT_NE(got->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos) << route;
        EXPECT_EQ(got->get_header_value("X-Frame-Options"), "DENY") << route;
        EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff") << route;
        EXPECT_EQ(got->get_header_value("Referrer-Policy"), "no-referrer") << route;
    }
}

// Bodies over 4 KiB are refused as soon as their head is read, or as soon
// as 4 KiB of a chunked one came; a client without the token is refused
// before its body; a head without end is cut. The station's memory
// stays small through all of it.
TEST_F(StationTest, PageRefusesBigBodiesBeforeReadingThem)
{
    const std::string token = "k3y-of-the-line-0815";
    write_file(dir_ + "/token", token + "\n");
    for (bool with_token : {true, false}) {
        std::vector<std::string> args = {"--demo", "1", "--listen", "127.0.0.1:0"};
        if (with_token)
            args.insert(args.end(), {"--token", dir_ + "/token"});
        Process p(station(args));
        int port = page_port(p);
        ASSERT_NE(port, 0) << p.out() << p.err();
        // Its growth is what counts: a sanitizer's build starts far bigger.
        const long before = peak_kb(p.pid());
        const std::string bearer = "Authorization: Bearer " + token + "\r\n";
        const size_t big = 32 * 1000 * 1000;
        for (const std::string &who : {std::string(), bearer}) {
            for (bool chunked : {false, true}) {
                std::string head = "POST /serial/A HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + who +
                                   (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(big) + "\r\n") +
                                   "\r\n";
                RawClient client(port);
                auto [status, took] = client.send_while_reading(head, big, chunked);
                std::string what = (with_token ? "station with a token, " : "station without, ") +
                                   std::string(who.empty() ? "no token, " : "token, ") + (chunked ? "chunked" : "with a length");
                // A chunked body says its size only as it comes: a client
                // without the token is refused before any of it.
                EXPECT_EQ(status, with_token && who.empty() && chunked ? 403 : 413) << what;
                EXPECT_LT(took, std::chrono::seconds(1)) << what;
            }
        }
        // A small chunked body is a body like any other.
        RawClient small(port);
        small.send_all("POST /serial/A HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + bearer +
                       "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"se\r\nf\r\nrial\": \"SN-12\"}\r\n0\r\n\r\n");
        EXPECT_EQ(small.read_status(std::chrono::seconds(5)), 200) << small.received();

        if (with_token) {
            // The body is announced and never sent: the refusal cannot have
            // waited for it.
            RawClient stranger(port);
            stranger.send_all("POST /start/A HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 4000\r\n\r\n");
            auto begun = std::chrono::steady_clock::now();
            EXPECT_EQ(stranger.read_status(std::chrono::seconds(5)), 403) << stranger.received();
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
        }
        // A request line that never ends is cut off, not kept.
        RawClient endless(port);
        auto [status, took] = endless.send_while_reading("GET /", big, false);
        EXPECT_TRUE(endless.closed_within(std::chrono::milliseconds(0))) << status;
        EXPECT_LT(took, std::chrono::seconds(1));

        long peak = peak_kb(p.pid());
        EXPECT_GT(before, 0);
        EXPECT_LT(peak - before, 16 * 1024) << "kB grown at the peak, from " << before;
        kill(p.pid(), SIGTERM);
        EXPECT_TRUE(p.wait(std::chrono::seconds(15)));
    }
}

// Event streams are capped, and one past the cap is refused and closed, so
// that the page, /state and the starts still answer at once while a
// hundred clients hold streams open; a stream whose client went away gives
// its place up.
TEST_F(StationTest, PageAnswersWhileAHundredClientsFollowIt)
{
    script("slow", "echo '{\"event\":\"run_start\",\"at\":0,\"version\":1,\"board\":{\"serial\":\"SN-7\"},\"tests\":[]}'; exec sleep 300");
    std::string path = station_file("plan = \"p\"\n[[slot]]\nname = \"A\"\ncommand = [\"" + dir_ + "/slow\"]\n");
    Process p(station({path, "--listen", "127.0.0.1:0"}));
    int port = page_port(p);
    ASSERT_NE(port, 0) << p.out() << p.err();

    std::vector<std::unique_ptr<RawClient>> followers;
    for (int i = 0; i < 100; i++) {
        followers.push_back(std::make_unique<RawClient>(port));
        followers.back()->send_all("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // One deadline for all, so that a station that never answers fails
    // the test in bounded time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    size_t following = 0, refused = 0;
    for (auto &follower : followers) {
        int status = follower->read_status(left());
        if (status == 200) {
            following++;
        } else if (status == 503) {
            EXPECT_TRUE(follower->closed_within(left())) << "a refused stream holds its connection";
            refused++;
        }
    }
    EXPECT_EQ(following, 32u);
    EXPECT_EQ(refused, 68u);

    httplib::Client page("127.0.0.1", port);
    page.set_read_timeout(std::chrono::seconds(5));
    std::string failures;
    auto took = fastest_of_three([&] {
        auto got = page.Get("/");
        failures += got && got->status == 200 ? "" : "GET / ";
    });
    EXPECT_LT(took, std::chrono::milliseconds(200)) << "GET /";
    took = fastest_of_three([&] {
        auto got = page.Get("/state");
        failures += got && got->status == 200 ? "" : "GET /state ";
    });
    EXPECT_LT(took, std::chrono::milliseconds(200)) << "GET /state";
    took = fastest_of_three([&] {
        auto got = page.Post("/start/A", "{}", "application/json");
        failures += got && (got->status == 200 || got->status == 409) ? "" : "POST /start/A ";
    });
    EXPECT_LT(took, std::chrono::milliseconds(200)) << "POST /start/A";
    EXPECT_EQ(failures, "");

    // One follower leaves: its place goes to the next.
    for (auto &follower : followers) {
        if (follower->received().rfind("HTTP/1.1 200", 0) == 0) {
            follower.reset();
            break;
        }
    }
    int status = 0;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status != 200 && left().count() > 0) {
        RawClient next(port);
        next.send_all("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        status = next.read_status(left());
        if (status != 200)
            usleep(100000);
    }
    EXPECT_EQ(status, 200) << "the place of a gone follower stayed taken";
    kill(p.pid(), SIGTERM);
    EXPECT_TRUE(p.wait(std::chrono::seconds(15)));
}

} // namespace
