// Measurements as the reports write them: JSON, and JUnit properties.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "json_junit.h"
#include "lib/lib.h"

namespace quillbench {

// Bounds on the measured value itself are merged into the top object, while a bound on another
// statistic nests under statistic_name's key. For example, a value bound with min 1 and a mean
// bound with max 5 give {"min":1,"mean":{"max":5}}; a second value bound's keys overwrite the
// first's.
nlohmann::json json_limit(const MeasurementLimit &limit)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto &bound : limit.bounds) {
        nlohmann::json range = nlohmann::json::object();
        // A key is written only when it is set, so a bound with guard 0, no rules or baseline 0
        // leaves that key out.
        if (bound.has_min)
            range["min"] = bound.min;
        if (bound.has_max)
            range["max"] = bound.max;
        if (bound.guard > 0)
            range["guard"] = bound.guard;
        if (bound.rules != 0)
            range["rules"] = rules_text(bound.rules);
        if (bound.baseline != 0)
            range["baseline"] = bound.baseline;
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
        // An unmeasured item carries only its name, unit and limit. A series adds count, min,
        // mean, max and stddev beside the value.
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
            // "marginal" is written only when at least one bound has a positive guard.
            bool guarded = std::any_of(m.limit->bounds.begin(), m.limit->bounds.end(), [](const Bound &b) { return b.guard > 0; });
            if (guarded)
                item["marginal"] = m.marginal;
        }
        list.push_back(item);
    }
    return list;
}

void junit_properties(FILE *file, const std::string &prefix, const std::vector<Measurement> &measurements)
{
    for (const auto &m : measurements) {
        // A measurement is skipped only when it has neither a value nor a limit. A limited but
        // unmeasured one still shows "not measured" with its verdict.
        if (!m.measured && m.limit == nullptr)
            continue;
        // Names and units are the front end's own: nothing to escape.
        std::string value = m.measured ? value_text(m.value, m.unit) : "not measured";
        if (m.measured && m.series)
            value += " (count " + std::to_string(m.count) + ", min " + number_text(m.min) + ", max " + number_text(m.max) +
                     ", stddev " + number_text(m.stddev) + ")";
        // A failed limit reads OUTSIDE LIMITS whatever marginal says. A passed and marginal one
        // reads "..., within limits, marginal".
        if (m.limit != nullptr)
            value += !m.passed ? ", OUTSIDE LIMITS" : m.marginal ? ", within limits, marginal" : ", within limits";
        fprintf(file, "      <property name=\"%s%s\" value=\"%s\"/>\n", prefix.c_str(), m.name.c_str(), value.c_str());
    }
}

} // namespace quillbench
