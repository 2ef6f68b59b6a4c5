#include "measurements.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillbench {

// ---- statistics -----------------------------------------------------------

void RunningStats::add(double x)
{
    count_++;
    last_ = x;
    if (count_ == 1) {
        min_ = max_ = mean_ = x;
        m2_ = 0;
        return;
    }
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    double delta = x - mean_;
    mean_ += delta / count_;
    m2_ += delta * (x - mean_);
}

double RunningStats::stddev() const
{
    return count_ > 0 ? std::sqrt(std::max(0.0, m2_ / count_)) : 0;
}


// ---- programs and their report texts ---------------------------------------

// ---- the tally ---------------------------------------------------------------

void Tally::update(const std::string &program, const LineLog &lines)
{
    if (!started_) {
        started_ = true;
        kind_ = program_kind(program);
        series_.assign(table_of(kind_).size(), RunningStats());
    }
    for (; fed_ < lines.size(); fed_++)
        add(lines[fed_]);
}

void Tally::add(const KeptLine &r)
{
    Reading reading;
    if (kind_ == ProgramKind::flash) {
        // Its exit status, a failing one included.
        if (read_reading(kind_, r.text, reading)) {
            have_result_ = true;
            result_ = static_cast<int>(reading.values[0]);
        }
        return;
    }
    if (r.status != 0)
        return;
    values_++;
    if (!read_reading(kind_, r.text, reading))
        return;
    if (kind_ == ProgramKind::modem) {
        have_level_ = true;
        level_ = reading.values[0];
        return;
    }
    int axes = axes_of(kind_);
    for (int i = 0; i < axes; i++)
        series_[static_cast<size_t>(i)].add(reading.values[i]);
    if (kind_ == ProgramKind::imu)
        series_[6].add(norm3(reading.values + 3));
    else if (kind_ == ProgramKind::mag)
        series_[3].add(norm3(reading.values));
    if (have_at_)
        series_[static_cast<size_t>(slot_of(kind_, "report_interval"))].add(r.at - last_at_);
    have_at_ = true;
    last_at_ = r.at;
    if (reading.has_timestamp) {
        // Each report is ten records after the one before.
        if (have_timestamp_ && reading.timestamp > last_timestamp_) {
            double seconds = static_cast<double>(reading.timestamp - last_timestamp_) / 1e9;
            series_[static_cast<size_t>(slot_of(kind_, "rate"))].add(10 / seconds);
            stamp_intervals_.push_back(seconds);
        }
        have_timestamp_ = true;
        last_timestamp_ = reading.timestamp;
    }
}

std::vector<Measurement> Tally::measurements(const TestSpec &test, const LineLog &lines, const ProgramEnd &end, bool all) const
{
    std::vector<Measurement> out;
    const auto &table = table_of(kind_);
    for (size_t i = 0; i < table.size(); i++) {
        Measurement m;
        m.name = table[i].name;
        m.unit = table[i].unit;
        m.series = table[i].series;
        if (m.series) {
            const RunningStats &s = series_[i];
            m.measured = s.count() > 0;
            m.count = s.count();
            m.min = s.min();
            m.max = s.max();
            m.mean = m.value = s.mean();
            m.stddev = s.stddev();
            m.last = s.last();
        } else if (m.name == "values") {
            m.measured = true;
            m.value = values_;
        } else if (m.name == "gaps") {
            // Report intervals longer than 1.8 times the median one.
            m.measured = all && !stamp_intervals_.empty();
            if (m.measured) {
                std::vector<double> sorted = stamp_intervals_;
                std::sort(sorted.begin(), sorted.end());
                size_t n = sorted.size();
                double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
                m.value = static_cast<double>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), 1.8 * median));
            }
        } else if (m.name == "signal_level") {
            m.measured = have_level_;
            m.value = level_;
        } else if (m.name == "result") {
            // The tool's exit status: as its case runner saw it, or as its
            // result line carried it.
            if (end.ended && end.exited) {
                m.measured = true;
                m.value = end.code;
            } else if (have_result_) {
                m.measured = true;
                m.value = result_;
            }
        } else if (m.name == "throughput") {
            // The size written and read back over the tool's run time.
            bool ok = end.ended ? end.exited && end.code == 0 : !lines.empty() && lines.back().status == 0;
            if (ok && test.args.size() >= 2 && end.duration > 0) {
                m.measured = true;
                m.value = atoi(test.args[1].c_str()) / end.duration;
            }
        }
        if (!m.series)
            m.last = m.value;
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace quillbench
