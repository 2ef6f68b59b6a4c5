// One line of the result channel, parsed: "ID 0 TEXT", "ID 1", "ID 1 TEXT"
// or the launcher's "done".
#pragma once

#include <cstdint>
#include <string>

namespace quillbench {

struct ResultLine {
    bool done = false; // the launcher's "done"
    bool valid = false;
    int32_t id = 0;
    int status = 0;
    bool has_text = false;
    std::string text;
};

// A line without its line feed. Anything outside the grammar is not valid.
ResultLine parse_result_line(const std::string &line);

} // namespace quillbench
