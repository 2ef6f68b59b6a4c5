// What the operator sees during a run: one plain line per result line, or a
// live table redrawn in place on a terminal.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "results.h"

namespace quillbench {

class Display {
public:
    Display(std::vector<TestState> &tests, bool table);

    // A result line arrived; t is null for "done" and for lines of no test.
    void line(const TestState *t, const ResultLine &r, const std::string &raw);
    // The test's program ended (its case runner said how).
    void ended(const TestState &t);
    void changed() { dirty_ = true; }
    // Redraws the table when something changed (at most every 100 ms).
    void refresh(bool force = false);
    // The last drawing, with the verdicts.
    void finish();

private:
    std::vector<TestState> &tests_;
    bool table_;
    bool dirty_ = true;
    bool drawn_ = false;
    bool final_ = false;
    int width_ = 0;
    int name_width_ = 4;
    std::chrono::steady_clock::time_point last_draw_;
};

} // namespace quillbench
