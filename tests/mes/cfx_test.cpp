// The run's CFX messages as the station sends them, written as text
// straight from the report, against the same messages built as a JSON
// tree and dumped (as they were made before): byte for byte, over the
// demo's report and a hand-made one with awkward strings and numbers.
#include "testbed.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "mes/mes.h"

using namespace qbtest;
namespace mes = quillbench::mes;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// ---- the messages as a tree: the mapping of docs/manual.md (MES), kept
// here as the reference the text must match. Every UniqueID is "ID" and
// the time the messages were made "NOW"; the text's are set to the same.

std::string text_of(const json &object, const char *key)
{
    // A missing key and a value that is not a string both give the empty string, so callers cannot
    // tell them from an empty text; for example, {"name": 7} gives "".
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ordered text_or_null(const std::string &text)
{
    // Empty text becomes JSON null, so an absent field and "" look the same in the tree; for
    // example, the awkward report's "plan_sha256": "" gives RecipeRevision null.
    return text.empty() ? ordered() : ordered(text);
}

const json &object_at(const json &object, const char *key)
{
    // The static empty object lets a missing or non-object member return a reference that outlives
    // the call, so chained lookups such as object_at(limit, "mean") on a limit without it fall
    // through to empty values.
    static const json empty = json::object();
    return object.contains(key) && object[key].is_object() ? object[key] : empty;
}

std::string time_text(long long ms)
{
    // Seconds are floored, not truncated, for times before 1970: ms = -500 gives (-500 - 999) /
    // 1000 = -1, and the millisecond part below is -500 - (-1000) = 500, so the text is
    // 1969-12-31T23:59:59.500Z.
    time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    tm utc;
    gmtime_r(&seconds, &utc);
    char text[96];
    // The milliseconds are what is left after the whole seconds, kept within 0..999 by the floor
    // above.
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms - static_cast<long long>(seconds) * 1000));
    return text;
}

bool time_of(const std::string &text, long long &ms)
{
    // The struct starts zeroed, so fields that sscanf does not set, such as tm_isdst, are zero for
    // timegm.
    tm utc{};
    int millis = 0;
    char zone = 0;
    // All eight fields and a trailing 'Z' must be present. A time without milliseconds, one with
    // an offset, or an empty text fails, and the caller then leaves the time null.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
               &utc.tm_min, &utc.tm_sec, &millis, &zone) != 8 ||
        zone != 'Z')
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC. "1969-12-31T23:59:59.500Z" gives -1 * 1000 + 500 = -500,
    // which time_text turns back into the same text.
    ms = static_cast<long long>(timegm(&utc)) * 1000 + millis;
    return true;
}

const char *test_method(const json &report)
{
    // A prompt counts as answered by a person when "answered" is true and "via" is missing, not a
    // string, or anything but "simulated operator".
    auto answered = [](const json &item) {
        auto prompt = item.find("prompt");
        if (prompt == item.end() || !prompt->is_object() || !prompt->value("answered", false))
            return false;
        auto via = prompt->find("via");
        return via == prompt->end() || !via->is_string() || via->get<std::string>() != "simulated operator";
    };
    if (!report.contains("tests") || !report["tests"].is_array())
        return "Automated";
    // The first object test that was answered by a person, or that has such an attempt, makes the
    // run "Human". In the awkward report, the last test's own prompt, via "page", decides it, even
    // though its attempt was simulated.
    for (const auto &t : report["tests"]) {
        if (!t.is_object())
            continue;
        if (answered(t))
            return "Human";
        if (t.contains("attempts") && t["attempts"].is_array())
            for (const json &a : t["attempts"])
                if (a.is_object() && answered(a))
                    return "Human";
    }
    return "Automated";
}

// ordered_json keeps the keys in the order they are listed, which the byte-for-byte comparison
// needs. UniqueID is the placeholder "ID", and Target and RequestID are null.
ordered envelope(const char *name, const std::string &at, ordered body)
{
    return {{"MessageName", name},    {"Version", "2.0"},  {"TimeStamp", at},     {"UniqueID", "ID"},
            {"Source", "line3.tester"}, {"Target", nullptr}, {"RequestID", nullptr}, {"MessageBody", std::move(body)}};
}

json number(const json &object, const char *key)
{
    // A boolean is not a number here, so a value such as true gives null.
    return object.contains(key) && object[key].is_number() ? object[key] : json();
}

