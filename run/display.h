// What the operator sees during a run: one plain line per result line, or a
// live table redrawn in place on a terminal. The table fits the terminal: a
// fixed header and status line, and the rows that fit between them, the
// running and failed tests first.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "results.h"

namespace quillbench {


class Display {
public:
    // Draws on `screen`: standard output, or standard error while a report
    // goes to standard output.
    Display(std::vector<TestState> &tests, bool table, FILE *screen);

    // A result line of test t arrived; t is null for "done".
    void line(const TestState *t, const ResultLine &r);
    // A line that belongs to no running test.
    void stray(const StrayLine &stray);
    // The test's program ended and it is judged.
    void ended(const TestState &t);
    void changed() { dirty_ = true; }
    bool table() const { return table_; }
    // A word for the operator: a prompt opened or settled, an answer
    // refused, a test that runs again. A line of its own in plain mode; in
    // the table, above its status line until the next.
    void note(const std::string &text);
    // The operator answers at this terminal: the table is drawn once more
    // with `question` as its last line, the cursor after it, and then
    // stands still while they type, so that no redraw wipes what they
    // typed; answered() lets it go on (`typed`: their Enter ended the line).
    void ask(const std::string &question);
    void answered(bool typed);
    // Redraws the table when something changed (at most every 100 ms).
    void refresh(bool force = false);
    // The last drawing, with the verdicts.
    void finish();
    // The summary after the run: counts, a row per test, the stray lines.
    void summary(const RunOutcome &outcome);

private:
    enum class Mark { none, pass, fail, running };
    // The lines of one drawing of the table for a terminal of `rows` by
    // `columns` (0: no limit), each with how it is coloured.
    std::vector<std::pair<std::string, Mark>> lines_of_frame(int rows, int columns) const;
    std::string verdict_of(const TestState &t) const;

    // Columns of the terminal; 0 when the screen is none.
    int columns() const;

    std::vector<TestState> &tests_;
    bool table_;
    FILE *screen_;
    size_t strays_ = 0;
    bool colour_ = false;
    bool dirty_ = true;
    bool final_ = false;
    int drawn_lines_ = 0;
    int id_width_ = 5;
    int name_width_ = 4;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    bool drawn_ = false;
    std::string note_;
    std::string question_; // asked at the terminal; the table stands still
};

} // namespace quillbench
