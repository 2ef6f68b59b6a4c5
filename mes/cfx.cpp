// A run's JSON report as CFX messages, and the route check's request and
// answer. Every field the MES gets from a report is mapped here, in one
// place: the enumerations' spellings first, then one function per CFX
// structure, in the order a UnitsTested nests them.
#include "mes.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <ctime>
#include <sys/random.h>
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

// ---- JSON text, written as the tree's dump would write it

std::string dumped(const ordered &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string as JSON. Most are plain ASCII and go as they are; any other is
// left to the library, so that escapes and odd bytes come out as a dump
// of the tree writes them.
void put_text(std::string &out, const std::string &text)
{
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += dumped(ordered(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void put_text_or_null(std::string &out, const std::string &text)
{
    if (text.empty())
        out += "null";
    else
        put_text(out, text);
}

// A number of the report as it came (integer or not), or null.
void put_number(std::string &out, const json &value)
{
    out += value.is_number() ? value.dump() : "null";
}

// An object written one field after the other; key() gives the text to
// write its value into.
class Object {
public:
    explicit Object(std::string &out) : out_(out) { out_ += '{'; }
    std::string &key(const char *name)
    {
        out_ += first_ ? "\"" : ",\"";
        first_ = false;
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void end() { out_ += '}'; }

private:
    std::string &out_;
    bool first_ = true;
};

// ---- the messages' UniqueIDs

// Random (version 4) UUIDs, as new_run_id() makes them, for one run's
// messages: a few hundred, drawn from the kernel a block at a time rather
// than with a call each, which on a virtual machine costs more than
// writing the rest of the messages.
class Ids {
public:
    std::string next()
    {
        if (used_ == sizeof bytes_)
            fill();
        if (!drawn_)
            return new_run_id(); // with its own way out when the kernel gives none
        unsigned char *b = bytes_ + used_;
        used_ += 16;
        b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
        b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // the RFC 4122 variant
        static const char hex[] = "0123456789abcdef";
        std::string id;
        id.reserve(36);
        for (int i = 0; i < 16; i++) {
            if (i == 4 || i == 6 || i == 8 || i == 10)
                id += '-';
            id += hex[b[i] >> 4];
            id += hex[b[i] & 0x0f];
        }
        return id;
    }

private:
    void fill()
    {
        size_t got = 0;
        while (got < sizeof bytes_) {
            ssize_t n = getrandom(bytes_ + got, sizeof bytes_ - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        drawn_ = got == sizeof bytes_;
        used_ = 0;
    }

    unsigned char bytes_[16 * 64];
    size_t used_ = sizeof bytes_;
    bool drawn_ = false;
};

// ---- the CFX structures

// An envelope up to its body, which the caller writes after it, and then
// the closing brace: the body, tens of KB for a UnitsTested, is written
// in place rather than copied in.
void open_envelope(std::string &out, const char *name, const std::string &handle, const std::string &at,
                   const std::string &unique_id, const std::string &target = "", const std::string &request_id = "")
{
    Object o(out);
    put_text(o.key("MessageName"), name);
    put_text(o.key("Version"), cfx_version);
    put_text(o.key("TimeStamp"), at);
    put_text(o.key("UniqueID"), unique_id);
    put_text(o.key("Source"), handle);
    put_text_or_null(o.key("Target"), target);
    put_text_or_null(o.key("RequestID"), request_id);
    o.key("MessageBody");
}

std::string envelope(const char *name, const std::string &handle, const std::string &at, const ordered &body,
                     const std::string &unique_id, const std::string &target = "", const std::string &request_id = "")
{
    std::string out;
    open_envelope(out, name, handle, at, unique_id, target, request_id);
    out += dumped(body);
    out += '}';
    return out;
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
void put_tester(std::string &out, const json &board)
{
    std::string name = text_of(board, "operator");
    if (name.empty()) {
        out += "null";
        return;
    }
    Object o(out);
    put_text(o.key("OperatorIdentifier"), name);
    o.key("ActorType") += "\"Human\"";
    o.key("LastName") += "null";
    o.key("FirstName") += "null";
    o.key("LoginName") += "null";
    o.end();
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

const json &member(const json &object, const char *key)
{
    static const json none;
    if (!object.is_object())
        return none;
    auto it = object.find(key);
    return it != object.end() ? *it : none;
}

// The quantities of one measurement of the report: its value, and for a
// series each statistic. A statistic's bounds are an object under its
// name in the limit; the value's are numbers at the top.
std::vector<Quantity> quantities(const json &m)
{
    std::string name = text_of(m, "name"), unit = text_of(m, "unit");
    const json &limit = member(m, "limit");
    auto number = [](const json &object, const char *key) {
        const json &it = member(object, key);
        return it.is_number() ? it : json();
    };
    std::vector<Quantity> out;
    out.push_back({name, unit, number(m, "value"), number(limit, "min"), number(limit, "max")});
    if (!m.contains("count"))
        return out;
    for (const char *statistic : statistics) {
        const json &bounds = member(limit, statistic);
        out.push_back({name + "." + statistic, std::string(statistic) == "count" ? "" : unit, number(m, statistic),
                       number(bounds, "min"), number(bounds, "max")});
    }
    return out;
}

// NumericMeasurement, one per quantity. The run judged the measurement as
// a whole: when it failed, the quantities that lie outside their bounds
// carry the failure, or, when none does (nothing was measured), every one
// with bounds.
void put_measurements(std::string &out, const json &m, int &sequence, Ids &ids)
{
    bool failed = m.contains("passed") && m["passed"].is_boolean() && !m["passed"].get<bool>();
    std::vector<Quantity> all = quantities(m);
    bool placed = std::any_of(all.begin(), all.end(), [](const Quantity &q) { return q.outside(); });
    for (const Quantity &q : all) {
        bool fails = failed && (placed ? q.outside() : q.limited());
        if (sequence > 0)
            out += ',';
        Object o(out);
        o.key("$type") += "\"CFX.Structures.NumericMeasurement, CFX\"";
        put_text(o.key("UniqueIdentifier"), ids.next());
        put_text(o.key("MeasurementName"), q.name);
        o.key("TimeRecorded") += "null";
        o.key("Sequence") += std::to_string(++sequence);
        o.key("Result") += fails ? "\"Failed\"" : "\"Passed\"";
        std::string &value = o.key("MeasuredValue");
        if (q.value.is_number()) {
            Object v(value);
            put_number(v.key("Value"), q.value);
            put_text_or_null(v.key("ValueUnits"), q.unit);
            v.key("ExpectedValue") += "null";
            v.key("ExpectedValueUnits") += "null";
            put_number(v.key("MinimumAcceptableValue"), q.min);
            put_text_or_null(v.key("MinimumAcceptableValueUnits"), q.min.is_number() ? q.unit : "");
            put_number(v.key("MaximumAcceptableValue"), q.max);
            put_text_or_null(v.key("MaximumAcceptableValueUnits"), q.max.is_number() ? q.unit : "");
            v.end();
        } else {
            value += "null";
        }
        o.end();
    }
}

// A test's start and end, when the report knows its start.
void put_test_times(Object &o, const json &test)
{
    long long at;
    if (!time_of(text_of(test, "started"), at)) {
        o.key("TestStartTime") += "null";
        o.key("TestEndTime") += "null";
        return;
    }
    put_text(o.key("TestStartTime"), time_text(at));
    const json &duration = member(test, "duration_seconds");
    if (duration.is_number() && std::isfinite(duration.get<double>()))
        put_text(o.key("TestEndTime"), time_text(at + std::llround(duration.get<double>() * 1000)));
    else
        o.key("TestEndTime") += "null";
}

// Test: one test of the run, with its reason as the comment of a test
// that did not pass (and as the error of one that could not judge).
void put_test(std::string &out, const json &t, Ids &ids)
{
    std::string reason = text_of(t, "reason"), outcome = text_of(t, "outcome");
    std::string result = test_result(outcome, reason);
    Object o(out);
    put_text(o.key("UniqueIdentifier"), ids.next());
    put_text(o.key("TestName"), text_of(t, "name"));
    put_test_times(o, t);
    o.key("TestConditions") += "[]";
    o.key("TestProcedure") += "null";
    put_text_or_null(o.key("Comments"), result == "Passed" ? "" : reason);
    put_text(o.key("Result"), result);
    put_text_or_null(o.key("Error"), result == "Error" ? reason : "");
    o.key("SymptomsFound") += "[]";
    o.key("DefectsFound") += "[]";
    std::string &list = o.key("Measurements");
    list += '[';
    int sequence = 0;
    const json &measurements = member(t, "measurements");
    if (measurements.is_array())
        for (const json &m : measurements)
            if (m.is_object())
                put_measurements(list, m, sequence, ids);
    list += ']';
    o.end();
}

// The body of UnitsTested, written as text straight from the report: the
// largest message by far, a few hundred structures for a plan of a dozen
// tests, which as a tree would cost the station more than the rest of
// the run's messages together.
void put_units_tested(std::string &out, const json &report, int position, Ids &ids)
{
    const json &board = member(report, "board");
    std::string outcome = text_of(report, "outcome");
    Object o(out);
    put_text(o.key("TransactionId"), text_of(report, "run_id"));
    put_text(o.key("TestMethod"), test_method(report));
    put_tester(o.key("Tester"), board);
    put_text_or_null(o.key("RecipeName"), text_of(report, "plan"));
    put_text_or_null(o.key("RecipeRevision"), text_of(report, "plan_sha256"));
    o.key("SamplingInformation") += "{\"SamplingMethod\":\"NoSampling\",\"LotSize\":null,\"SampleSize\":null}";
    std::string &units = o.key("TestedUnits");
    units += '[';
    Object unit(units);
    put_text_or_null(unit.key("UnitIdentifier"), text_of(board, "serial"));
    unit.key("UnitPositionNumber") += std::to_string(position);
    unit.key("OverallResult") += outcome == "pass" ? "\"Passed\"" : outcome == "fail" ? "\"Failed\"" : "\"Error\"";
    std::string &tests = unit.key("Tests");
    tests += '[';
    bool first = true;
    const json &all = member(report, "tests");
    if (all.is_array())
        for (const json &t : all) {
            if (!t.is_object())
                continue;
            if (!first)
                tests += ',';
            first = false;
            put_test(tests, t, ids);
        }
    tests += ']';
    unit.end();
    units += ']';
    o.end();
}

// About what a UnitsTested of the report takes, a little more rather than
// less (the demo's: 86 KB, some 400 bytes a test and 450 a quantity), so
// that its text is written into one allocation instead of growing
// through several.
size_t units_tested_size(const json &report)
{
    size_t size = 2048;
    const json &tests = member(report, "tests");
    if (!tests.is_array())
        return size;
    for (const json &t : tests) {
        size += 512;
        const json &measurements = member(t, "measurements");
        if (measurements.is_array())
            for (const json &m : measurements)
                size += m.is_object() && m.contains("count") ? (1 + std::size(statistics)) * 480 : 480;
    }
    return size;
}

} // namespace

RunMessages run_messages(const nlohmann::json &report, const std::string &handle, int position, const std::string &slot)
{
    if (!report.is_object())
        throw MesError("a run's report that is no JSON object has no messages for the MES");
    RunMessages run;
    run.run_id = text_of(report, "run_id");
    if (text_of(report, "ended") == "refused")
        return run;
    const json &board = member(report, "board");
    const json &received = member(report, "received");
    // The work started when the station started the run, by its clock;
    // without a station, the run's own start is this machine's clock.
    long long started;
    if (!time_of(text_of(received, "at"), started) && !time_of(text_of(report, "started"), started))
        started = now_ms();
    std::string ended = time_text(now_ms());
    Ids ids;
    ordered work_started = {{"TransactionID", run.run_id},
                            {"Lane", nullptr},
                            {"UnitCount", 1},
                            {"Units", ordered::array({unit_position(text_of(board, "serial"), position, slot)})}};
    ordered work_completed = {{"TransactionID", run.run_id}, {"Result", work_result(text_of(report, "ended"))}};
    run.envelopes.reserve(3);
    run.envelopes.push_back(envelope("CFX.Production.WorkStarted", handle, time_text(started), work_started, ids.next()));
    std::string &tested = run.envelopes.emplace_back();
    tested.reserve(units_tested_size(report));
    open_envelope(tested, "CFX.Production.TestAndInspection.UnitsTested", handle, ended, ids.next());
    put_units_tested(tested, report, position, ids);
    tested += '}';
    run.envelopes.push_back(envelope("CFX.Production.WorkCompleted", handle, ended, work_completed, ids.next()));
    return run;
}

RunMessages run_messages(const std::string &text, const std::string &handle, int position, const std::string &slot)
{
    return run_messages(json::parse(text, nullptr, false), handle, position, slot);
}

Request route_request(const Link &link, const std::string &serial, int position, const std::string &slot)
{
    Request request;
    request.request_id = new_run_id();
    request.unique_id = new_run_id();
    ordered body = {{"Validations", ordered::array({"UnitRouteValidation"})},
                    {"PrimaryIdentifier", serial},
                    {"Units", ordered::array({unit_position(serial, position, slot)})}};
    request.envelope = envelope("CFX.InformationSystem.UnitValidation.ValidateUnitsRequest", link.handle, time_text(now_ms()),
                                body, request.unique_id, link.mes_handle, request.request_id);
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
