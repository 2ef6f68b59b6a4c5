/*
 * Writes a run as a single HTML page with its style inline: a head table of the board and run, a
 * table of tests with their measurements, limits, prompts and attempts, any stray lines, and SVG
 * plots. The whole page is built in one string and written with a single fwrite at the end. For
 * each test, series_of supplies the value series. These are grouped by program kind, decimated to
 * at most plot_buckets points, paired with the plan's limit bands by measurement name, and drawn
 * by plot. A modem or fill test without series instead gets a gauge of one measurement.
 */
#include "html.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "run/run.h"
#include "json_junit.h"
#include "lib/lib.h"

namespace quillbench {




namespace {

// Picked by a line's place within its group (k % 6), so the first line of every plot has the same
// colour.
const char *const colors[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};

// Points per series at most: enough for any screen, small for a long run.
constexpr size_t plot_buckets = 1000;

// What the plan bounds about one measurement: its value (mean) and the
// range of its samples (the min and max statistics).
struct Band {
    // Each side is optional: a band can be open above or below.
    bool has_lo = false, has_hi = false;
    double lo = 0, hi = 0;
    bool any() const { return has_lo || has_hi; }
};

// Scans every limit with this name. Bounds on value or mean feed `mean`; only a lower bound on the
// min statistic and an upper bound on the max statistic feed `samples`; other bounds are ignored.
// Assignment overwrites, so when several bounds set a side, the last one wins.
void limit_bands(const TestSpec &test, const std::string &name, Band &mean, Band &samples)
{
    for (const auto &limit : test.limits) {
        if (limit.name != name)
            continue;
        for (const auto &b : limit.bounds) {
            if (b.of == Statistic::value || b.of == Statistic::mean) {
                if (b.has_min) {
                    mean.has_lo = true;
                    mean.lo = b.min;
                }
                if (b.has_max) {
                    mean.has_hi = true;
                    mean.hi = b.max;
                }
            } else if (b.of == Statistic::min && b.has_min) {
                samples.has_lo = true;
                samples.lo = b.min;
            } else if (b.of == Statistic::max && b.has_max) {
                samples.has_hi = true;
                samples.hi = b.max;
            }
        }
    }
}

struct PlotLine {
    std::string name;
    const char *color;
    std::vector<double> at, values;
    // `at` and `values` hold the decimated points, always of equal length. `mean` stays 0 when the
    // test has no measurement of this name.
    size_t samples = 0; // before decimation
    double mean = 0;
    Band mean_band, sample_band;
};

// One SVG: each line over run time, the mean limits as a shaded band and
// the mean as a dashed line in the line's colour, sample limits dotted.
void plot(std::string &out, const std::string &title, const std::string &unit, const std::vector<PlotLine> &lines,
          double run_time)
{
    // SVG units. The plot area is 680 by 180, and the right margin of 150 holds the legend.
    const double width = 900, height = 240, left = 70, right = 150, top = 24, bottom = 36;
    double t0 = INFINITY, t1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const auto &line : lines) {
        for (size_t i = 0; i < line.at.size(); i++) {
            t0 = std::min(t0, line.at[i]);
            t1 = std::max(t1, line.at[i]);
            y0 = std::min(y0, line.values[i]);
            y1 = std::max(y1, line.values[i]);
        }
    }
    // With no point in any line, t0 stays infinite and the comparison fails, so no SVG is written
    // at all.
    if (!(t0 <= t1))
        return;
    // Every plot spans the whole run, so that plots line up.
    t0 = std::min(t0, 0.0);
    t1 = std::max(t1, run_time);
    // Limits widen the scale when they are near the data, so that the margin
    // shows; a far one is only named in the legend.
    double span = std::max(y1 - y0, std::max(1.0, std::fabs(y1)) * 1e-3);
    double near_lo = y0 - span, near_hi = y1 + span;
    auto widen = [&](const Band &b) {
        if (b.has_lo && b.lo >= near_lo)
            y0 = std::min(y0, b.lo);
        if (b.has_hi && b.hi <= near_hi)
            y1 = std::max(y1, b.hi);
    };
    for (const auto &line : lines) {
        widen(line.mean_band);
        widen(line.sample_band);
    }
    // All data and near limits equal: ±1 gives the scale some height. The 6% pad then keeps the
    // extremes off the frame.
    if (y1 - y0 < 1e-9) {
        y0 -= 1;
        y1 += 1;
    }
    double pad = (y1 - y0) * 0.06;
    y0 -= pad;
    y1 += pad;
    // Only when run_time is 0 and every point is at 0.
    if (t1 - t0 < 1e-9)
        t1 = t0 + 1;
    double pw = width - left - right, ph = height - top - bottom;
    auto x_of = [&](double t) { return left + (t - t0) / (t1 - t0) * pw; };
    // SVG y grows downward, so y1 maps to the top. Clamping draws a far limit or an out-of-scale
    // value on the frame's edge instead of outside it.
    auto y_of = [&](double v) { return top + (y1 - std::clamp(v, y0, y1)) / (y1 - y0) * ph; };

