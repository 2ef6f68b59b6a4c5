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
// be read is said on standard error. Returns false (with the reason on
// standard error) when the serial found is not one (serial_error).
bool find_board_serial(const Plan &plan, BoardIdentity &board);

// The longest serial number taken.
constexpr size_t max_serial_length = 64;

// Whether `serial` can be a board's serial number: 1 to 64 letters, digits
// and ". _ - : / +", not starting with '-'. A serial fills an argument of
// a station's slot command, which ssh hands to the board's shell: the
// alphabet is kept narrow so that no serial can be read as shell syntax,
// an option or a comment. Empty when it is a serial; else what is wrong,
// naming the first character that is not allowed ("';' at position 2").
std::string serial_error(const std::string &serial);

// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_run_id();

} // namespace quillbench
