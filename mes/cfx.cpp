// A run's JSON report as CFX messages, and the route check's request and
// answer. Every field the MES gets from a report is mapped here, in one
// place: the enumerations' spellings first, then one function per CFX
// structure, in the order a UnitsTested nests them.
#include "mes.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "lib/lib.h"
#include "run/run.h"

namespace quillbench::mes {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// ---- spellings of CFX's enumerations, from the report's words

// TestResult of a test, from its outcome; a test that never started is
// Skipped whatever its outcome.
const char *test_result(const std::string &outcome, const std::string &reason)
{
    if (reason == "not run")
        return "Skipped";
    return outcome == "pass" ? "Passed" : outcome == "fail" ? "Failed" : "Error";
}

// WorkResult of a run, from how it ended: a run stopped from outside
// (a timeout, Ctrl-C, SIGTERM) was aborted; one whose launcher failed, or
// that the station lost, failed as work, whatever its tests did.
const char *work_result(const std::string &ended)
{
    if (ended == "complete")
        return "Completed";
    if (ended == "timeout" || ended == "interrupted" || ended == "terminated")
        return "Aborted";
    return "Failed";
}

// TestMethod: a run is Automated until a person answers one of its
// prompts (any attempt's); the demo's simulated operator is no person.
const char *test_method(const json &report)
{
    auto answered = [](const json &item) {
        auto prompt = item.find("prompt");
        if (prompt == item.end() || !prompt->is_object() || !prompt->value("answered", false))
            return false;
        auto via = prompt->find("via");
        return via == prompt->end() || !via->is_string() || via->get<std::string>() != "simulated operator";
    };
    auto tests = report.find("tests");
    if (tests == report.end() || !tests->is_array())
        return "Automated";
    for (const auto &t : *tests) {
        if (!t.is_object())
            continue;
        if (answered(t))
            return "Human";
        auto attempts = t.find("attempts");
        if (attempts != t.end() && attempts->is_array() &&
            std::any_of(attempts->begin(), attempts->end(), [&](const json &a) { return a.is_object() && answered(a); }))
            return "Human";
    }
    return "Automated";
}

// The statistics of a series, each a measurement of its own
// ("gyro_x.stddev"), so that a limit on one keeps its value beside it.
const char *const statistics[] = {"count", "min", "mean", "max", "stddev"};

// ---- reading the report

std::string text_of(const json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ordered text_or_null(const std::string &text)
{
    return text.empty() ? ordered() : ordered(text);
}

// "2026-12-09T22:43:00.123Z" for a time in milliseconds since 1970.
std::string time_text(long long ms)
{
    time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    tm utc;
    gmtime_r(&seconds, &utc);
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms - static_cast<long long>(seconds) * 1000));
    return text;
}

long long now_ms()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds since 1970 of a report's time ("...T22:43:00.123Z"); false
// for anything else.
bool time_of(const std::string &text, long long &ms)
{
    tm utc{};
    int millis = 0;
    char zone = 0;
    int n = sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                   &utc.tm_min, &utc.tm_sec, &millis, &zone);
    if (n != 8 || zone != 'Z')
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    ms = static_cast<long long>(timegm(&utc)) * 1000 + millis;
    return true;
}

// A test's start and end, when the report knows its start.
void test_times(const json &test, ordered &start, ordered &end)
{
    long long at;
    if (!time_of(text_of(test, "started"), at))
        return;
    start = time_text(at);
    auto duration = test.find("duration_seconds");
    if (duration != test.end() && duration->is_number() && std::isfinite(duration->get<double>()))
        end = time_text(at + std::llround(duration->get<double>() * 1000));
}

// ---- the CFX structures

ordered envelope(const char *name, const std::string &handle, const std::string &at, ordered body,
                 const std::string &target = "", const std::string &request_id = "")
{
    return {{"MessageName", name},
            {"Version", cfx_version},
            {"TimeStamp", at},
            {"UniqueID", new_run_id()},
            {"Source", handle},
            {"Target", text_or_null(target)},
            {"RequestID", text_or_null(request_id)},
            {"MessageBody", std::move(body)}};
}

// UnitPosition: the unit alone in its slot, neither moved nor turned.
ordered unit_position(const std::string &serial, int position, const std::string &slot)
{
    return {{"UnitIdentifier", text_or_null(serial)},
            {"PositionNumber", position},
            {"PositionName", text_or_null(slot)},
            {"X", 0.0},
            {"Y", 0.0},
            {"Rotation", 0.0},
            {"FlipX", false},
            {"FlipY", false}};
}