    out += "<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + html_fixed(width, 0) + " " +
           html_fixed(height, 0) + "\" width=\"" + html_fixed(width, 0) + "\" height=\"" + html_fixed(height, 0) + "\" data-title=\"" +
           html_escaped(title) + "\">\n";
    out += "<text x=\"" + html_fixed(left) + "\" y=\"16\" class=\"title\">" + html_escaped(title) + (unit.empty() ? "" : " (" + unit + ")") +
           "</text>\n";
    out += "<rect x=\"" + html_fixed(left) + "\" y=\"" + html_fixed(top) + "\" width=\"" + html_fixed(pw) + "\" height=\"" + html_fixed(ph) +
           "\" class=\"frame\"/>\n";
    // Bands first, under the data.
    for (const auto &line : lines) {
        const Band &b = line.mean_band;
        if (!b.any())
            continue;
        // An open side reaches the frame's edge: no upper bound runs to the top, no lower bound to
        // the bottom.
        double hi = b.has_hi ? y_of(b.hi) : top, lo = b.has_lo ? y_of(b.lo) : top + ph;
        out += "<rect class=\"band\" data-series=\"" + line.name + "\" x=\"" + html_fixed(left) + "\" y=\"" + html_fixed(hi) +
               "\" width=\"" + html_fixed(pw) + "\" height=\"" + html_fixed(std::max(0.0, lo - hi)) + "\" fill=\"" + line.color +
               "\" fill-opacity=\"0.12\"/>\n";
    }
    // Grid and ticks.
    double ystep = tick_step(y1 - y0);
    // Ticks start at the first multiple of the step at or above y0. Example: y0 2.73 with step 0.2
    // gives ceil(13.65) = 14, so the first tick is at 2.8. The small tolerance keeps a tick at y1
    // despite rounding, and a value within that tolerance of zero prints as 0.
    for (double v = std::ceil(y0 / ystep) * ystep; v <= y1 + ystep * 1e-9; v += ystep) {
        double y = y_of(v);
        out += "<line class=\"grid\" x1=\"" + html_fixed(left) + "\" x2=\"" + html_fixed(left + pw) + "\" y1=\"" + html_fixed(y) + "\" y2=\"" +
               html_fixed(y) + "\"/><text class=\"tick\" x=\"" + html_fixed(left - 6) + "\" y=\"" + html_fixed(y + 4) +
               "\" text-anchor=\"end\">" + number_text(std::fabs(v) < ystep * 1e-9 ? 0 : v) + "</text>\n";
    }
    double xstep = tick_step(t1 - t0);
    for (double t = std::ceil(t0 / xstep) * xstep; t <= t1 + xstep * 1e-9; t += xstep) {
        double x = x_of(t);
        out += "<line class=\"grid\" x1=\"" + html_fixed(x) + "\" x2=\"" + html_fixed(x) + "\" y1=\"" + html_fixed(top) + "\" y2=\"" +
               html_fixed(top + ph) + "\"/><text class=\"tick\" x=\"" + html_fixed(x) + "\" y=\"" + html_fixed(top + ph + 14) +
               "\" text-anchor=\"middle\">" + number_text(t) + "</text>\n";
    }
    out += "<text class=\"tick\" x=\"" + html_fixed(left + pw) + "\" y=\"" + html_fixed(height - 4) +
           "\" text-anchor=\"end\">seconds since the run started</text>\n";
    for (const auto &line : lines) {
        std::string points;
        for (size_t i = 0; i < line.at.size(); i++)
            points += (i ? " " : "") + html_fixed(x_of(line.at[i])) + "," + html_fixed(y_of(line.values[i]));
        // data-points counts what is drawn after decimation, data-samples what was measured.
        out += "<polyline class=\"series\" data-series=\"" + line.name + "\" data-points=\"" + std::to_string(line.at.size()) +
               "\" data-samples=\"" + std::to_string(line.samples) + "\" stroke=\"" + line.color + "\" points=\"" + points +
               "\"/>\n";
        auto hline = [&](double v, const char *cls) {
            out += "<line class=\"" + std::string(cls) + "\" x1=\"" + html_fixed(left) + "\" x2=\"" + html_fixed(left + pw) + "\" y1=\"" +
                   html_fixed(y_of(v)) + "\" y2=\"" + html_fixed(y_of(v)) + "\" stroke=\"" + line.color + "\"/>\n";
        };
        // The dashed line at the measured mean appears only when the plan bounds the mean or
        // value. Each sample limit gets its own dotted line.
        if (line.mean_band.any())
            hline(line.mean, "mean");
        if (line.sample_band.has_lo)
            hline(line.sample_band.lo, "sample-limit");
        if (line.sample_band.has_hi)
            hline(line.sample_band.hi, "sample-limit");
    }
    // Legend, with the limits in numbers.
    double ly = top + 10;
    for (const auto &line : lines) {
        out += "<rect x=\"" + html_fixed(left + pw + 12) + "\" y=\"" + html_fixed(ly - 8) + "\" width=\"10\" height=\"10\" fill=\"" +
               line.color + "\"/><text class=\"legend\" x=\"" + html_fixed(left + pw + 26) + "\" y=\"" + html_fixed(ly + 1) + "\">" +
               line.name + "</text>\n";
        ly += 14;
        const Band &b = line.mean_band;
        if (b.any()) {
            std::string range = (b.has_lo ? number_text(b.lo) : "") + ".." + (b.has_hi ? number_text(b.hi) : "");
            out += "<text class=\"legend small\" x=\"" + html_fixed(left + pw + 26) + "\" y=\"" + html_fixed(ly) + "\">mean " + range +
                   "</text>\n";
            ly += 13;
        }
    }
    out += "</svg>\n";
}

// A single value on a scale, with its allowed range shaded.
void gauge(std::string &out, const Measurement &m, double lo, double hi, const Band &band)
{
    // The scale lo..hi is widened to hold the value and both band ends, then padded by 5% on each
    // side. The added 1e-9 keeps a zero-width scale from dividing by zero. Example: the modem's
    // -113..-51 with a value of -40 becomes -113..-40, then pad 3.65 gives -116.65..-36.35.
    const double width = 900, left = 70, right = 150;
    if (m.measured) {
        lo = std::min(lo, m.value);
        hi = std::max(hi, m.value);
    }
    if (band.has_lo)
        lo = std::min(lo, band.lo);
    if (band.has_hi)
        hi = std::max(hi, band.hi);
    double pad = (hi - lo) * 0.05 + 1e-9;
    lo -= pad;
    hi += pad;
    double pw = width - left - right;
    auto x_of = [&](double v) { return left + (v - lo) / (hi - lo) * pw; };
    out += "<svg class=\"plot gauge\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 900 70\" width=\"900\" height=\"70\">\n";
    out += "<text x=\"" + html_fixed(left) + "\" y=\"14\" class=\"title\">" + m.name + (m.unit.empty() ? "" : " (" + m.unit + ")") +
           "</text>\n";
    out += "<rect class=\"frame\" x=\"" + html_fixed(left) + "\" y=\"22\" width=\"" + html_fixed(pw) + "\" height=\"20\"/>\n";
    if (band.any()) {
        double a = band.has_lo ? x_of(band.lo) : left, b = band.has_hi ? x_of(band.hi) : left + pw;
        out += "<rect class=\"band\" data-series=\"" + m.name + "\" x=\"" + html_fixed(a) + "\" y=\"22\" width=\"" +
               html_fixed(std::max(0.0, b - a)) + "\" height=\"20\" fill=\"#2ca02c\" fill-opacity=\"0.2\"/>\n";
    }
    double step = tick_step(hi - lo);
    // Unlike plot, these ticks have no tolerance at the top end.
    for (double v = std::ceil(lo / step) * step; v <= hi; v += step)
        out += "<text class=\"tick\" x=\"" + html_fixed(x_of(v)) + "\" y=\"56\" text-anchor=\"middle\">" +
               number_text(std::fabs(v) < step * 1e-9 ? 0 : v) + "</text>\n";
    if (m.measured) {
        double x = x_of(m.value);
        // An unpassed measurement adds the breach class, which the style draws red.
        out += "<line class=\"marker" + std::string(m.passed ? "" : " breach") + "\" x1=\"" + html_fixed(x) + "\" x2=\"" + html_fixed(x) +
               "\" y1=\"18\" y2=\"46\"/>\n";
        out += "<text class=\"legend\" x=\"" + html_fixed(left + pw + 12) + "\" y=\"36\">" + value_text(m.value, m.unit) + "</text>\n";
    } else {
        out += "<text class=\"legend\" x=\"" + html_fixed(left + pw + 12) + "\" y=\"36\">not measured</text>\n";
    }
    out += "</svg>\n";
}

// Each bound reads "STAT min .. max", "&ge; min" or "&le; max", with the statistic left out for
// value. Bounds are joined by commas and the unit is added once at the end. Example: value
// 4.75..5.25 plus a max bound of 5.5 in V gives "4.75 .. 5.25, max &le; 5.5 V".
std::string limit_text(const MeasurementLimit &limit, const std::string &unit)
{
    std::string out;
    for (const auto &b : limit.bounds) {
        std::string part = b.of == Statistic::value ? "" : std::string(statistic_name(b.of)) + " ";
        if (b.has_min && b.has_max)
            part += number_text(b.min) + " .. " + number_text(b.max);
        else if (b.has_min)
            part += "&ge; " + number_text(b.min);
        else
            part += "&le; " + number_text(b.max);
        out += (out.empty() ? "" : ", ") + part;
    }
    return out + (unit.empty() ? "" : " " + unit);
}

// Under a test's reason: what its operator was asked, and its earlier
// attempts when it ran again.
std::string attempts_and_prompt(const TestState &t)
{
    std::string out;
    if (t.planned->asks())
        out += "<div class=\"program\">" + html_escaped(prompt_text(*t.planned, t.prompt)) + "</div>";
    // Every recorded attempt is listed, numbered from 1.
    for (size_t i = 0; i < t.attempts.size(); i++)
        out += "<div class=\"program\">attempt " + std::to_string(i + 1) + ": " + outcome_word(t.attempts[i].outcome) + " " +
               html_escaped(t.attempts[i].reason) + "</div>";
    return out;
}

void measurement_rows(std::string &out, const std::vector<Measurement> &ms)
{
    if (ms.empty())
        return;
    out += "<table class=\"m\">\n";
    for (const auto &m : ms) {
        // Nothing to show for a measurement that was neither measured nor bounded. An unpassed row
        // gets the breach class.
        if (!m.measured && m.limit == nullptr)
            continue;
        out += std::string("<tr") + (m.passed ? "" : " class=\"breach\"") + "><td>" + m.name + "</td><td class=\"num\">" +
               (m.measured ? value_text(m.value, m.unit) : "not measured") + "</td><td class=\"stats\">";
        // Count, min, max and sd appear only for a measured series measurement.
        if (m.measured && m.series)
            out += "n " + std::to_string(m.count) + ", min " + number_text(m.min) + ", max " + number_text(m.max) + ", sd " +
                   number_text(m.stddev);
        out += "</td><td>";
        if (m.limit != nullptr)
            out += limit_text(*m.limit, m.unit) + (m.passed ? " &#10003;" : "");
        for (const auto &b : m.breaches)
            out += "<div>" + html_escaped(b) + "</div>";
        for (const auto &note : m.marginal_notes)
            out += "<div>" + html_escaped(note) + "</div>";
        out += "</td></tr>\n";
    }
    out += "</table>";
}

// Inline, so the page needs no other file.
const char *const style = R"(body{font:14px/1.4 sans-serif;margin:24px;color:#222}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 6px}
.head td{padding:1px 12px 1px 0}
table.tests{border-collapse:collapse;width:100%}
table.tests>tbody>tr>td,table.tests>thead>tr>th{border-bottom:1px solid #ccc;padding:4px 8px;vertical-align:top;text-align:left}
.pass .verdict{color:#176117;font-weight:bold}.fail .verdict{color:#b00;font-weight:bold}
tr.fail>td{background:#fff3f3}
table.m{border-collapse:collapse;font-size:12px}table.m td{padding:0 8px 0 0;white-space:nowrap}
table.m td:last-child{white-space:normal;min-width:10em}td.reason{min-width:8em}.program{color:#666;font-size:12px}
table.m tr.breach td{background:#fcc;color:#900;font-weight:bold}
.num{text-align:right;white-space:nowrap}.stats{color:#666}
svg.plot{display:block;margin:4px 0;max-width:100%;height:auto}
svg .frame{fill:none;stroke:#999}svg .grid{stroke:#eee}svg .tick,svg .legend{font-size:11px;fill:#444}
svg .small{font-size:10px}svg .title{font-size:13px;font-weight:bold}
svg .series{fill:none;stroke-width:1.2}svg .mean{stroke-dasharray:6 4;stroke-width:1}
svg .sample-limit{stroke-dasharray:2 3;stroke-width:1}
svg .marker{stroke:#176117;stroke-width:3}svg .marker.breach{stroke:#b00}
)";

} // namespace


void write_html(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    std::string out;
    // Local time with its zone name, unlike the events' UTC. The field stays empty if localtime_r
    // fails.
    char started[64] = "";
    struct tm when;
    if (localtime_r(&outcome.started, &when) != nullptr)
        strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S %Z", &when);
    int passed = 0;
    for (const auto &t : tests)
        passed += t.passed ? 1 : 0;
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>quillbench: " + html_escaped(plan.source) +
           "</title>\n<style>" + style + "</style></head><body>\n";
    out += "<h1>quillbench: " + html_escaped(plan.source) + "</h1>\n<table class=\"head\">";
    const BoardIdentity &board = outcome.board;
    out += "<tr><td>board</td><td id=\"serial\">" + (board.serial.empty() ? std::string("no board serial") : html_escaped(visible_text(board.serial))) +
           "</td></tr>";
    if (!board.station.empty())
        out += "<tr><td>station</td><td>" + html_escaped(visible_text(board.station)) + "</td></tr>";
    if (!board.operator_name.empty())
        out += "<tr><td>operator</td><td>" + html_escaped(visible_text(board.operator_name)) + "</td></tr>";
    out += "<tr><td>run id</td><td>" + html_escaped(outcome.run_id) + "</td></tr>";
    out += "<tr><td>host</td><td>" + html_escaped(host_name()) + "</td></tr>";
    out += "<tr><td>started</td><td>" + std::string(started) + "</td></tr>";
    out += "<tr><td>duration</td><td>" + html_fixed(outcome.elapsed) + " s</td></tr>";
    // "failed" is every test that did not pass, whatever its outcome.
    out += "<tr><td>tests</td><td id=\"counts\">" + std::to_string(tests.size()) + " tests, " + std::to_string(passed) +
           " passed, " + std::to_string(tests.size() - static_cast<size_t>(passed)) + " failed</td></tr>";
    out += "<tr><td>run</td><td>" + std::string(run_end_text(outcome.end)) + "</td></tr></table>\n";

    out += "<h2>Tests</h2>\n<table class=\"tests\"><thead><tr><th>id</th><th>test</th><th>verdict</th>"
           "<th>reason</th><th>duration</th><th>measurements</th></tr></thead><tbody>\n";
    for (const auto &t : tests) {
        const TestSpec &planned = *t.planned;
        out += std::string("<tr class=\"") + (t.passed ? "pass" : "fail") + "\"><td>" + std::to_string(planned.id) + "</td><td>" +
               html_escaped(planned.name) + "<div class=\"program\">" + html_escaped(planned.program) + "</div></td><td class=\"verdict\">" +
               outcome_word(t.outcome) + "</td><td class=\"reason\">" + html_escaped(t.reason) + attempts_and_prompt(t) +
               "</td><td class=\"num\">" +
               (t.program.duration > 0 ? html_fixed(t.program.duration) + " s" : "") + "</td><td>";
        measurement_rows(out, t.measurements);
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    if (!outcome.strays.empty()) {
        out += "<h2>Stray lines</h2>\n<ul class=\"strays\">";
        for (const auto &stray : outcome.strays)
            out += "<li>" + html_escaped(stray_text(stray)) + "</li>";
        out += "</ul>\n";
    }

    out += "<h2>Plots</h2>\n";
    for (const auto &t : tests) {
        const TestSpec &planned = *t.planned;
        ProgramKind kind = program_kind(planned.program);
        auto find = [&](const std::string &name) -> const Measurement * {
            for (const auto &m : t.measurements)
                if (m.name == name)
                    return &m;
            return nullptr;
        };
        std::vector<Series> series = series_of(t);
        if (!series.empty()) {
            out += "<figure class=\"plots\" data-test=\"" + html_escaped(planned.name) + "\"><figcaption><b>" + html_escaped(planned.name) +
                   "</b> (" + html_escaped(planned.program) + ", " + std::to_string(t.values()) + " value lines)</figcaption>\n";
            // Axes of one sensor together, each norm on its own scale.
            std::vector<std::pair<std::string, std::vector<size_t>>> groups;
            // The indices refer to series_of's order for that kind. Each group becomes one plot,
            // so a norm sits on its own scale, apart from the axes. Three series of another kind
            // share one plot; otherwise only the first series is drawn.
            if (kind == ProgramKind::imu)
                groups = {{"gyroscope", {0, 1, 2}}, {"accelerometer", {3, 4, 5}}, {"|accel|", {6}}};
            else if (kind == ProgramKind::mag)
                groups = {{"magnetometer", {0, 1, 2}}, {"|field|", {3}}};
            else if (series.size() == 3)
                groups = {{"x, y, z", {0, 1, 2}}};
            else
                groups = {{"value", {0}}};
            for (const auto &[title, members] : groups) {
                std::vector<PlotLine> lines;
                for (size_t k = 0; k < members.size(); k++) {
                    const Series &s = series[members[k]];
                    PlotLine line;
                    line.name = s.name;
                    line.color = colors[k % 6];
                    line.samples = s.values.size();
                    // At most plot_buckets points are kept, while line.samples keeps the full
                    // count.
                    decimate(s.at, s.values, plot_buckets, line.at, line.values);
                    if (const Measurement *m = find(s.name))
                        line.mean = m->mean;
                    limit_bands(planned, s.name, line.mean_band, line.sample_band);
                    lines.push_back(std::move(line));
                }
                // The group's first series gives the unit in the plot's title.
                plot(out, title, series[members[0]].unit, lines, outcome.elapsed);
            }
            out += "</figure>\n";
        } else if (kind == ProgramKind::modem || kind == ProgramKind::fill) {
            // A test whose named measurement is absent gets no figure.
            const Measurement *m = find(kind == ProgramKind::modem ? "signal_level" : "throughput");
            if (m == nullptr)
                continue;
            // Only the mean band is drawn on a gauge; the sample band is discarded.
            Band band, unused;
            limit_bands(planned, m->name, band, unused);
            out += "<figure class=\"plots\" data-test=\"" + html_escaped(planned.name) + "\"><figcaption><b>" + html_escaped(planned.name) +
                   "</b> (" + html_escaped(planned.program) + ")</figcaption>\n";
            // The modem's scale: no signal (-113 dBm) up to the strongest (-51 dBm).
            if (kind == ProgramKind::modem)
                gauge(out, *m, -113, -51, band);
            else
                gauge(out, *m, 0, 1, band);
            out += "</figure>\n";
        }
    }
    out += "</body></html>\n";
    fwrite(out.data(), 1, out.size(), file);
}

} // namespace quillbench
