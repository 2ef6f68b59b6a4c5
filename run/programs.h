// Where a test's program is, and the name of its case runner's link.
#pragma once

#include <cstddef>
#include <string>

#include "plan.h"

namespace quillbench {

// Where the test's program is: a path as it stands, else the first of
// bin_dir and the PATH directories that holds it; the name itself when none.
std::string resolve_program(const std::string &program, const std::string &bin_dir);

// Name of the case runner's link for the test at `index` (0-based), as the
// launcher's table holds it: at most 19 characters.
std::string case_link_name(const TestSpec &test, size_t index);

} // namespace quillbench