// Each quantity becomes one NumericMeasurement, appended to out. The shared sequence counter
// numbers them 1, 2, 3 and so on across all measurements of one test.
void measurements(const json &m, ordered &out, int &sequence)
{
    struct Quantity {
        std::string name, unit;
        json value, min, max;
        bool outside() const
        {
            // A value that is not a number is never outside its bounds. Bounds compare as doubles,
            // so a count of 18446744073709551615 is compared against its min of 2 as about 1.8e19.
            if (!value.is_number())
                return false;
            double v = value.get<double>();
            return (min.is_number() && v < min.get<double>()) || (max.is_number() && v > max.get<double>());
        }
    };
    std::string name = text_of(m, "name"), unit = text_of(m, "unit");
    const json &limit = object_at(m, "limit");
    // The measurement's own value always comes first, bounded by the top-level limit. It is kept
    // even when the value is missing, and then its MeasuredValue is null.
    std::vector<Quantity> all = {{name, unit, number(m, "value"), number(limit, "min"), number(limit, "max")}};
    // A "count" key of any type adds five statistics, name.count to name.stddev, each bounded by
    // limit.<statistic>. Only count has no unit. In the awkward report limit.max is the number 3,
    // not an object, so gyro_x.max gets no bounds, while gyro_x itself gets max 3.
    if (m.contains("count"))
        for (const char *s : {"count", "min", "mean", "max", "stddev"})
            all.push_back({name + "." + s, std::string(s) == "count" ? "" : unit, number(m, s), number(object_at(limit, s), "min"),
                           number(object_at(limit, s), "max")});
    // Only an explicit boolean false marks the measurement failed; a missing or non-boolean
    // "passed" does not.
    bool failed = m.contains("passed") && m["passed"].is_boolean() && !m["passed"].get<bool>();
    bool placed = std::any_of(all.begin(), all.end(), [](const Quantity &q) { return q.outside(); });
    for (const Quantity &q : all) {
        // In a failed measurement, the quantities outside their bounds fail if there are any;
        // otherwise every quantity with a bound fails. For gyro_x, only mean (0.1 > 0.05) is
        // outside, so only gyro_x.mean fails. For signal_level, the null value is never outside,
        // so its min of -95 makes it fail.
        bool fails = failed && (placed ? q.outside() : q.min.is_number() || q.max.is_number());
        ordered value = nullptr;
        // Units go with a bound only when that bound is a number.
        if (q.value.is_number())
            value = {{"Value", ordered(q.value)},
                     {"ValueUnits", text_or_null(q.unit)},
                     {"ExpectedValue", nullptr},
                     {"ExpectedValueUnits", nullptr},
                     {"MinimumAcceptableValue", ordered(q.min)},
                     {"MinimumAcceptableValueUnits", q.min.is_number() ? text_or_null(q.unit) : ordered()},
                     {"MaximumAcceptableValue", ordered(q.max)},
                     {"MaximumAcceptableValueUnits", q.max.is_number() ? text_or_null(q.unit) : ordered()}};
        out.push_back({{"$type", "CFX.Structures.NumericMeasurement, CFX"},
                       {"UniqueIdentifier", "ID"},
                       {"MeasurementName", q.name},
                       {"TimeRecorded", nullptr},
                       {"Sequence", ++sequence},
                       {"Result", fails ? "Failed" : "Passed"},
                       {"MeasuredValue", std::move(value)}});
    }
}

ordered test(const json &t)
{
    std::string reason = text_of(t, "reason"), outcome = text_of(t, "outcome");
    // A "not run" reason outranks the outcome, so flash, whose outcome is "fail", is Skipped. Any
    // outcome other than pass or fail, including a missing one, is Error.
    std::string result = reason == "not run" ? "Skipped" : outcome == "pass" ? "Passed" : outcome == "fail" ? "Failed" : "Error";
    ordered start = nullptr, end = nullptr;
    long long at;
    // The start time needs a parseable "started", and the end time also needs a finite duration.
    // Modem has a duration but no start, so both are null. Gyro starts at -500 ms and adds
    // llround(0.75 * 1000) = 750, ending at 1970-01-01T00:00:00.250Z.
    if (time_of(text_of(t, "started"), at)) {
        start = time_text(at);
        if (t.contains("duration_seconds") && t["duration_seconds"].is_number() &&
            std::isfinite(t["duration_seconds"].get<double>()))
            end = time_text(at + std::llround(t["duration_seconds"].get<double>() * 1000));
    }
    ordered list = ordered::array();
    int sequence = 0;
    // Measurements that are not an array, such as flash's {}, leave the list empty, and entries
    // that are not objects are skipped.
    if (t.contains("measurements") && t["measurements"].is_array())
        for (const json &m : t["measurements"])
            if (m.is_object())
                measurements(m, list, sequence);
    // Comments carry the reason unless the test passed, and Error carries it only for an Error
    // result. An empty reason is null in both.
    return {{"UniqueIdentifier", "ID"},
            {"TestName", text_of(t, "name")},
            {"TestStartTime", start},
            {"TestEndTime", end},
            {"TestConditions", ordered::array()},
            {"TestProcedure", nullptr},
            {"Comments", result == "Passed" ? ordered() : text_or_null(reason)},
            {"Result", result},
            {"Error", result == "Error" ? text_or_null(reason) : ordered()},
            {"SymptomsFound", ordered::array()},
            {"DefectsFound", ordered::array()},
            {"Measurements", std::move(list)}};
}

