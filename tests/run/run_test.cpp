// Whole runs of quillbench in the private root: verdicts, wrappers,
// timeouts, reports, exit statuses, and that nothing is left behind (no
// segment, no FIFO, no temporary directory, no process) after success,
// setup errors, SIGINT and SIGTERM. Test programs are small shell scripts.
#include "testbed.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <map>
#include <regex>
#include <sys/ioctl.h>
#include <random>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qbtest;

namespace {

class FrontendRun : public testing::Test {
protected:
    void SetUp() override
    {
        QB_NEED_SANDBOX();
        dir_ = scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
        bin_ = dir_ + "/bin";
        make_dirs(bin_);
        ASSERT_EQ(symlink(program("launcher").c_str(), (bin_ + "/launcher").c_str()), 0);
        // say TEXT...: reports each argument as a line; "FAIL" gives a bare
        // failure, "FAIL:why" a failure with reason, "sleep:N" sleeps,
        // "echo:TEXT" writes TEXT on the console, "exit:N" exits with N,
        // "segv" dies of SIGSEGV, "raw:TEXT" writes TEXT as a line of its
        // own and "part:TEXT" writes TEXT without a line feed.
        script("say", R"X(id="$3"; shift 3
for step in "$@"; do
  case "$step" in
    FAIL) printf '%s 1\n' "$id" > /tmp/cmd_pipe ;;
    FAIL:*) printf '%s 1 %s\n' "$id" "${step#FAIL:}" > /tmp/cmd_pipe ;;
    sleep:*) sleep "${step#sleep:}" ;;
    echo:*) echo "${step#echo:}" ;;
    exit:*) exit "${step#exit:}" ;;
    segv) kill -SEGV $$ ;;
    raw:*) printf '%s\n' "${step#raw:}" > /tmp/cmd_pipe ;;
    part:*) printf '%s' "${step#part:}" > /tmp/cmd_pipe ;;
    *) printf '%s 0 %s\n' "$id" "$step" > /tmp/cmd_pipe ;;
  esac
done)X");
        // args: reports its whole argument vector.
        script("args", R"X(printf '%s 0 argc=%s [%s]\n' "$3" "$#" "$*" > /tmp/cmd_pipe)X");
        // hang: notes its pid and sleeps.
        script("hang", R"X(echo $$ >> /tmp/hang.pids; printf '%s 0 hanging\n' "$3" > /tmp/cmd_pipe; sleep 300)X");
        // status N: a stand-alone tool that exits with N.
        script("status", R"X(exit "$1")X");
        // fds: fails when it holds a descriptor of a report.
        script("fds", R"X(if ls -l /proc/$$/fd | grep -q report; then
  printf '%s 1 report open\n' "$3" > /tmp/cmd_pipe
else
  printf '%s 0 clean\n' "$3" > /tmp/cmd_pipe
fi)X");
    }

    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin_ + "/" + name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }

    std::string plan(const std::string &text)
    {
        std::string path = dir_ + "/plan.toml";
        write_file(path, "bin = \"" + bin_ + "\"\n" + text);
        return path;
    }

    RunResult quillbench(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        args.insert(args.begin(), program("quillbench"));
        return run(args, {}, timeout);
    }

    // xmllint's verdict on a JUnit file against the CI schema: empty when valid.
    static std::string schema_errors(const std::string &path)
    {
        RunResult r = run({"/bin/sh", "-c", "xmllint --noout --schema '" QB_JUNIT_XSD "' '" + path + "' 2>&1"});
        return r.exit_code == 0 ? "" : r.out + r.err;
    }

    nlohmann::json json_report()
    {
        return nlohmann::json::parse(read_file(dir_ + "/report.json"));
    }

    // Nothing of a run is left: segments (this IPC namespace is ours), the
    // FIFO, the temporary directory.
    void expect_clean()
    {
        std::string shm = read_file("/proc/sysvipc/shm");
        EXPECT_EQ(count_of(shm, "\n"), 1u) << shm;
        EXPECT_FALSE(exists("/tmp/cmd_pipe"));
        DIR *tmp = opendir("/tmp");
        ASSERT_NE(tmp, nullptr);
        while (dirent *entry = readdir(tmp))
            EXPECT_NE(std::string(entry->d_name).rfind("quillbench.", 0), 0u) << entry->d_name;
        closedir(tmp);
    }

    void expect_no_hang_left()
    {
        for (const auto &line : split_lines(read_file("/tmp/hang.pids"))) {
            pid_t pid = atoi(line.c_str());
            ASSERT_GT(pid, 0);
            // Reaped by now or at least dead (a zombie is gone once init reaps it).
            bool alive = kill(pid, 0) == 0 && read_file("/proc/" + line + "/stat").find(" Z ") == std::string::npos;
            EXPECT_FALSE(alive) << "pid " << pid << " survived the run";
        }
    }

    std::string dir_, bin_;
};

TEST_F(FrontendRun, PassingBatchGivesStatusZeroAndHandsOnArguments)
{
    std::string path = plan(R"X(
pass_through = 5
[settings.2g]
call_time = 3

[[test]]
program = "args"
id = 7

[[test]]
name = "with-args"
program = "args"
args = ["mpu6500", "two words"]
background = true

[[test]]
program = "say"
args = ["one", "two"]
)X");
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json", "--junit", dir_ + "/report.xml"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Summary: 3 tests, 3 passed, 0 failed"), std::string::npos) << r.out;

    auto report = json_report();
    ASSERT_EQ(report["tests"].size(), 3u);
    // The launcher's three arguments reach the program, then the extra ones.
    std::string direct = report["tests"][0]["lines"][0]["text"];
    EXPECT_TRUE(direct.rfind("argc=3 [5 ", 0) == 0 && direct.find(" 7]") != std::string::npos) << direct;
    std::string wrapped = report["tests"][1]["lines"][0]["text"];
    EXPECT_EQ(wrapped.rfind("argc=5 [5 ", 0), 0u) << wrapped;
    EXPECT_NE(wrapped.find(" 2 mpu6500 two words]"), std::string::npos) << wrapped;
    EXPECT_EQ(report["tests"][2]["id"], 3);
    EXPECT_EQ(report["tests"][2]["reason"], "two");
    EXPECT_EQ(report["passed"], 3);
    EXPECT_NE(read_file(dir_ + "/report.xml").find("<testsuite name=\"" + path + "\" tests=\"3\" failures=\"0\""),
              std::string::npos);
    expect_clean();
}

