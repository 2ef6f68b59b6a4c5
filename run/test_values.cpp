// A test's measurements from its lines as they stand: the verdict's, the
// live display's and the plots'.
#include "test_values.h"

#include "limit_check.h"
#include "lib/lib.h"

namespace quillbench {

std::vector<Measurement> measure(const TestState &t)
{
    // The tally is updated before it is read, even though t is const.
    t.tally.update(*t.planned, t.lines);
    std::vector<Measurement> out = t.tally.measurements(*t.planned, t.lines, t.program);
    if (t.planned->asks() && t.planned->prompt.kind == PromptKind::number) {
        Measurement answer;
        answer.name = "answer";
        answer.unit = t.planned->prompt.units;
        // The answer counts as measured only if a number was given. check_limits runs after the
        // answer is appended, so the answer is checked too.
        answer.measured = t.prompt.has_number;
        answer.value = answer.last = t.prompt.number;
        out.push_back(answer);
    }
    check_limits(out, *t.planned);
    return out;
}

std::string live_value(const TestState &t, bool breaches)
{
    if (t.planned == nullptr)
        return "";
    // What is cheap to keep up to date: the live table redraws often.
    t.tally.update(*t.planned, t.lines);
    std::vector<Measurement> ms = t.tally.measurements(*t.planned, t.lines, t.program, false);
    check_limits(ms, *t.planned);
    // get finds only measured values, so a kind whose value is not measured yet shows nothing.
    auto get = [&](const char *name) -> const Measurement * {
        for (const auto &m : ms)
            if (m.name == name && m.measured)
                return &m;
        return nullptr;
    };
    std::string text;
    ProgramKind kind = program_kind(t.planned->program);
    if (kind == ProgramKind::modem) {
        if (const Measurement *m = get("signal_level"))
            text = value_text(m->value, m->unit);
    } else if (kind == ProgramKind::fill) {
        if (const Measurement *m = get("throughput"))
            text = value_text(m->value, m->unit);
    } else if (kind == ProgramKind::flash) {
        if (const Measurement *m = get("result"))
            text = "result " + number_text(m->value);
    } else if (is_stream(kind)) {
        // The latest report's numbers; the text is the program's own.
        Reading reading;
        // The scan runs backward and stops at the newest line that has status 0 and parses.
        for (size_t i = t.lines.size(); i-- > 0;) {
            KeptLine line = t.lines[i];
            if (line.status == 0 && read_reading(kind, line.text, reading)) {
                text = "(";
                // For an imu reading of six values, this gives "(1,2,3) (4,5,6) counts". The
                // separator at index 3 closes the first group.
                for (int i = 0; i < reading.count; i++)
                    text += (i == 0 ? "" : i == 3 && kind == ProgramKind::imu ? ") (" : ",") + number_text(reading.values[i]);
                text += ") counts";
                break;
            }
        }
        if (const Measurement *rate = get("rate"))
            text += ", " + value_text(rate->value, rate->unit);
    }
    // Only the first measured value that has breaches adds "LIMIT" and its first breach.
    for (const auto &m : ms)
        if (breaches && !m.breaches.empty() && m.measured) {
            text += (text.empty() ? "" : " ") + std::string("LIMIT ") + m.breaches.front();
            break;
        }
    return text;
}

// ---- plots -----------------------------------------------------------------------

std::vector<Series> series_of(const TestState &t)
{
    std::vector<Series> out;
    if (t.planned == nullptr)
        return out;
    ProgramKind kind = program_kind(t.planned->program);
    int axes = axes_of(kind);
    if (axes == 0)
        return out;
    const auto &table = table_of(kind);
    // imu and mag get one more series after their axes. Its name and unit come from the table
    // entry at index axes, and its values are the norm of three values: values 3 to 5 for imu, 0
    // to 2 for mag.
    bool norm = kind == ProgramKind::imu || kind == ProgramKind::mag;
    for (int i = 0; i < axes + (norm ? 1 : 0); i++)
        out.push_back({table[static_cast<size_t>(i)].name, table[static_cast<size_t>(i)].unit, {}, {}});
    Reading reading;
    for (KeptLine r : t.lines) {
        // Lines with a nonzero status, or that do not parse, are left out of every series, so all
        // the series stay the same length.
        if (r.status != 0 || !read_reading(kind, r.text, reading))
            continue;
        for (int i = 0; i < axes; i++) {
            out[static_cast<size_t>(i)].at.push_back(r.at);
            out[static_cast<size_t>(i)].values.push_back(reading.values[i]);
        }
        if (norm) {
            out.back().at.push_back(r.at);
            out.back().values.push_back(norm3(reading.values + (kind == ProgramKind::imu ? 3 : 0)));
        }
    }
    return out;
}

} // namespace quillbench
