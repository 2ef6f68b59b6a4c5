/*
 * Checks a test's measurements against the limits in its plan and turns both into report text.
 * check_limits finds the measurement named by each limit, points its limit at the plan's entry and
 * records each broken bound as a sentence. apply_limits measures an ended test, joins those
 * sentences into the test's reason and fails the test. json_limit, json_measurements and
 * junit_properties read the same fields afterwards, and treat a non-null limit as the mark of a
 * measurement that has one.
 */
#include "limit_check.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "results.h"

namespace quillbench {

namespace {

// Picks the field that a bound constrains; the final 0 is reached only for a value outside the
// enum.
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
    return 0;
}

} // namespace

// With unit "dBm", value 3 gives number_text(3) + " dBm" for the value statistic, but only
// number_text(3) for count.
std::string value_text(double v, const std::string &unit, Statistic s)
{
    std::string text = number_text(v);
    return unit.empty() || s == Statistic::count ? text : text + " " + unit;
}

void check_limits(std::vector<Measurement> &measurements, const TestSpec &test)
{
    for (const auto &limit : test.limits) {
        // Only the first measurement with the limit's name is checked. m.limit then points into
        // test.limits, so the TestSpec must outlive the measurements.
        auto it = std::find_if(measurements.begin(), measurements.end(),
                               [&](const Measurement &m) { return m.name == limit.name; });
        if (it == measurements.end())
            continue; // the plan reader lets no such name through
        Measurement &m = *it;
        m.limit = &limit;
        // A limited measurement with no value gets one "not measured" breach, and its bounds are
        // skipped.
        if (!m.measured) {
            m.passed = false;
            m.breaches.push_back(m.name + " not measured");
            continue;
        }
        for (const auto &bound : limit.bounds) {
            double v = statistic_of(m, bound.of);
            std::string what = m.name + (bound.of == Statistic::value ? "" : std::string(" ") + statistic_name(bound.of));
            // The negated comparisons make a NaN statistic break both bounds. A mean of 60 against
            // a max of 50 with unit dBm reads "name mean 60 dBm above max 50 dBm".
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
        }
    }
}

void apply_limits(TestState &t)
{
    t.measurements = measure(t);
    std::string breaches;
    // Limits on what nothing measured are one clause, not one each.
    int unmeasured = 0;
    std::string unmeasured_name;
    // The breaches of unmeasured limits are left out here. Three of them end as the single clause
    // "3 limits not measured", and one of them as "name not measured".
    for (const auto &m : t.measurements) {
        if (m.limit != nullptr && !m.measured) {
            unmeasured++;
            unmeasured_name = m.name;
            continue;
        }
        for (const auto &b : m.breaches)
            breaches += (breaches.empty() ? "" : "; ") + b;
    }
    if (unmeasured > 0)
        breaches += (breaches.empty() ? "" : "; ") +
                    (unmeasured == 1 ? unmeasured_name : std::to_string(unmeasured) + " limits") + " not measured";
    if (breaches.empty())
        return;
    // A test that is still passing takes the breaches as its reason and the fail outcome. A test
    // that has already failed keeps its outcome and its reason, with the breaches appended.
    if (t.passed) {
        t.reason = breaches;
        t.outcome = Outcome::fail;
    } else {
        t.reason += (t.reason.empty() ? "" : "; ") + breaches;
    }
    t.passed = false;
}

nlohmann::json json_limit(const MeasurementLimit &limit)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto &bound : limit.bounds) {
        nlohmann::json range = nlohmann::json::object();
        if (bound.has_min)
            range["min"] = bound.min;
        if (bound.has_max)
            range["max"] = bound.max;
        // Bounds on the value merge into the top level, and others nest under the statistic's
        // name. A later bound on the same statistic overwrites the earlier range.
        if (bound.of == Statistic::value)
            out.update(range);
        else
            out[statistic_name(bound.of)] = range;
    }
    return out;
}

nlohmann::json json_measurements(const std::vector<Measurement> &measurements)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto &m : measurements) {
        nlohmann::json item;
        item["name"] = m.name;
        if (!m.unit.empty())
            item["unit"] = m.unit;
        // Statistics appear only for a measured series; an unmeasured measurement shows only its
        // name, unit and limit.
        if (m.measured) {
            item["value"] = m.value;
            if (m.series) {
                item["count"] = m.count;
                item["min"] = m.min;
                item["mean"] = m.mean;
                item["max"] = m.max;
                item["stddev"] = m.stddev;
            }
        }
        if (m.limit != nullptr) {
            item["limit"] = json_limit(*m.limit);
            item["passed"] = m.passed;
        }
        list.push_back(item);
    }
    return list;
}

void junit_properties(FILE *file, const std::string &prefix, const std::vector<Measurement> &measurements)
{
    for (const auto &m : measurements) {
        // A measurement with neither a value nor a limit gets no property line.
        if (!m.measured && m.limit == nullptr)
            continue;
        // Names and units are the front end's own: nothing to escape.
        std::string value = m.measured ? value_text(m.value, m.unit) : "not measured";
        if (m.measured && m.series)
            value += " (count " + std::to_string(m.count) + ", min " + number_text(m.min) + ", max " + number_text(m.max) +
                     ", stddev " + number_text(m.stddev) + ")";
        if (m.limit != nullptr)
            value += m.passed ? ", within limits" : ", OUTSIDE LIMITS";
        fprintf(file, "      <property name=\"%s%s\" value=\"%s\"/>\n", prefix.c_str(), m.name.c_str(), value.c_str());
    }
}

} // namespace quillbench
