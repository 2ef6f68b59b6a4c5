// Plan files, result-line parsing and case-runner links of the front end.
#include "run/plan.h"
#include "run/case_protocol.h"
#include "run/run.h"

#include <gtest/gtest.h>

using namespace quillbench;

namespace {

// The error text of a plan that must be refused.
std::string error_of(const std::string &text)
{
    // Returns the PlanError text when the plan is refused and the marker "<accepted>" when it
    // parses; any other exception escapes and fails the calling test.
    try {
        // The second argument is the name that every error location starts with, as in
        // "plan.toml:LINE:COLUMN".
        parse_plan_text(text, "plan.toml");
    } catch (const PlanError &error) {
        return error.what();
    }
    // No expected error text contains "<accepted>", so a plan that should have been refused fails
    // each find() or rfind() check below.
    return "<accepted>";
}

// Covers top-level keys, a settings table with a string and an integer, an empty settings table, a
// test with only defaults, a test with every field set, and a tool.
const char *good_plan = R"(version = [2, 1, 7]
pass_through = 42
timeout = 90
bin = "/opt/qb/bin"

[settings.2g]
device_node = "/dev/ttyUSB1"
call_time = 3

[settings.empty]

[[test]]
program = "modemcheck"

[[test]]
name = "imu"
program = "imustreamcheck"
id = 17
background = true
args = ["mpu6500", "iio:device0"]
timeout = 2.5
pass = "values"
min_values = 4

[[test]]
program = "fillverify"
tool = true
args = ["/tmp/f", "6"]
)";

TEST(PlanTest, GoodPlanGivesSettingsAndTestsInOrder)
{
    Plan plan = parse_plan_text(good_plan, "plan.toml");
    // version is read as exactly three integers; the first and last are checked here.
    EXPECT_EQ(plan.version[0], 2);
    EXPECT_EQ(plan.version[2], 7);
    EXPECT_EQ(plan.pass_through, 42);
    EXPECT_EQ(plan.timeout, 90);
    EXPECT_EQ(plan.bin_dir, "/opt/qb/bin");

    // Settings tables keep the file's order, and the empty [settings.empty] still counts as an
    // entry.
    ASSERT_EQ(plan.settings.size(), 2u);
    EXPECT_EQ(plan.settings[0].name, "2g");
    ASSERT_EQ(plan.settings[0].settings.size(), 2u);
    // A string value sets is_text and fills text; an integer clears is_text and fills word.
    EXPECT_EQ(plan.settings[0].settings[0].sub_key, "device_node");
    EXPECT_TRUE(plan.settings[0].settings[0].is_text);
    EXPECT_EQ(plan.settings[0].settings[0].text, "/dev/ttyUSB1");
    EXPECT_FALSE(plan.settings[0].settings[1].is_text);
    EXPECT_EQ(plan.settings[0].settings[1].word, 3);
    EXPECT_TRUE(plan.settings[1].settings.empty());

    ASSERT_EQ(plan.tests.size(), 3u);
    const TestSpec &modem = plan.tests[0];
    EXPECT_EQ(modem.name, "modemcheck"); // the program by default
    EXPECT_EQ(modem.id, 1);              // the position by default
    EXPECT_FALSE(modem.background);
    // With no pass key, the rule is status.
    EXPECT_EQ(modem.pass, PassRule::status);

    const TestSpec &imu = plan.tests[1];
    EXPECT_EQ(imu.name, "imu");
    EXPECT_EQ(imu.id, 17);
    EXPECT_TRUE(imu.background);
    EXPECT_EQ(imu.args, (std::vector<std::string>{"mpu6500", "iio:device0"}));
    // timeout takes a fractional number of seconds, so a double comparison is used.
    EXPECT_DOUBLE_EQ(imu.timeout, 2.5);
    EXPECT_EQ(imu.pass, PassRule::values);
    EXPECT_EQ(imu.min_values, 4);

    // The third test's default id is its position, 3, even though the test before it chose 17.
    EXPECT_EQ(plan.tests[2].id, 3);
    EXPECT_TRUE(plan.tests[2].tool);
}

