// A test plan: the settings that become the configuration image and the
// ordered list of test cases of one batch, read from a TOML file.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/test_case.h"

namespace quillbench {

// The longest time limit a plan or an option may give, in seconds (365 days).
constexpr double max_seconds = 86400.0 * 365;

// A bad plan: what() is "FILE:LINE:COLUMN: error: TEXT".
class PlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Setting {
    std::string sub_key;
    bool is_text = false;
    int32_t word = 0;
    std::string text;
};

struct MainKey {
    std::string name;
    std::vector<Setting> settings;
};

enum class PassRule {
    status,   // the last line has status 0
    values,   // at least min_values value lines before the stream ended
    response, // its response conditions all held on one value line
};

// `FIELD = { below = X }`, `{ above = X }` or `{ change = D }` in a test's
// `response`: a series measurement falls below X, rises above X, or moves
// at least D either way from its first value.
struct ResponseCondition {
    enum class Kind { below, above, change };
    std::string field;
    Kind kind = Kind::below;
    double bound = 0;
};

// What a limit bounds: a measurement's value (a series' mean) or one of
// its statistics.
enum class Statistic { value, count, min, mean, max, stddev };

struct Bound {
    Statistic of = Statistic::value;
    bool has_min = false, has_max = false;
    double min = 0, max = 0;
    // A guard band inside the limit, in the measurement's units: a value
    // within the limit but this close to a bound is marginal. 0: none.
    double guard = 0;
    // How the store's control chart of this limit is judged, as the plan
    // chooses: its run rules (lib.h's bits; 0: the store's default) and
    // the points of its baseline (0: the store's default).
    unsigned rules = 0;
    int baseline = 0;
};

// `limits = { NAME = { min = X, max = Y, STATISTIC = { ... } } }` of a test.
struct MeasurementLimit {
    std::string name;
    std::vector<Bound> bounds;
};

// What the operator is asked: before a test's program (or alone, for a
// test without one), shown while the program runs.
enum class PromptKind {
    confirm, // OK, or cancel, which fails the test
    judge,   // the operator says pass or fail
    number,  // a reading, the measurement `answer`
    text,    // a text that matches `pattern`
    select,  // one of `choices`
};

struct Prompt {
    std::string text; // empty: the test asks nothing
    PromptKind kind = PromptKind::confirm;
    double timeout = 30;              // seconds to answer
    std::string image;                // a file beside the plan, as the plan names it
    std::string pattern;              // text: an answer matches it whole
    std::vector<std::string> choices; // select
    std::string units;                // number
};

// "confirm", "judge", "number", "text", "select".
const char *prompt_kind_name(PromptKind kind);

struct TestSpec {
    std::string name;
    std::string program;
    int32_t id = 0;
    bool background = false;
    // A stand-alone tool: runs with `args` only, and its exit status is
    // turned into a result line.
    bool tool = false;
    // Its failure ends the run: the tests after it do not run.
    bool critical = false;
    std::vector<std::string> args; // after the three launcher arguments (or alone, for a tool)
    double timeout = 0;            // seconds; 0: none
    PassRule pass = PassRule::status;
    int min_values = 1;
    int line = 0; // where the test starts in the plan file
    std::vector<MeasurementLimit> limits; // checked by the measurements of its lines
    Prompt prompt;
    int retries = 0; // a failed test runs again, up to this many more times
    bool marginal_fails = false; // the plan's marginal = "fail": a value in a guard band fails the test

    bool asks() const { return !prompt.text.empty(); }
    // A prompt alone: no program runs.
    bool prompt_only() const { return program.empty(); }
    // With pass = "response", in the plan's order: all must hold at once.
    std::vector<ResponseCondition> response;
};

struct Plan {
    std::string source; // file name, for messages
    int version[3] = {1, 0, 0};
    int32_t pass_through = 0;
    double timeout = 0;   // whole run, seconds; 0: none
    bool stop_on_failure = false; // every test is critical
    bool marginal_fails = false;  // marginal = "fail": a value inside a guard band fails its test
    unsigned control_rules = 0;   // [control] rules: every limit's that names none (0: none chosen)
    int control_baseline = 0;     // [control] baseline: points, for every limit that names none
    std::string bin_dir;  // where the programs are; empty: next to quillbench
    std::string serial_file; // [board] serial_file: a file that holds the board's serial number
    std::vector<MainKey> settings;
    std::vector<TestSpec> tests;
    std::string text_sha256; // of the text it was read from, for the reports
    std::string dir;         // the plan file's folder, for the prompts' images

    bool asks() const;       // a test has a prompt
    // Where a test's prompt image is: its path, beside the plan.
    std::string image_path(const TestSpec &test) const;
};

// Throws PlanError (also for a directory, with a hint to name the file).
Plan parse_plan_file(const std::string &path);
Plan parse_plan_text(const std::string &text, const std::string &source);

// "value", "count", "min", "mean", "max", "stddev".
const char *statistic_name(Statistic s);

// The longest program name the launcher's table can hold.
constexpr size_t max_program_length = TEST_CASE_PROGRAM_SIZE - 1;

} // namespace quillbench
