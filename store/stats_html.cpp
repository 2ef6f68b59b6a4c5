// The figures of `quillbench stats --html` as one self-contained page:
// the yields, the failures as Pareto bars, and per limited measurement a
// histogram against its limits and a trend in time order with its limits
// and mean +- 3 sigma. Inline SVG and CSS only; nothing to fetch.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal.h"
#include "store.h"
#include "lib/lib.h"

namespace quillbench::store {

namespace {

std::string percent(const std::optional<double> &fraction)
{
    return fraction ? html_fixed(*fraction * 100) + " %" : "-";
}

std::string cpk_text(const Capability &c)
{
    if (c.cpk)
        return "Cpk " + html_fixed(*c.cpk, 2);
    return "Cpk: " + c.note;
}

// A tick's label with as many decimals as its step needs (16443.5 next to
// 16444, not 16444 twice).
std::string tick_text(double v, double step)
{
    int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    return html_fixed(std::fabs(v) < step * 1e-9 ? 0 : v, std::min(decimals, 6));
}

// The scale of a capability chart: the values, and the limits when they
// are near enough to show next to them (a far one is only named).
struct Scale {
    double lo, hi;
    bool shows(double v) const { return v >= lo && v <= hi; }
};

Scale scale_of(const Capability &c)
{
    double lo = c.min, hi = c.max;
    double span = std::max(hi - lo, std::max(1.0, std::fabs(hi)) * 1e-3);
    if (c.lsl && *c.lsl >= lo - 2 * span)
        lo = std::min(lo, *c.lsl);
    if (c.usl && *c.usl <= hi + 2 * span)
        hi = std::max(hi, *c.usl);
    if (c.n > 1 && c.stddev > 0) {
        lo = std::min(lo, c.mean - 3 * c.stddev);
        hi = std::max(hi, c.mean + 3 * c.stddev);
    }
    if (hi - lo < 1e-12) {
        lo -= 1;
        hi += 1;
    }
    double pad = (hi - lo) * 0.04;
    return {lo - pad, hi + pad};
}

constexpr double chart_width = 520, chart_height = 220, left = 56, right = 14, top = 26, bottom = 34;
constexpr double plot_width = chart_width - left - right, plot_height = chart_height - top - bottom;

std::string svg_head(const char *cls, const std::string &title, const std::string &data)
{
    return std::string("<svg class=\"") + cls + "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + html_fixed(chart_width, 0) +
           " " + html_fixed(chart_height, 0) + "\" width=\"" + html_fixed(chart_width, 0) + "\" height=\"" + html_fixed(chart_height, 0) + "\"" +
           data + ">\n<text class=\"title\" x=\"" + html_fixed(left) + "\" y=\"16\">" + html_escaped(title) + "</text>\n<rect class=\"frame\" x=\"" +
           html_fixed(left) + "\" y=\"" + html_fixed(top) + "\" width=\"" + html_fixed(plot_width) + "\" height=\"" + html_fixed(plot_height) + "\"/>\n";
}

// A vertical (histogram) or horizontal (trend) line across the plot at
// value v, with its name.
std::string value_line(bool vertical, double at, const char *cls, const std::string &label, double v)
{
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
    std::string out;
    if (c.lsl && !s.shows(*c.lsl))
        out += "LSL " + number_text(*c.lsl) + " ";
    if (c.usl && !s.shows(*c.usl))
        out += "USL " + number_text(*c.usl) + " ";
    return out.empty() ? "" : out + "(off the chart)";
}

void histogram(std::string &out, const Capability &c)
{
    Scale s = scale_of(c);
    int bins = std::clamp(static_cast<int>(std::ceil(std::sqrt(c.n))), 5, 30);
    double width = (c.max - c.min) / bins;
    std::vector<int> counts(static_cast<size_t>(bins), 0);
    for (const auto &v : c.values) {
        int b = width > 0 ? static_cast<int>((v.value - c.min) / width) : bins / 2;
        counts[static_cast<size_t>(std::clamp(b, 0, bins - 1))]++;
    }
    int highest = *std::max_element(counts.begin(), counts.end());
    auto x_of = [&](double v) { return left + (v - s.lo) / (s.hi - s.lo) * plot_width; };
    out += svg_head("histogram", "values of " + std::to_string(c.n) + (c.n == 1 ? " board, " : " boards, ") + cpk_text(c),
                    " data-n=\"" + std::to_string(c.n) + "\"" + (c.cpk ? " data-cpk=\"" + html_fixed(*c.cpk, 3) + "\"" : ""));
    // Bins as wide as the data's spread allows; one bar when all values are equal.
    double bar_lo = c.min, bar_step = width > 0 ? width : 0;
    for (int b = 0; b < bins; b++) {
        if (counts[static_cast<size_t>(b)] == 0)
            continue;
        double x0 = bar_step > 0 ? x_of(bar_lo + b * bar_step) : x_of(c.min) - 4;
        double x1 = bar_step > 0 ? x_of(bar_lo + (b + 1) * bar_step) : x_of(c.min) + 4;
        double h = plot_height * counts[static_cast<size_t>(b)] / highest;
        out += "<rect class=\"bin\" data-count=\"" + std::to_string(counts[static_cast<size_t>(b)]) + "\" x=\"" + html_fixed(x0) +
               "\" y=\"" + html_fixed(top + plot_height - h) + "\" width=\"" + html_fixed(std::max(1.0, x1 - x0 - 1)) + "\" height=\"" +
               html_fixed(h) + "\"/>\n";
    }
    out += "<text class=\"tick\" x=\"" + html_fixed(left - 6) + "\" y=\"" + html_fixed(top + 8) + "\" text-anchor=\"end\">" +
           std::to_string(highest) + "</text><text class=\"tick\" x=\"" + html_fixed(left - 6) + "\" y=\"" + html_fixed(top + plot_height) +
           "\" text-anchor=\"end\">0</text>\n";
    double step = tick_step(s.hi - s.lo);
    for (double v = std::ceil(s.lo / step) * step; v <= s.hi; v += step)
        out += "<text class=\"tick\" x=\"" + html_fixed(x_of(v)) + "\" y=\"" + html_fixed(top + plot_height + 14) +
               "\" text-anchor=\"middle\">" + tick_text(v, step) + "</text>\n";
    out += value_line(true, x_of(c.mean), "mean", "mean", c.mean);
    if (c.lsl && s.shows(*c.lsl))
        out += value_line(true, x_of(*c.lsl), "limit lsl", "LSL", *c.lsl);
    if (c.usl && s.shows(*c.usl))
        out += value_line(true, x_of(*c.usl), "limit usl", "USL", *c.usl);
    out += "<text class=\"tick\" x=\"" + html_fixed(left + plot_width) + "\" y=\"" + html_fixed(chart_height - 4) + "\" text-anchor=\"end\">" +
           html_escaped(far_limits(c, s)) + (c.unit.empty() ? "" : " " + html_escaped(c.unit)) + "</text>\n</svg>\n";
}

void trend(std::string &out, const Capability &c)
{
    Scale s = scale_of(c);
    std::vector<double> at, values, shown_at, shown;
    for (size_t i = 0; i < c.values.size(); i++) {
        at.push_back(static_cast<double>(i));
        values.push_back(c.values[i].value);
    }
    // A long series keeps its shape in about 1,000 points.
    decimate(at, values, 500, shown_at, shown);
    double last = std::max(1.0, static_cast<double>(c.values.size() - 1));
    auto x_of = [&](double i) { return left + i / last * plot_width; };
    auto y_of = [&](double v) { return top + (s.hi - v) / (s.hi - s.lo) * plot_height; };
    out += svg_head("trend", "in time order, " + c.values.front().at.substr(0, 10) + " to " +
                                 c.values.back().at.substr(0, 10), "");
    double step = tick_step(s.hi - s.lo);
    for (double v = std::ceil(s.lo / step) * step; v <= s.hi; v += step)
        out += "<line class=\"grid\" x1=\"" + html_fixed(left) + "\" x2=\"" + html_fixed(left + plot_width) + "\" y1=\"" + html_fixed(y_of(v)) +
               "\" y2=\"" + html_fixed(y_of(v)) + "\"/><text class=\"tick\" x=\"" + html_fixed(left - 6) + "\" y=\"" + html_fixed(y_of(v) + 4) +
               "\" text-anchor=\"end\">" + tick_text(v, step) + "</text>\n";
    if (c.lsl && s.shows(*c.lsl))
        out += value_line(false, y_of(*c.lsl), "limit lsl", "LSL", *c.lsl);
    if (c.usl && s.shows(*c.usl))
        out += value_line(false, y_of(*c.usl), "limit usl", "USL", *c.usl);
    out += value_line(false, y_of(c.mean), "mean", "mean", c.mean);
    if (c.n > 1 && c.stddev > 0) {
        out += value_line(false, y_of(c.mean + 3 * c.stddev), "sigma", "+3σ", c.mean + 3 * c.stddev);
        out += value_line(false, y_of(c.mean - 3 * c.stddev), "sigma", "−3σ", c.mean - 3 * c.stddev);
    }
    std::string points;
    for (size_t i = 0; i < shown.size(); i++)
        points += (i ? " " : "") + html_fixed(x_of(shown_at[i])) + "," + html_fixed(y_of(shown[i]));
    out += "<polyline class=\"values\" data-points=\"" + std::to_string(shown.size()) + "\" data-values=\"" +
           std::to_string(c.values.size()) + "\" points=\"" + points + "\"/>\n";
    // Few enough boards for a dot each, named by its serial on hover.
    if (c.values.size() <= 200)
        for (size_t i = 0; i < c.values.size(); i++) {
            const CapabilityValue &v = c.values[i];
            bool out_of = (c.lsl && v.value < *c.lsl) || (c.usl && v.value > *c.usl);
            out += "<circle class=\"point" + std::string(out_of ? " out" : "") + "\" cx=\"" + html_fixed(x_of(static_cast<double>(i))) +
                   "\" cy=\"" + html_fixed(y_of(v.value)) + "\" r=\"2.5\"><title>" + html_escaped(v.serial) + ", " + html_escaped(v.at) + ": " +
                   number_text(v.value) + "</title></circle>\n";
        }
    out += "<text class=\"tick\" x=\"" + html_fixed(left + plot_width) + "\" y=\"" + html_fixed(chart_height - 4) +
           "\" text-anchor=\"end\">boards in the order of their first run</text>\n</svg>\n";
}

void pareto(std::string &out, const Stats &s)
{
    if (s.pareto.empty()) {
        out += "<p>No failing test on a first run.</p>\n";
        return;
    }
    const double width = 900, label = 420, row = 22, head = 8;
    double height = head + row * static_cast<double>(s.pareto.size()) + 8;
    int highest = s.pareto.front().count;
    out += "<svg class=\"pareto\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + html_fixed(width, 0) + " " + html_fixed(height, 0) +
           "\" width=\"" + html_fixed(width, 0) + "\" height=\"" + html_fixed(height, 0) + "\">\n";
    double y = head;
    for (const auto &p : s.pareto) {
        std::string name = p.test + ": " + p.reason;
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
)";

} // namespace

void write_stats_html(FILE *file, const Stats &s, const std::string &shown)
{
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>quillbench stats</title>\n<style>" +
           std::string(style) + "</style></head><body>\n";
    out += "<h1>quillbench stats</h1>\n<p>" + html_escaped(shown) + ": " + html_escaped(filter_text(s.filter)) + "; made " +
           html_escaped(now_time()) + "</p>\n";
    out += "<table class=\"figures\">";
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
    figure("runs", "runs counted", std::to_string(s.runs), "");
    figure("error_runs", "error runs", std::to_string(s.error_runs), "did not pass");
    figure("runs_without_serial", "runs without a serial", std::to_string(s.runs_without_serial), "counted apart");
    out += "</table>\n";

    out += "<h2>Failures on first runs</h2>\n";
    pareto(out, s);

    out += "<h2>Capability</h2>\n";
    if (s.capability.empty()) {
        out += "<p>No limited measurement.</p>\n";
    } else {
        out += "<p class=\"note\">One value per board, from its first run; standard deviation of the sample (n&minus;1).</p>\n"
               "<table class=\"cap\"><thead><tr><th>limit</th><th>n</th><th>mean</th><th>stddev</th><th>min</th><th>max</th>"
               "<th>out</th><th>LSL</th><th>USL</th><th>Cp</th><th>Cpk</th></tr></thead><tbody>\n";
        for (const auto &c : s.capability) {
            auto opt = [](const std::optional<double> &v) { return v ? number_text(*v) : std::string("-"); };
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
    out += "</body></html>\n";
    fwrite(out.data(), 1, out.size(), file);
}

} // namespace quillbench::store