TEST(PlanTest, ErrorsNameFileLineAndColumn)
{
    // TOML syntax.
    EXPECT_EQ(error_of("timeout = \n").rfind("plan.toml:1:", 0), 0u) << error_of("timeout = \n");
    // Unknown keys, at the key.
    std::string unknown = error_of("timeot = 3\n[[test]]\nprogram = \"a\"\n");
    // rfind(prefix, 0) == 0 is a starts-with check; column 1 is where the misspelt key begins.
    EXPECT_EQ(unknown.rfind("plan.toml:1:1: error: unknown key \"timeot\"", 0), 0u) << unknown;
    std::string unknown_in_test = error_of("[[test]]\nprogram = \"a\"\n  argz = []\n");
    // The key is indented by two spaces, so the error points at column 3, the key itself.
    EXPECT_EQ(unknown_in_test.rfind("plan.toml:3:3: error: unknown key \"argz\"", 0), 0u) << unknown_in_test;
    // Values, at the value.
    std::string wrong_type = error_of("[settings.2g]\ncall_time = true\n[[test]]\nprogram = \"a\"\n");
    // Column 13 is where "true" starts in "call_time = true", so type errors point at the value,
    // not the key.
    EXPECT_EQ(wrong_type.rfind("plan.toml:2:13: error: setting 2g.call_time must be an integer", 0), 0u) << wrong_type;
}

TEST(PlanTest, RefusesWhatTheTableOrImageCannotHold)
{
    const std::string test = "\n[[test]]\nprogram = \"a\"\n";
    // 2147483648 is one past the largest signed 32-bit integer, so it does not fit a single word.
    EXPECT_NE(error_of("[settings.2g]\nsetup_delay = 2147483648\n" + test).find("32-bit"), std::string::npos);
    EXPECT_NE(error_of("[settings.2g]\nsetup_delay = 1.5\n" + test).find("integer (a single word) or a string"), std::string::npos);
    EXPECT_NE(error_of("[settings.2g]\nlist = [1]\n" + test).find("not an array"), std::string::npos);
    EXPECT_NE(error_of("[settings.abcdefghijabcdefghijabcdefghij12]\nx = 1\n" + test).find("1 to 31 characters"),
              std::string::npos);
    EXPECT_EQ(error_of("[settings.abcdefghijabcdefghijabcdefghij1]\nx = 1\n" + test), "<accepted>");
    EXPECT_NE(error_of("[settings.2g]\nname = \"a\\u0000b\"\n" + test).find("NUL"), std::string::npos);

    // Every test runs through its case runner's short link, so a program
    // name may be longer than the table's field.
    EXPECT_EQ(error_of("[[test]]\nprogram = \"abcdefghijabcdefghijabcdefghij\"\n"), "<accepted>");

    std::string duplicate = error_of("[[test]]\nprogram = \"a\"\nid = 2\n[[test]]\nprogram = \"b\"\n");
    EXPECT_EQ(duplicate.rfind("plan.toml:4:1: error: test id 2 is used by an earlier test", 0), 0u) << duplicate;
}

