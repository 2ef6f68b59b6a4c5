/*
 * Finds the executable a test names, and builds the short name of the link its case runner is
 * started under. resolve_program returns a name containing '/' unchanged; otherwise it tries
 * bin_dir first, then each PATH entry in order.
 */
#include "programs.h"

#include <cstdlib>
#include <unistd.h>

namespace quillbench {

std::string resolve_program(const std::string &program, const std::string &bin_dir)
{
    if (program.find('/') != std::string::npos)
        return program;
    std::string candidate = bin_dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // When PATH is unset, "/usr/bin:/bin" is searched. Looping while start <= size also visits the
    // entry after the last colon, because a missing colon is treated as the end of the string.
    // Empty entries are skipped, so "a::b" tries only a and b.
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty()) {
            candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = colon + 1;
    }
    return program;
}

std::string case_link_name(const TestSpec &test, size_t index)
{
    // When the name has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // used. For example, index 2 with "/x/fillverify" gives "qb3-fillverify" before the cut to
    // max_program_length.
    std::string base = test.prompt_only() ? "prompt" : test.program.substr(test.program.rfind('/') + 1);
    std::string name = "qb" + std::to_string(index + 1) + "-" + base;
    return name.substr(0, max_program_length);
}

} // namespace quillbench