// The three envelopes of a report, as trees dumped.
std::vector<std::string> tree_messages(const std::string &text, int position, const std::string &slot)
{
    // Text that is not valid JSON throws here, which fails the test.
    json report = json::parse(text);
    const json &board = object_at(report, "board");
    std::string run_id = text_of(report, "run_id"), outcome = text_of(report, "outcome"), ended = text_of(report, "ended");
    long long started;
    // WorkStarted's time comes from received.at when that parses, and from started otherwise, so
    // the awkward report uses 22:42:59.999Z, not 22:43:00.123Z.
    EXPECT_TRUE(time_of(text_of(object_at(report, "received"), "at"), started) || time_of(text_of(report, "started"), started));
    ordered unit = {{"UnitIdentifier", text_or_null(text_of(board, "serial"))},
                    {"PositionNumber", position},
                    {"PositionName", text_or_null(slot)},
                    {"X", 0.0},
                    {"Y", 0.0},
                    {"Rotation", 0.0},
                    {"FlipX", false},
                    {"FlipY", false}};
    ordered tests = ordered::array();
    if (report.contains("tests") && report["tests"].is_array())
        for (const json &t : report["tests"])
            if (t.is_object())
                tests.push_back(test(t));
    std::string name = text_of(board, "operator");
    // Tester is null when the board has no operator or an empty one.
    ordered tester = name.empty() ? ordered()
                                  : ordered{{"OperatorIdentifier", name},
                                            {"ActorType", "Human"},
                                            {"LastName", nullptr},
                                            {"FirstName", nullptr},
                                            {"LoginName", nullptr}};
    ordered tested = {{"UnitIdentifier", text_or_null(text_of(board, "serial"))},
                      {"UnitPositionNumber", position},
                      {"OverallResult", outcome == "pass" ? "Passed" : outcome == "fail" ? "Failed" : "Error"},
                      {"Tests", std::move(tests)}};
    ordered units_tested = {{"TransactionId", run_id},
                            {"TestMethod", test_method(report)},
                            {"Tester", tester},
                            {"RecipeName", text_or_null(text_of(report, "plan"))},
                            {"RecipeRevision", text_or_null(text_of(report, "plan_sha256"))},
                            {"SamplingInformation", {{"SamplingMethod", "NoSampling"}, {"LotSize", nullptr}, {"SampleSize", nullptr}}},
                            {"TestedUnits", ordered::array({std::move(tested)})}};
    // complete gives Completed; timeout, interrupted and terminated give Aborted; any other value,
    // such as "lost" or a missing one, gives Failed.
    std::string result = ended == "complete" ? "Completed"
                         : ended == "timeout" || ended == "interrupted" || ended == "terminated" ? "Aborted"
                                                                                                 : "Failed";
    std::vector<std::string> out;
    // Only WorkStarted carries a real time; the other two get "NOW", as the text's are set to.
    // UnitsTested spells TransactionId with a lower-case d, unlike the other two bodies.
    for (const ordered &e : {envelope("CFX.Production.WorkStarted", time_text(started),
                                      {{"TransactionID", run_id}, {"Lane", nullptr}, {"UnitCount", 1}, {"Units", ordered::array({unit})}}),
                             envelope("CFX.Production.TestAndInspection.UnitsTested", "NOW", std::move(units_tested)),
                             envelope("CFX.Production.WorkCompleted", "NOW", {{"TransactionID", run_id}, {"Result", result}})})
        out.push_back(e.dump(-1, ' ', false, json::error_handler_t::replace));
    return out;
}

// The text's own ids and time of making set to the tree's.
std::string as_tree_has_it(std::string text, bool made_now)
{
    // Only 36-character ids of lower-case hex digits and dashes are rewritten, and $1 keeps which
    // of the two keys it was.
    static const std::regex id("\"(UniqueID|UniqueIdentifier)\":\"[0-9a-f-]{36}\"");
    text = std::regex_replace(text, id, "\"$1\":\"ID\"");
    // Only the TimeStamp that directly follows MessageName and Version at the start of the text is
    // replaced. WorkStarted, at index 0, keeps its own time, which must match the tree's exactly.
    if (made_now)
        text = std::regex_replace(text, std::regex("^\\{\"MessageName\":(\"[^\"]*\"),\"Version\":\"2.0\",\"TimeStamp\":\"[^\"]*\""),
                                  "{\"MessageName\":$1,\"Version\":\"2.0\",\"TimeStamp\":\"NOW\"");
    return text;
}

