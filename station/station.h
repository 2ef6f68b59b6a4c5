// `quillbench station` (the program quillbench-station): several boards
// side by side, one slot of a fixture each, with a live page for the
// line's operators or a table on the terminal. The command line parses the
// options; this is the folder's entry.
#pragma once

#include <map>
#include <string>

namespace quillbench::station {

// The most slots the simulated station has (A to Z).
constexpr int max_demo_slots = 26;

struct Options {
    std::string file; // the station file; empty with demo
    int demo = 0;     // the simulated station's slots; 0: none
    double duration = 8;
    std::string fail_limit, die; // demo: the slot whose board breaks a limit, dies
    std::string listen, token_file, store, state;
    bool start = false, once = false;
    std::map<std::string, std::string> serials; // --serial SLOT=SERIAL, each a serial already
    // --mes, --mes-address, --mes-handle, --mes-credentials: over the
    // station file's [mes]; empty: not given.
    std::string mes, mes_address, mes_handle, mes_credentials;
    bool mes_gzip = false;
};

// Runs the station. Returns quillbench's exit status: 0 when every slot
// passed (--once), 1 otherwise, 2 for a bad station file, a slot that is
// not there or a station that could not be set up (each said).
int run_station(const Options &options);

} // namespace quillbench::station
