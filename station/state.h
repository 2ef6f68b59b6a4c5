// The station's state as the page reads it (GET /state, and each of its
// Server-Sent Events): one JSON object, the whole state each time, so that
// a page that missed one is right again with the next.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "slot.h"

namespace quillbench::station {

// What the station as a whole shows beside its slots.
struct StationFacts {
    std::string name, plan;
    bool token = false;         // the page needs a token
    std::optional<double> yield; // the first-pass yield of the day; null: no board yet or no store
    std::string yield_text;
    size_t waiting = 0;          // runs the store did not take yet
    size_t mes_waiting = 0;      // messages the MES's broker did not take yet
    std::vector<std::string> alarms; // drift alarms of the day, latest first
};

std::string state_json(const StationFacts &station, const std::vector<SlotView> &slots);

} // namespace quillbench::station
