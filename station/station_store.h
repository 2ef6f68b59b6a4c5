// The station's two uses of the results store: keeping a finished run with
// its slot, and the station's first-pass yield of the day. Without a store
// in the build (QB_HAVE_STORE not defined) runs are not kept and the page
// says "no store".
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillbench::station {

// Whether this build has a results store.
bool store_built();

// Checks that the store at `url` can be opened (making it when there is
// none); empty when it can, else why not.
std::string check_store(const std::string &url);

// Keeps a finished run (its JSON report, as run_end carries it) under the
// station's name and the slot's, counting at `received`: when the run
// reached the station, by its clock. Empty when kept, else why not.
std::string store_run(const std::string &url, const std::string &report, const std::string &station,
                      const std::string &slot, std::chrono::system_clock::time_point received);

// The first-pass yield of the station's boards since local midnight: the
// share of boards whose first run passed; null when no board was tested.
// Throws std::runtime_error when the store cannot answer.
std::optional<double> yield_today(const std::string &url, const std::string &station);

} // namespace quillbench::station