TEST(PlanTest, RefusesInconsistentTests)
{
    // A plan with no [[test]] tables is refused, even when its top-level keys are valid.
    EXPECT_NE(error_of("version = [1, 0, 0]\n").find("no [[test]] entries"), std::string::npos);
    // A test without a program is reported at its [[test]] header.
    EXPECT_NE(error_of("[[test]]\nname = \"x\"\n").find("plan.toml:1:1: error: this test has no program"), std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"\"\n").find("must not be empty"), std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"a\"\npass = \"value\"\n").find("\"status\", \"values\" or \"response\""),
              std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"a\"\nmin_values = 2\n").find("only applies with pass = \"values\""),
              std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"a\"\npass = \"values\"\nmin_values = 0\n").find("at least 1"), std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"a\"\ntool = true\npass = \"values\"\n").find("a tool reports no values"),
              std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"a\"\ntimeout = -1\n").find("from 0"), std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"a\"\nargs = [\"x\", 3]\n").find("every entry of args must be a string"),
              std::string::npos);
    // A response test and what it waits for come together, on a series
    // its program writes.
    const std::string near = "[[test]]\nprogram = \"nearcheck\"\n";
    // Column 12 is the opening brace of the inline table, the value of the response key.
    EXPECT_EQ(error_of(near + "response = { value = { below = 20 } }\n"),
              "plan.toml:3:12: error: response only applies with pass = \"response\"");
    // Column 8 is the opening quote of "response".
    EXPECT_EQ(error_of(near + "pass = \"response\"\n").rfind("plan.toml:3:8: error: pass = \"response\" needs the response", 0), 0u);
    // Column 24 is the start of "under" in "response = { value = { under = 20 } }".
    EXPECT_EQ(error_of(near + "pass = \"response\"\nresponse = { value = { under = 20 } }\n"),
              "plan.toml:4:24: error: unknown key \"under\" in the response of value (expected below, above or change)");
    // Column 14 is the unknown measurement name; the message lists the names nearcheck does know.
    EXPECT_EQ(error_of(near + "pass = \"response\"\nresponse = { x = { below = 20 } }\n"),
              "plan.toml:4:14: error: unknown measurement \"x\" for nearcheck (known: value, report_interval)");
    // modemcheck writes no series of values, so a response pass rule cannot apply to it.
    EXPECT_NE(error_of("[[test]]\nprogram = \"modemcheck\"\npass = \"response\"\nresponse = { signal_level = { above = -80 } }\n")
                  .find("a response needs a series of values, and modemcheck streams none"),
              std::string::npos);
    // Its response can carry limits; another test's cannot.
    EXPECT_EQ(error_of(near + "pass = \"response\"\nresponse = { value = { change = 10 } }\n"
                              "limits = { response_time = { max = 3 } }\n"),
              "<accepted>");
    // response_time is a measurement only when pass = "response"; otherwise a limit on it is an
    // unknown measurement.
    EXPECT_NE(error_of(near + "limits = { response_time = { max = 3 } }\n").find("unknown measurement \"response_time\""),
              std::string::npos);
    // A top-level test key that is not an array of tables is refused.
    EXPECT_NE(error_of("test = 3\n").find("[[test]] sections"), std::string::npos);
    EXPECT_NE(error_of("version = [1, 0]\n[[test]]\nprogram = \"a\"\n").find("three integers"), std::string::npos);
}

TEST(PlanTest, RefusesMalformedPrompts)
{
    // Each case is a test body; the loop adds the "[[test]]" header, and only a substring of the
    // error is checked.
    const std::pair<const char *, const char *> cases[] = {
        {"prompt_kind = \"number\"\nprogram = \"a\"\n", "prompt_kind needs a prompt"},
        {"prompt = \"x\"\nprompt_kind = \"text\"\nprompt_pattern = \"\"\n", "prompt_pattern must not be empty"},
        {"prompt = \"x\"\nprompt_kind = \"text\"\nprompt_pattern = \"(\"\n", "no regular expression"},
        {"prompt = \"x\"\nprompt_pattern = \"a\"\n", "only applies with prompt_kind = \"text\""},
        {"prompt = \"x\"\nprompt_kind = \"select\"\n", "needs its prompt_choices"},
        {"prompt = \"x\"\nprompt_kind = \"ask\"\n", "prompt_kind must be"},
        {"prompt = \"x\"\nprompt_timeout = 0\n", "more than 0 seconds"},
        {"name = \"x\"\nprompt = \"x\"\nlimits = { answer = { max = 1 } }\n", "a limit on answer needs a prompt_kind = \"number\""},
        {"prompt = \"x\"\n", "a prompt alone needs a name"},
        {"name = \"x\"\nprompt = \"x\"\nbackground = true\n", "a prompt alone runs no program"},
        {"name = \"x\"\nprogram = \"a\"\nretries = -1\n", "retries must be from 0 to 100"},
    };
    // On failure the message shows the case and the full error text.
    for (const auto &[test, error] : cases)
        EXPECT_NE(error_of(std::string("[[test]]\n") + test).find(error), std::string::npos) << test << error_of(std::string("[[test]]\n") + test);
}

