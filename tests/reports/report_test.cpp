// The reports on their own: JUnit that a CI server's schema accepts and
// JSON that any reader parses, whatever bytes the programs wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <unistd.h>

#include "report_text.h"
#include "reports/reports.h"
#include "lib/lib.h"

using namespace quillbench;

namespace {

// Fills a valid result line carrying the planned test's id; empty text marks the line as having
// none, which the reports show as the id and status alone, as in "1234567890 1".
void add_result(TestState &t, int status, const std::string &text, double at)
{
    ResultLine r;
    r.valid = true;
    r.id = t.planned->id;
    r.status = status;
    r.has_text = !text.empty();
    r.text = text;
    t.add_line(r, at);
}

// A failed sensor test whose program wrote bytes that are not UTF-8 and
// terminal controls, and a passed one.
struct Fixture {
    Plan plan;
    std::vector<TestState> tests;
    RunOutcome outcome;

    Fixture()
    {
        // The plan's source holds <, & and quotes, so the reports must escape it to stay
        // well-formed.
        plan.source = "plans/<board> & \"bench\".toml";
        plan.tests.resize(2);
        plan.tests[0].name = "imu";
        plan.tests[0].program = "imustreamcheck";
        plan.tests[0].id = 1234567890;
        plan.tests[1].name = "modem";
        plan.tests[1].program = "modemcheck";
        plan.tests[1].id = 20;
        tests.resize(2);
        for (size_t i = 0; i < 2; i++)
            tests[i].planned = &plan.tests[i];
        TestState &imu = tests[0];
        // Besides the non-UTF-8 byte and the terminal escape, the text holds "]]>", which would
        // end an XML CDATA section, and a raw control byte.
        add_result(imu, 0, "Gyro (1,2,3) caf\xe9 \x1b[2J ]]> \x01", 1.0);
        add_result(imu, 1, "", 2.5);
        // Its time of 2.4 falls between the two result lines, and the failure text lists it there.
        imu.console.add("quillbench(error): can't get the sensor class path", 2.4);
        imu.program.started = true;
        imu.program.ended = true;
        imu.program.exited = true;
        imu.program.code = 255;
        // The JSON start is the run's start plus this 0.25 s, and the JUnit time is this 2.5 s
        // duration written with three decimals.
        imu.program.started_at = 0.25;
        imu.program.duration = 2.5;
        imu.reason = "can't get the sensor class path";
        TestState &modem = tests[1];
        add_result(modem, 0, "single level=-73 dB", 3.0);
        add_result(modem, 0, "test done", 4.0);
        modem.passed = true;
        modem.reason = "test done";
        outcome.elapsed = 4.5;
        // The run's start in seconds since the epoch; the timestamps checked below derive from it.
        outcome.started = 1796000000;
    }
};

TEST(Report, JunitPassesTheCiSchemaWhateverTheProgramsWrote)
{
    Fixture f;
    std::string xml = written(write_junit, f.plan, f.tests, f.outcome);
    char path[] = "/tmp/qb-junit-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
    close(fd);
    // 2>&1 sends xmllint's complaints into the pipe so a failure shows them beside the XML.
    std::string command = "xmllint --noout --schema '" QB_JUNIT_XSD "' " + std::string(path) + " 2>&1";
    FILE *lint = popen(command.c_str(), "r");
    ASSERT_NE(lint, nullptr);
    std::string said;
    char buf[512];
    while (fgets(buf, sizeof buf, lint))
        said += buf;
    // pclose returns xmllint's exit status, 0 only when the file validated against the schema.
    int status = pclose(lint);
    unlink(path);
    EXPECT_EQ(status, 0) << said << xml;

    // The bad bytes are there to read, the controls cannot act.
    EXPECT_NE(xml.find("caf\\xe9 \\x1b[2J ]]&gt; \\x01"), std::string::npos) << xml;
    EXPECT_NE(xml.find("timestamp=\"2026-11-30T"), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"imu (1234567890)\" time=\"2.500\""), std::string::npos) << xml;
    // The reason as the message, the last lines (console included) as the text.
    EXPECT_NE(xml.find("<failure message=\"can't get the sensor class path\" type=\"failed\">1234567890 0 Gyro"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("quillbench(error): can't get the sensor class path\n1234567890 1\n</failure>"), std::string::npos)
        << xml;
    // A passed test's lines go to system-out as id, status and text, one per line.
    EXPECT_NE(xml.find("<system-out>20 0 single level=-73 dB\n20 0 test done\n</system-out>"), std::string::npos) << xml;
}

TEST(Report, JsonSaysWhenWhereAndHowEachProgramEnded)
{
    Fixture f;
    // The SHA-256 of "abc" is a standard test vector, so the digest below is known in advance.
    f.plan.text_sha256 = sha256_hex("abc");
    auto report = nlohmann::json::parse(written(write_json, f.plan, f.tests, f.outcome));
    EXPECT_EQ(report["schema_version"], json_schema_version);
    EXPECT_EQ(report["tool"]["version"], QB_VERSION);
    EXPECT_EQ(report["started"], "2026-11-30T00:53:20.000Z");
    EXPECT_FALSE(report["host"].get<std::string>().empty());
    EXPECT_EQ(report["plan_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto &imu = report["tests"][0];
    EXPECT_EQ(imu["started"], "2026-11-30T00:53:20.250Z");
    EXPECT_EQ(imu["duration_seconds"], 2.5);
    EXPECT_EQ(imu["program_end"]["exit_status"], 255);
    EXPECT_EQ(imu["console"][0], "quillbench(error): can't get the sensor class path");
    EXPECT_EQ(imu["lines"][0]["text"], "Gyro (1,2,3) caf\\xe9 \\x1b[2J ]]> \\x01");
    // Without a known start, the span of the result lines.
    const auto &modem = report["tests"][1];
    // The modem test never set a program start, so its start is its first line at 3.0 s after the
    // run's start and its duration spans to the line at 4.0 s.
    EXPECT_EQ(modem["started"], "2026-11-30T00:53:23.000Z");
    EXPECT_EQ(modem["duration_seconds"], 1.0);
    EXPECT_TRUE(modem["program_end"].is_null());
}

TEST(Report, VisibleTextKeepsUtf8AndShowsEveryOtherByte)
{
    // Each pair is an input and its visible form: valid printable UTF-8 and a tab stay as they
    // are, and every other byte becomes a \xNN escape.
    const std::pair<const char *, const char *> cases[] = {
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x94\xa5\t(1)", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x94\xa5\t(1)"},
        {"caf\xe9!", "caf\\xe9!"},
        {"\xc0\xaf", "\\xc0\\xaf"},             // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},    // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},             // cut short
        {"\xef\xbf\xbe", "\\xef\\xbf\\xbe"},    // U+FFFE, not XML
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b" "2J"}, // C1 CSI
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(visible_text(in), out) << in;
    // first_columns counts the two-byte character after "a" as one column and keeps its bytes
    // together.
    EXPECT_EQ(first_columns("a\xc3\xbc" "bc", 2), "a\xc3\xbc");
}

} // namespace
