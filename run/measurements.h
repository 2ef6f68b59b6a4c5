// Named measurements with units, taken from a test's result lines and their
// arrival times: the modem's signal level, a stream's axes, rate and gaps,
// the storage tools' throughput and result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plan.h"

namespace quillbench {

struct TestState;
struct ProgramEnd;
struct KeptLine;

// Count, extremes, mean and (population) standard deviation of a series,
// kept as it grows.
class RunningStats {
public:
    void add(double x);
    int count() const { return count_; }
    double min() const { return min_; }
    double max() const { return max_; }
    double mean() const { return mean_; }
    double stddev() const;
    double last() const { return last_; }

private:
    int count_ = 0;
    double min_ = 0, max_ = 0, mean_ = 0, m2_ = 0, last_ = 0;
};

struct Measurement {
    std::string name;
    std::string unit;      // empty: a plain number of things
    bool series = false;   // it has a count and statistics, and its value is the mean
    bool measured = false; // something arrived to measure
    double value = 0;
    double last = 0;       // a series: its latest sample
    int count = 0;
    double min = 0, mean = 0, max = 0, stddev = 0;
    // Set by check_limits.
    const MeasurementLimit *limit = nullptr;
    bool passed = true;
    std::vector<std::string> breaches; // "signal_level -101 dBm below min -95 dBm"
};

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
bool read_report(ProgramKind kind, const char *text, Reading &out);
inline bool read_report(ProgramKind kind, const std::string &text, Reading &out)
{
    return read_report(kind, text.c_str(), out);
}

// The measurements of a test, brought up to date line by line, so that a
// live display of a long stream costs nothing per refresh.
class Tally {
public:
    // Takes in the lines of t that arrived since the last call.
    void update(const TestState &t);
    // Without `gaps`, which needs every interval sorted, when `all` is false.
    std::vector<Measurement> measurements(const TestState &t, bool all = true) const;

private:
    void add(const KeptLine &r);

    bool started_ = false;
    ProgramKind kind_ = ProgramKind::unknown;
    size_t fed_ = 0;
    int values_ = 0;
    std::vector<RunningStats> series_; // in the order of measurements_of
    bool have_at_ = false;
    double last_at_ = 0;
    bool have_timestamp_ = false;
    int64_t last_timestamp_ = 0;
    std::vector<double> stamp_intervals_; // seconds between reports, by their timestamps
    bool have_level_ = false;
    double level_ = 0;
    bool have_result_ = false;
    int result_ = 0;
};

// The test's measurements, its limits checked (see check_limits).
std::vector<Measurement> measure(const TestState &t);

// "-73 dBm", "(12,-4,16390) counts, 49.9 Hz": the latest value and unit for
// the live table and the summary; with " LIMIT name ..." when one is broken
// and `breaches` is set.
std::string live_value(const TestState &t, bool breaches = true);


// One named series over arrival time, for plots.
struct Series {
    std::string name;
    std::string unit;
    std::vector<double> at;
    std::vector<double> values;
};

// The plotted series of a stream test: each axis and the norm.
std::vector<Series> series_of(const TestState &t);

} // namespace quillbench
