// Text for HTML pages: the run's page and the store's statistics page.
#include "lib.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace quillbench {

std::string html_escaped(const std::string &text)
{
    std::string out;
    // Bytes are read as unsigned so that UTF-8 bytes of 0x80 and above skip the control test and
    // are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // Only bytes below 0x20 are replaced; DEL (0x7f) is copied as it is.
            if (c < 0x20 && c != '\n' && c != '\t')
                out += '?';
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

std::string html_fixed(double v, int decimals)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

double tick_step(double span)
{
    // Example: span 37 gives raw 7.4, power 1 and f 7.4, so the step is 5; span 800 gives raw 160,
    // power 100 and f 1.6, so the step is 200.
    double raw = span / 5;
    double power = std::pow(10, std::floor(std::log10(raw)));
    double f = raw / power;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

void decimate(const std::vector<double> &at, const std::vector<double> &values, size_t buckets, std::vector<double> &out_at,
              std::vector<double> &out_values)
{
    out_at.clear();
    out_values.clear();
    size_t n = std::min(at.size(), values.size());
    // Each bucket yields at most two points, so a series no longer than that comes back whole;
    // this also keeps empty and one-sample input away from front() below.
    if (n <= 2 * buckets) {
        out_at.assign(at.begin(), at.begin() + static_cast<long>(n));
        out_values.assign(values.begin(), values.begin() + static_cast<long>(n));
        return;
    }
    double t0 = at.front(), t1 = at[n - 1];
    double slice = (t1 - t0) / static_cast<double>(buckets);
    size_t i = 0;
    for (size_t b = 0; b < buckets && i < n; b++) {
        // The last bucket has no upper bound, so rounding in t0 + slice * buckets cannot leave the
        // final samples out.
        double end = b + 1 == buckets ? INFINITY : t0 + slice * static_cast<double>(b + 1);
        size_t lo = i, hi = i, first = i;
        // i == first makes every bucket take at least one sample, so a slice with no samples in it
        // still takes the next one and i keeps advancing.
        for (; i < n && (at[i] < end || i == first); i++) {
            if (values[i] < values[lo])
                lo = i;
            if (values[i] > values[hi])
                hi = i;
        }
        // The two extremes go out in time order; when the lowest and the highest are the same
        // sample, it is pushed once.
        size_t a = std::min(lo, hi), c = std::max(lo, hi);
        out_at.push_back(at[a]);
        out_values.push_back(values[a]);
        if (c != a) {
            out_at.push_back(at[c]);
            out_values.push_back(values[c]);
        }
    }
    // The line spans the whole series.
    if (out_at.front() != at.front()) {
        out_at.insert(out_at.begin(), at.front());
        out_values.insert(out_values.begin(), values.front());
    }
    if (out_at.back() != at[n - 1]) {
        out_at.push_back(at[n - 1]);
        out_values.push_back(values[n - 1]);
    }
}

} // namespace quillbench
