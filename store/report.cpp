// Reading a run's JSON report into what the store keeps, and the times the
// store compares.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>

#include "internal.h"
#include "store.h"
#include "lib/lib.h"

namespace quillbench::store {

namespace {

using json = nlohmann::json;

// The only report layout the store reads.
constexpr int report_schema = 3;

[[noreturn]] void bad(const std::string &where, const std::string &what)
{
    throw StoreError(where + ": " + what);
}

const json &field(const json &object, const char *name, const std::string &where)
{
    auto it = object.find(name);
    if (it == object.end())
        bad(where, std::string("no field \"") + name + "\"");
    return *it;
}

// Text as the reports show it: already visible text from quillbench, and
// made so here for a report written by anything else, so that the store
// never holds a control character, a NUL or invalid UTF-8.
std::string text_of(const json &object, const char *name, const std::string &where, bool nullable)
{
    const json &v = field(object, name, where);
    if (v.is_null() && nullable)
        return "";
    if (!v.is_string())
        bad(where, std::string("\"") + name + "\" is not text");
    return visible_text(v.get<std::string>());
}

std::string optional_text(const json &object, const char *name, const std::string &where)
{
    return object.contains(name) ? text_of(object, name, where, true) : "";
}

std::optional<double> optional_number(const json &object, const char *name, const std::string &where)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        bad(where, std::string("\"") + name + "\" is not a number");
    return it->get<double>();
}

std::string one_of(const json &object, const char *name, const std::string &where, std::initializer_list<const char *> known)
{
    std::string v = text_of(object, name, where, false);
    std::string list;
    for (const char *k : known) {
        if (v == k)
            return v;
        list += (list.empty() ? "" : ", ") + std::string(k);
    }
    bad(where, std::string("\"") + name + "\" is \"" + v + "\", not one of " + list);
}

const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
const std::regex report_time("([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?Z");

// "2026-12-08T23:10:00.250Z" from a broken-down UTC time and milliseconds.
std::string iso(const tm &utc, int ms)
{
    char buf[80];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
             utc.tm_min, utc.tm_sec, ms);
    return buf;
}

std::string iso(time_t t, int ms)
{
    tm utc;
    gmtime_r(&t, &utc);
    return iso(utc, ms);
}

int milliseconds_of(const std::string &fraction)
{
    // ".25" is 250 ms; digits past the third are dropped.
    std::string digits = fraction.empty() ? "" : fraction.substr(1);
    digits = (digits + "000").substr(0, 3);
    return std::stoi(digits);
}

// The end of the string that starts at text[at] (a quote): the index
// after its closing quote, or npos when it does not end.
size_t string_end(std::string_view text, size_t at)
{
    for (size_t i = at + 1;;) {
        i = text.find_first_of("\"\\", i);
        if (i == std::string_view::npos)
            return i;
        if (text[i] == '"')
            return i + 1;
        i += 2;
    }
}

// The end of the list that starts at text[at] ('['), or npos.
size_t list_end(std::string_view text, size_t at)
{
    int depth = 0;
    for (size_t i = at; i < text.size();) {
        i = text.find_first_of("[]{}\"", i);
        if (i == std::string_view::npos)
            return i;
        char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            if (i == std::string_view::npos)
                return i;
            continue;
        }
        depth += c == '[' || c == '{' ? 1 : -1;
        i++;
        if (depth == 0)
            return i;
    }
    return std::string_view::npos;
}

