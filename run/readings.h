// What each test program's result lines give: the named measurements of a
// program, and its value reports read into numbers. Nothing here knows of
// plans or runs: the plan checks its limits against these names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillbench {

// What a program's lines can give.
struct MeasurementInfo {
    const char *name;
    const char *unit;
    bool series;
};

// The measurements of a program (a path counts by its last component);
// empty for a program whose lines the front end does not know.
const std::vector<MeasurementInfo> &measurements_of(const std::string &program);
const MeasurementInfo *find_measurement(const std::string &program, const std::string &name);

// The numbers of one report text, as the program writes it.
struct Reading {
    int count = 0;        // numbers in `values`
    double values[6] = {};
    bool has_timestamp = false;
    int64_t timestamp = 0; // the six-axis tester's, in nanoseconds
};

enum class ProgramKind { unknown, modem, imu, mag, triple, single, fill, flash };
ProgramKind program_kind(const std::string &program);

// False when the text is not one of the program's value reports.
bool read_reading(ProgramKind kind, const char *text, Reading &out);
inline bool read_reading(ProgramKind kind, const std::string &text, Reading &out)
{
    return read_reading(kind, text.c_str(), out);
}

// The measurements of a kind of program, in the order its values come.
const std::vector<MeasurementInfo> &table_of(ProgramKind kind);
// A measurement's place in table_of(kind); -1 when it has none.
int slot_of(ProgramKind kind, const char *name);
// The axes a report gives, before its norm; 0 for a program that streams none.
int axes_of(ProgramKind kind);
bool is_stream(ProgramKind kind);
// The length of a three-axis vector.
double norm3(const double *v);

} // namespace quillbench
