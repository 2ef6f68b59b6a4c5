// Whole-program tests of the launcher with the stand-in program qbt_case.
#include "test_case.h"
#include "testbed.h"

#include <climits>
#include <cstring>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace qbtest;

namespace {

struct Record {
    std::string program;
    int test_id;
    int no_wait_a = 0;
    int no_wait_b = 0;
};

// Builds the shared-memory table the launcher reads, one test_case for each Record, in order.
std::vector<test_case> records(const std::vector<Record> &list)
{
    std::vector<test_case> table(list.size());
    for (size_t i = 0; i < list.size(); i++) {
        memset(&table[i], 0xa5, sizeof table[i]); // front-end bytes the launcher must ignore
        memset(table[i].program, 0, sizeof table[i].program);
        // Copies at most the size of the program field; a name that fills the field is left
        // without a terminator, which the 20-character test below needs, while 19 characters keep
        // the zero byte after them.
        memcpy(table[i].program, list[i].program.data(), std::min(list[i].program.size(), sizeof table[i].program));
        table[i].test_id = list[i].test_id;
        table[i].no_wait_a = list[i].no_wait_a;
        table[i].no_wait_b = list[i].no_wait_b;
    }
    return table;
}

// Launcher runs see the stand-in under extra names from a scratch bin dir.
class LauncherTest : public testing::Test {
protected:
    void SetUp() override
    {
        QB_NEED_SANDBOX();
        bin = scratch_dir("bin");
        // The scratch bin directory comes first in PATH, so an alias made there is found before
        // anything of the same name in bin_dir.
        env["PATH"] = bin + ":" + bin_dir() + ":/usr/bin:/bin";
    }

    void alias(const std::string &name) { ASSERT_EQ(symlink(program("qbt_case").c_str(), (bin + "/" + name).c_str()), 0); }

    RunResult launch(const std::vector<std::string> &args) { return run(argv(args), env); }

    std::vector<std::string> argv(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {program("launcher")};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // Runs a table through the launcher with pass value 1 and script id 2.
    RunResult launch_table(const std::vector<Record> &list, const std::string &count = "")
    {
        auto table = records(list);
        // Kept in the fixture so the segment outlives the launcher run; a later launch_table in
        // the same test replaces it.
        shm = std::make_unique<Shm>(table.data(), table.size() * sizeof(test_case));
        // The pass value and script id show up in every result as args=1,2,<test id>.
        return launch({"1", "2", count.empty() ? std::to_string(list.size()) : count, std::to_string(shm->id())});
    }

    std::string bin;
    Env env;
    std::unique_ptr<Shm> shm;
};


} // namespace

TEST_F(LauncherTest, TooFewArgumentsStopBeforeTheChannelIsOpened)
{
    // The number in the message is the argument count including the program name: three arguments
    // give #4, none give #1.
    RunResult r = launch({"1", "2", "3"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err + "launcher: invalid parameters count #4\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists("/tmp/cmd_pipe"));

    r = launch({});
    EXPECT_EQ(r.err, err + "launcher: invalid parameters count #1\n");
}

TEST_F(LauncherTest, HandsOnCanonicalDecimalArgumentsAndIgnoresAFifth)
{
    ResultPipe pipe;
    auto table = records({{"qbt_case", 5}});
    Shm segment(table.data(), sizeof(test_case));
    // "007" arrives as 7 and "+12abc" as 12, so leading zeros, a plus sign and trailing letters
    // are dropped; the fifth argument changes nothing.
    RunResult r = launch({"007", "+12abc", "1", std::to_string(segment.id()), "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"5 0 args=7,12,5 name=qbt_case", "done"}));
    // The child writes "starting" after the fork: it may come after "wait".
    const std::string head = msg + "launcher: runing...\n" + dbg + "launcher: total test cases #1\n";
    const std::string starting = msg + "launcher: starting qbt_case\n";
    const std::string waiting = msg + "launcher: wait qbt_case completion\n";
    EXPECT_TRUE(r.out == head + starting + waiting || r.out == head + waiting + starting) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(LauncherTest, ValuesThatNeedElevenCharactersArriveWhole)
{
    ResultPipe pipe;
    auto table = records({{"qbt_case", INT_MIN}});
    Shm segment(table.data(), sizeof(test_case));
    // -2147483648 is eleven characters, the longest an int can print; the test id is INT_MIN too.
    RunResult r = launch({"2147483647", "-2147483648", "1", std::to_string(segment.id())});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                "-2147483648 0 args=2147483647,-2147483648,-2147483648 name=qbt_case", "done"}));
}

TEST_F(LauncherTest, ZeroOrNonNumericCountStopsWithoutDone)
{
    // Both counts end with 255 and nothing at all on the result channel, not even "done".
    for (const char *count : {"0", "none"}) {
        ResultPipe pipe;
        RunResult r = launch_table({{"qbt_case", 1}}, count);
        EXPECT_EQ(r.exit_code, 255) << count;
        EXPECT_EQ(r.err, err + "launcher: no test cases will be launched\n") << count;
        EXPECT_EQ(pipe.raw(), "") << count;
    }
}

TEST_F(LauncherTest, NegativeCountStartsNothingAndWritesDone)
{
    ResultPipe pipe;
    // A negative count still prints its total and writes "done", with exit code 0.
    RunResult r = launch_table({{"qbt_case", 1}}, "-1");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, msg + "launcher: runing...\n" + "quillbench(debug): launcher: total test cases #-1\n");
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"done"});
}

