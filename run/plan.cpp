/*
 * Reads a quillbench plan written in TOML into a Plan. parse_plan_file reads the file, and
 * parse_plan_text parses it with toml++ and hands the root table to Reader. Reader walks every
 * key, checks its type, range and how it goes with other keys, and throws PlanError at the first
 * problem with "source:line:column: error: ..." pointing at the offending node. Plan-wide defaults
 * are copied into each test and bound once all top-level keys are read. Reader carries the prompt
 * keys of the test being read from read_prompt_key to check_prompt, which clears them.
 */
#include "plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <toml++/toml.h>

#include "readings.h"
#include "script/script_format.h"
#include "lib/lib.h"

namespace quillbench {

namespace {

// Names in the image hold at most this many characters and a terminator.
constexpr size_t max_key_length = script_format::name_compare;

// The message takes the form "plan.toml:12:5: error: retries must be from 0 to 100", using the
// region's start.
[[noreturn]] void fail_at(const std::string &source, const toml::source_region &where, const std::string &what)
{
    std::ostringstream text;
    text << source << ":" << where.begin.line << ":" << where.begin.column << ": error: " << what;
    throw PlanError(text.str());
}

[[noreturn]] void fail_at(const std::string &source, const toml::node &node, const std::string &what)
{
    fail_at(source, node.source(), what);
}

// Names a node's type for error messages. Dates and times all fall to the default.
std::string type_name(const toml::node &node)
{
    switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
    }
}

class Reader {
public:
    Reader(std::string source) : source_(std::move(source)) {}

    // Top-level keys are read in the table's iteration order; anything unknown is an error naming
    // the accepted keys.
    Plan read(const toml::table &root)
    {
        Plan plan;
        plan.source = source_;
        for (const auto &[key, node] : root) {
            std::string name(key.str());
            if (name == "version")
                read_version(node, plan);
            else if (name == "pass_through")
                plan.pass_through = int32_of(node, "pass_through");
            else if (name == "timeout")
                plan.timeout = seconds_of(node, "timeout");
            else if (name == "stop_on_failure")
                plan.stop_on_failure = bool_of(node, "stop_on_failure");
            else if (name == "marginal") {
                std::string rule = string_of(node, "marginal");
                // Only "pass" and "fail" are accepted; plan.marginal_fails is true only for
                // "fail".
                if (rule != "pass" && rule != "fail")
                    fail_at(source_, node, "marginal must be \"pass\" or \"fail\", not \"" + rule + "\"");
                plan.marginal_fails = rule == "fail";
            }
            else if (name == "control")
                read_control(node, plan.control_rules, plan.control_baseline, "[control]");
            else if (name == "bin")
                plan.bin_dir = string_of(node, "bin");
            else if (name == "board")
                read_board(node, plan);
            else if (name == "settings")
                read_settings(node, plan);
            else if (name == "test")
                read_tests(node, plan);
            else
                fail_at(source_, key.source(),
                        "unknown key \"" + name + "\" (expected version, pass_through, timeout, stop_on_failure, marginal, control, bin, board, "
                        "settings or test)");
        }
        // Defaults are spread after the loop, so they apply wherever [control] or marginal appear
        // relative to the [[test]] sections.
        for (auto &test : plan.tests) {
            test.marginal_fails = plan.marginal_fails;
            for (auto &limit : test.limits)
                for (auto &bound : limit.bounds) {
                    // A zero rules or baseline in a bound means it named none of its own, so it
                    // takes the plan's.
                    bound.rules = bound.rules != 0 ? bound.rules : plan.control_rules;
                    bound.baseline = bound.baseline != 0 ? bound.baseline : plan.control_baseline;
                }
        }
        if (plan.tests.empty()) {
            toml::source_region start;
            start.begin = {1, 1};
            fail_at(source_, start, "the plan has no [[test]] entries");
        }
        return plan;
    }

private:
    // toml++ holds integers as 64 bits; a value such as 3000000000 is rejected here instead of
    // being wrapped.
    int32_t int32_of(const toml::node &node, const std::string &what)
    {
        const auto *value = node.as_integer();
        if (value == nullptr)
            fail_at(source_, node, what + " must be an integer, not " + type_name(node));
        int64_t v = value->get();
        if (v < INT32_MIN || v > INT32_MAX)
            fail_at(source_, node, what + " does not fit a 32-bit signed integer");
        return static_cast<int32_t>(v);
    }

