// The slots on the station's terminal: on a terminal a table redrawn in
// place (colours unless NO_COLOR is set), else one line per slot whenever
// its state changes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "slot.h"

namespace quillbench::station {

class Table {
public:
    // `name_width`: the longest slot name.
    Table(FILE *screen, size_t name_width);
    // Whether the table is redrawn in place (and so wants a redraw every
    // second while a slot runs, for its elapsed time).
    bool live() const { return live_; }
    // `waiting`: "3 runs waiting for the store", or empty; `mes_waiting`:
    // "9 messages waiting for the MES", or empty (and without an MES).
    void show(const std::vector<SlotView> &slots, const std::string &yield, const std::string &waiting,
              const std::string &mes_waiting = "");

private:
    std::string row(const SlotView &slot) const;
    FILE *screen_;
    int name_width_;
    bool live_ = false, colour_ = false;
    int drawn_ = 0; // lines of the last drawing
    std::vector<std::string> last_; // each slot's last line, when not live
    std::string last_waiting_, last_mes_waiting_;
};

} // namespace quillbench::station