TEST_F(LauncherTest, UnattachableTableStopsWithTheSystemError)
{
    ResultPipe pipe;
    // 2147483000 names no segment that can be attached, so the launcher ends with the EINVAL text
    // before writing any result.
    RunResult r = launch({"1", "2", "3", "2147483000"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err +
                         "launcher: attach the share memory segment for test case basic information "
                         "failed(Invalid argument)\n");
    EXPECT_EQ(pipe.raw(), "");
}

TEST_F(LauncherTest, RecordsWithoutProgramGiveBareFailures)
{
    ResultPipe pipe;
    // Each record with an empty program gives "<id> 1" and no "starting" message.
    RunResult r = launch_table({{"", 0}, {"", -3}, {"", 9}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"0 1", "-3 1", "9 1", "done"}));
    EXPECT_EQ(count_of(r.out, "starting"), 0u);
}

TEST_F(LauncherTest, MissingProgramFailsInTheChildAndTheRunGoesOn)
{
    ResultPipe pipe;
    RunResult r = launch_table({{"no_such_program", 4}, {"qbt_case", 6}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"4 1", "6 0 args=1,2,6 name=qbt_case", "done"}));
    EXPECT_NE(r.out.find(msg + "launcher: starting no_such_program\n"), std::string::npos);
    // The child prints why exec failed and exits 255, which the launcher reports as "error in
    // process <pid>(255)"; the parent writes "4 1" and goes on to the next record.
    EXPECT_NE(r.err.find(err + "launcher: can't run no_such_program(No such file or directory)\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(launcher: error in process \d+\(255\)\n)")));
}

TEST_F(LauncherTest, AbnormalEndsAreReportedOnTheConsoleOnly)
{
    env["QBT_CASE_1"] = "exit=3";
    env["QBT_CASE_2"] = "signal=9";
    env["QBT_CASE_3"] = "exit=0";
    ResultPipe pipe;
    RunResult r = launch_table({{"qbt_case", 1}, {"qbt_case", 2}, {"qbt_case", 3}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"done"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.err, m, std::regex(R"(error in process \d+\(3\)\n)")));
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(error in process \d+\(0\)\n)")));
    // Exactly two "error in process" lines, one with (3) and one with (0): the case killed by
    // signal 9 adds no such line.
    EXPECT_EQ(count_of(r.err, "error in process"), 2u);
}

TEST_F(LauncherTest, BackgroundCasesAreWaitedForNewestFirstAfterTheLastRecord)
{
    alias("case_a");
    alias("case_b");
    alias("case_c");
    // case_a, in the background, reports only after case_c has.
    env["QBT_CASE_10"] = "await=/tmp/case_c.done;report";
    env["QBT_CASE_11"] = "sleep=400;report";
    env["QBT_CASE_12"] = "report;mark=/tmp/case_c.done";
    ResultPipe pipe;
    // case_a waits for the file that case_c creates after its report, so case_a's line can come
    // only third; the launcher must let case_a run on without waiting for it.
    RunResult r = launch_table({{"case_a", 10, 0, 1}, {"case_b", 11}, {"case_c", 12, -7, 0}});
    EXPECT_EQ(r.exit_code, 0);
    // case_c starts only after the foreground case_b has ended.
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"11 0 args=1,2,11 name=case_b", "12 0 args=1,2,12 name=case_c",
                                                      "10 0 args=1,2,10 name=case_a", "done"}));
    // "starting" is written by the child after the fork, "wait" by the
    // launcher itself: only these orders hold whatever the scheduler does.
    auto in_order = [&](std::vector<std::string> steps) {
        // Each step is searched from where the previous one was found; a missing step stops the
        // lambda with a failure that shows the whole output.
        size_t at = 0;
        for (const auto &step : steps) {
            size_t found = r.out.find(step, at);
            ASSERT_NE(found, std::string::npos) << step << " after offset " << at << " in\n" << r.out;
            at = found;
        }
    };
    in_order({"wait case_b completion", "wait case_c completion", "wait case_a completion"});
    in_order({"starting case_b", "starting case_c"});
    in_order({"wait case_b completion", "starting case_c"});
    // A case started in the background is still started only once.
    EXPECT_EQ(count_of(r.out, "starting case_a\n"), 1u);
}

