// The station's two uses of the results store: keeping a finished run with
// its slot, and the station's first-pass yield of the day. Without a store
// in the build (QB_HAVE_STORE not defined) runs are not kept and the page
// says "no store".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillbench::station {

// Whether this build has a results store.
bool store_built();

// Checks that the store at `url` can be opened (making its schema when it
// has none); empty when it can, else why not.
std::string check_store(const std::string &url);

// What became of a run handed to the store.
struct Kept {
    enum Outcome {
        stored,     // it is in the store (now, or it was already)
        refused,    // the report cannot be stored, now or ever
        unreachable // the store could not be reached or written: try again later
    } outcome = stored;
    std::string why; // for refused and unreachable
};

// Keeps a finished run: its JSON report as the station spooled it, with
// "received" {at, station, slot}.
Kept keep_run(const std::string &url, const std::string &report);

// The first-pass yield of the station's boards since local midnight: the
// share of boards whose first run passed; null when no board was tested.
// Throws std::runtime_error when the store cannot answer.
std::optional<double> yield_today(const std::string &url, const std::string &station);

// The drift alarms of the control charts of the station's boards since
// local midnight, latest first, at most `most`, as the page's banner says
// them ("modem signal_level: beyond 3 sigma (rule 1) at SN0042"). Throws
// std::runtime_error when the store cannot answer.
std::vector<std::string> alarms_today(const std::string &url, const std::string &station, size_t most);

} // namespace quillbench::station