bool blank(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The report with its result and console lines (most of its text, which
// the store does not keep: the report file does) as empty lists, so that
// the JSON reader builds only what the store keeps. A text this cannot
// follow comes back as it is, for the reader to say what is wrong.
std::string without_lines(const std::string &whole)
{
    std::string_view text = whole;
    std::string out;
    out.reserve(whole.size());
    size_t copied = 0;
    for (size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i)) {
        size_t end = string_end(text, i);
        if (end == std::string_view::npos)
            return whole;
        std::string_view name = text.substr(i + 1, end - i - 2);
        i = end;
        if (name != "lines" && name != "console" && name != "stray_lines")
            continue;
        size_t at = end;
        while (at < text.size() && blank(text[at]))
            at++;
        if (at >= text.size() || text[at] != ':')
            continue; // a value, not a key
        at++;
        while (at < text.size() && blank(text[at]))
            at++;
        if (at >= text.size() || text[at] != '[')
            continue;
        size_t stop = list_end(text, at);
        if (stop == std::string_view::npos)
            return whole;
        out.append(text.substr(copied, at - copied));
        out += "[]";
        copied = i = stop;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace

StoredRun read_report(const std::string &text)
{
    json report;
    try {
        report = json::parse(without_lines(text));
    } catch (const json::parse_error &) {
        // Said of the whole text, so that the line, column and byte are
        // those of the file, not of the text without its lines.
        try {
            report = json::parse(text);
        } catch (const json::parse_error &error) {
            std::string what = error.what();
            // A file cut short fails where its text ends.
            if (error.byte >= text.size() || what.find("unexpected end of input") != std::string::npos)
                throw StoreError("not a whole JSON report: it ends too soon (a truncated file?)");
            throw StoreError("not a JSON report: " + what.substr(what.find(' ') + 1));
        }
    }
    if (!report.is_object() || !report.contains("tool") || !report["tool"].is_object() ||
        report["tool"].value("name", json()) != "quillbench" || !report.contains("schema_version"))
        throw StoreError("not a quillbench JSON report (no tool \"quillbench\" and schema_version)");
    const json &version = report["schema_version"];
    if (!version.is_number_integer())
        throw StoreError("not a quillbench JSON report: schema_version is not a number");
    if (version.get<long long>() != report_schema) {
        std::string v = std::to_string(version.get<long long>());
        if (version.get<long long>() < report_schema)
            throw StoreError("a report of schema version " + v + ", from an older quillbench: it has no run id to keep it by; "
                             "the store takes schema version 3");
        throw StoreError("a report of schema version " + v + ", which this quillbench does not know (it reads version 3)");
    }

    StoredRun run;
    const std::string top = "report";
    run.run_id = text_of(report, "run_id", top, false);
    if (!std::regex_match(run.run_id, uuid))
        bad(top, "\"run_id\" is not a UUID: " + run.run_id);
    run.started = text_of(report, "started", top, false);
    std::string normal = normal_report_time(run.started);
    if (normal.empty())
        bad(top, "\"started\" is not a time like 2026-12-08T23:10:00.250Z: " + run.started);
    run.started = normal;
    run.plan = text_of(report, "plan", top, false);
    run.plan_sha256 = optional_text(report, "plan_sha256", top);
    if (!field(report, "elapsed_seconds", top).is_number())
        bad(top, "\"elapsed_seconds\" is not a number");
    run.duration = report["elapsed_seconds"].get<double>();
    run.ended = one_of(report, "ended", top,
                       {"complete", "timeout", "interrupted", "terminated", "launcher failed", "critical test failed", "lost", "refused"});
    run.outcome = one_of(report, "outcome", top, {"pass", "fail", "error"});
    run.reason = optional_text(report, "reason", top);
    if (report.contains("received") && !report["received"].is_null()) {
        const json &received = report["received"];
        if (!received.is_object())
            bad(top, "\"received\" is not an object");
        Received r;
        r.at = normal_report_time(text_of(received, "at", "received", false));
        if (r.at.empty())
            bad("received", "\"at\" is not a time like 2026-12-08T23:10:00.250Z: " + text_of(received, "at", "received", false));
        r.station = optional_text(received, "station", "received");
        r.slot = optional_text(received, "slot", "received");
        run.received = r;
    }
    if (report["tool"].contains("version"))
        run.tool_version = text_of(report["tool"], "version", top + " tool", true);
    const json &board = field(report, "board", top);
    if (!board.is_object())
        bad(top, "\"board\" is not an object");
    run.serial = text_of(board, "serial", "board", true);
    run.station = optional_text(board, "station", "board");
    run.operator_name = optional_text(board, "operator", "board");

    const json &tests = field(report, "tests", top);
    if (!tests.is_array())
        bad(top, "\"tests\" is not a list");
    for (size_t i = 0; i < tests.size(); i++) {
        const json &t = tests[i];
        std::string where = "tests[" + std::to_string(i) + "]";
        if (!t.is_object())
            bad(where, "not an object");
        StoredTest test;
        if (!field(t, "id", where).is_number_integer())
            bad(where, "\"id\" is not an integer");
        test.id = t["id"].get<long long>();
        test.name = text_of(t, "name", where, false);
        test.program = text_of(t, "program", where, false);
        test.outcome = one_of(t, "outcome", where, {"pass", "fail", "error"});
        test.reason = text_of(t, "reason", where, false);
        test.duration = optional_number(t, "duration_seconds", where);
        if (t.contains("attempts")) {
            const json &attempts = t["attempts"];
            if (!attempts.is_array() || attempts.empty() || attempts.size() > 1000)
                bad(where, "\"attempts\" is not a list of 1 to 1000 attempts");
            test.attempts = static_cast<int>(attempts.size());
        }
        const json &ms = field(t, "measurements", where);
        if (!ms.is_array())
            bad(where, "\"measurements\" is not a list");
        for (size_t k = 0; k < ms.size(); k++) {
            const json &m = ms[k];
            std::string mwhere = where + ".measurements[" + std::to_string(k) + "]";
            if (!m.is_object())
                bad(mwhere, "not an object");
            StoredMeasurement stored;
            stored.name = text_of(m, "name", mwhere, false);
            stored.unit = optional_text(m, "unit", mwhere);
            stored.value = optional_number(m, "value", mwhere);
            stored.min = optional_number(m, "min", mwhere);
            stored.mean = optional_number(m, "mean", mwhere);
            stored.max = optional_number(m, "max", mwhere);
            stored.stddev = optional_number(m, "stddev", mwhere);
            if (auto count = optional_number(m, "count", mwhere))
                stored.count = static_cast<long long>(*count);
            if (m.contains("limit") && !m["limit"].is_null()) {
                if (!m["limit"].is_object())
                    bad(mwhere, "\"limit\" is not an object");
                stored.limits = m["limit"].dump();
            }
            if (m.contains("passed") && !m["passed"].is_null()) {
                if (!m["passed"].is_boolean())
                    bad(mwhere, "\"passed\" is not true or false");
                stored.passed = m["passed"].get<bool>();
            }
            if (m.contains("marginal") && !m["marginal"].is_null()) {
                if (!m["marginal"].is_boolean())
                    bad(mwhere, "\"marginal\" is not true or false");
                stored.marginal = m["marginal"].get<bool>();
                run.marginal = run.marginal || stored.marginal;
            }
            test.measurements.push_back(std::move(stored));
        }
        run.tests.push_back(std::move(test));
    }
    return run;
}

namespace {

// True when the year, month (1 to 12) and day name a day of the calendar,
// and the time of day is one a clock shows (second 60: a leap second).
bool real_time_of_day(int year, int month, int day, int hour, int minute, int second)
{
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    timegm(&t);
    return t.tm_mon == month - 1 && t.tm_mday == day;
}

} // namespace

std::string normal_report_time(const std::string &text)
{
    std::smatch m;
    if (!std::regex_match(text, m, report_time))
        return "";
    int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
    int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
    if (second > 59 || !real_time_of_day(year, month, day, hour, minute, second))
        return "";
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    time_t when = timegm(&t);
    if (when == -1)
        return "";
    return iso(when, milliseconds_of(m[7]));
}

std::string now_time()
{
    return store_time(std::chrono::system_clock::now());
}

std::string store_time(std::chrono::system_clock::time_point when)
{
    auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    auto seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    return iso(static_cast<time_t>(seconds), static_cast<int>(ms - seconds * 1000));
}

bool board_clock_trusted(const std::string &started, std::chrono::system_clock::time_point now)
{
    return started >= first_release && started <= store_time(now + board_clock_ahead);
}

std::string filter_time(const std::string &text, bool until)
{
    static const std::regex form(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(\\.[0-9]+)?)?)?(Z|[+-][0-9]{2}:?[0-9]{2})?");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        throw StoreError("not a date or time: " + text + " (give 2026-12-08, 2026-12-08T14:00 or 2026-12-08T14:00:00Z)");
    bool has_time = m[4].matched;
    tm t = {};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]) + (until && !has_time ? 1 : 0);
    t.tm_hour = has_time ? std::stoi(m[4]) : 0;
    t.tm_min = has_time ? std::stoi(m[5]) : 0;
    t.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
    if (!real_time_of_day(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), t.tm_hour, t.tm_min, t.tm_sec))
        throw StoreError("not a date or time: " + text);
    time_t when;
    std::string zone = m[8];
    if (zone.empty()) {
        t.tm_isdst = -1;
        when = mktime(&t);
    } else {
        when = timegm(&t);
        if (zone != "Z") {
            std::string digits = zone.substr(1);
            digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
            int offset = std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2, 2)) * 60;
            when -= zone[0] == '+' ? offset : -offset;
        }
    }
    if (when == -1)
        throw StoreError("not a date or time: " + text);
    return iso(when, m[7].matched ? milliseconds_of(m[7]) : 0);
}

} // namespace quillbench::store
