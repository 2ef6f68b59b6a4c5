// A station: the plan its boards run and its slots, each with the command
// that runs quillbench for the board in it. Read from a TOML file
// (`quillbench station STATION.toml`) or made up for the simulated station
// (`quillbench station --demo N`).
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "mes/mes.h"

namespace quillbench::station {

// A bad station file: what() is "FILE:LINE:COLUMN: error: TEXT".
class StationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a slot's command may run when the file does not say (seconds).
constexpr double default_slot_limit = 3600;

struct SlotLayout {
    std::string name;
    // The argument vector as written, placeholders and all; command[0] is
    // the program, which holds no placeholder.
    std::vector<std::string> command;
    std::string program; // command[0] found on PATH (or as written, with a '/')
    double limit = default_slot_limit; // seconds
    // Text the command reads on its standard input (the simulated station's
    // failing plan); empty: /dev/null.
    std::string input;
    // The serial when neither a scan nor --serial gives one (the simulated
    // boards'); empty: none.
    std::string serial;
};

struct StationLayout {
    std::string source; // the file, for messages
    std::string name;   // the station, for the store and the page
    std::string plan;
    std::vector<SlotLayout> slots;
    // What the command line may also say, and then says instead: where the
    // page listens, the token's file, the store. Empty: not said.
    std::string listen, token_file, store;
    // The [mes] table, as written: the line's MES (broker empty: none;
    // the command line's --mes options go over it).
    mes::Link mes;
};

// Throws StationError.
StationLayout read_station_file(const std::string &path);
StationLayout read_station_text(const std::string &text, const std::string &source);

// What a placeholder stands for in one run of a slot.
struct CommandValues {
    std::string plan, slot, serial; // serial: empty when not known
};

// The command with {plan}, {slot} and {serial} filled in ({{ and }} are
// braces). Without a serial, an argument that uses {serial} is left out,
// and so is an option ("--serial") just before an argument that is
// "{serial}" alone: the board then names itself.
std::vector<std::string> fill_command(const std::vector<std::string> &command, const CommandValues &values);

// Whether a command hands its standard input to quillbench's answers: it
// holds the words --answers and - one after the other (or --answers=-),
// as arguments of their own or inside one (an ssh command line, a sh -c
// script).
bool takes_answers(const std::vector<std::string> &command);

// Checks that an argument's placeholders are known and its braces paired;
// empty when they are, else what is wrong.
std::string placeholder_error(const std::string &argument);

// The simulated station: `count` boards (slots A, B, ...), each a
// `quillbench demo` of `duration` seconds with its own serial. The slot
// named `fail_limit` runs a plan whose modem limit its board breaks; the
// one named `die` loses its board midway. Throws StationError for a slot
// name that is not among them.
StationLayout demo_station(int count, double duration, const std::string &fail_limit, const std::string &die,
                         const std::string &quillbench);

// Serial numbers the simulated station's boards report: QBSIM-0001, ...
std::string demo_serial(size_t slot_index);

} // namespace quillbench::station
