/*
 * Fills in the limit results of a test's measurements: for each limit of the test it finds the
 * measurement of the same name, links the limit to it, and records breaches and marginal notes on
 * it. statistic_of picks the statistic a bound applies to, and value_text renders the numbers in
 * those notes. check_limits works on measurements that are already built, since it reads their
 * statistics and the measured flag. Marginal notes are only kept on a measurement that ends with
 * no breach.
 */
#include "limit_check.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/lib.h"

namespace quillbench {

namespace {

// Maps a bound's statistic to the matching field of the measurement; for a series the value is its
// mean, and the count is returned as a double.
double statistic_of(const Measurement &m, Statistic s)
{
    switch (s) {
    case Statistic::value: return m.value;
    case Statistic::count: return m.count;
    case Statistic::min: return m.min;
    case Statistic::mean: return m.mean;
    case Statistic::max: return m.max;
    case Statistic::stddev: return m.stddev;
    }
    // Reached only for a Statistic value outside the enumerators, which is then treated as 0.
    return 0;
}

} // namespace

std::string value_text(double v, const std::string &unit, Statistic s)
{
    std::string text = number_text(v);
    // A count is a number of samples, not a quantity in the unit. For example, a count of 12 on a
    // dBm measurement prints as number_text(12) with no unit, while -73 prints with " dBm" after
    // it.
    return unit.empty() || s == Statistic::count ? text : text + " " + unit;
}

void check_limits(std::vector<Measurement> &measurements, const TestSpec &test)
{
    for (const auto &limit : test.limits) {
        auto it = std::find_if(measurements.begin(), measurements.end(),
                               [&](const Measurement &m) { return m.name == limit.name; });
        if (it == measurements.end())
            continue; // the plan reader lets no such name through
        Measurement &m = *it;
        // The measurement keeps a pointer into test.limits, so that vector must stay unchanged
        // while the measurement is used.
        m.limit = &limit;
        // A limited measurement that never got a sample fails with a single breach, and its bounds
        // are not weighed.
        if (!m.measured) {
            m.passed = false;
            m.breaches.push_back(m.name + " not measured");
            continue;
        }
        for (const auto &bound : limit.bounds) {
            double v = statistic_of(m, bound.of);
            // Builds the subject of the notes: "signal_level" for a bound on the value, or the
            // name followed by the statistic, as in "rate mean".
            std::string what = m.name + (bound.of == Statistic::value ? "" : std::string(" ") + statistic_name(bound.of));
            // Written as !(v >= min) so that a NaN value also counts as a breach; the same holds
            // for the max test below.
            if (bound.has_min && !(v >= bound.min)) {
                m.passed = false;
                m.breaches.push_back(what + " " + value_text(v, m.unit, bound.of) + " below min " +
                                     value_text(bound.min, m.unit, bound.of));
            }
            if (bound.has_max && !(v <= bound.max)) {
                m.passed = false;
                m.breaches.push_back(what + " " + value_text(v, m.unit, bound.of) + " above max " +
                                     value_text(bound.max, m.unit, bound.of));
            }
            // Guard bands are weighed only while the measurement has no breach, from this bound or
            // an earlier one.
            if (bound.guard <= 0 || !m.passed)
                continue;
            // Inside the limit: marginal within the guard of a bound.
            bool low = bound.has_min && v < bound.min + bound.guard;
            // The min side wins when both sides apply. For example, with min -95, max -50 and
            // guard 2, a value of -94 is marginal near min because it is below -93, and -51 is
            // marginal near max because it is above -52.
            bool high = !low && bound.has_max && v > bound.max - bound.guard;
            if (low || high) {
                m.marginal = true;
                m.marginal_notes.push_back(what + " " + value_text(v, m.unit, bound.of) + " marginal near " +
                                           (low ? "min " : "max ") + value_text(low ? bound.min : bound.max, m.unit, bound.of));
            }
        }
        // A breach on a later bound also drops the notes that earlier bounds left.
        if (!m.passed) {
            m.marginal = false; // a breach is a breach, not a margin
            m.marginal_notes.clear();
        }
    }
}


} // namespace quillbench