// Operator: who ran the test (--operator), known by the name given.
ordered tester(const json &board)
{
    std::string name = text_of(board, "operator");
    if (name.empty())
        return nullptr;
    return {{"OperatorIdentifier", name}, {"ActorType", "Human"}, {"LastName", nullptr}, {"FirstName", nullptr}, {"LoginName", nullptr}};
}

// One quantity of a measurement: its value with the bounds the plan set
// on it.
struct Quantity {
    std::string name, unit;
    json value; // a number, or null when not measured
    json min, max;
    bool limited() const { return min.is_number() || max.is_number(); }
    bool outside() const
    {
        if (!value.is_number())
            return false;
        double v = value.get<double>();
        return (min.is_number() && v < min.get<double>()) || (max.is_number() && v > max.get<double>());
    }
};

// The quantities of one measurement of the report: its value, and for a
// series each statistic. A statistic's bounds are an object under its
// name in the limit; the value's are numbers at the top.
std::vector<Quantity> quantities(const json &m)
{
    std::string name = text_of(m, "name"), unit = text_of(m, "unit");
    json limit = m.contains("limit") && m["limit"].is_object() ? m["limit"] : json::object();
    auto number = [](const json &object, const char *key) {
        auto it = object.find(key);
        return it != object.end() && it->is_number() ? *it : json();
    };
    std::vector<Quantity> out;
    out.push_back({name, unit, number(m, "value"), number(limit, "min"), number(limit, "max")});
    if (!m.contains("count"))
        return out;
    for (const char *statistic : statistics) {
        json bounds = limit.contains(statistic) && limit[statistic].is_object() ? limit[statistic] : json::object();
        out.push_back({name + "." + statistic, std::string(statistic) == "count" ? "" : unit, number(m, statistic),
                       number(bounds, "min"), number(bounds, "max")});
    }
    return out;
}

// NumericMeasurement, one per quantity. The run judged the measurement as
// a whole: when it failed, the quantities that lie outside their bounds
// carry the failure, or, when none does (nothing was measured), every one
// with bounds.
void measurements(const json &m, ordered &out, int &sequence)
{
    bool failed = m.contains("passed") && m["passed"].is_boolean() && !m["passed"].get<bool>();
    std::vector<Quantity> all = quantities(m);
    bool placed = std::any_of(all.begin(), all.end(), [](const Quantity &q) { return q.outside(); });
    for (const Quantity &q : all) {
        bool fails = failed && (placed ? q.outside() : q.limited());
        ordered value = nullptr;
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
                       {"UniqueIdentifier", new_run_id()},
                       {"MeasurementName", q.name},
                       {"TimeRecorded", nullptr},
                       {"Sequence", ++sequence},
                       {"Result", fails ? "Failed" : "Passed"},
                       {"MeasuredValue", std::move(value)}});
    }
}

// Test: one test of the run, with its reason as the comment of a test
// that did not pass (and as the error of one that could not judge).
ordered test(const json &t)
{
    std::string reason = text_of(t, "reason"), outcome = text_of(t, "outcome");
    const char *result = test_result(outcome, reason);
    ordered start = nullptr, end = nullptr;
    test_times(t, start, end);
    ordered list = ordered::array();
    int sequence = 0;
    if (t.contains("measurements") && t["measurements"].is_array())
        for (const json &m : t["measurements"])
            if (m.is_object())
                measurements(m, list, sequence);
    bool passed = std::string(result) == "Passed";
    return {{"UniqueIdentifier", new_run_id()},
            {"TestName", text_of(t, "name")},
            {"TestStartTime", start},
            {"TestEndTime", end},
            {"TestConditions", ordered::array()},
            {"TestProcedure", nullptr},
            {"Comments", passed ? ordered() : text_or_null(reason)},
            {"Result", result},
            {"Error", std::string(result) == "Error" ? text_or_null(reason) : ordered()},
            {"SymptomsFound", ordered::array()},
            {"DefectsFound", ordered::array()},
            {"Measurements", std::move(list)}};
}

ordered units_tested(const json &report, int position)
{
    json board = report.contains("board") && report["board"].is_object() ? report["board"] : json::object();
    ordered tests = ordered::array();
    if (report.contains("tests") && report["tests"].is_array())
        for (const json &t : report["tests"])
            if (t.is_object())
                tests.push_back(test(t));
    std::string outcome = text_of(report, "outcome");
    ordered unit = {{"UnitIdentifier", text_or_null(text_of(board, "serial"))},
                    {"UnitPositionNumber", position},
                    {"OverallResult", outcome == "pass" ? "Passed" : outcome == "fail" ? "Failed" : "Error"},
                    {"Tests", std::move(tests)}};
    return {{"TransactionId", text_of(report, "run_id")},
            {"TestMethod", test_method(report)},
            {"Tester", tester(board)},
            {"RecipeName", text_or_null(text_of(report, "plan"))},
            {"RecipeRevision", text_or_null(text_of(report, "plan_sha256"))},
            {"SamplingInformation", {{"SamplingMethod", "NoSampling"}, {"LotSize", nullptr}, {"SampleSize", nullptr}}},
            {"TestedUnits", ordered::array({std::move(unit)})}};
}

