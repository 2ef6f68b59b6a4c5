/*
 * Turns a test's result lines into measurements. RunningStats keeps a series' count, extremes,
 * mean and variance in one pass. Tally::update is called again and again with the same test's
 * growing LineLog: on its first call it fixes the program kind, the series table and the response
 * fields, then it feeds each line not yet seen to add. add parses the line, grows the series,
 * derives arrival intervals and the rate, and hands the line to weigh_response until the response
 * has come. measurements() then reads the series and the other state, together with the program's
 * end, into one Measurement per table row, plus the response values.
 */
#include "measurements.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillbench {

// ---- statistics -----------------------------------------------------------

void RunningStats::add(double x)
{
    // The count is raised first so that the mean update below divides by the new count.
    count_++;
    last_ = x;
    // The first sample seeds every statistic; the update below needs an existing mean.
    if (count_ == 1) {
        min_ = max_ = mean_ = x;
        m2_ = 0;
        return;
    }
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    double delta = x - mean_;
    mean_ += delta / count_;
    // This is Welford's update: the change from the old mean times the distance to the new mean.
    // For samples 2 then 4, the mean goes 2 to 3 and m2 goes 0 to 2*1 = 2, so stddev is sqrt(2/2)
    // = 1.
    m2_ += delta * (x - mean_);
}

double RunningStats::stddev() const
{
    // This is the population deviation, dividing by count rather than count-1. The max with 0
    // clips a slightly negative m2_ left by rounding.
    return count_ > 0 ? std::sqrt(std::max(0.0, m2_ / count_)) : 0;
}


// ---- programs and their report texts ---------------------------------------

// ---- the tally ---------------------------------------------------------------

void Tally::update(const TestSpec &test, const LineLog &lines)
{
    // Runs on the first call only. The fields keep pointers into test.response, so that TestSpec
    // must outlive this Tally and stay unchanged.
    if (!started_) {
        started_ = true;
        kind_ = program_kind(test.program);
        // One RunningStats per row of the program's table, indexed like the rows, including rows
        // that are not series.
        series_.assign(table_of(kind_).size(), RunningStats());
        if (test.pass == PassRule::response) {
            for (const auto &condition : test.response) {
                int slot = slot_of(kind_, condition.field.c_str());
                if (slot < 0)
                    continue; // the plan reader lets no such name through
                ResponseField field;
                field.condition = &condition;
                field.slot = static_cast<size_t>(slot);
                response_.fields.push_back(field);
            }
        }
    }
    // fed_ counts the lines already taken in, so each line is added once as long as the log only
    // grows.
    for (; fed_ < lines.size(); fed_++)
        add(lines[fed_]);
}

void Tally::add(const KeptLine &r)
{
    Reading reading;
    // For a flash program every line that reads counts, whatever its status; the last such line's
    // first value becomes the result.
    if (kind_ == ProgramKind::flash) {
        // Its exit status, a failing one included.
        if (read_reading(kind_, r.text, reading)) {
            have_result_ = true;
            result_ = static_cast<int>(reading.values[0]);
        }
        return;
    }
    // For other kinds, only status-0 lines are counted and measured.
    if (r.status != 0)
        return;
    // values_ counts status-0 lines even when their text does not read as a reading.
    values_++;
    if (!read_reading(kind_, r.text, reading))
        return;
    if (kind_ == ProgramKind::modem) {
        have_level_ = true;
        level_ = reading.values[0];
        return;
    }
    // The first axes values fill the first series slots. The imu's slot 6 takes norm3 of values 3
    // to 5, and the mag's slot 3 takes norm3 of values 0 to 2, so these indexes depend on the
    // table layout.
    int axes = axes_of(kind_);
    for (int i = 0; i < axes; i++)
        series_[static_cast<size_t>(i)].add(reading.values[i]);
    if (kind_ == ProgramKind::imu)
        series_[6].add(norm3(reading.values + 3));
    else if (kind_ == ProgramKind::mag)
        series_[3].add(norm3(reading.values));
    // The interval between the arrival times of consecutive read lines. The first line only sets
    // last_at_.
    if (have_at_)
        series_[static_cast<size_t>(slot_of(kind_, "report_interval"))].add(r.at - last_at_);
    have_at_ = true;
    last_at_ = r.at;
    // With timestamps in nanoseconds and ten records per report, stamps 50,000,000 ns apart give
    // 0.05 s and a rate of 200. A timestamp that does not increase adds nothing but still becomes
    // the new reference.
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
    // Once the response has come, later lines no longer change the response state.
    if (!response_.fields.empty() && !response_.came)
        weigh_response(r.at);
}

