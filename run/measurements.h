// Named measurements with units, taken from a test's result lines and their
// arrival times: the modem's signal level, a stream's axes, rate and gaps,
// the storage tools' throughput and result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line_log.h"
#include "plan.h"
#include "program_end.h"
#include "readings.h"

namespace quillbench {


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
    // Within its limit, but inside a guard band: "signal_level -52 dBm
    // marginal near max -51 dBm".
    bool marginal = false;
    std::vector<std::string> marginal_notes;
};

// What the fields of a response test did, line by line.
struct ResponseField {
    const ResponseCondition *condition = nullptr;
    size_t slot = 0; // its series
    int seen = 0;    // samples so far
    double first = 0, lowest = 0, highest = 0;
    double widest = 0; // the largest change from the first
    bool held = false; // its condition held on some line
    double value = 0;  // at the response
};

struct Response {
    std::vector<ResponseField> fields; // in the order of the test's conditions
    bool came = false;                 // all held on one value line
    double at = 0;                     // when that line arrived, seconds since the run started
};

// The measurements of a test, brought up to date line by line, so that a
// live display of a long stream costs nothing per refresh. A response
// test's conditions are weighed on every value line.
class Tally {
public:
    // Takes in the lines of `test` that arrived since the last call.
    void update(const TestSpec &test, const LineLog &lines);
    const Response &response() const { return response_; }
    // The measurements of the test so far, its lines and its program's end
    // as they stand. Without `gaps`, which needs every interval sorted,
    // when `all` is false.
    std::vector<Measurement> measurements(const TestSpec &test, const LineLog &lines, const ProgramEnd &end, bool all = true) const;

private:
    void add(const KeptLine &r);
    void weigh_response(double at);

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
    Response response_;
};

// One named series over arrival time, for plots.
struct Series {
    std::string name;
    std::string unit;
    std::vector<double> at;
    std::vector<double> values;
};

} // namespace quillbench
