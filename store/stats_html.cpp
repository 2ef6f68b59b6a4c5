// The figures of `quillbench stats --html` as one self-contained page:
// the yields, the failures as Pareto bars, and per limited measurement a
// histogram against its limits and a trend in time order with its limits
// and mean +- 3 sigma. Inline SVG and CSS only; nothing to fetch.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "internal.h"
#include "store.h"
#include "lib/lib.h"

namespace quillbench::store {

namespace {

std::string percent(const std::optional<double> &fraction)
{
    // A fraction is shown as a percent, so 0.873 is printed as html_fixed(87.3) followed by " %".
    // An empty value prints as "-".
    return fraction ? html_fixed(*fraction * 100) + " %" : "-";
}

std::string cpk_text(const Capability &c)
{
    // Without a Cpk, the note stored by the capability figures says why.
    if (c.cpk)
        return "Cpk " + html_fixed(*c.cpk, 2);
    return "Cpk: " + c.note;
}

// A tick's label with as many decimals as its step needs (16443.5 next to
// 16444, not 16444 twice).
std::string tick_text(double v, double step)
{
    // A step of 0.5 gives 1 decimal, 2 gives 0 and 0.001 gives 3, capped at 6. The 1e-9 stops a
    // log10 that lands just below an integer, such as -3.0000000000000004, from adding a decimal.
    int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    // A tick reached by adding steps can land a hair off zero. Anything within a billionth of a
    // step prints as 0.
    return html_fixed(std::fabs(v) < step * 1e-9 ? 0 : v, std::min(decimals, 6));
}

// The scale of a capability chart: the values, and the limits when they
// are near enough to show next to them (a far one is only named).
struct Scale {
    // lo and hi are in value units. shows includes both ends.
    double lo, hi;
    bool shows(double v) const { return v >= lo && v <= hi; }
};

Scale scale_of(const Capability &c)
{
    // span has a floor of a thousandth of the values' size, at least 1e-3, so equal values still
    // have a width for judging nearness.
    double lo = c.min, hi = c.max;
    double span = std::max(hi - lo, std::max(1.0, std::fabs(hi)) * 1e-3);
    // A limit is drawn only within two spans of the data. For example, with values 10 to 12 (span
    // 2), an LSL of 7 widens the scale, but an LSL of 5 is only named under the chart.
    if (c.lsl && *c.lsl >= lo - 2 * span)
        lo = std::min(lo, *c.lsl);
    if (c.usl && *c.usl <= hi + 2 * span)
        hi = std::max(hi, *c.usl);
    if (c.n > 1 && c.stddev > 0) {
        lo = std::min(lo, c.mean - 3 * c.stddev);
        hi = std::max(hi, c.mean + 3 * c.stddev);
    }
    // A scale of no width is opened to one unit on either side, so the mappings below never divide
    // by zero.
    if (hi - lo < 1e-12) {
        lo -= 1;
        hi += 1;
    }
    // Four percent of the range is added on each side, so extreme points do not sit on the frame.
    double pad = (hi - lo) * 0.04;
    return {lo - pad, hi + pad};
}

// The plot area is 450 by 160 inside a 520 by 220 chart. The margins leave room for the title, the
// ticks and the bottom text.
constexpr double chart_width = 520, chart_height = 220, left = 56, right = 14, top = 26, bottom = 34;
constexpr double plot_width = chart_width - left - right, plot_height = chart_height - top - bottom;

std::string svg_head(const char *cls, const std::string &title, const std::string &data)
{
    // data is pasted into the svg tag as further attributes, so it must be empty or begin with a
    // space.
    return std::string("<svg class=\"") + cls + "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + html_fixed(chart_width, 0) +
           " " + html_fixed(chart_height, 0) + "\" width=\"" + html_fixed(chart_width, 0) + "\" height=\"" + html_fixed(chart_height, 0) + "\"" +
           data + ">\n<text class=\"title\" x=\"" + html_fixed(left) + "\" y=\"16\">" + html_escaped(title) + "</text>\n<rect class=\"frame\" x=\"" +
           html_fixed(left) + "\" y=\"" + html_fixed(top) + "\" width=\"" + html_fixed(plot_width) + "\" height=\"" + html_fixed(plot_height) + "\"/>\n";
}

// A vertical (histogram) or horizontal (trend) line across the plot at
// value v, with its name.
std::string value_line(bool vertical, double at, const char *cls, const std::string &label, double v)
{
    // data-value carries the exact number, apart from the rounded position. A vertical line's
    // label sits at its top right, and a horizontal line's label sits right-aligned just above it.
    std::string data = " data-value=\"" + number_text(v) + "\"";
    if (vertical)
        return "<line class=\"" + std::string(cls) + "\"" + data + " x1=\"" + html_fixed(at) + "\" x2=\"" + html_fixed(at) + "\" y1=\"" +
               html_fixed(top) + "\" y2=\"" + html_fixed(top + plot_height) + "\"/><text class=\"mark\" x=\"" + html_fixed(at + 3) + "\" y=\"" +
               html_fixed(top + 10) + "\">" + html_escaped(label) + "</text>\n";
    return "<line class=\"" + std::string(cls) + "\"" + data + " x1=\"" + html_fixed(left) + "\" x2=\"" + html_fixed(left + plot_width) +
           "\" y1=\"" + html_fixed(at) + "\" y2=\"" + html_fixed(at) + "\"/><text class=\"mark\" x=\"" + html_fixed(left + plot_width - 3) +
           "\" y=\"" + html_fixed(at - 3) + "\" text-anchor=\"end\">" + html_escaped(label) + "</text>\n";
}

// Limits that lie off the chart, named under it.
std::string far_limits(const Capability &c, const Scale &s)
{
    // With both limits off the scale, this gives "LSL a USL b (off the chart)". It is empty when
    // every limit is drawn.
    std::string out;
    if (c.lsl && !s.shows(*c.lsl))
        out += "LSL " + number_text(*c.lsl) + " ";
    if (c.usl && !s.shows(*c.usl))
        out += "USL " + number_text(*c.usl) + " ";
    return out.empty() ? "" : out + "(off the chart)";
}

void histogram(std::string &out, const Capability &c)
{
    // This expects c.bins to be filled, which stats does only when charts are wanted. Bar heights
    // are scaled to the fullest bin.
    Scale s = scale_of(c);
    int bins = static_cast<int>(c.bins.size());
    double width = (c.max - c.min) / bins;
    int highest = *std::max_element(c.bins.begin(), c.bins.end());
    auto x_of = [&](double v) { return left + (v - s.lo) / (s.hi - s.lo) * plot_width; };
    out += svg_head("histogram", "values of " + std::to_string(c.n) + (c.n == 1 ? " board, " : " boards, ") + cpk_text(c),
                    " data-n=\"" + std::to_string(c.n) + "\"" + (c.cpk ? " data-cpk=\"" + html_fixed(*c.cpk, 3) + "\"" : ""));
    // Bins as wide as the data's spread allows; one bar when all values are equal.
    double bar_lo = c.min, bar_step = width > 0 ? width : 0;
    for (int b = 0; b < bins; b++) {
        int count = c.bins[static_cast<size_t>(b)];
        if (count == 0)
            continue;
        double x0 = bar_step > 0 ? x_of(bar_lo + b * bar_step) : x_of(c.min) - 4;
        double x1 = bar_step > 0 ? x_of(bar_lo + (b + 1) * bar_step) : x_of(c.min) + 4;
        // The fullest bin reaches the top of the plot; empty bins were skipped above, so highest
        // is at least 1 here.
        double h = plot_height * count / highest;
        out += "<rect class=\"bin\" data-count=\"" + std::to_string(count) + "\" x=\"" + html_fixed(x0) +
               "\" y=\"" + html_fixed(top + plot_height - h) + "\" width=\"" + html_fixed(std::max(1.0, x1 - x0 - 1)) + "\" height=\"" +
               html_fixed(h) + "\"/>\n";
    }
    // The count axis is labelled only at its top, with the fullest count, and at 0.
    out += "<text class=\"tick\" x=\"" + html_fixed(left - 6) + "\" y=\"" + html_fixed(top + 8) + "\" text-anchor=\"end\">" +
           std::to_string(highest) + "</text><text class=\"tick\" x=\"" + html_fixed(left - 6) + "\" y=\"" + html_fixed(top + plot_height) +
           "\" text-anchor=\"end\">0</text>\n";
    double step = tick_step(s.hi - s.lo);
    // Ticks start at the first multiple of step at or above the scale's low end.
    for (double v = std::ceil(s.lo / step) * step; v <= s.hi; v += step)
        out += "<text class=\"tick\" x=\"" + html_fixed(x_of(v)) + "\" y=\"" + html_fixed(top + plot_height + 14) +
               "\" text-anchor=\"middle\">" + tick_text(v, step) + "</text>\n";
    out += value_line(true, x_of(c.mean), "mean", "mean", c.mean);
    if (c.lsl && s.shows(*c.lsl))
        out += value_line(true, x_of(*c.lsl), "limit lsl", "LSL", *c.lsl);
    if (c.usl && s.shows(*c.usl))
        out += value_line(true, x_of(*c.usl), "limit usl", "USL", *c.usl);
    // The bottom line names any limits off the chart, then the unit.
    out += "<text class=\"tick\" x=\"" + html_fixed(left + plot_width) + "\" y=\"" + html_fixed(chart_height - 4) + "\" text-anchor=\"end\">" +
           html_escaped(far_limits(c, s)) + (c.unit.empty() ? "" : " " + html_escaped(c.unit)) + "</text>\n</svg>\n";
}

// A line over the places in time order: the series' points, and a dot per
// board when there are few.
void series_line(std::string &out, const ChartSeries &series, double lo, double hi, const std::function<bool(double)> &outside,
                 const char *cls)
{
    // last is at least 1, so a single point does not divide by zero. Place 0 maps to the left edge
    // and place n - 1 to the right edge.
    double last = std::max(1.0, static_cast<double>(series.n) - 1);
    auto x_of = [&](double i) { return left + i / last * plot_width; };
    auto y_of = [&](double v) { return top + (hi - v) / (hi - lo) * plot_height; };
    std::string points;
    for (size_t i = 0; i < series.points.size(); i++)
        points += (i ? " " : "") + html_fixed(x_of(static_cast<double>(series.points[i].first))) + "," + html_fixed(y_of(series.points[i].second));
    out += std::string("<polyline class=\"") + cls + "\" data-points=\"" + std::to_string(series.points.size()) + "\" data-values=\"" +
           std::to_string(series.n) + "\" points=\"" + points + "\"/>\n";
    // The dots are drawn at their index. Values are kept only for short series, where they hold
    // every value, so the index is the place. outside colours a dot red.
    for (size_t i = 0; i < series.values.size(); i++) {
        const CapabilityValue &v = series.values[i];
        out += "<circle class=\"point" + std::string(outside(v.value) ? " out" : "") + "\" cx=\"" + html_fixed(x_of(static_cast<double>(i))) +
               "\" cy=\"" + html_fixed(y_of(v.value)) + "\" r=\"2.5\"><title>" + html_escaped(v.serial) + ", " + html_escaped(v.at) + ": " +
               number_text(v.value) + "</title></circle>\n";
    }
}

void grid(std::string &out, double lo, double hi)
{
    // Grid lines and their labels sit at each multiple of the tick step inside lo to hi.
    auto y_of = [&](double v) { return top + (hi - v) / (hi - lo) * plot_height; };
    double step = tick_step(hi - lo);
    for (double v = std::ceil(lo / step) * step; v <= hi; v += step)
        out += "<line class=\"grid\" x1=\"" + html_fixed(left) + "\" x2=\"" + html_fixed(left + plot_width) + "\" y1=\"" + html_fixed(y_of(v)) +
               "\" y2=\"" + html_fixed(y_of(v)) + "\"/><text class=\"tick\" x=\"" + html_fixed(left - 6) + "\" y=\"" + html_fixed(y_of(v) + 4) +
               "\" text-anchor=\"end\">" + tick_text(v, step) + "</text>\n";
}

void trend(std::string &out, const Capability &c)
{
    Scale s = scale_of(c);
    auto y_of = [&](double v) { return top + (s.hi - v) / (s.hi - s.lo) * plot_height; };
    // The title takes the first ten characters of the first and last times.
    out += svg_head("trend", "in time order, " + c.trend.first_at.substr(0, 10) + " to " + c.trend.last_at.substr(0, 10), "");
    // The grid, limits, mean and ±3σ lines are drawn before the series, so the series lies on top.
    grid(out, s.lo, s.hi);
    if (c.lsl && s.shows(*c.lsl))
        out += value_line(false, y_of(*c.lsl), "limit lsl", "LSL", *c.lsl);
    if (c.usl && s.shows(*c.usl))
        out += value_line(false, y_of(*c.usl), "limit usl", "USL", *c.usl);
    out += value_line(false, y_of(c.mean), "mean", "mean", c.mean);
    if (c.n > 1 && c.stddev > 0) {
        out += value_line(false, y_of(c.mean + 3 * c.stddev), "sigma", "+3σ", c.mean + 3 * c.stddev);
        out += value_line(false, y_of(c.mean - 3 * c.stddev), "sigma", "−3σ", c.mean - 3 * c.stddev);
    }
    series_line(out, c.trend, s.lo, s.hi, [&](double v) { return (c.lsl && v < *c.lsl) || (c.usl && v > *c.usl); }, "values");
    out += "<text class=\"tick\" x=\"" + html_fixed(left + plot_width) + "\" y=\"" + html_fixed(chart_height - 4) +
           "\" text-anchor=\"end\">boards in the order of their first run</text>\n</svg>\n";
}

// The individuals chart: center and control limits from the baseline,
// the plan's limits beside them, the alarms as rings; and the moving ranges.
void control_charts(std::string &out, const ControlChart &c)
{
    const ControlLimits &l = c.limits;
    // The range comes from the drawn points, not from every value. Control and plan limits widen
    // it only within one data range beyond. For example, with points 10 to 12, a UCL of 14 is
    // included but an LSL of 5 is not.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto &[at, v] : c.values.points) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    for (const auto &v : {l.ucl, l.lcl, c.lsl, c.usl})
        if (v && *v >= lo - (hi - lo) && *v <= hi + (hi - lo)) {
            lo = std::min(lo, *v);
            hi = std::max(hi, *v);
        }
    // With no points, or all points equal, the range is opened by 1 each way before padding.
    if (!(hi > lo)) {
        lo -= 1;
        hi += 1;
    }
    double pad = (hi - lo) * 0.04;
    lo -= pad;
    hi += pad;
    auto y_of = [&](double v) { return top + (hi - v) / (hi - lo) * plot_height; };
    auto shows = [&](double v) { return v >= lo && v <= hi; };
    out += svg_head("individuals", "individuals, " + std::to_string(c.alarms.size()) + (c.alarms.size() == 1 ? " alarm" : " alarms"),
                    " data-n=\"" + std::to_string(c.n) + "\" data-alarms=\"" + std::to_string(c.alarms.size()) + "\"");
    grid(out, lo, hi);
    if (c.lsl && shows(*c.lsl))
        out += value_line(false, y_of(*c.lsl), "limit lsl", "LSL", *c.lsl);
    if (c.usl && shows(*c.usl))
        out += value_line(false, y_of(*c.usl), "limit usl", "USL", *c.usl);
    // stats sets center, UCL and LCL together, so a center implies the other two.
    if (l.center) {
        out += value_line(false, y_of(*l.center), "center", "center", *l.center);
        out += value_line(false, y_of(*l.ucl), "control ucl", "UCL", *l.ucl);
        out += value_line(false, y_of(*l.lcl), "control lcl", "LCL", *l.lcl);
    }
    series_line(out, c.values, lo, hi, [&](double v) { return l.center && (v > *l.ucl || v < *l.lcl); }, "values");
    // This is the same x mapping as series_line, so the rings sit on their points.
    double last = std::max(1.0, static_cast<double>(c.n) - 1);
    // The latest alarms, as many as a chart can show.
    constexpr size_t rings = 200;
    // Only the latest 200 alarms get rings. Alarms are stored in series order.
    for (size_t k = c.alarms.size() > rings ? c.alarms.size() - rings : 0; k < c.alarms.size(); k++) {
        const Alarm &a = c.alarms[k];
        out += "<circle class=\"alarm\" data-rule=\"" + std::to_string(a.rule) + "\" cx=\"" +
               html_fixed(left + static_cast<double>(a.index) / last * plot_width) + "\" cy=\"" + html_fixed(y_of(a.value)) +
               "\" r=\"5\"><title>" + html_escaped(alarm_text(a) + " (rule " + std::to_string(a.rule) + ") at " + a.serial) + "</title></circle>\n";
    }
    out += "<text class=\"tick\" x=\"" + html_fixed(left + plot_width) + "\" y=\"" + html_fixed(chart_height - 4) +
           "\" text-anchor=\"end\">boards in the order of their first run</text>\n</svg>\n";

    // Moving ranges: their mean and its upper limit, D4 = 3.267 times it.
    double top_range = 0;
    for (const auto &[at, v] : c.ranges.points)
        top_range = std::max(top_range, v);
    // With no mean moving range, the range UCL is 0 and no lines are drawn. rhi keeps a floor of
    // 1e-12 and 5 % headroom, and the range axis starts at zero.
    double mr_ucl = l.mr_mean ? 3.267 * *l.mr_mean : 0;
    double rhi = std::max({top_range, mr_ucl, 1e-12}) * 1.05;
    auto ry = [&](double v) { return top + (rhi - v) / rhi * plot_height; };
    out += svg_head("ranges", "moving ranges", "");
    grid(out, 0, rhi);
    if (l.mr_mean) {
        out += value_line(false, ry(*l.mr_mean), "center", "mean", *l.mr_mean);
        out += value_line(false, ry(mr_ucl), "control ucl", "UCL", mr_ucl);
    }
    series_line(out, c.ranges, 0, rhi, [&](double v) { return l.mr_mean && v > mr_ucl; }, "values");
    out += "</svg>\n";
}

void pareto(std::string &out, const Stats &s)
{
    if (s.pareto.empty()) {
        out += "<p>No failing test on a first run.</p>\n";
        return;
    }
    // Bars get the 240 px left between the label column and the count text. They are scaled to the
    // first row's count, which is the largest because the rows are sorted by count.
    const double width = 900, label = 420, row = 22, head = 8;
    double height = head + row * static_cast<double>(s.pareto.size()) + 8;
    int highest = s.pareto.front().count;
    out += "<svg class=\"pareto\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + html_fixed(width, 0) + " " + html_fixed(height, 0) +
           "\" width=\"" + html_fixed(width, 0) + "\" height=\"" + html_fixed(height, 0) + "\">\n";
    double y = head;
    for (const auto &p : s.pareto) {
        std::string name = p.test + ": " + p.reason;
        // A name over 64 bytes is cut to 61 with "...". The full name stays in the tooltip.
        if (name.size() > 64)
            name = name.substr(0, 61) + "...";
        double w = (width - label - 240) * p.count / highest;
        out += "<text class=\"label\" x=\"" + html_fixed(label - 8) + "\" y=\"" + html_fixed(y + 15) + "\" text-anchor=\"end\"><title>" +
               html_escaped(p.test + ": " + p.reason) + "</title>" + html_escaped(name) + "</text>";
        out += "<rect class=\"bar\" data-count=\"" + std::to_string(p.count) + "\" x=\"" + html_fixed(label) + "\" y=\"" + html_fixed(y + 3) +
               "\" width=\"" + html_fixed(std::max(1.0, w)) + "\" height=\"" + html_fixed(row - 6) + "\"/>";
        out += "<text class=\"tick\" x=\"" + html_fixed(label + w + 6) + "\" y=\"" + html_fixed(y + 15) + "\">" + std::to_string(p.count) +
               " (" + html_fixed(p.percent) + " %, cumulative " + html_fixed(p.cumulative_percent) + " %)</text>\n";
        y += row;
    }
    out += "</svg>\n";
}

std::string limit_title(const std::string &test, const std::string &measurement, const std::string &statistic, const std::string &unit)
{
    // The statistic is shown only when it is not "value", and the unit only when it is given.
    return html_escaped(test) + ": " + html_escaped(measurement) + (statistic == "value" ? "" : " " + html_escaped(statistic)) +
           (unit.empty() ? "" : " (" + html_escaped(unit) + ")");
}

void stations(std::string &out, const Stats &s)
{
    out += "<h2>Stations compared</h2>\n";
    if (s.stations.empty()) {
        out += "<p>No limit with boards of two stations or more.</p>\n";
        return;
    }
    out += "<p class=\"note\">Each station's boards (by their first run) against the line: the offset of their mean from the "
           "line's mean, with its 95&nbsp;% interval. A station whose interval leaves out 0 is flagged.</p>\n"
           "<table class=\"cap stations\"><thead><tr><th>limit</th><th>station</th><th>n</th><th>mean</th><th>offset</th>"
           "<th>95&nbsp;% interval</th><th></th></tr></thead><tbody>\n";
    // Each station's offset is one row under its limit. A flagged row gets the highlight class,
    // and an empty station name shows as "-".
    for (const auto &c : s.stations)
        for (const auto &o : c.stations)
            out += std::string("<tr") + (o.flagged ? " class=\"flagged\"" : "") + "><td>" + limit_title(c.test, c.measurement, c.statistic, c.unit) +
                   "</td><td>" + html_escaped(o.station.empty() ? "-" : o.station) + "</td><td>" + std::to_string(o.n) + "</td><td>" +
                   number_text(o.mean) + "</td><td>" + number_text(o.offset) + "</td><td>" +
                   (o.low ? number_text(*o.low) + " to " + number_text(*o.high) : "-") + "</td><td>" + (o.flagged ? "flagged" : "") +
                   "</td></tr>\n";
    out += "</tbody></table>\n";
}

void control(std::string &out, const Stats &s)
{
    out += "<h2>Control charts</h2>\n<p class=\"note\">Individuals and moving ranges of each board's first-run value, in time order; "
           "center and control limits (3&sigma;, &sigma; the mean moving range / 1.128) from the baseline, the plan's limits beside them; "
           "rules " + rules_chosen_text(s.wanted) + ".</p>\n";
    for (const auto &c : s.control) {
        out += "<figure class=\"control\" data-test=\"" + html_escaped(c.test) + "\" data-measurement=\"" + html_escaped(c.measurement) +
               "\" data-statistic=\"" + html_escaped(c.statistic) + "\"><h3>" + limit_title(c.test, c.measurement, c.statistic, c.unit) +
               " &mdash; " +
               (c.limits.center ? "center " + number_text(*c.limits.center) + ", UCL " + number_text(*c.limits.ucl) + ", LCL " +
                                      number_text(*c.limits.lcl) + " (baseline " + std::to_string(c.baseline_n) + " points, rules " +
                                      rules_text(c.rules) + ")"
                                : html_escaped(c.note)) +
               "</h3><div class=\"charts\">\n";
        // A chart with no values gets its heading and note but no SVG.
        if (c.n > 0)
            control_charts(out, c);
        out += "</div>\n";
        if (!c.alarms.empty()) {
            out += "<ul class=\"alarms\">";
            constexpr size_t listed = 20;
            // Up to 20 alarms are listed, newest first, read from the end. Any beyond that are
            // only counted as earlier. Rule 1 reads "at"; other rules read "since".
            for (size_t k = 0; k < c.alarms.size() && k < listed; k++) {
                const Alarm &a = c.alarms[c.alarms.size() - 1 - k];
                out += "<li data-rule=\"" + std::to_string(a.rule) + "\">" + html_escaped(alarm_text(a)) + " (rule " + std::to_string(a.rule) +
                       ") " + (a.rule == 1 ? "at " : "since ") + html_escaped(a.serial) + ", station " +
                       html_escaped(a.station.empty() ? "-" : a.station) + ", " + html_escaped(a.at) + "</li>";
            }
            if (c.alarms.size() > listed)
                out += "<li>and " + std::to_string(c.alarms.size() - listed) + " earlier alarms</li>";
            out += "</ul>\n";
        }
        out += "</figure>\n";
    }
}

// The class names here are the ones the tables and SVG elements above use. The page carries all of
// its styling inline.
const char *const style = R"(body{font:14px/1.4 sans-serif;margin:24px;color:#222;max-width:1120px}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 6px}h3{font-size:14px;margin:18px 0 4px}
table.figures td{padding:1px 14px 1px 0}table.figures td.num{text-align:right;font-weight:bold}
table.cap{border-collapse:collapse;font-size:13px}table.cap th,table.cap td{border-bottom:1px solid #ddd;padding:3px 8px;text-align:right}
table.cap th:first-child,table.cap td:first-child{text-align:left}table.cap tr.poor td{background:#fff3f3}
.note{color:#666}.charts{display:flex;flex-wrap:wrap;gap:8px}figure{margin:14px 0}
svg{display:block;max-width:100%;height:auto}
svg .frame{fill:none;stroke:#999}svg .grid{stroke:#eee}svg .tick,svg .mark,svg .label{font-size:11px;fill:#444}
svg .title{font-size:12px;font-weight:bold;fill:#222}
svg .bin{fill:#1f77b4}svg .bar{fill:#d62728}
svg .limit{stroke:#d62728;stroke-width:2}svg .mean{stroke:#333;stroke-width:1.5;stroke-dasharray:5 3}
svg .sigma{stroke:#ff7f0e;stroke-width:1.2;stroke-dasharray:3 3}
svg .values{fill:none;stroke:#1f77b4;stroke-width:1}svg .point{fill:#1f77b4}svg .point.out{fill:#d62728}
svg .center{stroke:#2ca02c;stroke-width:1.5}svg .control{stroke:#ff7f0e;stroke-width:1.5;stroke-dasharray:6 3}
svg .alarm{fill:none;stroke:#d62728;stroke-width:2}
table.cap tr.flagged td{background:#fff3f3;font-weight:bold}ul.alarms{margin:4px 0 0 0}
)";

} // namespace

void write_stats_html(FILE *file, const Stats &s, const std::string &shown)
{
    // The whole page is built in memory and written in one fwrite.
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>quillbench stats</title>\n<style>" +
           std::string(style) + "</style></head><body>\n";
    out += "<h1>quillbench stats</h1>\n<p>" + html_escaped(shown) + ": " + html_escaped(filter_text(s.filter)) + "; made " +
           html_escaped(now_time()) + "</p>\n";
    out += "<table class=\"figures\">";
    // name and note are inserted without escaping. Every call below passes fixed text or numbers.
    auto figure = [&](const char *id, const std::string &name, const std::string &value, const std::string &note) {
        out += std::string("<tr><td>") + name + "</td><td class=\"num\" id=\"" + id + "\">" + value + "</td><td class=\"note\">" +
               note + "</td></tr>";
    };
    std::string of_boards = " of " + std::to_string(s.boards) + " boards";
    figure("boards", "boards", std::to_string(s.boards), "distinct serials with a run taken");
    figure("first_pass_yield", "first-pass yield", percent(s.first_pass_yield),
           std::to_string(s.first_pass_boards) + of_boards + " passed their first run");
    figure("final_yield", "final yield", percent(s.final_yield), std::to_string(s.final_pass_boards) + of_boards + " passed their last run");
    figure("retest_rate", "retest rate", percent(s.retest_rate),
           std::to_string(s.retested_boards) + of_boards + " were tested more than once");
    figure("marginal_boards", "marginal boards", std::to_string(s.marginal_boards),
           "their last run had a result inside a guard band");
    figure("runs", "runs counted", std::to_string(s.runs), "");
    figure("error_runs", "error runs", std::to_string(s.error_runs), "did not pass");
    figure("runs_without_serial", "runs without a serial", std::to_string(s.runs_without_serial), "counted apart");
    out += "</table>\n";

    out += "<h2>Failures on first runs</h2>\n";
    pareto(out, s);
    if (!s.retries.empty()) {
        out += "<h2>Tests that may run again</h2>\n<table class=\"cap\"><thead><tr><th>test</th><th>runs</th>"
               "<th>first-attempt yield</th><th>retried</th><th>passed after a retry</th></tr></thead><tbody>\n";
        // The first-attempt yield is the first-attempt passes over the rows counted for that test.
        for (const auto &r : s.retries)
            out += "<tr><td>" + html_escaped(r.test) + "</td><td>" + std::to_string(r.runs) + "</td><td>" +
                   percent(static_cast<double>(r.first_attempt_passed) / r.runs) + "</td><td>" + std::to_string(r.retried) +
                   "</td><td>" + std::to_string(r.passed_after_retry) + "</td></tr>\n";
        out += "</tbody></table>\n";
    }

    out += "<h2>Capability</h2>\n";
    if (s.capability.empty()) {
        out += "<p>No limited measurement.</p>\n";
    } else {
        out += "<p class=\"note\">One value per board, from its first run; standard deviation of the sample (n&minus;1).</p>\n"
               "<table class=\"cap\"><thead><tr><th>limit</th><th>n</th><th>mean</th><th>stddev</th><th>min</th><th>max</th>"
               "<th>out</th><th>LSL</th><th>USL</th><th>Cp</th><th>Cpk</th></tr></thead><tbody>\n";
        for (const auto &c : s.capability) {
            auto opt = [](const std::optional<double> &v) { return v ? number_text(*v) : std::string("-"); };
            // A row is marked poor when its Cpk is below 1.33 or any value fell outside the
            // limits.
            bool poor = (c.cpk && *c.cpk < 1.33) || c.out_of_limits > 0;
            out += std::string("<tr") + (poor ? " class=\"poor\"" : "") + "><td>" + html_escaped(c.test + " " + c.measurement) +
                   (c.statistic == "value" ? "" : " " + html_escaped(c.statistic)) + (c.unit.empty() ? "" : " (" + html_escaped(c.unit) + ")") +
                   "</td><td>" + std::to_string(c.n) + "</td><td>" + number_text(c.mean) + "</td><td>" +
                   (c.n > 1 ? number_text(c.stddev) : "-") + "</td><td>" + number_text(c.min) + "</td><td>" + number_text(c.max) +
                   "</td><td>" + std::to_string(c.out_of_limits) + "</td><td>" + opt(c.lsl) + "</td><td>" + opt(c.usl) +
                   "</td><td>" + (c.cp ? html_fixed(*c.cp, 2) : "-") + "</td><td>" + (c.cpk ? html_fixed(*c.cpk, 2) : html_escaped(c.note)) +
                   "</td></tr>\n";
        }
        out += "</tbody></table>\n";
        // After the table, each limit gets a figure with its histogram and its trend side by side.
        for (const auto &c : s.capability) {
            out += "<figure class=\"capability\" data-test=\"" + html_escaped(c.test) + "\" data-measurement=\"" + html_escaped(c.measurement) +
                   "\" data-statistic=\"" + html_escaped(c.statistic) + "\"><h3>" + html_escaped(c.test) + ": " + html_escaped(c.measurement) +
                   (c.statistic == "value" ? "" : " " + html_escaped(c.statistic)) + (c.unit.empty() ? "" : " (" + html_escaped(c.unit) + ")") +
                   " &mdash; " + html_escaped(cpk_text(c)) + "</h3><div class=\"charts\">\n";
            histogram(out, c);
            trend(out, c);
            out += "</div></figure>\n";
        }
    }
    // The station comparison always appears, even when empty. The control charts appear only when
    // they were asked for.
    stations(out, s);
    if (s.wanted.control)
        control(out, s);
    out += "</body></html>\n";
    fwrite(out.data(), 1, out.size(), file);
}

} // namespace quillbench::store