// Each field's latest sample against its condition; the response comes on
// the first line where they all hold.
void Tally::weigh_response(double at)
{
    // A field with no samples yet keeps the response from coming on this line.
    bool all = true;
    for (auto &field : response_.fields) {
        const RunningStats &s = series_[field.slot];
        if (s.count() == 0) {
            all = false;
            continue;
        }
        double v = s.last();
        // The per-field extremes and the widest change are updated only when the series has a
        // sample not yet counted.
        if (s.count() > field.seen) {
            if (field.seen == 0)
                field.first = field.lowest = field.highest = v;
            field.seen = s.count();
            field.lowest = std::min(field.lowest, v);
            field.highest = std::max(field.highest, v);
            field.widest = std::max(field.widest, std::fabs(v - field.first));
        }
        const ResponseCondition &c = *field.condition;
        // A change condition compares against the field's first sample: with a first value of 10
        // and a bound of 3, the condition holds at 13 or at 7.
        bool holds = c.kind == ResponseCondition::Kind::below   ? v < c.bound
                     : c.kind == ResponseCondition::Kind::above ? v > c.bound
                                                                : std::fabs(v - field.first) >= c.bound;
        // held is sticky: it records that the condition held on some line, even if not all
        // conditions held there.
        field.held = field.held || holds;
        all = all && holds;
    }
    if (!all)
        return;
    response_.came = true;
    response_.at = at;
    // Records each field's sample on the line where all conditions held.
    for (auto &field : response_.fields)
        field.value = series_[field.slot].last();
}

std::vector<Measurement> Tally::measurements(const TestSpec &test, const LineLog &lines, const ProgramEnd &end, bool all) const
{
    std::vector<Measurement> out;
    const auto &table = table_of(kind_);
    // The output follows the table's order, one measurement per row.
    for (size_t i = 0; i < table.size(); i++) {
        Measurement m;
        m.name = table[i].name;
        m.unit = table[i].unit;
        m.series = table[i].series;
        if (m.series) {
            const RunningStats &s = series_[i];
            // A series with no samples reports zeros but is marked unmeasured, so check_limits
            // fails it.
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
                // The size comes from the second argument, read with atoi: "1048576" over 2 s
                // gives 524288.
                m.value = atoi(test.args[1].c_str()) / end.duration;
            }
        }
        // For a single value, last mirrors the value, so either field can be read alike.
        if (!m.series)
            m.last = m.value;
        out.push_back(std::move(m));
    }
    // A response test's first field at the response, and how long after
    // its program started the response came.
    if (test.pass == PassRule::response && !response_.fields.empty()) {
        Measurement value, time;
        value.name = "response";
        value.unit = table[response_.fields[0].slot].unit;
        time.name = "response_time";
        time.unit = "s";
        // The response value is the first field's value only. Its unit comes from that field's row
        // in the table, and the time counts from the program's start, not the run's.
        value.measured = time.measured = response_.came;
        if (response_.came) {
            value.value = value.last = response_.fields[0].value;
            time.value = time.last = response_.at - end.started_at;
        }
        out.push_back(std::move(value));
        out.push_back(std::move(time));
    }
    return out;
}

} // namespace quillbench
