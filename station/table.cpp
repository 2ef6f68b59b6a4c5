/*
 * Draws the station's slots on a screen in one of two ways, chosen by live_, which is set from
 * isatty. On a terminal, show redraws a block in place: a header with the day's yield, one row per
 * slot, and a line of runs and MES messages waiting. Anywhere else it writes a log, printing a
 * slot's row only when it differs from the last one printed once the clock, progress and current
 * test are ignored. row builds each line from fixed-width columns followed by a detail text.
 */
#include "table.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/lib.h"

namespace quillbench::station {

namespace {

// The columns before a row's detail, past the slot's name.
constexpr int fixed_columns = 1 + 18 + 1 + 7 + 1 + 7 + 1 + 8 + 2;

// Fractions are cut off. Below an hour the result is M:SS (125.9 gives 2:05); from an hour on it
// is H:MM:SS (3725 gives 1:02:05).
std::string clock_text(double seconds)
{
    long s = static_cast<long>(seconds);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Idle gets no colour, and row then prints the state word plain. The return after the switch
// covers a value outside the enum.
const char *colour_of(SlotState state)
{
    switch (state) {
    case SlotState::pass: return "\033[1;32m";
    case SlotState::fail: return "\033[1;31m";
    case SlotState::error: return "\033[1;35m";
    case SlotState::running: return "\033[1;34m";
    case SlotState::idle: return "";
    }
    return "";
}

std::string upper(const char *word)
{
    std::string text = word;
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char &c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

Table::Table(FILE *screen, size_t name_width) : screen_(screen), name_width_(static_cast<int>(name_width))
{
    live_ = isatty(fileno(screen_));
    colour_ = colour_terminal(screen_);
}

std::string Table::row(const SlotView &slot) const
{
    // Progress is shown only once the total is known, for example 3/12.
    std::string progress = slot.total > 0 ? std::to_string(slot.done) + "/" + std::to_string(slot.total) : "";
    // Detail is chosen in order: the failed test with its reason, then the reason alone, then the
    // current test.
    std::string detail = !slot.failed_test.empty() ? slot.failed_test + ": " + slot.reason
                         : !slot.reason.empty()    ? slot.reason
                         : !slot.current.empty()   ? "now: " + slot.current
                                                   : "";
    // A prompt comes first: the board waits for the operator.
    if (!slot.prompts.empty()) {
        size_t more = slot.prompts.size() - 1;
        // Three prompts give "? FIRST (and 2 more)".
        detail = "? " + slot.prompts.front().text + (more > 0 ? " (and " + std::to_string(more) + " more)" : "");
    }
    if (!slot.next_serial.empty())
        detail += (detail.empty() ? "" : "; ") + std::string("next: ") + slot.next_serial;
    // A row that wraps would throw the redrawing off by a line.
    winsize ws;
    int used = name_width_ + fixed_columns;
    // With a name width of 6, used is 6 + 46 = 52, so an 80-column terminal cuts the detail to 27
    // columns and the row stays one column short of the width. If the size cannot be read, or the
    // terminal is too narrow, the detail is left whole.
    if (live_ && ioctl(fileno(screen_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > used + 1)
        detail = first_columns(detail, static_cast<size_t>(ws.ws_col - used - 1));
    std::string state = upper(state_name(slot.state));
    char head[256];
    // The serial is cut to 18 columns so the column keeps its width; an unknown serial shows as
    // "-".
    snprintf(head, sizeof head, "%-*s %-18s ", name_width_, slot.name.c_str(),
             first_columns(slot.serial.empty() ? "-" : slot.serial, 18).c_str());
    char tail[64];
    snprintf(tail, sizeof tail, " %-7s %8s  ", progress.c_str(),
             slot.state == SlotState::idle ? "" : clock_text(slot.elapsed).c_str());
    char word[16];
    snprintf(word, sizeof word, "%-7s", state.c_str());
    // The escape codes wrap the already padded word, so the invisible codes do not count toward
    // the column's width.
    std::string coloured = colour_ && *colour_of(slot.state) ? colour_of(slot.state) + std::string(word) + "\033[0m" : word;
    return head + coloured + tail + detail;
}

void Table::show(const std::vector<SlotView> &slots, const std::string &yield, const std::string &waiting,
                 const std::string &mes_waiting)
{
    if (!live_) {
        // A log: a slot's line when its state or its failure changed, not
        // for every test.
        last_.resize(slots.size());
        for (size_t i = 0; i < slots.size(); i++) {
            // Blanking the clock, progress and current test means a running slot that ticks or
            // moves to its next test prints nothing. A new state, failure, prompt or next serial
            // still changes the key.
            SlotView quiet = slots[i];
            quiet.elapsed = 0;
            quiet.done = quiet.total = 0;
            quiet.current.clear();
            std::string key = row(quiet);
            if (key == last_[i])
                continue;
            last_[i] = key;
            fprintf(screen_, "%s\n", row(slots[i]).c_str());
        }
        if (waiting != last_waiting_) {
            fprintf(screen_, "quillbench: %s\n", waiting.empty() ? "every run is in the store" : waiting.c_str());
            last_waiting_ = waiting;
        }
        if (mes_waiting != last_mes_waiting_) {
            // Said when messages begin to wait, and when the last has gone.
            fprintf(screen_, "quillbench: %s\n", mes_waiting.empty() ? "every message is with the MES" : mes_waiting.c_str());
            last_mes_waiting_ = mes_waiting;
        }
        fflush(screen_);
        return;
    }
    std::string text;
    // Moves the cursor up over the block drawn last time, so this draw overwrites it; the \033[K
    // after each line clears what a longer earlier line left behind.
    if (drawn_ > 0)
        text += "\033[" + std::to_string(drawn_) + "A";
    char head[160];
    snprintf(head, sizeof head, "%-*s %-18s %-7s %-7s %8s  ", name_width_, "SLOT", "SERIAL", "STATE", "TESTS", "TIME");
    text += std::string(head) + "first-pass yield today: " + yield + "\033[K\n";
    for (const auto &slot : slots)
        text += row(slot) + "\033[K\n";
    text += waiting + (!waiting.empty() && !mes_waiting.empty() ? "; " : "") + mes_waiting + "\033[K\n";
    // The header, one row per slot, and the waiting line.
    drawn_ = static_cast<int>(slots.size()) + 2;
    fputs(text.c_str(), screen_);
    fflush(screen_);
}

} // namespace quillbench::station