TEST(PlanTest, MissingFileIsAPlanError)
{
    try {
        // A missing file must raise a PlanError that names the path, not some other exception.
        parse_plan_file("/nonexistent/plan.toml");
        FAIL() << "accepted";
    } catch (const PlanError &error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/plan.toml"), std::string::npos);
    }
}

TEST(ResultLineTest, ParsesTheFourFormsAndDone)
{
    // A result line is the id, the status and optional text, separated by single spaces.
    ResultLine r = parse_result_line("7 0 single level=-73 dB");
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.id, 7);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "single level=-73 dB");

    r = parse_result_line("-3 1");
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.id, -3);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.has_text);

    r = parse_result_line("0 1 can't make a call!");
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.text, "can't make a call!");

    // The bare word "done" is a line of its own kind.
    EXPECT_TRUE(parse_result_line("done").done);
}

TEST(ResultLineTest, RefusesMalformedLines)
{
    // These are refused: an empty line, a non-numeric id, a missing status, a status other than 0
    // or 1, trailing junk after the status, a double space, an id too large, a lone "-", and
    // "done" with a trailing space.
    for (const char *line : {"", "x 0 a", "7", "7 0", "7 2 x", "7 0x", "7  0 a", "99999999999 0 x", "- 0 a", "done "})
        EXPECT_FALSE(parse_result_line(line).valid) << "'" << line << "'";
}

TEST(CaseLinkTest, NamesFitTheRecord)
{
    // Only program is set, and it holds a full path; the link name must drop the directories.
    TestSpec test;
    test.program = "/opt/quillbench/bin/imustreamcheck";
    for (size_t index : {0u, 9u, 999u}) {
        std::string name = case_link_name(test, index);
        // max_program_length is the limit the names must fit, checked here for one-, two- and
        // three-digit indexes.
        EXPECT_LE(name.size(), max_program_length) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
    EXPECT_NE(case_link_name(test, 0), case_link_name(test, 1));
    // Index 0 gives "qb1-": the number in the name is one more than the index.
    EXPECT_EQ(case_link_name(test, 0), "qb1-imustreamcheck");
}

TEST(CaseLinkTest, SettingsKeepEveryArgumentAsItStands)
{
    // The arguments include a quote, a "$", an empty string and a newline, and each must come back
    // unchanged from format and parse.
    CaseSettings settings;
    settings.index = 4;
    settings.id = -7;
    settings.program = "/bin/spin check";
    settings.timeout = 2.5;
    settings.lifeline = 9;
    settings.args = {"it's a gyro", "$HOME", "", "two\nlines"};
    CaseSettings back;
    ASSERT_TRUE(parse_case_settings(format_case_settings(settings), back));
    EXPECT_EQ(back.index, 4);
    EXPECT_EQ(back.id, -7);
    EXPECT_EQ(back.program, settings.program);
    EXPECT_DOUBLE_EQ(back.timeout, 2.5);
    EXPECT_EQ(back.lifeline, 9);
    EXPECT_EQ(back.args, settings.args);
    std::string text = format_case_settings(settings);
    CaseSettings cut;
    // Removing the last character of the formatted text makes parsing fail, so cut-off settings
    // are refused rather than half-read.
    EXPECT_FALSE(parse_case_settings(text.substr(0, text.size() - 1), cut));
}

} // namespace

namespace {

// The shipped example stays a valid plan.
TEST(PlanTest, BoardExampleIsAValidPlan)
{
    // QB_EXAMPLES_DIR is a path supplied at build time; the example plan must parse and hold ten
    // tests.
    Plan plan = parse_plan_file(QB_EXAMPLES_DIR "/board.toml");
    EXPECT_EQ(plan.tests.size(), 10u);
    // Each example test is a tool, is modemcheck, or passes by values.
    for (const auto &test : plan.tests)
        EXPECT_TRUE(test.tool || test.program == "modemcheck" || test.pass == PassRule::values) << test.name;
}

} // namespace