    // An integer or a float; `kind` names what is wanted in the message.
    double number_of(const toml::node &node, const std::string &what, const char *kind)
    {
        // Integers are widened to double. The fail_at after both tries never returns, so no return
        // is needed there.
        if (const auto *i = node.as_integer())
            return static_cast<double>(i->get());
        if (const auto *f = node.as_floating_point())
            return f->get();
        fail_at(source_, node, what + " must be " + kind + ", not " + type_name(node));
    }

    double seconds_of(const toml::node &node, const std::string &what)
    {
        double v = number_of(node, what, "a number of seconds");
        // Rejects NaN, infinity and negatives along with values above max_seconds; the message
        // gives 0 as meaning no limit.
        if (!std::isfinite(v) || v < 0 || v > max_seconds)
            fail_at(source_, node, what + " must be a number of seconds from 0 (no limit) up to 31536000 (365 days)");
        return v;
    }

    std::string string_of(const toml::node &node, const std::string &what)
    {
        const auto *value = node.as_string();
        if (value == nullptr)
            fail_at(source_, node, what + " must be a string, not " + type_name(node));
        const std::string &text = value->get();
        // Any string with an embedded NUL is rejected, whatever it is used for.
        if (text.find('\0') != std::string::npos)
            fail_at(source_, node, what + " must not hold a NUL character");
        return text;
    }

    bool bool_of(const toml::node &node, const std::string &what)
    {
        const auto *value = node.as_boolean();
        if (value == nullptr)
            fail_at(source_, node, what + " must be true or false, not " + type_name(node));
        return value->get();
    }

    void read_version(const toml::node &node, Plan &plan)
    {
        const auto *array = node.as_array();
        // The array must have exactly three entries; each must then be an integer that fits 32
        // bits.
        if (array == nullptr || array->size() != 3)
            fail_at(source_, node, "version must be an array of three integers, as in [1, 0, 0]");
        for (size_t i = 0; i < 3; i++)
            plan.version[i] = int32_of(*array->get(i), "a version number");
    }

    void check_key_name(const toml::key &key, const std::string &what)
    {
        std::string name(key.str());
        // The length is counted in bytes of the key as written, and the limit is the image's name
        // size without its terminator.
        if (name.empty() || name.size() > max_key_length)
            fail_at(source_, key.source(), what + " \"" + name + "\" must have 1 to " + std::to_string(max_key_length) + " characters");
        if (name.find('\0') != std::string::npos)
            fail_at(source_, key.source(), what + " must not hold a NUL character");
    }

    // toml++ keeps a table's keys sorted; the image keeps the file's order.
    static std::vector<std::pair<const toml::key *, const toml::node *>> in_file_order(const toml::table &table)
    {
        // The pairs point at keys and nodes owned by the table, so they are valid only while the
        // table lives.
        std::vector<std::pair<const toml::key *, const toml::node *>> entries;
        for (const auto &[key, value] : table)
            entries.emplace_back(&key, &value);
        // Orders entries by where their key starts, line then column; being stable, equal
        // positions keep the table's order.
        std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
            const auto &pa = a.first->source().begin;
            const auto &pb = b.first->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        return entries;
    }

    void read_board(const toml::node &node, Plan &plan)
    {
        const toml::table *table = node.as_table();
        if (table == nullptr)
            fail_at(source_, node, "board must be a table, as in [board]");
        // Only serial_file is accepted in [board].
        for (const auto &[key, value] : *table) {
            std::string name(key.str());
            if (name != "serial_file")
                fail_at(source_, key.source(), "unknown key \"" + name + "\" in [board] (expected serial_file)");
            plan.serial_file = string_of(value, "serial_file");
        }
    }

    void read_settings(const toml::node &node, Plan &plan)
    {
        const auto *table = node.as_table();
        if (table == nullptr)
            fail_at(source_, node, "settings must be a table of main keys, as in [settings.2g]");
        // Main keys and their sub keys keep the file's order, which the image keeps too.
        for (const auto &[main_key, main_value] : in_file_order(*table)) {
            const toml::key &main_name = *main_key;
            const toml::node &main_node = *main_value;
            check_key_name(main_name, "main key");
            const auto *subs = main_node.as_table();
            if (subs == nullptr)
                fail_at(source_, main_node, "main key \"" + std::string(main_name.str()) + "\" must be a table of sub keys");
            MainKey main;
            main.name = std::string(main_name.str());
            for (const auto &[sub_key, sub_value] : in_file_order(*subs)) {
                const toml::key &sub_name = *sub_key;
                const toml::node &value = *sub_value;
                check_key_name(sub_name, "sub key");
                Setting setting;
                setting.sub_key = std::string(sub_name.str());
                std::string what = "setting " + main.name + "." + setting.sub_key;
                // An integer setting becomes a 32-bit word and a string becomes a text; floats,
                // booleans, arrays and tables are rejected.
                if (value.is_integer()) {
                    setting.word = int32_of(value, what);
                } else if (value.is_string()) {
                    setting.is_text = true;
                    setting.text = string_of(value, what);
                } else {
                    fail_at(source_, value, what + " must be an integer (a single word) or a string (a text), not " + type_name(value));
                }
                main.settings.push_back(std::move(setting));
            }
            plan.settings.push_back(std::move(main));
        }
    }