std::string dumped(const ordered &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::vector<std::string> run_messages(const std::string &text, const std::string &handle, int position, const std::string &slot)
{
    json report = json::parse(text, nullptr, false);
    if (!report.is_object())
        throw MesError("a run's report that is no JSON object has no messages for the MES");
    if (text_of(report, "ended") == "refused")
        return {};
    json board = report.contains("board") && report["board"].is_object() ? report["board"] : json::object();
    json received = report.contains("received") && report["received"].is_object() ? report["received"] : json::object();
    // The work started when the station started the run, by its clock;
    // without a station, the run's own start is this machine's clock.
    long long started;
    if (!time_of(text_of(received, "at"), started) && !time_of(text_of(report, "started"), started))
        started = now_ms();
    std::string ended = time_text(now_ms());
    std::string run_id = text_of(report, "run_id");
    ordered work_started = {{"TransactionID", run_id},
                            {"Lane", nullptr},
                            {"UnitCount", 1},
                            {"Units", ordered::array({unit_position(text_of(board, "serial"), position, slot)})}};
    ordered work_completed = {{"TransactionID", run_id}, {"Result", work_result(text_of(report, "ended"))}};
    return {dumped(envelope("CFX.Production.WorkStarted", handle, time_text(started), std::move(work_started))),
            dumped(envelope("CFX.Production.TestAndInspection.UnitsTested", handle, ended, units_tested(report, position))),
            dumped(envelope("CFX.Production.WorkCompleted", handle, ended, std::move(work_completed)))};
}

Request route_request(const Link &link, const std::string &serial, int position, const std::string &slot)
{
    Request request;
    request.request_id = new_run_id();
    ordered body = {{"Validations", ordered::array({"UnitRouteValidation"})},
                    {"PrimaryIdentifier", serial},
                    {"Units", ordered::array({unit_position(serial, position, slot)})}};
    ordered message = envelope("CFX.InformationSystem.UnitValidation.ValidateUnitsRequest", link.handle, time_text(now_ms()),
                               std::move(body), link.mes_handle, request.request_id);
    request.unique_id = message["UniqueID"].get<std::string>();
    request.envelope = dumped(message);
    return request;
}

RouteCheck read_route_answer(const std::string &body, const std::string &request_id)
{
    // The MES's words go onto the page and into the store: shown as text,
    // and no longer than a line.
    auto words = [](const json &value) {
        return value.is_string() ? first_columns(visible_text(value.get<std::string>()), 300) : std::string();
    };
    json answer = json::parse(body, nullptr, false);
    if (!answer.is_object() || text_of(answer, "MessageName") != "CFX.InformationSystem.UnitValidation.ValidateUnitsResponse")
        return {RouteCheck::failed, "the MES answered with something that is no ValidateUnitsResponse"};
    if (text_of(answer, "RequestID") != request_id)
        return {RouteCheck::failed, "the MES's answer is to another request"};
    json message = answer.contains("MessageBody") && answer["MessageBody"].is_object() ? answer["MessageBody"] : json::object();
    json result = message.contains("Result") && message["Result"].is_object() ? message["Result"] : json::object();
    if (text_of(result, "Result") == "Failed")
        return {RouteCheck::failed, "the MES could not check the route: " + words(result.value("Message", json()))};
    json primary = message.contains("PrimaryResult") && message["PrimaryResult"].is_object() ? message["PrimaryResult"]
                                                                                               : json::object();
    std::string verdict = text_of(primary, "Result");
    if (verdict == "Passed")
        return {RouteCheck::passed, words(primary.value("Message", json()))};
    if (verdict != "Failed")
        return {RouteCheck::failed, "the MES's answer says neither Passed nor Failed"};
    std::string reason = words(primary.value("Message", json()));
    if (reason.empty() && message.contains("Results") && message["Results"].is_array())
        for (const json &each : message["Results"])
            if (each.is_object() && reason.empty())
                reason = words(each.value("Message", json()));
    auto code = primary.find("FailureCode");
    if (code != primary.end() && code->is_number_integer() && code->get<long long>() != 0)
        reason += (reason.empty() ? "" : " ") + std::string("(failure code ") + std::to_string(code->get<long long>()) + ")";
    return {RouteCheck::refused, reason.empty() ? "no reason given" : reason};
}

} // namespace quillbench::mes
