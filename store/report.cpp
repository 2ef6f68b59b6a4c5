// Reading a run's JSON report into what the store keeps, and the times the
// store compares.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>
#include <unordered_map>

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

// The values a report's "ended" and "outcome" may have, for both readers.
const std::initializer_list<const char *> run_endings = {"complete", "timeout", "interrupted", "terminated", "launcher failed",
                                                         "critical test failed", "lost", "refused"};
const std::initializer_list<const char *> outcomes = {"pass", "fail", "error"};

bool known(const std::string &v, std::initializer_list<const char *> values)
{
    for (const char *k : values)
        if (v == k)
            return true;
    return false;
}

std::string one_of(const json &object, const char *name, const std::string &where, std::initializer_list<const char *> values)
{
    std::string v = text_of(object, name, where, false);
    if (known(v, values))
        return v;
    std::string list;
    for (const char *k : values)
        list += (list.empty() ? "" : ", ") + std::string(k);
    bad(where, std::string("\"") + name + "\" is \"" + v + "\", not one of " + list);
}

// A measurement's sample count as the store keeps it; false when it is
// beyond what a long long holds, where the cast would be undefined.
bool count_of(double count, long long &out)
{
    if (!(std::fabs(count) < 9.2e18))
        return false;
    out = static_cast<long long>(count);
    return true;
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

bool hex_digit(char c)
{
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (i == 8 || i == 13 || i == 18 || i == 23 ? text[i] != '-' : !hex_digit(text[i]))
            return false;
    return true;
}

// The number of `n` digits at text[at], or -1.
int digits_at(std::string_view text, size_t at, size_t n)
{
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (!digit(text[i]))
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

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

// The milliseconds of a fraction of a second's digits: "25" is 250 ms;
// digits past the third are dropped.
int milliseconds_of(std::string_view digits)
{
    int ms = 0;
    for (size_t i = 0; i < 3; i++)
        ms = ms * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    return ms;
}

// The end of the string that starts at text[at] (a quote): the index
// after its closing quote, or npos when it does not end.
size_t string_end(std::string_view text, size_t at)
{
    for (size_t i = at + 1; i < text.size(); i++) {
        if (text[i] == '"')
            return i + 1;
        if (text[i] == '\\')
            i++;
    }
    return std::string_view::npos;
}

// The end of the list that starts at text[at] ('['), or of the object
// ('{'), or npos.
size_t list_end(std::string_view text, size_t at)
{
    int depth = 0;
    for (size_t i = at; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            if (i == std::string_view::npos)
                return i;
            i--;
        } else if (c == '[' || c == '{') {
            depth++;
        } else if (c == ']' || c == '}') {
            if (--depth == 0)
                return i + 1;
        }
    }
    return std::string_view::npos;
}

bool blank(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The members that hold a report's result and console lines.
bool is_lines_key(std::string_view name)
{
    return name == "lines" || name == "console" || name == "stray_lines";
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
        if (!is_lines_key(name))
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

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// Reads a report straight from its text into what the store keeps, with
// the JSON reader's own rules for the text (what it takes and what every
// value comes out as), but without building the document, a value object
// for every number and text, which was most of what reading a report cost. It takes only what it is sure of: a text
// that breaks any rule, or that it does not read the way the document
// reader would (a key written with escapes, a key given twice, an integer
// beyond 64 bits, ...), makes it give up, and the document reader reads
// it again and says what is wrong, if anything.
class QuickReader {
public:
    explicit QuickReader(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

    bool read(StoredRun &run)
    {
        if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xef)
            return false; // a byte order mark, which the JSON reader passes over
        unsigned seen = 0;
        bool tool_named = false;
        int64_t version = 0;
        bool ok = object([&](std::string_view name) {
            if (is(name, "schema_version"))
                return once(seen, 1) && integer(version);
            if (is(name, "run_id"))
                return once(seen, 2) && text(run.run_id, false) && is_uuid(run.run_id);
            if (is(name, "started"))
                return once(seen, 4) && time_text(run.started);
            if (is(name, "plan"))
                return once(seen, 8) && text(run.plan, false);
            if (is(name, "plan_sha256"))
                return once(seen, 16) && text(run.plan_sha256, true);
            if (is(name, "elapsed_seconds"))
                return once(seen, 32) && number(run.duration);
            if (is(name, "ended"))
                return once(seen, 64) && text(run.ended, false) && known(run.ended, run_endings);
            if (is(name, "outcome"))
                return once(seen, 128) && text(run.outcome, false) && known(run.outcome, outcomes);
            if (is(name, "reason"))
                return once(seen, 256) && text(run.reason, true);
            if (is(name, "received"))
                return once(seen, 512) && received(run);
            if (is(name, "tool"))
                return once(seen, 1024) && tool(run, tool_named);
            if (is(name, "board"))
                return once(seen, 2048) && board(run);
            if (is(name, "tests"))
                return once(seen, 4096) && array([&] { return test(run); });
            return member(name);
        });
        ws();
        // Required: all but plan_sha256, reason and received.
        constexpr unsigned required = 1 | 2 | 4 | 8 | 32 | 64 | 128 | 1024 | 2048 | 4096;
        return ok && p_ == end_ && (seen & required) == required && tool_named && version == report_schema;
    }

private:
    // name == word, compared as fast as a word of known length allows.
    template <size_t N> static bool is(std::string_view name, const char (&word)[N])
    {
        return name.size() == N - 1 && std::memcmp(name.data(), word, N - 1) == 0;
    }

    // What a report's "limit" is kept as: the object's JSON as the JSON
    // library writes it (its keys in order, its numbers in their shortest
    // form), worked out once for each text a limit is written as, which is
    // the same in every report of a plan; null when `raw` is no object the
    // document reader takes as it is.
    static const std::string *limit_text(std::string_view raw)
    {
        thread_local std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> seen;
        thread_local size_t seen_bytes = 0;
        auto it = seen.find(raw);
        if (it != seen.end())
            return &it->second;
        QuickReader check(raw);
        if (!check.skip() || (check.ws(), check.p_ != check.end_) || check.lines_passed_ > 0)
            return nullptr;
        std::string text = json::parse(raw).dump();
        // Reports of a great many plans, or a few huge limits: a bound, not
        // a cache of them all.
        if (seen.size() >= 4096 || seen_bytes + raw.size() + text.size() > (4u << 20)) {
            seen.clear();
            seen_bytes = 0;
        }
        seen_bytes += raw.size() + text.size();
        return &seen.emplace(std::string(raw), std::move(text)).first->second;
    }

    static bool once(unsigned &seen, unsigned bit)
    {
        if (seen & bit)
            return false;
        seen |= bit;
        return true;
    }

    void ws()
    {
        while (p_ < end_ && blank(*p_))
            p_++;
    }

    bool eat(char c)
    {
        ws();
        if (p_ < end_ && *p_ == c) {
            p_++;
            return true;
        }
        return false;
    }

    bool at(char c)
    {
        ws();
        return p_ < end_ && *p_ == c;
    }

    // '{', members, '}': `each` reads the value of the member it is given
    // the name of.
    template <typename Each> bool object(Each &&each)
    {
        if (!eat('{'))
            return false;
        if (eat('}'))
            return true;
        for (;;) {
            std::string_view name;
            if (!key(name) || !each(name))
                return false;
            if (eat(','))
                continue;
            return eat('}');
        }
    }

    template <typename Each> bool array(Each &&each)
    {
        if (!eat('['))
            return false;
        if (eat(']'))
            return true;
        for (;;) {
            if (!each())
                return false;
            if (eat(','))
                continue;
            return eat(']');
        }
    }

    // A key as it is written, and its colon: plain printable ASCII only.
    bool key(std::string_view &name)
    {
        if (!eat('"'))
            return false;
        const char *start = p_;
        while (p_ < end_ && *p_ != '"') {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x7f || c == '\\')
                return false;
            p_++;
        }
        if (p_ == end_)
            return false;
        name = std::string_view(start, static_cast<size_t>(p_ - start));
        p_++;
        return eat(':');
    }

    // A member this reader does not keep: the result and console lines
    // as the document reader is given them (passed over, whatever they
    // hold), anything else checked as it would check it.
    bool member(std::string_view name)
    {
        if (is_lines_key(name) && at('[')) {
            size_t stop = list_end(text_, static_cast<size_t>(p_ - text_.data()));
            if (stop == std::string_view::npos)
                return false;
            p_ = text_.data() + stop;
            lines_passed_++;
            return true;
        }
        return skip();
    }

    // Any value, checked.
    bool skip()
    {
        if (++depth_ > 200)
            return false;
        ws();
        bool ok = false;
        if (p_ < end_) {
            switch (*p_) {
            case '{': ok = object([&](std::string_view name) { return member(name); }); break;
            case '[': ok = array([&] { return skip(); }); break;
            case '"': ok = string(nullptr); break;
            case 't': ok = literal("true"); break;
            case 'f': ok = literal("false"); break;
            case 'n': ok = literal("null"); break;
            default: {
                Number n;
                ok = scan_number(n);
            }
            }
        }
        depth_--;
        return ok;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool null()
    {
        return at('n') && literal("null");
    }

    // A string (at its quote), checked as the JSON reader checks it, and
    // its text into `out` unless that is null; `plain` says whether it is
    // printable ASCII, which visible_text leaves as it is.
    bool string(std::string *out, bool *plain = nullptr)
    {
        p_++; // the quote
        bool simple = true;
        if (out != nullptr)
            out->clear();
        for (;;) {
            const char *start = p_;
            while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x7f && *p_ != '"' &&
                   *p_ != '\\')
                p_++;
            if (out != nullptr)
                out->append(start, p_);
            if (p_ == end_)
                return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                p_++;
                break;
            }
            if (c < 0x20)
                return false;
            if (c == 0x7f) {
                simple = false;
                if (out != nullptr)
                    *out += '\x7f';
                p_++;
                continue;
            }
            if (c == '\\') {
                if (!escape(out, simple))
                    return false;
                continue;
            }
            size_t n = utf8_length();
            if (n == 0)
                return false;
            if (out != nullptr)
                out->append(p_, n);
            p_ += n;
            simple = false;
        }
        if (plain != nullptr)
            *plain = simple;
        return true;
    }

    // The length of the well-formed UTF-8 sequence at p_ (a byte above
    // 0x7f), or 0.
    size_t utf8_length() const
    {
        auto byte = [&](size_t k) { return p_ + k < end_ ? static_cast<unsigned char>(p_[k]) : 0; };
        auto in = [](unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; };
        unsigned char c = byte(0);
        if (in(c, 0xc2, 0xdf))
            return in(byte(1), 0x80, 0xbf) ? 2 : 0;
        if (in(c, 0xe0, 0xef)) {
            unsigned char low = c == 0xe0 ? 0xa0 : 0x80, high = c == 0xed ? 0x9f : 0xbf;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xbf) ? 3 : 0;
        }
        if (in(c, 0xf0, 0xf4)) {
            unsigned char low = c == 0xf0 ? 0x90 : 0x80, high = c == 0xf4 ? 0x8f : 0xbf;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xbf) && in(byte(3), 0x80, 0xbf) ? 4 : 0;
        }
        return 0;
    }

    // The escape at p_ (a backslash), its character into `out`.
    bool escape(std::string *out, bool &simple)
    {
        if (end_ - p_ < 2)
            return false;
        char e = p_[1];
        p_ += 2;
        char plain_char = 0;
        switch (e) {
        case '"': plain_char = '"'; break;
        case '\\': plain_char = '\\'; break;
        case '/': plain_char = '/'; break;
        case 'b': plain_char = '\b'; break;
        case 'f': plain_char = '\f'; break;
        case 'n': plain_char = '\n'; break;
        case 'r': plain_char = '\r'; break;
        case 't': plain_char = '\t'; break;
        case 'u': break;
        default: return false;
        }
        if (e != 'u') {
            // A tab is left as it is too; the other controls are not.
            if (plain_char < 0x20 && plain_char != '\t')
                simple = false;
            if (out != nullptr)
                *out += plain_char;
            return true;
        }
        uint32_t cp = 0;
        if (!hex4(cp))
            return false;
        if (cp >= 0xdc00 && cp <= 0xdfff)
            return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return false;
            p_ += 2;
            if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
                return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        if (cp < 0x20 || cp >= 0x7f)
            simple = simple && cp == '\t';
        if (out == nullptr)
            return true;
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xc0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xe0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        return true;
    }

    bool hex4(uint32_t &v)
    {
        if (end_ - p_ < 4)
            return false;
        for (int i = 0; i < 4; i++, p_++) {
            char c = *p_;
            if (!hex_digit(c))
                return false;
            v = v * 16 + static_cast<uint32_t>(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    }

    // A number as the JSON reader takes it: an integer of 64 bits (signed
    // or, above that, unsigned) when written without fraction or
    // exponent, else a double.
    struct Number {
        double value = 0;
        bool fits = false; // written as an integer that fits in a signed 64 bits: `whole`
        int64_t whole = 0;
    };

    bool scan_number(Number &n)
    {
        const char *start = p_;
        if (p_ < end_ && *p_ == '-')
            p_++;
        if (p_ < end_ && *p_ == '0') {
            p_++;
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && digit(*p_))
                p_++;
        } else {
            return false;
        }
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            p_++;
            if (p_ == end_ || !digit(*p_))
                return false;
            while (p_ < end_ && digit(*p_))
                p_++;
            integer = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            p_++;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                p_++;
            if (p_ == end_ || !digit(*p_))
                return false;
            while (p_ < end_ && digit(*p_))
                p_++;
            integer = false;
        }
        if (integer) {
            if (std::from_chars(start, p_, n.whole).ec == std::errc()) {
                n.fits = true;
                n.value = static_cast<double>(n.whole);
                return true;
            }
            uint64_t u = 0;
            if (*start != '-' && std::from_chars(start, p_, u).ec == std::errc()) {
                n.value = static_cast<double>(u);
                return true;
            }
        }
        // A result out of range is left to the document reader.
        auto [end, ec] = std::from_chars(start, p_, n.value);
        return ec == std::errc() && end == p_ && std::isfinite(n.value);
    }

    bool number(double &v)
    {
        ws();
        Number n;
        if (!scan_number(n))
            return false;
        v = n.value;
        return true;
    }

    bool optional_number(std::optional<double> &v)
    {
        if (null()) {
            v.reset();
            return true;
        }
        double d;
        if (!number(d))
            return false;
        v = d;
        return true;
    }

    bool integer(int64_t &v)
    {
        ws();
        Number n;
        if (!scan_number(n) || !n.fits)
            return false;
        v = n.whole;
        return true;
    }

    bool optional_bool(std::optional<bool> &v)
    {
        ws();
        if (null()) {
            v.reset();
            return true;
        }
        if (at('t') && literal("true")) {
            v = true;
            return true;
        }
        if (at('f') && literal("false")) {
            v = false;
            return true;
        }
        return false;
    }

    // Text as the store keeps it (visible_text's); a null is empty text
    // when `nullable`.
    bool text(std::string &out, bool nullable)
    {
        ws();
        if (nullable && null()) {
            out.clear();
            return true;
        }
        if (!at('"'))
            return false;
        bool plain = false;
        if (!string(&out, &plain))
            return false;
        if (!plain)
            out = visible_text(out);
        return true;
    }

    // A time as the store keeps it; one that is no report time fails.
    bool time_text(std::string &out)
    {
        if (!text(out, false))
            return false;
        out = normal_report_time(out);
        return !out.empty();
    }

    bool received(StoredRun &run)
    {
        if (null())
            return true;
        Received r;
        unsigned seen = 0;
        bool ok = object([&](std::string_view name) {
            if (is(name, "at"))
                return once(seen, 1) && time_text(r.at);
            if (is(name, "station"))
                return once(seen, 2) && text(r.station, true);
            if (is(name, "slot"))
                return once(seen, 4) && text(r.slot, true);
            return member(name);
        });
        if (!ok || !(seen & 1))
            return false;
        run.received = std::move(r);
        return true;
    }

    bool tool(StoredRun &run, bool &named)
    {
        unsigned seen = 0;
        return object([&](std::string_view name) {
            if (is(name, "name")) {
                std::string v;
                if (!once(seen, 1) || !at('"') || !string(&v))
                    return false;
                named = v == "quillbench";
                return true;
            }
            if (is(name, "version"))
                return once(seen, 2) && text(run.tool_version, true);
            return member(name);
        });
    }

    bool board(StoredRun &run)
    {
        unsigned seen = 0;
        bool ok = object([&](std::string_view name) {
            if (is(name, "serial"))
                return once(seen, 1) && text(run.serial, true);
            if (is(name, "station"))
                return once(seen, 2) && text(run.station, true);
            if (is(name, "operator"))
                return once(seen, 4) && text(run.operator_name, true);
            return member(name);
        });
        return ok && (seen & 1);
    }

    bool test(StoredRun &run)
    {
        StoredTest &t = run.tests.emplace_back();
        unsigned seen = 0;
        bool ok = object([&](std::string_view name) {
            if (is(name, "id")) {
                int64_t id = 0;
                if (!once(seen, 1) || !integer(id))
                    return false;
                t.id = id;
                return true;
            }
            if (is(name, "name"))
                return once(seen, 2) && text(t.name, false);
            if (is(name, "program"))
                return once(seen, 4) && text(t.program, false);
            if (is(name, "outcome"))
                return once(seen, 8) && text(t.outcome, false) && known(t.outcome, outcomes);
            if (is(name, "reason"))
                return once(seen, 16) && text(t.reason, false);
            if (is(name, "duration_seconds"))
                return once(seen, 32) && optional_number(t.duration);
            if (is(name, "attempts")) {
                int n = 0;
                if (!once(seen, 64) || !array([&] { return ++n <= 1000 && skip(); }) || n == 0)
                    return false;
                t.attempts = n;
                return true;
            }
            if (is(name, "measurements"))
                return once(seen, 128) && array([&] { return measurement(run, t); });
            return member(name);
        });
        constexpr unsigned required = 1 | 2 | 4 | 8 | 16 | 128;
        return ok && (seen & required) == required;
    }

    bool measurement(StoredRun &run, StoredTest &t)
    {
        StoredMeasurement &m = t.measurements.emplace_back();
        unsigned seen = 0;
        bool ok = object([&](std::string_view name) {
            if (is(name, "name"))
                return once(seen, 1) && text(m.name, false);
            if (is(name, "unit"))
                return once(seen, 2) && text(m.unit, true);
            if (is(name, "value"))
                return once(seen, 4) && optional_number(m.value);
            if (is(name, "min"))
                return once(seen, 8) && optional_number(m.min);
            if (is(name, "mean"))
                return once(seen, 16) && optional_number(m.mean);
            if (is(name, "max"))
                return once(seen, 32) && optional_number(m.max);
            if (is(name, "stddev"))
                return once(seen, 64) && optional_number(m.stddev);
            if (is(name, "count")) {
                std::optional<double> count;
                if (!once(seen, 128) || !optional_number(count))
                    return false;
                long long whole = 0;
                if (count && !count_of(*count, whole))
                    return false;
                if (count)
                    m.count = whole;
                return true;
            }
            if (is(name, "limit")) {
                if (!once(seen, 256))
                    return false;
                if (null())
                    return true;
                if (!at('{'))
                    return false;
                // Its end found first, and the object checked only the
                // first time its text comes.
                size_t start = static_cast<size_t>(p_ - text_.data()), stop = list_end(text_, start);
                if (stop == std::string_view::npos)
                    return false;
                const std::string *kept = limit_text(text_.substr(start, stop - start));
                if (kept == nullptr)
                    return false;
                m.limits = *kept;
                p_ = text_.data() + stop;
                return true;
            }
            if (is(name, "passed"))
                return once(seen, 512) && optional_bool(m.passed);
            if (is(name, "marginal")) {
                std::optional<bool> marginal;
                if (!once(seen, 1024) || !optional_bool(marginal))
                    return false;
                m.marginal = marginal.value_or(false);
                return true;
            }
            return member(name);
        });
        if (!ok || !(seen & 1))
            return false;
        run.marginal = run.marginal || m.marginal;
        return true;
    }

    std::string_view text_;
    const char *p_, *end_;
    int depth_ = 0;
    int lines_passed_ = 0; // lists of lines passed over
};

} // namespace

