// Which board a run tested and who tested it (its serial number, the
// station, the operator), and the run's own id: every report carries them,
// and the results store keeps runs by serial number.
#pragma once

#include <string>

#include "plan.h"

namespace quillbench {

struct BoardIdentity {
    std::string serial;      // empty: the run found no board serial
    std::string serial_from; // where it came from: "option", "serial_file", "device-tree", "cpuinfo", "simulated"
    std::string station;     // empty when not given
    std::string operator_name;
};

// The board's serial number, for a run not given one: the plan's
// serial_file, then /proc/device-tree/serial-number, then the Serial line
// of /proc/cpuinfo. A value that is empty or all zeros does not count.
// Leaves board.serial empty when none is found; a serial_file that cannot
// be read is said on standard error.
void find_board_serial(const Plan &plan, BoardIdentity &board);

// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_run_id();

} // namespace quillbench
