/*
 * Shows a run's tests in one of two modes fixed at construction. Plain mode prints a line at once
 * for each result line and for each program end that adds something. Table mode only marks itself
 * dirty on those events and redraws the whole table in place from refresh. It keeps a reference to
 * the caller's test vector and reads it at each draw; finish forces a last draw with the stored
 * verdicts.
 */
#include "display.h"

#include "verdict.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "measurements.h"

namespace quillbench {

using Clock = std::chrono::steady_clock;

Display::Display(std::vector<TestState> &tests, bool table) : tests_(tests), table_(table)
{
    if (table_) {
        winsize ws;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40)
            width_ = ws.ws_col;
    }
    // The name column is the longest name clamped to 4..24: names of 3 and 19 characters give 19,
    // and a 30-character name gives 24. Only the table cuts longer names; plain lines print them
    // whole.
    for (const auto &t : tests_)
        name_width_ = std::max(name_width_, std::min<int>(24, static_cast<int>(t.planned->name.size())));
}

void Display::line(const TestState *t, const ResultLine &r, const std::string &raw)
{
    if (table_) {
        dirty_ = true;
        return;
    }
    if (t == nullptr) {
        if (r.done)
            printf("%*s  done\n", 5 + name_width_ + 1, "");
        else
            printf("%5s %-*s %s\n", "?", name_width_, "(unknown)", raw.c_str());
    } else if (r.status == 0) {
        printf("%5d %-*s %s\n", t->planned->id, name_width_, t->planned->name.c_str(), r.text.c_str());
    } else {
        printf("%5d %-*s FAIL%s%s\n", t->planned->id, name_width_, t->planned->name.c_str(), r.has_text ? " " : "",
               r.text.c_str());
    }
    fflush(stdout);
}

void Display::ended(const TestState &t)
{
    if (table_) {
        dirty_ = true;
        return;
    }
    const ProgramEnd &p = t.program;
    // The result lines tell the rest.
    if (!t.planned->tool && p.failure.empty() && !p.timed_out && !p.stopped && p.exited && p.code == 0)
        return;
    // decide changes the TestState it is given, so it judges a copy and the caller's test keeps
    // its own verdict.
    TestState judged = t;
    decide(judged);
    printf("%5d %-*s %s%s\n", t.planned->id, name_width_, t.planned->name.c_str(), judged.passed ? "" : "FAIL ",
           judged.reason.c_str());
    fflush(stdout);
}

void Display::refresh(bool force)
{
    if (!table_ || (!dirty_ && !force))
        return;
    auto now = Clock::now();
    // A draw within 100 ms of the last one is skipped with dirty_ still set, so a later call draws
    // the change.
    if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100))
        return;
    last_draw_ = now;
    dirty_ = false;
    std::string out;
    // Moves the cursor up over the header and one row per test of the last drawing (10 tests: up
    // 11); each row then clears its old line with \033[2K, so tests_ must keep its size between
    // draws.
    if (drawn_)
        out += "\033[" + std::to_string(tests_.size() + 1) + "A";
    char row[512];
    snprintf(row, sizeof row, "\033[2K%5s %-*s %-8s %6s  %-7s %s\n", "id", name_width_, "test", "state", "lines", "verdict",
             "last value");
    out += row;
    for (const auto &t : tests_) {
        const ProgramEnd &p = t.program;
        const char *state = t.phase == Phase::running ? "running"
                            : t.phase == Phase::waiting ? "waiting"
                            : p.timed_out || p.stopped  ? "stopped"
                                                        : "ended";
        const ResultLine *last = t.last();
        std::string verdict;
        if (final_) {
            verdict = t.passed ? "pass" : "FAIL";
        } else if (p.ended) {
            TestState judged = t;
            decide(judged);
            verdict = judged.passed ? "pass" : "FAIL";
        } else if (t.planned->pass == PassRule::values && t.values() >= t.planned->min_values) {
            verdict = "pass";
        } else if (t.planned->pass == PassRule::status && last != nullptr && last->status == 1) {
            verdict = "FAIL";
        }
        // A stream shows its last value; a status test its failure.
        std::string shown;
        if (last != nullptr && last->status == 1 && t.planned->pass == PassRule::status)
            shown = "FAIL" + (last->text.empty() ? "" : " " + last->text);
        else if ((shown = live_value(t)).empty())
            shown = t.last_value();
        // Fixed columns take 32 characters plus the name column: at 80 columns with a name width
        // of 19 that is 51, so the value is cut to 28 bytes and the last column stays free.
        int used = 5 + 1 + name_width_ + 1 + 8 + 1 + 6 + 2 + 7 + 1;
        if (width_ > used && static_cast<int>(shown.size()) > width_ - used - 1)
            shown = shown.substr(0, static_cast<size_t>(width_ - used - 1));
        std::string name = t.planned->name.substr(0, static_cast<size_t>(name_width_));
        snprintf(row, sizeof row, "\033[2K%5d %-*s %-8s %6zu  %-7s %s\n", t.planned->id, name_width_, name.c_str(), state,
                 t.lines.size(), verdict.c_str(), shown.c_str());
        out += row;
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    drawn_ = true;
}

void Display::finish()
{
    // final_ is set before the forced draw so every row shows the test's stored passed flag
    // instead of a provisional verdict.
    final_ = true;
    refresh(true);
}

} // namespace quillbench