StoredRun read_report_document(const std::string &text)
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
    if (!is_uuid(run.run_id))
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
    run.ended = one_of(report, "ended", top, run_endings);
    run.outcome = one_of(report, "outcome", top, outcomes);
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
        test.outcome = one_of(t, "outcome", where, outcomes);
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
            if (auto count = optional_number(m, "count", mwhere)) {
                long long whole = 0;
                if (!count_of(*count, whole))
                    bad(mwhere, "\"count\" is beyond what a count holds");
                stored.count = whole;
            }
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

bool read_report_quickly(const std::string &text, StoredRun &run)
{
    run = StoredRun();
    return QuickReader(text).read(run);
}

StoredRun read_report(const std::string &text)
{
    StoredRun run;
    if (read_report_quickly(text, run))
        return run;
    return read_report_document(text);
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
    // 2026-12-08T23:10:00Z, with any digits of a fraction of a second
    // before the Z.
    std::string_view t = text;
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z')
        return "";
    std::string_view fraction;
    if (t.size() > 20) {
        if (t[19] != '.' || t.size() == 21)
            return "";
        fraction = t.substr(20, t.size() - 21);
        for (char c : fraction)
            if (!digit(c))
                return "";
    }
    int year = digits_at(t, 0, 4), month = digits_at(t, 5, 2), day = digits_at(t, 8, 2);
    int hour = digits_at(t, 11, 2), minute = digits_at(t, 14, 2), second = digits_at(t, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return "";
    if (second > 59 || !real_time_of_day(year, month, day, hour, minute, second))
        return "";
    tm tm_utc = {};
    tm_utc.tm_year = year - 1900;
    tm_utc.tm_mon = month - 1;
    tm_utc.tm_mday = day;
    tm_utc.tm_hour = hour;
    tm_utc.tm_min = minute;
    tm_utc.tm_sec = second;
    time_t when = timegm(&tm_utc);
    if (when == -1)
        return "";
    return iso(when, milliseconds_of(fraction));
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
    return iso(when, m[7].matched ? milliseconds_of(m[7].str().substr(1)) : 0);
}

} // namespace quillbench::store