TEST_F(FrontendRun, VerdictsFollowTheLastLineAndHowTheProgramEnded)
{
    std::string path = plan(R"X(
[[test]]
name = "last-fails"
program = "say"
args = ["ok", "FAIL:broken"]

[[test]]
name = "bare-fail"
program = "say"
args = ["FAIL"]

[[test]]
name = "silent"
program = "say"

[[test]]
name = "crash"
program = "say"
args = ["single level=-73 dB", "echo:dialling", "segv"]

[[test]]
name = "exit3"
program = "say"
args = ["test done", "exit:3"]

[[test]]
name = "stream-dies"
program = "say"
args = ["(1)", "(2)", "(3)", "FAIL"]
pass = "values"
min_values = 3

[[test]]
name = "missing"
program = "nosuchprogram"
)X");
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json", "--junit", dir_ + "/report.xml"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Summary: 7 tests, 0 passed, 5 failed, 2 errors"), std::string::npos) << r.out;
    auto report = json_report();
    auto verdict = [&](int i) { return std::make_pair(report["tests"][i]["passed"].get<bool>(), report["tests"][i]["reason"].get<std::string>()); };
    EXPECT_EQ(verdict(0), std::make_pair(false, std::string("broken")));
    EXPECT_EQ(verdict(1), std::make_pair(false, std::string("failed")));
    EXPECT_EQ(verdict(2), std::make_pair(false, std::string("no result")));
    // A good line does not outweigh a crash or a failing exit status.
    // ... and the program's last words, unprefixed here, end the reason.
    EXPECT_EQ(verdict(3), std::make_pair(false, std::string("killed by SIGSEGV after 'single level=-73 dB': dialling")));
    EXPECT_EQ(verdict(4), std::make_pair(false, std::string("exit status 3")));
    EXPECT_EQ(verdict(5), std::make_pair(false, std::string("stream ended after 3 values")));
    EXPECT_EQ(verdict(6).first, false);
    EXPECT_EQ(verdict(6).second.rfind("can't run ", 0), 0u) << verdict(6).second;
    // The console line reaches the report and the console, tagged with its test.
    EXPECT_EQ(report["tests"][3]["console"], nlohmann::json::array({"dialling"}));
    EXPECT_NE(r.err.find("crash: dialling\n"), std::string::npos) << r.err;
    EXPECT_NE(read_file(dir_ + "/report.xml").find("<failure message=\"broken\" type=\"failed\">"), std::string::npos);
    // A crash and a program that cannot be started say nothing about the
    // board: errors, not failures, in both reports.
    std::vector<std::string> outcomes;
    for (const auto &t : report["tests"])
        outcomes.push_back(t["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"fail", "fail", "fail", "error", "fail", "fail", "error"}));
    EXPECT_EQ(report["outcome"], "error");
    EXPECT_NE(read_file(dir_ + "/report.xml").find("failures=\"5\" errors=\"2\""), std::string::npos);
    expect_clean();
}

TEST_F(FrontendRun, ToolsExitStatusBecomesTheVerdict)
{
    std::string path = plan(R"X(
[[test]]
program = "status"
tool = true
args = ["0"]

[[test]]
program = "status"
tool = true
args = ["255"]

[[test]]
program = "status"
tool = true
args = ["3"]
)X");
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    EXPECT_EQ(report["tests"][0]["reason"], "exit status 0");
    EXPECT_TRUE(report["tests"][0]["passed"]);
    EXPECT_EQ(report["tests"][1]["reason"], "exit status 255");
    EXPECT_FALSE(report["tests"][1]["passed"]);
    // flashpoke exits with the driver's non-negative answer on success.
    EXPECT_EQ(report["tests"][2]["reason"], "exit status 3");
    EXPECT_TRUE(report["tests"][2]["passed"]);
}

TEST_F(FrontendRun, PerTestTimeoutFailsTheTestAndEndsItsStream)
{
    std::string path = plan(R"X(
[[test]]
name = "stuck"
program = "hang"
timeout = 1

[[test]]
name = "stream"
program = "say"
args = ["(1)", "(2)", "sleep:30"]
pass = "values"
min_values = 2
timeout = 1.5

[[test]]
name = "after"
program = "say"
args = ["fine"]
)X");
    auto start = std::chrono::steady_clock::now();
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    EXPECT_EQ(report["tests"][0]["reason"], "timeout after 1 s");
    EXPECT_FALSE(report["tests"][0]["passed"]);
    EXPECT_TRUE(report["tests"][1]["passed"]) << report.dump();
    EXPECT_EQ(report["tests"][1]["reason"], "stopped after 2 values");
    // The stopped stream is not shown as failing.
    EXPECT_NE(r.out.find("stream stopped after 2 values\n"), std::string::npos) << r.out;
    for (const auto &line : split_lines(r.out))
        EXPECT_FALSE(line.find("stream") != std::string::npos && line.find("FAIL") != std::string::npos) << line;
    EXPECT_TRUE(report["tests"][2]["passed"]);
    expect_no_hang_left();
    expect_clean();
}

// A busybox-only board: /bin/sh and timeout are busybox, and PATH holds
// nothing but its applets. Timed tests run and end as anywhere else.
TEST_F(FrontendRun, TimedTestsRunOnABusyboxUserland)
{
    const std::string busybox = "/bin/busybox";
    if (access(busybox.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << busybox << " (Debian's busybox-static)";
    std::string applets = dir_ + "/applets";
    make_dirs(applets);
    for (const char *name : {"sh", "sleep", "printf", "kill", "echo", "timeout"})
        ASSERT_EQ(symlink(busybox.c_str(), (applets + "/" + name).c_str()), 0);
    std::vector<std::string> mounted;
    for (const char *path : {"/bin/sh", "/usr/bin/timeout"}) {
        if (exists(path)) {
            ASSERT_EQ(mount(busybox.c_str(), path, nullptr, MS_BIND, nullptr), 0) << path << ": " << strerror(errno);
            mounted.push_back(path);
        }
    }
    std::string path = plan(R"X(
[[test]]
name = "stream"
program = "say"
args = ["(1)", "(2)", "sleep:30"]
pass = "values"
min_values = 2
timeout = 1.5
background = true

[[test]]
name = "stuck"
program = "hang"
timeout = 1

[[test]]
name = "after"
program = "say"
args = ["fine"]
)X");
    RunResult r = run({program("quillbench"), "run", path, "--plain", "--json", dir_ + "/report.json"}, {{"PATH", applets}},
                      std::chrono::seconds(30));
    for (const auto &target : mounted)
        umount2(target.c_str(), MNT_DETACH);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    EXPECT_EQ(report["tests"][0]["reason"], "stopped after 2 values") << r.out << r.err;
    EXPECT_TRUE(report["tests"][0]["passed"]);
    EXPECT_EQ(report["tests"][1]["reason"], "timeout after 1 s");
    EXPECT_EQ(report["tests"][2]["reason"], "fine");
    EXPECT_TRUE(report["tests"][2]["passed"]);
    expect_no_hang_left();
    expect_clean();
}

TEST_F(FrontendRun, WholeRunTimeoutEndsTheGroupAndTheReportsAgree)
{
    std::string path = plan(R"X(
timeout = 1

[[test]]
name = "background"
program = "hang"
background = true

[[test]]
name = "stream"
program = "say"
args = ["(1)", "(2)", "sleep:30"]
pass = "values"
min_values = 2
background = true

[[test]]
name = "stuck"
program = "hang"

[[test]]
name = "never"
program = "say"
args = ["x"]
)X");
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json"}, std::chrono::seconds(20));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("run timeout"), std::string::npos) << r.out;
    auto report = json_report();
    EXPECT_EQ(report["ended"], "timeout");
    EXPECT_EQ(report["tests"][0]["reason"], "run timeout");
    EXPECT_EQ(report["tests"][1]["reason"], "stopped after 2 values");
    EXPECT_TRUE(report["tests"][1]["passed"]);
    EXPECT_EQ(report["tests"][2]["reason"], "run timeout");
    EXPECT_EQ(report["tests"][3]["reason"], "not run");
    expect_no_hang_left();
    expect_clean();

    // Every test passes, but the run was cut short: exit status 1, and the
    // JUnit report fails too.
    std::string streams = plan(R"X(
[[test]]
name = "stream"
program = "say"
args = ["(1)", "sleep:30"]
pass = "values"
)X");
    r = quillbench({"run", streams, "--plain", "--timeout", "0.5", "--junit", dir_ + "/report.xml"}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string junit = read_file(dir_ + "/report.xml");
    EXPECT_NE(junit.find("failures=\"0\" errors=\"1\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<error message=\"run timeout\" type=\"run\"/>"), std::string::npos) << junit;
    expect_clean();
}

// Prompts answered over a pipe: each kind takes its answer, a number is
// the measurement `answer` under its limits, and what was asked and
// answered is in the report and the events. A prompt that finds no answer
// fails at its timeout, or at once when nobody can answer it, and the
// tests after it do not wait longer than they must.
TEST_F(FrontendRun, PromptsTakeTheirAnswersOrFailWithoutThem)
{
    std::string path = plan(R"X(
[[test]]
name = "rail"
prompt = "Measure the 3V3 rail"
prompt_kind = "number"
prompt_units = "V"
limits = { answer = { min = 3.2, max = 3.4 } }

[[test]]
name = "led"
program = "say"
args = ["sleep:0.2", "blinking"]
prompt = "Is the LED green?"
prompt_kind = "judge"

[[test]]
name = "label"
prompt = "Scan the label"
prompt_kind = "text"
prompt_pattern = "QB-[0-9]+"

[[test]]
name = "colour"
prompt = "Which colour?"
prompt_kind = "select"
prompt_choices = ["red", "green"]

[[test]]
name = "high"
prompt = "Measure the 5V rail"
prompt_kind = "number"
limits = { answer = { max = 5.5 } }
)X");
    std::string command = "printf 'led=fail\nrail=3.31\nlabel=QB-17\ncolour=green\nhigh=6\n' | '" + program("quillbench") +
                          "' run '" + path + "' --answers - --plain --operator ana --json '" + dir_ + "/report.json' --events '" +
                          dir_ + "/events.jsonl'";
    RunResult r = run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    const auto &tests = report["tests"];
    EXPECT_EQ(tests[0]["outcome"], "pass") << tests[0];
    EXPECT_EQ(tests[0]["measurements"][0]["name"], "answer");
    EXPECT_EQ(tests[0]["measurements"][0]["value"], 3.31);
    EXPECT_EQ(tests[0]["measurements"][0]["unit"], "V");
    EXPECT_EQ(tests[0]["prompt"]["answer"], "3.31");
    EXPECT_EQ(tests[0]["prompt"]["by"], "ana");
    // The operator's verdict fails the test whatever its program said.
    EXPECT_EQ(tests[1]["reason"], "operator judged 'Is the LED green?' failed");
    EXPECT_EQ(tests[2]["outcome"], "pass");
    EXPECT_EQ(tests[3]["prompt"]["answer"], "green");
    EXPECT_EQ(tests[4]["reason"], "answer 6 above max 5.5");
    std::string events = read_file(dir_ + "/events.jsonl");
    EXPECT_EQ(count_of(events, "\"event\":\"prompt\""), 5u) << events;
    EXPECT_EQ(count_of(events, "\"event\":\"answer\""), 5u) << events;
    expect_clean();

    // An open pipe that never answers: the confirmation fails at its
    // timeout; a wrong kind of answer fails its test.
    path = plan(R"X(
[[test]]
name = "press"
prompt = "Press S2"
prompt_timeout = 1.5

[[test]]
name = "count"
prompt = "How many LEDs?"
prompt_kind = "number"

[[test]]
name = "after"
program = "say"
args = ["fine"]
)X");
    command = "mkfifo '" + dir_ + "/answers'; (echo count=many; exec sleep 10) > '" + dir_ + "/answers' & '" +
              program("quillbench") + "' run '" + path + "' --answers '" + dir_ + "/answers' --plain --json '" + dir_ +
              "/report.json'; kill $!";
    auto begun = std::chrono::steady_clock::now();
    r = run({"/bin/sh", "-c", command}, {}, std::chrono::seconds(30));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_GT(took, 1.4);
    EXPECT_LT(took, 4.0) << "the run waited for the answers' end";
    report = json_report();
    EXPECT_EQ(report["tests"][0]["reason"], "operator did not answer 'Press S2' within 1.5 s");
    EXPECT_EQ(report["tests"][1]["reason"], "answer 'many' to 'How many LEDs?' is not a number");
    EXPECT_EQ(report["tests"][2]["outcome"], "pass");

    // Nobody to answer: no terminal, no answers.
    begun = std::chrono::steady_clock::now();
    r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json"});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    report = json_report();
    EXPECT_EQ(report["tests"][0]["reason"], "nobody to answer 'Press S2' (no terminal, no --answers)");
    expect_clean();
}

// A test that fails twice and passes on its third attempt: its verdict is
// the last attempt's, and every attempt is in the JSON and JUnit reports.
TEST_F(FrontendRun, RetriedTestKeepsEveryAttempt)
{
    script("flaky", "n=$(cat " + dir_ + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + dir_ + R"X(/count
if [ $n -lt 3 ]; then printf '%s 1 attempt %s failed
' "$3" "$n" > /tmp/cmd_pipe; else printf '%s 0 ok
' "$3" > /tmp/cmd_pipe; fi)X");
    std::string path = plan(R"X(
[[test]]
name = "flaky"
program = "flaky"
retries = 5

[[test]]
name = "after"
program = "say"
args = ["fine"]
)X");
    std::string store = "sqlite://" + dir_ + "/runs.db";
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json", "--junit", dir_ + "/report.xml",
                              "--serial", "R1", "--store", store});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // stats tells the first-attempt yield from the retry rate.
    r = quillbench({"stats", "--store", store, "--json", dir_ + "/stats.json"});
    auto retries = nlohmann::json::parse(read_file(dir_ + "/stats.json"))["retries"];
    ASSERT_EQ(retries.size(), 1u) << retries;
    EXPECT_EQ(retries[0]["test"], "flaky");
    EXPECT_EQ(retries[0]["first_attempt_passed"], 0);
    EXPECT_EQ(retries[0]["retried"], 1);
    EXPECT_EQ(retries[0]["runs"], 1);
    EXPECT_EQ(retries[0]["passed_after_retry"], 1);
    auto report = json_report();
    const auto &attempts = report["tests"][0]["attempts"];
    ASSERT_EQ(attempts.size(), 3u) << report["tests"][0];
    EXPECT_EQ(attempts[0]["reason"], "attempt 1 failed");
    EXPECT_EQ(attempts[1]["reason"], "attempt 2 failed");
    EXPECT_EQ(attempts[2]["outcome"], "pass");
    EXPECT_EQ(report["tests"][0]["lines"].size(), 1u) << "an attempt's lines are its own";
    std::string junit = read_file(dir_ + "/report.xml");
    EXPECT_NE(junit.find("attempt 2: FAIL attempt 2 failed"), std::string::npos) << junit;
    EXPECT_EQ(schema_errors(dir_ + "/report.xml"), "");
    expect_clean();
}

// A failed critical test ends the run at once: the tests after it fail as
// not run (failures, not errors), a background stream is stopped, and
// nothing of the run is left. stop_on_failure makes every test critical.
TEST_F(FrontendRun, FailedCriticalTestEndsTheRun)
{
    auto cut_by = [](const nlohmann::json &test, const std::string &critical) {
        std::string why = "critical test '" + critical + "' failed";
        return test["reason"] == why || test["reason"] == "not run: " + why;
    };
    const std::string rest = R"X(
[[test]]
name = "slow"
program = "say"
args = ["sleep:20", "fine"]

[[test]]
name = "after"
program = "say"
args = ["fine"]
)X";
    std::string path = plan(R"X(
[[test]]
name = "stream"
program = "say"
args = ["(1)", "(2)", "sleep:30"]
pass = "values"
min_values = 2
background = true

[[test]]
name = "modem"
program = "say"
args = ["sleep:0.3", "FAIL:no carrier"]
critical = true
)X" + rest);
    auto begun = std::chrono::steady_clock::now();
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json"}, std::chrono::seconds(30));
    ASSERT_TRUE(r.finished);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    EXPECT_EQ(report["ended"], "critical test failed");
    EXPECT_EQ(report["outcome"], "fail");
    EXPECT_EQ(report["tests"][0]["reason"], "stopped after 2 values");
    EXPECT_EQ(report["tests"][1]["reason"], "no carrier");
    // The launcher may have started the next test before the verdict was
    // read: that one is cut short, the ones after it never start.
    EXPECT_TRUE(cut_by(report["tests"][2], "modem")) << report["tests"][2];
    EXPECT_EQ(report["tests"][3]["reason"], "not run: critical test 'modem' failed");
    for (int i : {2, 3})
        EXPECT_EQ(report["tests"][i]["outcome"], "fail");
    expect_no_hang_left();
    expect_clean();

    path = plan("stop_on_failure = true\n[[test]]\nname = \"first\"\nprogram = \"say\"\nargs = [\"exit:3\"]\n" + rest);
    begun = std::chrono::steady_clock::now();
    r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json"}, std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << r.out;
    report = json_report();
    EXPECT_TRUE(cut_by(report["tests"][1], "first")) << report["tests"][1];
    EXPECT_EQ(report["tests"][2]["reason"], "not run: critical test 'first' failed");
    expect_clean();
}

// kill -9 of quillbench at random moments of a batch: within 5 s no process
// of the run is left, nor a segment, and the next run starts clean and holds
// only its own lines.
TEST_F(FrontendRun, KilledRunLeavesNothingBehind)
{
    std::string path = plan(R"X(
[[test]]
name = "background"
program = "hang"
background = true
args = ["x"]

[[test]]
name = "stream"
program = "say"
args = ["(1)", "sleep:30"]
pass = "values"
background = true
timeout = 20

[[test]]
name = "foreground"
program = "say"
args = ["a", "sleep:30"]
)X");
    std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
    size_t leaked = 0;
    for (int round = 0; round < 20; round++) {
        std::string mark = std::to_string(getpid()) + "-" + std::to_string(round);
        // The console goes elsewhere, so that the output pipes end with quillbench.
        auto left = killed_leaves({program("quillbench"), "run", path, "--plain", "--console", "/dev/null"}, mark,
                                  static_cast<useconds_t>(random() % 400000));
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived round " << round;
        // A segment is marked for removal right after it is made and
        // attached; a kill between those system calls (there is no atomic
        // form) leaves it. Once in 20 rounds is that instant, not a fault.
        std::vector<std::string> rows = split_lines(read_file("/proc/sysvipc/shm"));
        leaked += rows.size() - 1;
        for (size_t i = 1; i < rows.size(); i++) {
            int key, id;
            if (sscanf(rows[i].c_str(), "%d %d", &key, &id) == 2)
                shmctl(id, IPC_RMID, nullptr);
        }
    }
    EXPECT_LE(leaked, 1u) << "segments left by 20 killed runs";

    std::string next = plan("[[test]]\nprogram = \"say\"\nargs = [\"one\", \"two\"]\n");
    RunResult r = quillbench({"run", next, "--plain", "--json", dir_ + "/report.json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto report = json_report();
    EXPECT_EQ(report["tests"][0]["lines"], nlohmann::json::parse(R"([{"status":0,"text":"one"},{"status":0,"text":"two"}])"));
    expect_clean();
}

// The same for the demo, whose programs run in namespaces of its own.
TEST_F(FrontendRun, KilledDemoLeavesNoProcess)
{
    std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
    for (int round = 0; round < 20; round++) {
        std::string mark = std::to_string(getpid()) + "-demo-" + std::to_string(round);
        auto left = killed_leaves({program("quillbench"), "demo", "--plain", "--duration", "20"}, mark,
                                  static_cast<useconds_t>(200000 + random() % 800000));
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived round " << round;
    }
}

class FrontendSignal : public FrontendRun, public testing::WithParamInterface<int> {};

TEST_P(FrontendSignal, SignalEndsTheRunAndCleansUp)
{
    std::string path = plan(R"X(
[[test]]
program = "hang"
background = true
args = ["wrapped"]

[[test]]
program = "hang"
)X");
    Process p({program("quillbench"), "run", path, "--plain", "--json", dir_ + "/report.json"});
    // Wait until both test processes are up.
    for (int i = 0; i < 3000 && count_of(read_file("/tmp/hang.pids"), "\n") < 2; i++)
        usleep(10000);
    ASSERT_EQ(count_of(read_file("/tmp/hang.pids"), "\n"), 2u);
    EXPECT_TRUE(exists("/tmp/cmd_pipe"));
    kill(p.pid(), GetParam());
    ASSERT_TRUE(p.wait(std::chrono::seconds(15)));
    EXPECT_EQ(p.exit_code(), 1) << p.out() << p.err();
    auto report = json_report();
    EXPECT_EQ(report["ended"], GetParam() == SIGINT ? "interrupted" : "terminated");
    EXPECT_EQ(report["tests"][1]["reason"], report["ended"]);
    expect_no_hang_left();
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(IntTermHup, FrontendSignal, testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST_F(FrontendRun, SetupErrorsGiveStatusTwoAndLeaveNothing)
{
    std::string good = plan("[[test]]\nprogram = \"say\"\nargs = [\"x\"]\n");

    // Something else at the pipe's path is left alone.
    write_file("/tmp/cmd_pipe", "keep me");
    RunResult r = quillbench({"run", good, "--plain"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("/tmp/cmd_pipe exists and is not a FIFO"), std::string::npos) << r.err;
    EXPECT_EQ(read_file("/tmp/cmd_pipe"), "keep me");
    unlink("/tmp/cmd_pipe");

    // A FIFO that someone reads belongs to another run.
    {
        ResultPipe other;
        r = quillbench({"run", good, "--plain"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("being read by another process (pid " + std::to_string(getpid()) + ")"), std::string::npos) << r.err;
        EXPECT_TRUE(exists("/tmp/cmd_pipe"));
    }

    // No launcher where the programs should be.
    unlink((bin_ + "/launcher").c_str());
    r = quillbench({"run", good, "--plain"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("can't find the launcher"), std::string::npos) << r.err;
    expect_clean();

    // A bad plan starts nothing and says where the fault is.
    std::string bad = plan("[[test]]\nprogram = \"say\"\nbackground = \"yes\"\n");
    r = quillbench({"run", bad, "--plain"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(bad + ":4:14: error: background must be true or false"), std::string::npos) << r.err;

    // Usage errors.
    EXPECT_EQ(quillbench({}).exit_code, 2);
    EXPECT_EQ(quillbench({"run"}).exit_code, 2);
    EXPECT_EQ(quillbench({"run", good, "--timeout", "soon"}).exit_code, 2);
    EXPECT_EQ(quillbench({"frobnicate"}).exit_code, 2);
    expect_clean();
}

TEST_F(FrontendRun, ReportsAreReplacedWholeAtTheEndOrNotAtAll)
{
    std::string path = plan("[[test]]\nprogram = \"fds\"\n[[test]]\nprogram = \"fds\"\nbackground = true\nargs = [\"w\"]\n");
    std::string xml = dir_ + "/report.xml", json = dir_ + "/report.json", hang = dir_ + "/hang.toml";
    std::vector<std::string> run_args = {"run", path, "--plain", "--junit", xml, "--json", json};
    auto expect_untouched = [&](const char *when) {
        EXPECT_EQ(read_file(xml), "earlier") << when;
        EXPECT_EQ(read_file(json), "earlier") << when;
        EXPECT_EQ(listing(dir_).size(), 5u) << when; // bin, two plans, two reports: no temporary file
    };
    write_file(xml, "earlier");
    write_file(json, "earlier");
    write_file(hang, "bin = \"" + bin_ + "\"\n[[test]]\nprogram = \"hang\"\n");

    // A run that cannot set up.
    write_file("/tmp/cmd_pipe", "stale");
    EXPECT_EQ(quillbench(run_args).exit_code, 2);
    expect_untouched("after a setup error");
    unlink("/tmp/cmd_pipe");

    // A run killed outright.
    {
        Process p({program("quillbench"), "run", hang, "--plain", "--junit", xml, "--json", json});
        for (int i = 0; i < 3000 && count_of(read_file("/tmp/hang.pids"), "\n") < 1; i++)
            usleep(10000);
        ASSERT_EQ(count_of(read_file("/tmp/hang.pids"), "\n"), 1u);
        kill(p.pid(), SIGKILL);
        // What the killed run left: the launcher's group holds our pipes.
        for (const auto &line : split_lines(read_file("/tmp/hang.pids"))) {
            pid_t group = getpgid(atoi(line.c_str()));
            if (group > 1)
                kill(-group, SIGKILL);
        }
        ASSERT_TRUE(p.wait(std::chrono::seconds(10)));
    }
    expect_untouched("after SIGKILL");
    unlink("/tmp/cmd_pipe");

    // Two reports in one file.
    RunResult r = quillbench({"run", path, "--plain", "--junit", xml, "--json", dir_ + "/./report.xml"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
    expect_untouched("after a refused command line");

    // A whole run replaces both; no program saw a report's descriptor.
    r = quillbench(run_args, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(json_report()["passed"], 2);
    EXPECT_EQ(schema_errors(xml), "");
    EXPECT_EQ(listing(dir_).size(), 5u);
}

// Every report names the board and the run; the serial comes from the
// command line, else from the board, and a run without one still runs.
TEST_F(FrontendRun, ReportsNameTheBoardAndTheRun)
{
    std::string serial_file = dir_ + "/serial";
    std::string path = plan("[board]\nserial_file = \"" + serial_file + "\"\n[[test]]\nprogram = \"say\"\nargs = [\"ok\"]\n");
    std::string xml = dir_ + "/report.xml", json = dir_ + "/report.json", html = dir_ + "/report.html";
    auto board_of = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"run", path, "--plain", "--json", json, "--junit", xml, "--html", html};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = quillbench(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        auto report = json_report();
        report["board"]["stderr"] = r.err;
        report["board"]["run_id"] = report["run_id"];
        return report["board"];
    };

    write_file(serial_file, "  SN-A/1 \n");
    auto board = board_of({"--station", "line 'A\"2'", "--operator", "Ana"});
    EXPECT_EQ(board["serial"], "SN-A/1");
    EXPECT_EQ(board["serial_from"], "serial_file");
    EXPECT_EQ(board["station"], "line 'A\"2'");
    EXPECT_EQ(board["operator"], "Ana");
    std::string id = board["run_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    std::string junit = read_file(xml);
    EXPECT_NE(junit.find("<property name=\"board.station\" value=\"line 'A&quot;2'\"/>"), std::string::npos) << junit;
    EXPECT_NE(junit.find("<property name=\"run.id\" value=\"" + id + "\"/>"), std::string::npos) << junit;
    EXPECT_EQ(schema_errors(xml), "");
    std::string page = read_file(html);
    EXPECT_NE(page.find("line &#39;A&quot;2&#39;"), std::string::npos);
    EXPECT_NE(page.find(id), std::string::npos);

    // A serial is data that a station hands to a shell: one that is not
    // letters, digits and . _ - : / + stops the run before it starts, from
    // the board or from the command line, and the reports stay as they were.
    std::string before = read_file(json);
    write_file(serial_file, "SN;1\n");
    RunResult bad = quillbench({"run", path, "--plain", "--json", json});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("the board's serial in " + serial_file + " is not usable: the serial \"SN;1\" has ';' at position 3"),
              std::string::npos) << bad.err;
    for (const std::string &serial : {std::string(4096, 'A'), std::string("SN\x1b[2J\a"), std::string("-rf")}) {
        bad = quillbench({"run", path, "--plain", "--json", json, "--serial", serial});
        EXPECT_EQ(bad.exit_code, 2) << serial;
        EXPECT_NE(bad.err.find("--serial: the serial"), std::string::npos) << bad.err;
    }
    EXPECT_NE(bad.err.find("starts with '-'"), std::string::npos) << bad.err;
    EXPECT_EQ(read_file(json), before);

    // The command line wins; a second run is a run of its own.
    board = board_of({"--serial", "X-7"});
    EXPECT_EQ(board["serial"], "X-7");
    EXPECT_EQ(board["serial_from"], "option");
    EXPECT_NE(board["run_id"], id);

    // All zeros is no serial; this machine has no other, and the run goes on.
    write_file(serial_file, "000000\n");
    board = board_of({});
    if (board["serial"].is_null())
        EXPECT_NE(board["stderr"].get<std::string>().find("no board serial"), std::string::npos);
    else
        EXPECT_NE(board["serial_from"], "serial_file");
}

// Reports go where they are named: standard output, a device, a FIFO, the
// file a symlink points at; special files are written in place, never
// replaced, and a report that cannot be written is an error.
TEST_F(FrontendRun, ReportsGoWhereTheyAreNamedAndSpecialFilesStay)
{
    std::string path = plan("[[test]]\nprogram = \"say\"\nargs = [\"ok\"]\n");

    RunResult r = quillbench({"run", path, "--plain", "--junit", "/dev/full"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("/dev/full: can't write it(No space left on device)"), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // "-" and a link to our own standard output: the report alone reaches
    // the pipe, the display goes to standard error.
    std::string own = dir_ + "/own";
    ASSERT_EQ(symlink("/proc/self/fd/1", own.c_str()), 0);
    for (const std::string &target : {std::string("-"), own}) {
        r = quillbench({"run", path, "--plain", "--json", target});
        EXPECT_EQ(r.exit_code, 0) << target << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("passed", -1), 1) << target << r.out;
        EXPECT_NE(r.err.find("Summary: 1 test, 1 passed"), std::string::npos) << r.err;
    }
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    r = quillbench({"run", path, "--json", "-", "--junit", own});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("both name standard output"), std::string::npos) << r.err;

    // A FIFO that another process reads.
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Process reader({"/bin/sh", "-c", "cat '" + fifo + "' > '" + dir_ + "/read.xml'"});
    r = quillbench({"run", path, "--plain", "--junit", fifo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(reader.wait());
    EXPECT_EQ(schema_errors(dir_ + "/read.xml"), "");
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A symlink to a regular file: the file is replaced, the link stays.
    std::string link = dir_ + "/latest.json";
    write_file(dir_ + "/report.json", "earlier");
    ASSERT_EQ(symlink("report.json", link.c_str()), 0);
    r = quillbench({"run", path, "--plain", "--json", link});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json_report()["passed"], 1);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Another user's link in a sticky, world-writable folder, to a file of
    // ours, is refused as the kernel refuses it, as the file name or as a
    // folder on the way; the file stays as it was.
    if (geteuid() != 0)
        return; // only root can give a link to another user
    std::string sticky = dir_ + "/shared";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    write_file(dir_ + "/passwd", "root:x:0:0\n");
    ASSERT_EQ(symlink((dir_ + "/passwd").c_str(), (sticky + "/r.json").c_str()), 0);
    ASSERT_EQ(symlink(dir_.c_str(), (sticky + "/d").c_str()), 0);
    for (const char *name : {"/r.json", "/d"})
        ASSERT_EQ(lchown((sticky + name).c_str(), 65534, 65534), 0);
    for (const std::string &target : {sticky + "/r.json", sticky + "/d/passwd", sticky + "/../shared/d/passwd"}) {
        r = quillbench({"run", path, "--plain", "--json", target});
        EXPECT_EQ(r.exit_code, 2) << target;
        EXPECT_NE(r.err.find("is a symlink in the sticky, world-writable folder " + sticky +
                             ", owned by neither the folder's owner nor you (uid 65534)"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(read_file(dir_ + "/passwd"), "root:x:0:0\n");
    // The folder's owner's own link is followed.
    ASSERT_EQ(lchown((sticky + "/r.json").c_str(), 0, 0), 0);
    r = quillbench({"run", path, "--plain", "--json", sticky + "/r.json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A line for a test that is not running changes no verdict and fails the
// run; a line without its line feed stays its program's own.
TEST_F(FrontendRun, LinesThatBelongToNoRunningTestAreStrays)
{
    std::string path = plan(R"X(
[[test]]
program = "say"
args = ["ok"]

[[test]]
name = "meddler"
program = "say"
args = ["raw:1 1", "raw:9 0 nine", "raw:4 0 early", "raw:garbage", "mine"]

[[test]]
name = "unfinished"
program = "say"
args = ["part:3 0 test done"]

[[test]]
name = "next"
program = "say"
args = ["xxxx"]
)X");
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json", "--junit", dir_ + "/report.xml"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(report["tests"][i]["passed"]) << report["tests"][i].dump();
    EXPECT_EQ(report["tests"][2]["reason"], "test done");
    EXPECT_EQ(report["tests"][3]["reason"], "xxxx");
    std::vector<std::string> why;
    for (const auto &stray : report["stray_lines"])
        why.push_back(stray["why"].get<std::string>() + ": " + stray["text"].get<std::string>());
    EXPECT_EQ(why, (std::vector<std::string>{"for test 1, which had ended: 1 1", "for test 9, which is not in the plan: 9 0 nine",
                                             "for test 4, which had not started: 4 0 early",
                                             "that is no result line: garbage"}));
    EXPECT_EQ(report["outcome"], "error");
    EXPECT_NE(r.out.find("stray line for test 1, which had ended: '1 1'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Summary: 4 tests, 4 passed, 0 failed"), std::string::npos) << r.out;
    std::string junit = read_file(dir_ + "/report.xml");
    EXPECT_NE(junit.find("<error message=\"4 stray lines\" type=\"run\"/>"), std::string::npos) << junit;
    EXPECT_NE(junit.find("<system-err>stray line for test 1, which had ended: '1 1'\n"), std::string::npos) << junit;
    EXPECT_EQ(schema_errors(dir_ + "/report.xml"), "");
}

// The run's events: one JSON object a line, each test's start before its
// lines and its end, and the whole report last.
TEST_F(FrontendRun, EventsFollowTheRunAndEndWithTheReport)
{
    std::string path = plan(R"X(
[[test]]
program = "say"
args = ["one", "echo:said", "two"]

[[test]]
program = "say"
args = ["raw:1 0 late", "FAIL:broken"]
)X");
    RunResult r = quillbench({"run", path, "--plain", "--events", "-", "--serial", "E-1"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::vector<nlohmann::json> events;
    for (const auto &line : split_lines(r.out))
        events.push_back(nlohmann::json::parse(line)); // throws on anything that is not one JSON object
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "run_start");
    EXPECT_EQ(events.front()["version"], 1);
    EXPECT_EQ(events.front()["board"]["serial"], "E-1");
    // Each test's events in order (a console line may come anywhere between
    // its start and end); tests may interleave.
    std::map<int, std::vector<std::string>> of_test;
    std::vector<std::string> runs;
    for (const auto &e : events) {
        std::string what = e["event"];
        if (e.contains("text") && what != "console")
            what += " " + e["text"].get<std::string>();
        if (e.contains("index") && what != "console")
            of_test[e["index"].get<int>()].push_back(what);
        else if (what == "console")
            EXPECT_TRUE(of_test[0].size() >= 1 && of_test[0].size() <= 3) << "within test 0";
        else
            runs.push_back(what);
    }
    EXPECT_EQ(of_test[0], (std::vector<std::string>{"test_start", "line one", "line two", "test_end"}));
    EXPECT_EQ(of_test[1], (std::vector<std::string>{"test_start", "line broken", "test_end"}));
    EXPECT_EQ(runs, (std::vector<std::string>{"run_start", "stray 1 0 late", "run_end"}));
    EXPECT_EQ(events[events.size() - 2]["reason"], "broken"); // test 1 ends last: it ran last
    const auto &end = events.back();
    EXPECT_EQ(end["strays"], 1);
    EXPECT_EQ(end["report"]["run_id"], events.front()["run_id"]);
    EXPECT_EQ(end["report"]["tests"][1]["outcome"], "fail");
}

// The peak resident size of a command and its children, in KiB.
long peak_kib(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status))
        return -1;
    return usage.ru_maxrss;
}

// A 300 MB result line and a 300 MB console line: each is cut at 64 KiB
// with a mark of what was dropped, and memory stays small.
TEST_F(FrontendRun, HugeLinesAreCutAndMemoryStaysBounded)
{
    script("flood", R"X(head -c 300000000 /dev/zero | tr '\0' x
echo
{ printf '%s 0 ' "$3"; head -c 300000000 /dev/zero | tr '\0' y; echo; } > /tmp/cmd_pipe)X");
    std::string path = plan("[[test]]\nprogram = \"flood\"\n");
    long peak = peak_kib({program("quillbench"), "run", path, "--plain", "--json", dir_ + "/report.json"});
    EXPECT_GT(peak, 0);
#if defined(__SANITIZE_ADDRESS__)
    // ASan holds freed memory in its quarantine (256 MiB): the bound still
    // tells a cut line from one kept whole.
    constexpr long bound_kib = 256 * 1024;
#else
    constexpr long bound_kib = 64 * 1024;
#endif
    EXPECT_LT(peak, bound_kib) << "KiB";
    auto test = json_report()["tests"][0];
    std::string line = test["lines"][0]["text"], console = test["console"][0];
    // The line's first 64 KiB are "1 0 " and its text.
    EXPECT_EQ(line, std::string(65536 - 4, 'y') + " [... " + std::to_string(300000004 - 65536) + " bytes dropped]");
    EXPECT_EQ(console, std::string(65536, 'x') + " [... " + std::to_string(300000000 - 65536) + " bytes dropped]");
}

// A failing test's reason ends with what its program last said was wrong,
// the same in every report; limits on nothing measured are one clause.
TEST_F(FrontendRun, AFailingTestsReasonEndsWithTheProgramsLastErrorWords)
{
    script("tool", R"X(echo "quillbench(msg): opening $1"
echo "quillbench(error): can't open $1(No such file or directory)" >&2
echo "quillbench(msg): giving up"
exit 255)X");
    std::string path = plan(R"X(
[[test]]
name = "flash"
program = "tool"
tool = true
args = ["/dev/mtd0"]

[[test]]
name = "imu"
program = "imustreamcheck"
args = ["nosuch", "iio:device9"]
pass = "values"
limits = { gyro_x = { max = 1 }, gyro_y = { max = 1 }, rate = { min = 40 } }
)X");
    ASSERT_EQ(symlink(program("imustreamcheck").c_str(), (bin_ + "/imustreamcheck").c_str()), 0);
    RunResult r = quillbench({"run", path, "--plain", "--json", dir_ + "/report.json", "--junit", dir_ + "/report.xml",
                              "--html", dir_ + "/report.html"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    std::string flash = "exit status 255: can't open /dev/mtd0(No such file or directory)";
    EXPECT_EQ(report["tests"][0]["reason"], flash);
    std::string imu = report["tests"][1]["reason"];
    EXPECT_EQ(imu.rfind("stream ended after 0 values; 3 limits not measured: ", 0), 0u) << imu;
    EXPECT_NE(r.out.find(flash), std::string::npos) << r.out;
    EXPECT_NE(read_file(dir_ + "/report.xml").find("<failure message=\"" + flash + "\""), std::string::npos);
    EXPECT_NE(read_file(dir_ + "/report.html").find("exit status 255: can&#39;t open /dev/mtd0(No such file or directory)"),
              std::string::npos);
}

TEST_F(FrontendRun, LeftOversOfADeadRunAreReplaced)
{
    ASSERT_EQ(mkfifo("/tmp/cmd_pipe", 0666), 0);
    std::string path = plan("[[test]]\nprogram = \"say\"\nargs = [\"x\"]\n");
    RunResult r = quillbench({"run", path, "--plain"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_clean();

    // The file that test programs make when they find no FIFO, and the
    // directory of a run whose quillbench was killed.
    write_file("/tmp/cmd_pipe", "3 0 x\n3 1\n");
    // Its name says whose it was: a pid and start time no process has.
    write_file("/tmp/quillbench.999999-12345-dead01/qb0-say", "");
    r = quillbench({"run", path, "--plain"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("replacing /tmp/cmd_pipe"), std::string::npos) << r.err;
    expect_clean();
}

// report --lava calls lava-test-case once per test, once per measured value
// (with its units; failed only when it broke a limit) and once for the run;
// --dry-run prints the same calls, quoted for a shell.
TEST_F(FrontendRun, LavaReportRecordsEveryTestAndMeasurement)
{
    script("lava-test-case", "printf '%s|' \"$@\" >> /tmp/lava.calls; echo >> /tmp/lava.calls");
    std::string report = dir_ + "/report.json";
    write_file(report, R"X({"ended": "timeout", "failed": 1, "tests": [
  {"id": 7, "name": "modem", "passed": false,
   "measurements": [{"name": "signal_level", "unit": "dBm", "value": -101, "passed": false}]},
  {"id": 12, "name": "tilt x/y", "passed": true,
   "measurements": [{"name": "values"}, {"name": "x", "value": 0.5}]}]})X");
    Env env = {{"PATH", bin_ + ":" + getenv("PATH")}};
    RunResult r = run({program("quillbench"), "report", "--lava", report}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file("/tmp/lava.calls"), "7-modem|--result|fail|\n"
                                            "7-modem.signal_level|--result|fail|--measurement|-101|--units|dBm|\n"
                                            "12-tilt_x_y|--result|pass|\n"
                                            "12-tilt_x_y.x|--result|pass|--measurement|0.5|\n"
                                            "quillbench-run|--result|fail|\n");

    r = run({program("quillbench"), "report", "--lava", "--dry-run", report}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(split_lines(r.out)[1], "lava-test-case 7-modem.signal_level --result fail --measurement -101 --units dBm");

    script("lava-test-case", "exit 1");
    EXPECT_EQ(run({program("quillbench"), "report", "--lava", report}, env).exit_code, 1);
    for (const char *bad : {"{\"tests\": 3}", // and a value that is not a number (JSON's NaN): no call at all
                            "{\"tests\": [{\"id\": 1, \"name\": \"a\", \"measurements\": [{\"name\": \"x\", \"value\": null}]}]}"}) {
        write_file(report, bad);
        r = run({program("quillbench"), "report", "--lava", "--dry-run", report}, env);
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_NE(r.err.find("is not a quillbench JSON report"), std::string::npos) << r.err;
    }
}

TEST_F(FrontendRun, CheckReportsWhatWouldFailAtRunTime)
{
    script("spincheck", "exit 0");
    script("imustreamcheck", "exit 0");
    std::string good = plan(R"X(
[[test]]
program = "say"

[[test]]
program = "spincheck"
args = ["gyroscope"]
)X");
    RunResult r = quillbench({"check", good});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    r = quillbench({"check", good, "--bin", dir_ + "/nowhere"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("error: the bin directory " + dir_ + "/nowhere does not exist"), std::string::npos) << r.err;

    std::string bad = plan(R"X(
[[test]]
program = "nosuchprogram"

[[test]]
program = "spincheck"

[[test]]
program = "imustreamcheck"
args = ["mpu6500"]
)X");
    r = quillbench({"check", bad});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(bad + ":3: error: test nosuchprogram: program nosuchprogram is not in " + bin_ + " or on PATH"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(bad + ":6: error: test spincheck: spincheck needs the sensor name in args"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(bad + ":9: error: test imustreamcheck: imustreamcheck needs the sensor name and the device node name"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("3 problems"), std::string::npos) << r.err;
}

TEST_F(FrontendRun, CommandLineRefusesWhatMakesNoSenseAndHelpsPerCommand)
{
    std::string good = plan("[[test]]\nname = \"a\"\nprogram = \"say\"\nargs = [\"x\"]\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"run", good, "--duration", "3"}, 2, "--duration does not apply to run (only to demo)"},
        {{"check", good, "--junit", dir_ + "/r.xml"}, 2, "--junit does not apply to check"},
        {{"run", good, "--plain", "--table"}, 2, "--plain and --table exclude each other"},
        {{"run", good, "--timeout", "40000000"}, 2, "up to 31536000"},
        {{"run", dir_}, 2, dir_ + ": error: is a directory"},
        {{"run", good, "--only", "a,b"}, 2, "has no test named b (tests: a)"},
        {{"run", good, "--junit", dir_ + "/nodir/r.xml"}, 2, "can't write the report " + dir_ + "/nodir/r.xml"},
        {{"help", "run"}, 0, "Usage: quillbench run [OPTIONS] PLAN.toml"},
        {{"run", "--help"}, 0, "--rerun-failed REPORT.json"},
        {{"help"}, 0, "PLAN FILE"},
    };
    for (const auto &c : cases) {
        RunResult r = quillbench(c.args);
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, c.status) << shown << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << shown << r.out << r.err;
    }
    // A command's help is its own, not the whole manual.
    EXPECT_EQ(quillbench({"run", "--help"}).out.find("PLAN FILE"), std::string::npos);
}

TEST_F(FrontendRun, OnlyRerunFailedAndListPickTheTests)
{
    std::string path = plan(R"X(
[[test]]
name = "a"
program = "say"
args = ["x"]
[[test]]
name = "b"
program = "say"
args = ["FAIL:broken"]
[[test]]
name = "c"
program = "say"
args = ["y"]
)X");
    std::string json = dir_ + "/report.json";
    RunResult r = quillbench({"run", path, "--plain", "--only", "b,c", "--json", json});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto report = json_report();
    ASSERT_EQ(report["tests"].size(), 2u);
    EXPECT_EQ(report["tests"][0]["name"], "b");
    EXPECT_EQ(report["tests"][1]["id"], 3); // ids stay those of the whole plan

    r = quillbench({"run", path, "--rerun-failed", json, "--list"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": 1 test, 0 main keys"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" b "), std::string::npos) << r.out;
    EXPECT_FALSE(exists("/tmp/cmd_pipe"));

    write_file(json, R"({"tests": [{"id": 2, "passed": true}]})");
    r = quillbench({"run", path, "--rerun-failed", json});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("nothing to run"), std::string::npos) << r.err;
}

// quillbench on a terminal of 24 rows by 80 columns: everything it wrote
// there, and its exit status.
std::pair<std::string, int> run_on_terminal(const std::vector<std::string> &args, const std::string &no_color)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::string slave_path = ptsname(master);
    winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int slave = open(slave_path.c_str(), O_RDWR);
        ioctl(slave, TIOCSWINSZ, &ws);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        setenv("TERM", "xterm", 1);
        if (no_color.empty())
            unsetenv("NO_COLOR");
        else
            setenv("NO_COLOR", no_color.c_str(), 1);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            while (poll(&fd, 1, 50) > 0) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, static_cast<size_t>(n));
            }
            close(master);
            return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(master);
    return {out, -1};
}

TEST_F(FrontendRun, LiveTableFitsTheTerminalWithFailuresInSight)
{
    // 40 tests on 24 rows; the last five fail, and must be in sight.
    std::string text;
    for (int i = 1; i <= 40; i++)
        text += "[[test]]\nname = \"t" + std::to_string(i) + "\"\nprogram = \"say\"\nargs = [\"" +
                (i > 35 ? "FAIL:broken" : "(" + std::to_string(i) + ")") + "\"]\n";
    std::string path = plan(text);
    auto [out, status] = run_on_terminal({program("quillbench"), "run", path, "--table"}, "");
    EXPECT_EQ(status, 1) << out;
    // Drawings are separated by the cursor going back up over the last one.
    std::vector<std::string> frames;
    std::regex up("\r\x1b\\[([0-9]+)A");
    size_t from = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), up), end; it != end; ++it) {
        EXPECT_LE(std::stoi((*it)[1]), 23) << "the cursor went up past the screen";
        frames.push_back(out.substr(from, static_cast<size_t>(it->position()) - from));
        from = static_cast<size_t>(it->position() + it->length());
    }
    std::string last = out.substr(from, out.find("\nSummary:", from) - from);
    frames.push_back(last);
    ASSERT_GE(frames.size(), 2u) << out;
    for (const auto &frame : frames) {
        EXPECT_LE(count_of(frame, "\n"), 23u) << frame;
        EXPECT_EQ(frame.find("\x1b[2K"), 0u) << frame; // each drawing starts with the header
        EXPECT_NE(frame.find("   id test"), std::string::npos) << frame;
        for (const auto &line : split_lines(std::regex_replace(frame, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "")))
            EXPECT_LT(line.size(), 80u) << line;
    }
    EXPECT_NE(last.find("40 of 40 done, 0 running, 5 failed"), std::string::npos) << last;
    EXPECT_NE(last.find("more not shown"), std::string::npos) << last;
    for (int i = 36; i <= 40; i++)
        EXPECT_NE(last.find(" t" + std::to_string(i) + " "), std::string::npos) << last;
    EXPECT_NE(last.find("\x1b[31m"), std::string::npos) << "failures in red";

    auto [plain_colour, ignored] = run_on_terminal({program("quillbench"), "run", path, "--table"}, "1");
    EXPECT_EQ(plain_colour.find("\x1b[31m"), std::string::npos) << "NO_COLOR set";
}

TEST_F(FrontendRun, PlainLinesKeepTheirColumnsAndShowControlBytes)
{
    std::string path = plan(R"X(
[[test]]
name = "short"
program = "say"
args = ["(1)"]
id = 7
[[test]]
name = "a-much-longer-name"
program = "say"
args = ["red \u001b[31m!"]
id = 1234567890
)X");
    RunResult r = quillbench({"run", path, "--plain"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1234567890 a-much-longer-name red \\x1b[31m!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("         7 short              (1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Summary: 2 tests"), std::string::npos);
}

TEST_F(FrontendRun, HelpReadsLikeAManualPage)
{
    RunResult r = quillbench({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char *section : {"NAME", "SYNOPSIS", "PLAN FILE", "VERDICTS", "CASE RUNNER", "EXIT STATUS", "EXAMPLES"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
}

// The README's main command: the whole batch on the simulated board ends
// by itself and every test passes.
TEST_F(FrontendRun, DemoRunsTheBatchOnTheSimulatedBoard)
{
    auto start = std::chrono::steady_clock::now();
    RunResult r = quillbench({"demo", "--plain", "--duration", "3", "--json", dir_ + "/report.json", "--junit", dir_ + "/report.xml"},
                             std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto report = json_report();
    size_t count = report["tests"].size();
    EXPECT_GE(count, 3u);
    EXPECT_NE(r.out.find("Summary: " + std::to_string(count) + " tests, " + std::to_string(count) + " passed, 0 failed"),
              std::string::npos)
        << r.out;
    bool responded = false;
    for (const auto &test : report["tests"]) {
        if (test["program"] == "modemcheck") {
            EXPECT_EQ(test["lines"][0]["text"], "single level=-73 dB");
        }
        // The hand over the proximity sensor ends its test long before its
        // 15 s, and the report says how and when.
        if (test["program"] == "nearcheck") {
            responded = true;
            EXPECT_EQ(test["pass_rule"], "response");
            EXPECT_TRUE(test["passed"]) << test.dump(1);
            EXPECT_LT(test["duration_seconds"].get<double>(), 3) << test.dump(1);
            std::map<std::string, nlohmann::json> measured;
            for (const auto &m : test["measurements"])
                measured[m["name"]] = m;
            ASSERT_TRUE(measured.count("response") && measured.count("response_time")) << test.dump(1);
            EXPECT_LT(measured["response"]["value"].get<double>(), 20);
            EXPECT_EQ(measured["response"]["unit"], "counts");
            EXPECT_GT(measured["response_time"]["value"].get<double>(), 0.5);
            EXPECT_LT(measured["response_time"]["value"].get<double>(), 3);
            EXPECT_EQ(test["reason"].get<std::string>().rfind("value ", 0), 0u) << test["reason"];
        }
    }
    EXPECT_TRUE(responded) << "the demo tests the proximity sensor's response";
    EXPECT_EQ(schema_errors(dir_ + "/report.xml"), "");
    expect_clean();
}

// With no hand the sensor stays at rest: its response test fails at its time
// limit with the nearest the value came.
TEST_F(FrontendRun, DemoWithoutTheHandGetsNoResponse)
{
    write_file(dir_ + "/near.toml", "[[test]]\nname = \"near\"\nprogram = \"nearcheck\"\nargs = [\"qb-proximity\"]\n"
                                    "background = true\npass = \"response\"\nresponse = { value = { below = 20 } }\ntimeout = 3\n");
    RunResult r = quillbench({"demo", "--plain", "--no-hand", "--plan", dir_ + "/near.toml", "--json", dir_ + "/report.json"},
                             std::chrono::seconds(60));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto test = json_report()["tests"][0];
    EXPECT_EQ(test["outcome"], "fail");
    EXPECT_EQ(test["reason"].get<std::string>().rfind("no response within 3 s: value stayed ", 0), 0u) << test["reason"];
    EXPECT_NE(test["reason"].get<std::string>().find(" (wanted below 20)"), std::string::npos) << test["reason"];
}

// --plan puts a plan of one's own on the simulated board, in place of the
// demo's.
TEST_F(FrontendRun, DemoRunsAGivenPlan)
{
    write_file(dir_ + "/near.toml", "[[test]]\nname = \"near\"\nprogram = \"nearcheck\"\nargs = [\"qb-proximity\"]\n"
                                    "background = true\npass = \"values\"\nmin_values = 2\ntimeout = 60\n");
    RunResult r = quillbench({"demo", "--plain", "--duration", "3", "--plan", dir_ + "/near.toml", "--json", dir_ + "/report.json"},
                             std::chrono::seconds(60));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto report = json_report();
    ASSERT_EQ(report["tests"].size(), 1u) << report.dump(1);
    EXPECT_EQ(report["tests"][0]["name"], "near");
    EXPECT_EQ(report["tests"][0]["reason"], "stopped after " + std::to_string(report["tests"][0]["lines"].size()) + " values");
    EXPECT_LT(report["tests"][0]["duration_seconds"].get<double>(), 30) << "--duration sets the stream's time limit";
}

} // namespace