void expect_same_as_tree(const std::string &report, int position, const std::string &slot)
{
    mes::RunMessages run = mes::run_messages(report, "line3.tester", position, slot);
    std::vector<std::string> tree = tree_messages(report, position, slot);
    EXPECT_EQ(run.run_id, text_of(json::parse(report), "run_id"));
    // ASSERT, not EXPECT, so the indexing below never runs past the end.
    ASSERT_EQ(run.envelopes.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // With exceptions off, bad text gives a discarded value instead of throwing, and the text
        // is shown.
        ASSERT_FALSE(json::parse(run.envelopes[i], nullptr, false).is_discarded()) << run.envelopes[i];
        std::string text = as_tree_has_it(run.envelopes[i], i > 0);
        // The comparison is of bytes, so key order, number formatting and escapes must all agree.
        if (text != tree[i]) {
            // Where they part, as a JSON patch from the tree to the text.
            json patch = json::diff(json::parse(tree[i]), json::parse(text));
            size_t shown = std::min<size_t>(patch.size(), 5);
            ADD_FAILURE() << "the text differs from the tree: "
                          << (patch.empty() ? "in its bytes only"
                                            : json(std::vector<json>(patch.begin(), patch.begin() + static_cast<long>(shown))).dump() +
                                                  (shown < patch.size() ? " and " + std::to_string(patch.size() - shown) + " more" : ""));
        }
    }
}

TEST(CfxTest, MessagesWrittenAsTextAreTheTreesDump)
{
    // Strings that need escapes, bytes beyond ASCII, DEL and a lone
    // control character; numbers of every kind the report has; the
    // structures a report may lack or hold of another kind.
    const std::string awkward = R"({
  "version": 3, "run_id": "0b7d2c9e-4a1f-4e55-9a1e-3c2b1d0e9f8a", "outcome": "fail", "ended": "timeout",
  "plan": "pl\u00e4n \"eins\" \\ </script>\u0001", "plan_sha256": "",
  "started": "2026-12-09T22:43:00.123Z",
  "received": {"at": "2026-12-09T22:42:59.999Z", "station": "line 3", "slot": "A"},
  "board": {"serial": "SN-\u00fc\"7", "operator": "Dana \"D\" O'Neil\t\u007f"},
  "tests": [
    {"name": "temp \ud83c\udf21", "outcome": "pass", "started": "2026-12-09T22:43:01.000Z", "duration_seconds": 1.2345,
     "measurements": [{"name": "t", "unit": "\u00b0C", "value": 21.5, "limit": {"min": -40, "max": 85}, "passed": true},
                      {"name": "tiny", "value": 1e-7, "limit": {"max": 0.1}},
                      "not a measurement"]},
    {"name": "gyro \"x\"", "outcome": "fail", "reason": "line 1\nline 2\u001f", "started": "1969-12-31T23:59:59.500Z",
     "duration_seconds": 0.75,
     "measurements": [{"name": "gyro_x", "unit": "deg\\s", "value": 0.30000000000000004, "count": 18446744073709551615,
                       "min": -42, "mean": 0.1, "max": 1e308, "stddev": 5e-324,
                       "limit": {"mean": {"min": -1.5e-300, "max": 0.05}, "count": {"min": 2}, "max": 3},
                       "passed": false}]},
    {"name": "modem", "outcome": "error", "reason": "no result line", "duration_seconds": 3,
     "measurements": [{"name": "signal_level", "unit": "dBm", "value": null, "limit": {"min": -95, "max": -51}, "passed": false}]},
    {"name": "flash", "outcome": "fail", "reason": "not run", "measurements": {}},
    7,
    {"name": "", "outcome": "pass", "prompt": {"answered": true, "via": "page"},
     "attempts": [{"prompt": {"answered": true, "via": "simulated operator"}}]}
  ]
})";
    // The slot name holds quotes, so PositionName must be escaped the same way in both.
    expect_same_as_tree(awkward, 3, "slot \"A\"");
    // A report without a board, tests or times is still a run.
    expect_same_as_tree(R"({"run_id": "r", "outcome": "error", "ended": "lost", "started": "2026-12-09T22:43:00.000Z"})", 1, "");

    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("cfx-demo");
    // The demo writes its JSON report into the scratch directory, and that report is then compared
    // at position 2, slot B.
    RunResult r = run({program("quillbench"), "demo", "--plain", "--duration", "2", "--serial", "DEMO-1", "--operator", "dana",
                       "--json", dir + "/demo.json"},
                      {}, std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    std::string report = read_file(dir + "/demo.json");
    ASSERT_FALSE(report.empty()) << r.out << r.err;
    expect_same_as_tree(report, 2, "B");
}

} // namespace
