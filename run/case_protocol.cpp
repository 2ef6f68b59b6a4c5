/*
 * Writes and reads the three things quillbench and its case runner exchange: the NUL-separated
 * settings file, the "INDEX KIND TEXT" datagrams and the end mark line in the result pipe. Each
 * parser reads back what its format function writes. On malformed input a parser returns false (or
 * a negative index), though parse_case_settings may already have stored fields that came before
 * the bad one.
 */
#include "case_protocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillbench {

namespace {

void put(std::string &out, const char *name, const std::string &value)
{
    out += name;
    // Each name and each value ends with its own NUL. An empty value is therefore still a field,
    // and n fields hold exactly n NULs.
    out += '\0';
    out += value;
    out += '\0';
}

bool int_of(const std::string &text, int &out)
{
    if (text.empty())
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // Besides strtoll's own range errors, trailing text such as "12x" and values outside 32 bits
    // are refused, so the cast to int cannot truncate.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool seconds_of(const std::string &text, double &out)
{
    if (text.empty())
        return false;
    char *end;
    double v = strtod(text.c_str(), &end);
    // !(v >= 0) refuses negative values, and also NaN, since every comparison with NaN is false.
    if (*end != '\0' || !(v >= 0))
        return false;
    out = v;
    return true;
}

std::string seconds_text(double seconds)
{
    char buf[32];
    // %.17g writes enough digits for strtod to read the same double back.
    snprintf(buf, sizeof buf, "%.17g", seconds);
    return buf;
}

} // namespace

std::string format_case_settings(const CaseSettings &s)
{
    std::string out;
    put(out, "index", std::to_string(s.index));
    put(out, "id", std::to_string(s.id));
    put(out, "program", s.program);
    put(out, "tool", s.tool ? "1" : "0");
    put(out, "timeout", seconds_text(s.timeout));
    put(out, "grace", seconds_text(s.grace));
    put(out, "lifeline", std::to_string(s.lifeline));
    put(out, "mark", s.mark);
    // hold is written only when it is set, so an unheld test's settings parse back with hold
    // empty.
    if (!s.hold.empty())
        put(out, "hold", s.hold);
    for (const auto &arg : s.args)
        put(out, "arg", arg);
    return out;
}

bool parse_case_settings(const std::string &text, CaseSettings &s)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            return false; // every field ends with a NUL
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Fields pair up as a name followed by its value, so an odd count means a name has lost its
    // value.
    if (fields.size() % 2 != 0)
        return false;
    bool have_program = false;
    for (size_t i = 0; i < fields.size(); i += 2) {
        const std::string &name = fields[i];
        const std::string &value = fields[i + 1];
        bool ok = true;
        // An unknown name fails the whole parse. A repeated name overwrites its earlier value,
        // except arg, which collects values in order; tool is true only for "1".
        if (name == "index")
            ok = int_of(value, s.index) && s.index >= 0;
        else if (name == "id")
            ok = int_of(value, s.id);
        else if (name == "program") {
            s.program = value;
            have_program = !value.empty();
        } else if (name == "tool")
            s.tool = value == "1";
        else if (name == "timeout")
            ok = seconds_of(value, s.timeout);
        else if (name == "grace")
            ok = seconds_of(value, s.grace);
        else if (name == "lifeline")
            ok = int_of(value, s.lifeline);
        else if (name == "mark")
            s.mark = value;
        else if (name == "hold")
            s.hold = value;
        else if (name == "arg")
            s.args.push_back(value);
        else
            ok = false;
        if (!ok)
            return false;
    }
    return have_program || !s.hold.empty(); // a prompt alone runs no program, and is held
}

std::string format_case_event(int index, const std::string &kind, const std::string &text)
{
    return std::to_string(index) + " " + kind + " " + text;
}

bool parse_case_event(const std::string &datagram, CaseEvent &event)
{
    size_t space = datagram.find(' ');
    // "3 out hello world" gives index 3, kind "out" and text "hello world", so the text keeps any
    // further spaces. "3 wait " with an empty text is valid, but "3 wait" has no second space and
    // is refused.
    if (space == std::string::npos || !int_of(datagram.substr(0, space), event.index) || event.index < 0)
        return false;
    size_t second = datagram.find(' ', space + 1);
    if (second == std::string::npos)
        return false;
    event.kind = datagram.substr(space + 1, second - space - 1);
    event.text = datagram.substr(second + 1);
    return !event.kind.empty();
}

std::string format_end_mark(const std::string &mark, int index)
{
    // Mark "ab12" and index 5 give "\n#qb-end ab12 5\n".
    return "\n" + std::string(end_mark_prefix) + mark + " " + std::to_string(index) + "\n";
}

int parse_end_mark(const std::string &line, const std::string &mark)
{
    size_t prefix = strlen(end_mark_prefix);
    if (line.compare(0, prefix, end_mark_prefix) != 0)
        return -1;
    int index;
    // After the prefix, the mark must match and be followed by a space and a non-negative integer.
    // With mark "ab12", "#qb-end ab12 5" gives 5, while "#qb-end ab123 5" and any other mark give
    // -2.
    if (mark.empty() || line.compare(prefix, mark.size(), mark) != 0 || line.size() <= prefix + mark.size() ||
        line[prefix + mark.size()] != ' ' || !int_of(line.substr(prefix + mark.size() + 1), index) || index < 0)
        return -2;
    return index;
}

} // namespace quillbench