    void read_tests(const toml::node &node, Plan &plan)
    {
        const auto *array = node.as_array();
        // Any test key that is not an array of tables, such as test = 5, is rejected here.
        if (array == nullptr || !array->is_array_of_tables())
            fail_at(source_, node, "test must be an array of tables, written as [[test]] sections");
        std::set<int32_t> ids;
        // A test without an id gets its 1-based position. A test that sets id = 3 followed later
        // by a third test with no id is rejected at the later one.
        for (size_t i = 0; i < array->size(); i++) {
            // as_table cannot be null here, because the array was checked to hold only tables.
            const toml::table &entry = *array->get(i)->as_table();
            TestSpec test = read_test(entry, static_cast<int32_t>(i + 1));
            if (!ids.insert(test.id).second)
                fail_at(source_, entry.contains("id") ? entry["id"].node()->source() : entry.source(),
                        "test id " + std::to_string(test.id) + " is used by an earlier test; every test needs an id of its own");
            plan.tests.push_back(std::move(test));
        }
    }

    TestSpec read_test(const toml::table &entry, int32_t position)
    {
        TestSpec test;
        test.id = position;
        // The test's source line is kept for later messages.
        test.line = static_cast<int>(entry.source().begin.line);
        // These nodes remember which keys were given and where, so the checks after the loop can
        // point at them; key order in the table does not matter.
        const toml::node *program_node = nullptr;
        const toml::node *pass_node = nullptr;
        const toml::node *min_node = nullptr;
        const toml::node *limits_node = nullptr;
        const toml::node *response_node = nullptr;
        for (const auto &[key, value] : entry) {
            std::string name(key.str());
            if (name == "name")
                test.name = string_of(value, "name");
            else if (name == "program") {
                test.program = string_of(value, "program");
                program_node = &value;
            } else if (name == "id")
                test.id = int32_of(value, "id");
            else if (name == "background")
                test.background = bool_of(value, "background");
            else if (name == "tool")
                test.tool = bool_of(value, "tool");
            else if (name == "critical")
                test.critical = bool_of(value, "critical");
            else if (name == "args") {
                const auto *args = value.as_array();
                if (args == nullptr)
                    fail_at(source_, value, "args must be an array of strings, not " + type_name(value));
                for (const auto &arg : *args)
                    test.args.push_back(string_of(arg, "every entry of args"));
            } else if (name == "timeout")
                test.timeout = seconds_of(value, "timeout");
            else if (name == "pass") {
                std::string rule = string_of(value, "pass");
                if (rule == "status")
                    test.pass = PassRule::status;
                else if (rule == "values")
                    test.pass = PassRule::values;
                else if (rule == "response")
                    test.pass = PassRule::response;
                else
                    fail_at(source_, value, "pass must be \"status\", \"values\" or \"response\", not \"" + rule + "\"");
                pass_node = &value;
            } else if (name == "min_values") {
                test.min_values = int32_of(value, "min_values");
                // min_values must be at least 1 and, as checked below, is allowed only with pass =
                // "values".
                if (test.min_values < 1)
                    fail_at(source_, value, "min_values must be at least 1");
                min_node = &value;
            } else if (name == "limits")
                limits_node = &value;
            else if (name == "response")
                response_node = &value;
            else if (name == "retries") {
                test.retries = int32_of(value, "retries");
                // Retries must lie between 0 and 100.
                if (test.retries < 0 || test.retries > 100)
                    fail_at(source_, value, "retries must be from 0 to 100");
            } else if (name.starts_with("prompt"))
                read_prompt_key(name, key, value, test);
            else
                fail_at(source_, key.source(), "unknown key \"" + name +
                        "\" in a test (expected name, program, id, background, tool, critical, args, timeout, pass, min_values, "
                        "response, limits, retries or a prompt's keys)");
        }
        // A test needs a program, or a prompt it can ask on its own.
        if (program_node == nullptr && !test.asks())
            fail_at(source_, entry.source(), "this test has no program (nor a prompt to ask alone)");
        if (program_node != nullptr && test.program.empty())
            fail_at(source_, *program_node, "program must not be empty");
        // Prompt keys are checked after the loop, when the prompt's text and kind are both known.
        check_prompt(entry, test);
        // The tool rule is checked only when pass is written out.
        if (test.tool && pass_node != nullptr && test.pass != PassRule::status)
            fail_at(source_, *pass_node, std::string("a tool reports no values; pass = \"") +
                    (test.pass == PassRule::values ? "values" : "response") + "\" needs a test case program");
        // response and pass = "response" must come together, in both directions.
        if (response_node != nullptr && test.pass != PassRule::response)
            fail_at(source_, *response_node, "response only applies with pass = \"response\"");
        if (response_node == nullptr && test.pass == PassRule::response)
            fail_at(source_, *pass_node, "pass = \"response\" needs the response to wait for, as in "
                    "response = { value = { below = 20 } }");
        if (min_node != nullptr && test.pass != PassRule::values)
            fail_at(source_, *min_node, "min_values only applies with pass = \"values\"");
        if (test.name.empty() && test.prompt_only())
            fail_at(source_, entry.source(), "a prompt alone needs a name");
        // The default name is the program's last path part: "bin/modem" gives "modem". With no
        // slash, rfind gives npos, and npos+1 is 0, so the whole program string is used.
        if (test.name.empty())
            test.name = test.program.substr(test.program.rfind('/') + 1);
        // A prompt-only test may carry none of the keys that need a program.
        if (test.prompt_only() && (test.background || test.tool || !test.args.empty() || pass_node != nullptr))
            fail_at(source_, entry.source(), "a prompt alone runs no program: background, tool, args and pass need one");
        // Response and limits are read last, since they depend on the program, the pass rule and
        // the prompt kind, whichever order those keys came in.
        if (response_node != nullptr)
            read_response(*response_node, test);
        if (limits_node != nullptr)
            read_limits(*limits_node, test);
        return test;
    }

