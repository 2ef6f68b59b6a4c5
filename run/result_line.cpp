/*
 * Parses one line of the result channel into a ResultLine, which is marked valid only when the
 * line fits the grammar exactly.
 */
#include "result_line.h"

#include <cctype>
#include <cstdlib>

namespace quillbench {

ResultLine parse_result_line(const std::string &line)
{
    ResultLine r;
    if (line == "done") {
        r.done = true;
        r.valid = true;
        return r;
    }
    size_t pos = 0;
    if (pos < line.size() && line[pos] == '-')
        pos++;
    size_t digits = pos;
    while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos])))
        pos++;
    // The grammar is an optional '-', 1 to 10 digits, then one space: "12 1" passes this check,
    // while "12" and "+3 1" are invalid.
    if (pos == digits || pos - digits > 10 || pos >= line.size() || line[pos] != ' ')
        return r;
    long long id = strtoll(line.substr(0, pos).c_str(), nullptr, 10);
    // Ten digits always fit in long long; values outside the int32_t range are refused.
    if (id < INT32_MIN || id > INT32_MAX)
        return r;
    pos++;
    if (pos >= line.size() || (line[pos] != '0' && line[pos] != '1'))
        return r;
    r.status = line[pos] - '0';
    pos++;
    if (pos < line.size()) {
        if (line[pos] != ' ')
            return r;
        r.has_text = true;
        r.text = line.substr(pos + 1);
    } else if (r.status == 0) {
        return r; // a report always has a text
    }
    r.id = static_cast<int32_t>(id);
    r.valid = true;
    return r;
}

} // namespace quillbench