TEST_F(LauncherTest, ConsoleToAFileHoldsEveryMessageOnce)
{
    alias("case_a");
    env["QBT_CASE_1"] = "print=child says hi";
    ResultPipe pipe;
    auto table = records({{"case_a", 1, 1, 0}, {"qbt_case", 2}, {"missing_prog", 3}});
    Shm segment(table.data(), table.size() * sizeof(test_case));
    std::string log = scratch_dir("log") + "/console.txt";
    // stdout goes to a file through the shell, so it is fully buffered; a message still in the
    // buffer when the launcher forks would show up twice, which the counts below catch.
    RunResult r = run({"/bin/sh", "-c", program("launcher") + " 0 0 3 " + std::to_string(segment.id()) + " >" + log},
                      env);
    EXPECT_EQ(r.exit_code, 0);
    std::string out = read_file(log);
    for (const char *line : {"launcher: runing...\n", "launcher: total test cases #3\n", "launcher: starting case_a\n",
                             "launcher: starting qbt_case\n", "launcher: wait qbt_case completion\n",
                             "launcher: starting missing_prog\n", "launcher: wait missing_prog completion\n",
                             "launcher: wait case_a completion\n", "child says hi\n"})
        EXPECT_EQ(count_of(out, line), 1u) << line << " in\n" << out;
    EXPECT_EQ(pipe.lines().back(), "done");
}

TEST_F(LauncherTest, NineteenCharacterNameIsStarted)
{
    // 19 characters plus the terminator fill the 20-byte program field exactly.
    const std::string name = "abcdefghijklmnopqrs";
    ASSERT_EQ(name.size(), 19u);
    alias(name);
    ResultPipe pipe;
    RunResult r = launch_table({{name, 8}});
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"8 0 args=1,2,8 name=" + name, "done"}));
}

TEST_F(LauncherTest, ProgramFieldWithoutTerminatorIsRefused)
{
    alias("abcdefghijklmnopqrs");
    ResultPipe pipe;
    // The 19-character alias exists, so the run would start it if the unterminated name were cut
    // short; only qbt_case is started.
    RunResult r = launch_table({{"abcdefghijklmnopqrst", 7}, {"qbt_case", 8}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"7 1", "8 0 args=1,2,8 name=qbt_case", "done"}));
    EXPECT_EQ(r.err, err + "launcher: program of test case 7 is not terminated within 20 bytes\n");
    EXPECT_EQ(count_of(r.out, "starting"), 1u);
}

TEST_F(LauncherTest, CountBeyondTheSegmentIsNeverRead)
{
    ResultPipe pipe;
    // Only two records lie in the segment: rows 0 and 1 run, and rows #2 to #4 of the count of 5
    // are reported and never read.
    RunResult r = launch_table({{"qbt_case", 1}, {"", 2}}, "5");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"1 0 args=1,2,1 name=qbt_case", "2 1", "done"}));
    EXPECT_EQ(r.err, err + "launcher: test cases #2 to #4 lie outside the share memory segment\n");
}

TEST_F(LauncherTest, PlantedSymlinkAtTheChannelStopsTheLauncher)
{
    std::string dir = scratch_dir("planted");
    write_file(dir + "/victim", "intact\n");
    // The symlink makes the launcher end with exit 255 and the ELOOP text, and the file it points
    // to must keep its content.
    ASSERT_EQ(symlink((dir + "/victim").c_str(), "/tmp/cmd_pipe"), 0);
    RunResult r = launch_table({{"qbt_case", 1}});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err + "can't open /tmp/cmd_pipe(Too many levels of symbolic links)\n");
    EXPECT_EQ(read_file(dir + "/victim"), "intact\n");
}

TEST_F(LauncherTest, WithoutAFifoTheLinesLandInAnOrdinaryFile)
{
    // With nothing at the path, the lines end up in an ordinary file there, one per record and
    // then "done".
    unlink("/tmp/cmd_pipe");
    RunResult r = launch_table({{"", 3}, {"", 9}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file("/tmp/cmd_pipe"), "3 1\n9 1\ndone\n");
}