    void read_prompt_key(const std::string &name, const toml::key &key, const toml::node &value, TestSpec &test)
    {
        Prompt &prompt = test.prompt;
        if (name == "prompt") {
            prompt.text = string_of(value, "prompt");
            // An empty prompt text is rejected, so a non-empty text is what marks a test that
            // asks.
            if (prompt.text.empty())
                fail_at(source_, value, "prompt must not be empty");
        } else if (name == "prompt_kind") {
            std::string kind = string_of(value, "prompt_kind");
            static const std::pair<const char *, PromptKind> kinds[] = {{"confirm", PromptKind::confirm},
                {"judge", PromptKind::judge}, {"number", PromptKind::number}, {"text", PromptKind::text},
                {"select", PromptKind::select}};
            // Looks up the kind by exact, case-sensitive name.
            auto found = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto &k) { return kind == k.first; });
            if (found == std::end(kinds))
                fail_at(source_, value, "prompt_kind must be \"confirm\", \"judge\", \"number\", \"text\" or \"select\", not \"" + kind + "\"");
            prompt.kind = found->second;
        } else if (name == "prompt_timeout") {
            prompt.timeout = seconds_of(value, "prompt_timeout");
            // Unlike a test's timeout, where 0 means no limit, a prompt timeout must be above 0.
            if (prompt.timeout <= 0)
                fail_at(source_, value, "prompt_timeout must be more than 0 seconds");
        } else if (name == "prompt_image") {
            prompt.image = string_of(value, "prompt_image");
        } else if (name == "prompt_pattern") {
            prompt.pattern = string_of(value, "prompt_pattern");
            if (prompt.pattern.empty())
                fail_at(source_, value, "prompt_pattern must not be empty (leave it out to take any text)");
            try {
                // The pattern is compiled only to check it, using std::regex's default ECMAScript
                // grammar; the compiled object is discarded.
                std::regex check(prompt.pattern);
            } catch (const std::regex_error &error) {
                fail_at(source_, value, "prompt_pattern is no regular expression(" + std::string(error.what()) + ")");
            }
        } else if (name == "prompt_choices") {
            const auto *choices = value.as_array();
            // Needs a non-empty array, and every entry must be a non-empty string.
            if (choices == nullptr || choices->empty())
                fail_at(source_, value, "prompt_choices must be an array of strings, as in [\"red\", \"green\"]");
            for (const auto &choice : *choices) {
                prompt.choices.push_back(string_of(choice, "every entry of prompt_choices"));
                if (prompt.choices.back().empty())
                    fail_at(source_, choice, "a choice must not be empty");
            }
        } else if (name == "prompt_units") {
            prompt.units = string_of(value, "prompt_units");
        } else {
            fail_at(source_, key.source(), "unknown key \"" + name + "\" in a test (a prompt's keys are prompt, prompt_kind, "
                    "prompt_timeout, prompt_image, prompt_pattern, prompt_choices and prompt_units)");
        }
        // The node is remembered so that check_prompt can point at it. These pointers are only
        // valid while the current test's table lives.
        prompt_keys_.emplace_back(name, &value);
    }

    // A prompt's keys belong to its kind, and need its text.
    void check_prompt(const toml::table &entry, const TestSpec &test)
    {
        const Prompt &prompt = test.prompt;
        for (const auto &[name, node] : prompt_keys_) {
            // Every prompt key other than the text needs the test to ask.
            if (name != "prompt" && !test.asks())
                fail_at(source_, *node, name + " needs a prompt = \"TEXT\" in its test");
            if (name == "prompt_pattern" && prompt.kind != PromptKind::text)
                fail_at(source_, *node, "prompt_pattern only applies with prompt_kind = \"text\"");
            if (name == "prompt_choices" && prompt.kind != PromptKind::select)
                fail_at(source_, *node, "prompt_choices only applies with prompt_kind = \"select\"");
            if (name == "prompt_units" && prompt.kind != PromptKind::number)
                fail_at(source_, *node, "prompt_units only applies with prompt_kind = \"number\"");
        }
        // A select prompt with no choices fails, even when no choices key was written.
        if (prompt.kind == PromptKind::select && prompt.choices.empty())
            fail_at(source_, entry.source(), "a prompt_kind = \"select\" needs its prompt_choices");
        // Clearing here keeps one test's prompt keys from being checked against the next test.
        prompt_keys_.clear();
    }

    // "unknown measurement \"x\" for nearcheck (known: value, values)", or,
    // when it knows none, "limits need a measurement, and PROGRAM reports
    // none that quillbench knows", at `where`.
    [[noreturn]] void unknown_measurement(const toml::key &where, const std::string &name, const TestSpec &test,
                                          const std::vector<const char *> &known, const std::string &need, const char *gives)
    {
        // Messages name the program by its last path part.
        std::string program = test.program.substr(test.program.rfind('/') + 1);
        if (known.empty())
            fail_at(source_, where.source(), need + ", and " + program + " " + gives + " none that quillbench knows");
        std::string list;
        // Joins the known names with ", " for the message.
        for (size_t i = 0; i < known.size(); i++)
            list += (i == 0 ? "" : ", ") + std::string(known[i]);
        fail_at(source_, where.source(), "unknown measurement \"" + name + "\" for " + program + " (known: " + list + ")");
    }

    // `response = { FIELD = { below = X } }`: one condition a series.
    void read_response(const toml::node &node, TestSpec &test)
    {
        const auto *table = node.as_table();
        if (table == nullptr || table->empty())
            fail_at(source_, node, "response must be a table of series, as in response = { value = { below = 20 } }");
        // Only series are offered in the message, because a response follows a series line by
        // line.
        std::vector<const char *> series;
        for (const auto &info : measurements_of(test.program))
            if (info.series)
                series.push_back(info.name);
        for (const auto &[key_ptr, value_ptr] : in_file_order(*table)) {
            std::string name(key_ptr->str());
            const MeasurementInfo *info = find_measurement(test.program, name);
            // The name must be a series of this program; a single-value measurement is reported as
            // unknown.
            if (info == nullptr || !info->series)
                unknown_measurement(*key_ptr, name, test, series, "a response needs a series of values", "streams");
            const auto *bounds = value_ptr->as_table();
            // Each field takes exactly one condition: below, above or change.
            if (bounds == nullptr || bounds->size() != 1)
                fail_at(source_, *value_ptr, "the response of " + name + " must be one of { below = X }, { above = X } or { change = D }");
            // The pair an iterator gives lives in the iterator: keep it.
            auto first = bounds->begin();
            const auto &[bound_key, bound_value] = *first;
            std::string kind(bound_key.str());
            ResponseCondition condition;
            condition.field = name;
            if (kind == "below")
                condition.kind = ResponseCondition::Kind::below;
            else if (kind == "above")
                condition.kind = ResponseCondition::Kind::above;
            else if (kind == "change")
                condition.kind = ResponseCondition::Kind::change;
            else
                fail_at(source_, bound_key.source(), "unknown key \"" + kind + "\" in the response of " + name +
                        " (expected below, above or change)");
            // Any finite number is accepted for below and above.
            condition.bound = limit_number(bound_value, name + " " + kind);
            // Written as !(bound > 0) so that 0 and negatives are rejected; a change of 0 would
            // hold on the first line.
            if (condition.kind == ResponseCondition::Kind::change && !(condition.bound > 0))
                fail_at(source_, bound_value, name + " change must be above 0");
            test.response.push_back(std::move(condition));
        }
    }

    double limit_number(const toml::node &node, const std::string &what)
    {
        double v = number_of(node, what, "a number");
        if (!std::isfinite(v))
            fail_at(source_, node, what + " must be a finite number");
        return v;
    }

    // { min = X, max = Y } of a value or of one statistic.
    Bound read_bound(const toml::table &table, Statistic of, const std::string &what)
    {
        // Reads the table under a statistic's name within a limit.
        Bound bound;
        bound.of = of;
        const toml::node *guard_node = nullptr;
        for (const auto &[key, value] : table) {
            std::string name(key.str());
            if (name == "min") {
                bound.has_min = true;
                // A limit number must be finite; integers and floats are both accepted.
                bound.min = limit_number(value, what + " min");
            } else if (name == "max") {
                bound.has_max = true;
                bound.max = limit_number(value, what + " max");
            } else if (name == "guard") {
                // The guard is kept and read after the loop, because its percent form needs both
                // min and max, whatever order they come in.
                guard_node = &value;
            } else if (name == "rules" || name == "baseline") {
                read_chart_key(name, value, bound.rules, bound.baseline, what);
            } else {
                fail_at(source_, key.source(), "unknown key \"" + name + "\" in the limit on " + what +
                        " (expected min, max, guard, rules or baseline)");
            }
        }
        // min and max are checked before the guard, since guard_of relies on min not being above
        // max.
        check_bound(bound, table, what);
        if (guard_node != nullptr)
            bound.guard = guard_of(*guard_node, bound, what);
        return bound;
    }

    // `[control]`: the rules and baseline of every limit's control chart
    // that names none of its own.
    void read_control(const toml::node &node, unsigned &rules, int &baseline, const std::string &what)
    {
        // The same keys as in a bound, but applied plan-wide and stored in the plan.
        const auto *table = node.as_table();
        if (table == nullptr)
            fail_at(source_, node, what + " must be a table, as in [control] rules = \"western-electric\"");
        for (const auto &[key, value] : *table) {
            std::string name(key.str());
            if (name != "rules" && name != "baseline")
                fail_at(source_, key.source(), "unknown key \"" + name + "\" in " + what + " (expected rules or baseline)");
            read_chart_key(name, value, rules, baseline, what);
        }
    }

    // `rules = "western-electric"` (or "nelson", or "1,2,5") and
    // `baseline = 100` (the chart's first points) of a control chart.
    void read_chart_key(const std::string &name, const toml::node &value, unsigned &rules, int &baseline, const std::string &what)
    {
        if (name == "rules") {
            std::string text = string_of(value, what + " rules");
            // rules_of_text returns 0 for text it does not understand.
            rules = rules_of_text(text);
            if (rules == 0)
                fail_at(source_, value, what + " rules must be nelson, western-electric, or rule numbers 1 to 8 as in \"1,2,5\", not \"" +
                                            visible_text(text) + "\"");
            // Anything other than rules is taken to be baseline; both callers let only these two
            // names through.
            return;
        }
        const auto *points = value.as_integer();
        // The baseline must be an integer, not a float, from 2 to max_baseline_points.
        if (points == nullptr || points->get() < 2 || points->get() > max_baseline_points)
            fail_at(source_, value, what + " baseline must be a number of points from 2 to " + std::to_string(max_baseline_points));
        baseline = static_cast<int>(points->get());
    }

    // `guard = 0.5` in the measurement's units, or `guard = "5%"`: of the
    // span between min and max, or with one bound of its size.
    double guard_of(const toml::node &node, const Bound &bound, const std::string &what)
    {
        // "5%" parses as 5, and the rest of the text must be exactly "%". With min -95 and max
        // -45, the span is 50 and the guard 2.5; with only min -95, it is 5% of 95, or 4.75.
        double guard = 0;
        if (const auto *text = node.as_string()) {
            const std::string &percent = text->get();
            char *end = nullptr;
            double share = strtod(percent.c_str(), &end);
            if (percent.empty() || end == percent.c_str() || std::string(end) != "%" || !(share > 0) || share >= 50)
                fail_at(source_, node, what + " guard must be a number in its units, or a percent below 50 as in \"5%\"");
            // With one bound of 0, the span is 0, so any percent gives a guard of 0, which the
            // check below rejects.
            double span = bound.has_min && bound.has_max ? bound.max - bound.min
                                                         : std::fabs(bound.has_min ? bound.min : bound.max);
            guard = span * share / 100;
        } else {
            guard = limit_number(node, what + " guard");
        }
        if (!(guard > 0))
            fail_at(source_, node, what + " guard must be more than 0");
        // Guards on both sides must not meet: with min 0 and max 10, a guard of 5 fails since 2*5
        // >= 10, while 4.9 passes.
        if (bound.has_min && bound.has_max && 2 * guard >= bound.max - bound.min)
            fail_at(source_, node, what + " guard leaves nothing between min and max");
        return guard;
    }

    void check_bound(const Bound &bound, const toml::node &where, const std::string &what)
    {
        // A bound needs at least one side, and its min may equal its max.
        if (!bound.has_min && !bound.has_max)
            fail_at(source_, where, "the limit on " + what + " needs a min, a max or both");
        if (bound.has_min && bound.has_max && bound.min > bound.max)
            fail_at(source_, where, "the limit on " + what + " has its min above its max");
    }

    void read_limits(const toml::node &node, TestSpec &test)
    {
        const auto *table = node.as_table();
        if (table == nullptr)
            fail_at(source_, node, "limits must be a table of measurements, as in limits = { signal_level = { min = -95 } }");
        // The names known for this program, used only in the unknown-measurement message.
        std::vector<const char *> known;
        for (const auto &info : measurements_of(test.program))
            known.push_back(info.name);
        // A response test measures its response too, each a single value.
        static const MeasurementInfo response_infos[] = {{"response", "", false}, {"response_time", "s", false}};
        if (test.pass == PassRule::response)
            for (const auto &info : response_infos)
                known.push_back(info.name);
        for (const auto &[key_ptr, value_ptr] : in_file_order(*table)) {
            const toml::key &key = *key_ptr;
            const toml::node &value = *value_ptr;
            std::string name(key.str());
            // A number prompt's answer is limited as any measurement.
            static const MeasurementInfo answer{"answer", "", false};
            const MeasurementInfo *info = find_measurement(test.program, name);
            // answer names the number a number prompt gets back, and only applies to a test that
            // asks.
            if (name == "answer" && test.prompt.kind == PromptKind::number && test.asks())
                info = &answer;
            // This message applies only when the program has no measurement called answer of its
            // own.
            if (info == nullptr && name == "answer")
                fail_at(source_, key.source(), "a limit on answer needs a prompt_kind = \"number\"");
            for (const auto &response_info : response_infos)
                if (info == nullptr && test.pass == PassRule::response && name == response_info.name)
                    info = &response_info;
            if (info == nullptr)
                unknown_measurement(key, name, test, known, "limits need a measurement", "reports");
            const auto *bounds = value.as_table();
            if (bounds == nullptr)
                fail_at(source_, value, "the limit on " + name + " must be a table, as in " + name + " = { min = X, max = Y }");
            MeasurementLimit limit;
            limit.name = name;
            // min and max as numbers bound the value; a table under a
            // statistic's name bounds that statistic.
            Bound on_value;
            const toml::node *guard_node = nullptr, *chart_node = nullptr;
            // Sub keys are read in file order. A number under min or max bounds the value, while a
            // table under min or max bounds that statistic, as in min = { max = 5 }.
            for (const auto &[sub_ptr, sub_value_ptr] : in_file_order(*bounds)) {
                std::string sub(sub_ptr->str());
                const toml::node &sub_value = *sub_value_ptr;
                if (sub == "guard") {
                    guard_node = &sub_value;
                    continue;
                }
                if (sub == "rules" || sub == "baseline") {
                    chart_node = &sub_value;
                    read_chart_key(sub, sub_value, on_value.rules, on_value.baseline, name);
                    continue;
                }
                if ((sub == "min" || sub == "max") && !sub_value.is_table()) {
                    (sub == "min" ? on_value.has_min : on_value.has_max) = true;
                    (sub == "min" ? on_value.min : on_value.max) = limit_number(sub_value, name + " " + sub);
                    continue;
                }
                static const std::pair<const char *, Statistic> statistics[] = {
                    {"value", Statistic::value}, {"count", Statistic::count}, {"min", Statistic::min},
                    {"mean", Statistic::mean},   {"max", Statistic::max},     {"stddev", Statistic::stddev}};
                const Statistic *of = nullptr;
                for (const auto &[stat_name, stat] : statistics)
                    if (sub == stat_name)
                        of = &stat;
                // Besides min and max, only a table under one of the statistic names is accepted.
                if (of == nullptr || !sub_value.is_table())
                    fail_at(source_, sub_ptr->source(), "unknown key \"" + sub + "\" in the limit on " + name +
                            " (expected min, max, guard, rules and baseline, or a table under value, count, min, mean, max or stddev)");
                // A single-value measurement accepts only a table under value.
                if (!info->series && *of != Statistic::value)
                    fail_at(source_, sub_ptr->source(), name + " is a single value, without " + sub + "; limit it with min and max");
                // A bound's name in messages includes its statistic, as in "rate mean", except for
                // value.
                limit.bounds.push_back(read_bound(*sub_value.as_table(), *of, name + (*of == Statistic::value ? "" : " " + sub)));
            }
            // A guard, rules or baseline at this level belongs to the plain min and max, so one of
            // them must be given.
            if (guard_node != nullptr && !on_value.has_min && !on_value.has_max)
                fail_at(source_, *guard_node, "a guard on " + name + " needs its min or max beside it");
            if (chart_node != nullptr && !on_value.has_min && !on_value.has_max)
                fail_at(source_, *chart_node, "the control chart of " + name + " needs its min or max beside it (or give rules and baseline "
                                              "in the table of the statistic they chart)");
            if (on_value.has_min || on_value.has_max) {
                check_bound(on_value, value, name);
                if (guard_node != nullptr)
                    on_value.guard = guard_of(*guard_node, on_value, name);
                // The plain bound goes first, so check_limits weighs the value before any
                // statistic.
                limit.bounds.insert(limit.bounds.begin(), on_value);
            }
            // An empty table, or one whose only keys are rules and baseline, has no bound here.
            if (limit.bounds.empty())
                fail_at(source_, value, "the limit on " + name + " needs a min, a max or both");
            test.limits.push_back(std::move(limit));
        }
    }

    // source_ is the name that every error message starts with.
    std::string source_;
    // prompt_keys_ holds the names and nodes of the current test's prompt keys, filled by
    // read_prompt_key and cleared by check_prompt.
    std::vector<std::pair<std::string, const toml::node *>> prompt_keys_; // of the test being read
};

} // namespace

