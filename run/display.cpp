/*
 * Shows a run's progress, either as plain lines written as events arrive or as a table redrawn in
 * place. In table mode the event methods only set dirty_ or store text. refresh later draws a
 * frame built by lines_of_frame, moving the cursor up over the drawn_lines_ it wrote last time.
 * ask and answered freeze and release redrawing while the operator types. finish draws one last
 * frame with final verdicts, and summary prints counts and a row per test. The tests are held by
 * reference, so each frame reads their current state.
 */
#include "display.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "prompts.h"
#include "test_values.h"
#include "lib/lib.h"
#include "verdict.h"

namespace quillbench {


using Clock = std::chrono::steady_clock;

namespace {

// The widest name the table gives room to; plain mode shows names whole.
constexpr int table_name_width = 24;

// The summary's rows when it goes to no terminal (a log, a pipe).
constexpr int log_columns = 200;

// One column is held back, so a line never fills the last column. A width of 0 or below means no
// limit. For example, 80 columns keeps the first 79.
std::string fit(const std::string &text, int columns)
{
    if (columns <= 0)
        return text;
    return first_columns(text, static_cast<size_t>(columns - 1));
}

} // namespace

// Widths are set once from every test. The id width grows to the longest id's digit count, and the
// name width to the widest visible name, capped at table_name_width in table mode. Colour is used
// only in the table, and only when colour_terminal accepts the screen.
Display::Display(std::vector<TestState> &tests, bool table, FILE *screen)
    : tests_(tests), table_(table), screen_(screen), start_(Clock::now())
{
    colour_ = table_ && colour_terminal(screen_);
    for (const auto &t : tests_) {
        id_width_ = std::max(id_width_, static_cast<int>(std::to_string(t.planned->id).size()));
        int name = static_cast<int>(text_columns(visible_text(t.planned->name)));
        name_width_ = std::max(name_width_, table_ ? std::min(table_name_width, name) : name);
    }
}

int Display::columns() const
{
    winsize ws;
    // When the screen is no terminal the ioctl fails, and the 0 returned tells callers the width
    // is unknown.
    if (ioctl(fileno(screen_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 0;
}

void Display::line(const TestState *t, const ResultLine &r)
{
    // The table prints nothing here; the next refresh shows the line through the test's state.
    if (table_) {
        dirty_ = true;
        return;
    }
    if (t == nullptr) {
        // The "done" marker belongs to no test, so it is pushed past the id and name columns.
        fprintf(screen_, "%*s  done\n", id_width_ + name_width_ + 1, "");
    } else {
        std::string name = visible_text(t->planned->name);
        // %-*s pads by bytes; a name with multibyte characters needs fewer.
        int pad = name_width_ + static_cast<int>(name.size() - text_columns(name));
        std::string text = visible_text(r.text);
        // Status 0 prints the text as it is. Any other status prints FAIL, followed by the text
        // only when the line has some.
        if (r.status == 0)
            fprintf(screen_, "%*d %-*s %s\n", id_width_, t->planned->id, pad, name.c_str(), text.c_str());
        else
            fprintf(screen_, "%*d %-*s FAIL%s%s\n", id_width_, t->planned->id, pad, name.c_str(), r.has_text ? " " : "",
                    text.c_str());
    }
    fflush(screen_);
}

void Display::stray(const StrayLine &stray)
{
    // Strays are counted in both modes, for the table's status line.
    strays_++;
    if (table_) {
        dirty_ = true;
        return;
    }
    int width = columns();
    // With no terminal width, stray lines are cut to log_columns.
    fprintf(screen_, "%s\n", fit(stray_text(stray), width > 0 ? width : log_columns).c_str());
    fflush(screen_);
}

void Display::ended(const TestState &t)
{
    if (table_) {
        dirty_ = true;
        return;
    }
    const ProgramEnd &p = t.program;
    // The result lines tell the rest.
    std::optional<KeptLine> last = t.last();
    // A passing non-tool test that was neither timed out nor stopped gets no line, since its
    // result lines already showed it.
    if (t.passed && !t.planned->tool && !p.timed_out && !p.stopped)
        return;
    // A failure whose reason equals the text of its last failing result line would only repeat
    // that line.
    if (!t.passed && last && last->status == 1 && t.reason == last->view())
        return;
    std::string name = visible_text(t.planned->name);
    int pad = name_width_ + static_cast<int>(name.size() - text_columns(name));
    fprintf(screen_, "%*d %-*s %s%s\n", id_width_, t.planned->id, pad, name.c_str(),
            t.passed ? "" : (std::string(outcome_word(t.outcome)) + " ").c_str(), t.reason.c_str());
    fflush(screen_);
}

void Display::note(const std::string &text)
{
    if (table_) {
        // The table keeps only the latest note; each new note replaces it.
        note_ = text;
        dirty_ = true;
        return;
    }
    fprintf(screen_, "%s\n", text.c_str());
    fflush(screen_);
}

void Display::ask(const std::string &question)
{
    // Only one question is open at a time. A second ask while one is pending, or any ask in plain
    // mode, is ignored.
    if (!table_ || !question_.empty())
        return;
    // The frame is forced before question_ is set, because refresh draws nothing while a question
    // is pending.
    refresh(true);
    question_ = question;
    fprintf(screen_, "\033[2K%s > ", question_.c_str());
    fflush(screen_);
    // The question line counts among the drawn lines, so the next frame moves up over it as well.
    drawn_lines_++;
}

void Display::answered(bool typed)
{
    if (question_.empty())
        return;
    question_.clear();
    // Without the operator's Enter, this newline puts the cursor below the question, where the
    // next frame's upward move expects it.
    if (!typed)
        fputc('\n', screen_);
    refresh(true);
}

// Once a test is judged, or after finish, its real outcome is shown. Before that a verdict is
// guessed from live state: enough values under a values rule, a response under a response rule, or
// a failing last line under a status rule. Otherwise the verdict is blank.
std::string Display::verdict_of(const TestState &t) const
{
    if (final_ || t.judged)
        return t.passed ? "pass" : outcome_word(t.outcome);
    if (t.planned->pass == PassRule::values && t.values() >= t.planned->min_values)
        return "pass";
    if (t.planned->pass == PassRule::response && t.tally.response().came)
        return "pass";
    std::optional<KeptLine> last = t.last();
    if (t.planned->pass == PassRule::status && last && last->status == 1)
        return "FAIL";
    return "";
}

std::vector<std::pair<std::string, Display::Mark>> Display::lines_of_frame(int rows, int columns) const
{
    std::vector<std::pair<std::string, Mark>> out;
    char buf[1024];
    snprintf(buf, sizeof buf, "%*s %-*s %-8s %6s  %-7s %s", id_width_, "id", name_width_, "test", "state", "lines", "verdict",
             "last value");
    out.emplace_back(fit(buf, columns), Mark::none);

    // Running tests first, then failed ones, then the rest, each in plan order.
    std::vector<const TestState *> order;
    for (const auto &t : tests_)
        order.push_back(&t);
    auto failing = [&](const TestState &t) {
        std::string verdict = verdict_of(t);
        return verdict == "FAIL" || verdict == "ERROR";
    };
    auto rank = [&](const TestState *t) { return t->phase == Phase::running ? 0 : failing(*t) ? 1 : 2; };
    // stable_sort keeps plan order within each rank.
    std::stable_sort(order.begin(), order.end(), [&](auto *a, auto *b) { return rank(a) < rank(b); });

    // Header and status line stay; one line is left for the cursor.
    int room = rows > 0 ? std::max(1, rows - 3) : 1 << 30;
    int shown = 0, done = 0, running = 0, failed = 0;
    for (const auto &t : tests_) {
        done += t.phase == Phase::ended ? 1 : 0;
        running += t.phase == Phase::running ? 1 : 0;
        failed += failing(t) ? 1 : 0;
    }
    for (const TestState *t : order) {
        std::string verdict = verdict_of(*t);
        bool fail = failing(*t);
        // A failing test that is not yet judged gets a second row showing its last console line.
        int needs = fail && !t->console.empty() && !t->judged && !final_ ? 2 : 1;
        // Rows stop at the first test that does not fit. The rest are counted in the status line
        // as not shown.
        if (static_cast<int>(out.size()) - 1 + needs > room)
            break;
        const ProgramEnd &p = t->program;
        const char *state = t->phase == Phase::running   ? "running"
                            : t->phase == Phase::waiting ? "waiting"
                            : p.timed_out || p.stopped   ? "stopped"
                                                         : "ended";
        std::optional<KeptLine> last = t->last();
        // A failed test shows its reason, a stream its last value, a status
        // test its failure line.
        std::string value;
        if ((final_ || t->judged) && !t->passed)
            value = t->reason;
        else if (last && last->status == 1 && t->planned->pass == PassRule::status)
            value = "FAIL" + (last->size == 0 ? "" : " " + std::string(last->view()));
        else if ((value = live_value(*t)).empty())
            value = t->last_value();
        std::string name = first_columns(visible_text(t->planned->name), static_cast<size_t>(name_width_));
        int pad = name_width_ + static_cast<int>(name.size() - text_columns(name));
        snprintf(buf, sizeof buf, "%*d %-*s %-8s %6zu  %-7s ", id_width_, t->planned->id, pad, name.c_str(), state,
                 t->lines.size(), verdict.c_str());
        // A failure outranks a pass, and a pass outranks running, for the row's colour.
        Mark mark = fail ? Mark::fail : verdict == "pass" ? Mark::pass : t->phase == Phase::running ? Mark::running : Mark::none;
        out.emplace_back(fit(buf + visible_text(value), columns), mark);
        if (needs == 2)
            out.emplace_back(fit(std::string(static_cast<size_t>(id_width_), ' ') + "   > " + visible_text(t->console.last()->text), columns),
                             Mark::fail);
        shown++;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    // Open prompts stay in sight, with the time left to answer them.
    for (const auto &t : tests_) {
        if (!t.prompt.open || final_)
            continue;
        // Time left is the prompt's timeout less the time since it was shown. The printed figure
        // never drops below zero.
        double left = t.planned->prompt.timeout - (elapsed - t.prompt.shown_at);
        snprintf(buf, sizeof buf, "? %s: %s [%s] %.0f s", visible_text(t.planned->name).c_str(),
                 visible_text(t.planned->prompt.text).c_str(), answer_hint(t.planned->prompt).c_str(), std::max(0.0, left));
        out.emplace_back(fit(buf, columns), Mark::running);
    }
    if (!note_.empty() && !final_)
        out.emplace_back(fit(note_, columns), Mark::none);
    int total = static_cast<int>(tests_.size());
    snprintf(buf, sizeof buf, "%d of %d done, %d running, %d failed, %.1f s", done, total, running, failed, elapsed);
    std::string status = buf;
    if (strays_ > 0)
        status += ", " + std::to_string(strays_) + " stray line" + (strays_ == 1 ? "" : "s");
    if (shown < total)
        status += ", " + std::to_string(total - shown) + " more not shown";
    out.emplace_back(fit(status, columns), Mark::none);
    return out;
}

void Display::refresh(bool force)
{
    // Nothing is drawn while a question is open, so the operator's typing is not overwritten.
    if (!table_ || !question_.empty())
        return;
    auto now = Clock::now();
    // The elapsed time moves once a second even when nothing else does.
    bool tick = drawn_ && now - last_draw_ >= std::chrono::seconds(1);
    if (!dirty_ && !force && !tick)
        return;
    // Unless forced, frames come at most every 100 ms, however often things change.
    if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100))
        return;
    last_draw_ = now;
    dirty_ = false;
    int rows = 0, columns = 0;
    winsize ws;
    if (ioctl(fileno(screen_), TIOCGWINSZ, &ws) == 0) {
        rows = ws.ws_row;
        columns = ws.ws_col;
    }
    std::string out;
    if (drawn_lines_ > 0)
        out += "\r\033[" + std::to_string(drawn_lines_) + "A";
    auto lines = lines_of_frame(rows, columns);
    for (const auto &[text, mark] : lines) {
        out += "\033[2K";
        const char *colour = !colour_                  ? nullptr
                             : mark == Mark::fail      ? "\033[31m"
                             : mark == Mark::pass      ? "\033[32m"
                             : mark == Mark::running   ? "\033[33m"
                                                       : nullptr;
        out += colour ? colour + text + "\033[0m" : text;
        out += "\n";
    }
    // Clears anything below the new frame that was left over from a longer one.
    out += "\033[J";
    fwrite(out.data(), 1, out.size(), screen_);
    fflush(screen_);
    drawn_lines_ = static_cast<int>(lines.size());
    drawn_ = true;
}

void Display::finish()
{
    // final_ makes verdict_of report real outcomes and drops prompts, the note and console rows
    // from the frame.
    final_ = true;
    refresh(true);
}

void Display::summary(const RunOutcome &outcome)
{
    // In both modes the width ends up as the terminal's, or log_columns when there is no terminal.
    int width = table_ ? columns() : 0;
    if (width <= 0)
        width = columns() > 0 ? columns() : log_columns;
    // A test that could not judge the board is an error, not a failure.
    size_t count = tests_.size();
    // outcome.failed includes the errors, which are reported separately.
    int failed = outcome.failed - outcome.errors;
    fprintf(screen_, "\nSummary: %zu test%s, %d passed, %d failed", count, count == 1 ? "" : "s", outcome.passed, failed);
    if (outcome.errors > 0)
        fprintf(screen_, ", %d error%s", outcome.errors, outcome.errors == 1 ? "" : "s");
    fprintf(screen_, " (%.1f s)", outcome.elapsed);
    if (outcome.end != RunEnd::complete)
        fprintf(screen_, ", run %s", run_end_text(outcome.end));
    if (!outcome.strays.empty())
        fprintf(screen_, ", %zu stray line%s", outcome.strays.size(), outcome.strays.size() == 1 ? "" : "s");
    fprintf(screen_, "\n");
    char head[128];
    for (const auto &t : tests_) {
        snprintf(head, sizeof head, "  %-5s %5d ", outcome_word(t.outcome), t.planned->id);
        std::string name = visible_text(t.planned->name);
        // Names are padded to 20 visible columns; longer names are left whole.
        name.append(static_cast<size_t>(std::max(0, 20 - static_cast<int>(text_columns(name)))), ' ');
        std::string value = live_value(t, false);
        std::string row = head + name + " " + t.reason + (t.passed && t.marginal ? " (marginal)" : "") +
                          (value.empty() ? "" : "  [" + value + "]");
        // The width is passed as width + 1 because fit holds one column back, so a row may fill
        // the terminal's full width.
        fprintf(screen_, "%s\n", fit(row, width + 1).c_str());
    }
    int status = outcome.launcher_status;
    if (outcome.end == RunEnd::launcher_failed) {
        // launcher_status is a wait status, so it is read with the wait macros.
        if (WIFEXITED(status))
            fprintf(screen_, "  the launcher exited with status %d%s\n", WEXITSTATUS(status),
                    outcome.done_seen ? "" : " before \"done\"");
        else
            fprintf(screen_, "  the launcher was ended by signal %d\n", WTERMSIG(status));
    }
    for (const auto &stray : outcome.strays)
        fprintf(screen_, "%s\n", fit("  " + stray_text(stray), width + 1).c_str());
    fflush(screen_);
}

} // namespace quillbench
