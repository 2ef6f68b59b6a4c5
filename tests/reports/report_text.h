// What a report writer writes for a run, as text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/plan.h"
#include "run/results.h"

namespace quillbench {

inline std::string written(void (*write)(FILE *, const Plan &, const std::vector<TestState> &, const RunOutcome &),
                           const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    write(f, plan, tests, outcome);
    fclose(f);
    std::string text(buf, size);
    free(buf);
    return text;
}

} // namespace quillbench