const char *prompt_kind_name(PromptKind kind)
{
    switch (kind) {
    case PromptKind::confirm: return "confirm";
    case PromptKind::judge: return "judge";
    case PromptKind::number: return "number";
    case PromptKind::text: return "text";
    case PromptKind::select: return "select";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

bool Plan::asks() const
{
    // True when any test in the plan asks a prompt.
    return std::any_of(tests.begin(), tests.end(), [](const TestSpec &t) { return t.asks(); });
}

std::string Plan::image_path(const TestSpec &test) const
{
    const std::string &image = test.prompt.image;
    // Empty and absolute paths, and any path in a plan with no directory (as from parse_plan_text
    // alone), are returned as written.
    if (image.empty() || image[0] == '/' || dir.empty())
        return image;
    // Otherwise the path is relative to the plan's directory: dir "plans" and image "a.png" give
    // "plans/a.png".
    return dir + "/" + image;
}

const char *statistic_name(Statistic s)
{
    switch (s) {
    case Statistic::value: return "value";
    case Statistic::count: return "count";
    case Statistic::min: return "min";
    case Statistic::mean: return "mean";
    case Statistic::max: return "max";
    case Statistic::stddev: return "stddev";
    }
    return "?";
}

Plan parse_plan_text(const std::string &text, const std::string &source)
{
    toml::table root;
    try {
        // toml++ syntax errors are reported in the same source:line:column format as Reader's
        // errors.
        root = toml::parse(text, source);
    } catch (const toml::parse_error &error) {
        fail_at(source, error.source(), std::string(error.description()));
    }
    Plan plan = Reader(source).read(root);
    // The hash covers the exact text read, before any parsing.
    plan.text_sha256 = sha256_hex(text);
    return plan;
}

Plan parse_plan_file(const std::string &path)
{
    struct stat st;
    // A directory is reported with its own message. If stat fails, the open below reports the
    // error.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw PlanError(path + ": error: is a directory; name the plan file in it (a .toml file)");
    std::ifstream file(path, std::ios::binary);
    // The reason comes from errno, as the failed open left it.
    if (!file)
        throw PlanError(path + ": error: can't read the plan file(" + strerror(errno) + ")");
    std::stringstream text;
    text << file.rdbuf();
    Plan plan = parse_plan_text(text.str(), path);
    size_t slash = path.rfind('/');
    // The plan's directory: "plan.toml" gives ".", "/plan.toml" gives "/", and "tests/a.toml"
    // gives "tests".
    plan.dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    return plan;
}

} // namespace quillbench
