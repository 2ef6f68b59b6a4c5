// The rules of a control chart, and the quantile of Student's t that the
// comparison of stations takes its intervals from.
#include <cmath>

#include "internal.h"
#include "store.h"

namespace quillbench::store {

// The text becomes a bit set through rules_of_text, and zero means it named no rule, so empty or
// unrecognised text throws with the accepted forms rather than silently watching nothing.
unsigned rules_of(const std::string &text)
{
    unsigned rules = rules_of_text(text);
    if (rules == 0)
        throw StoreError("not a set of rules: " + text + " (give nelson, western-electric, or numbers 1 to 8 as in 1,2,5)");
    return rules;
}

std::string rule_name(int rule)
{
    switch (rule) {
    case 1: return "one point beyond 3 sigma";
    case 2: return "nine in a row on one side";
    case 3: return "six in a row rising or falling";
    case 4: return "fourteen in a row alternating";
    case 5: return "two of three beyond 2 sigma on one side";
    case 6: return "four of five beyond 1 sigma on one side";
    case 7: return "fifteen in a row within 1 sigma";
    case 8: return "eight in a row beyond 1 sigma on both sides";
    }
    // Numbers outside 1 to 8 fall through to a generic name, so an unexpected rule still prints
    // instead of failing.
    return "rule " + std::to_string(rule);
}

std::string alarm_text(const Alarm &a)
{
    // An empty side leaves the phrase off entirely; otherwise it reads, for example, " above the
    // center".
    std::string side = a.side.empty() ? "" : " " + a.side + " the center";
    switch (a.rule) {
    case 1: return "a point beyond 3 sigma" + side;
    case 2: return "9 in a row" + side;
    // Rule 3's side is "rising" or "falling", not a position against the center, so it is appended
    // bare.
    case 3: return "6 in a row " + a.side;
    case 4: return "14 in a row alternating";
    case 5: return "2 of 3 beyond 2 sigma" + side;
    case 6: return "4 of 5 beyond 1 sigma" + side;
    case 7: return "15 in a row within 1 sigma";
    case 8: return "8 in a row beyond 1 sigma on both sides";
    }
    return rule_name(a.rule);
}

std::string banner_text(const LimitAlarm &a)
{
    // The statistic is named only when it is not the plain value. Rule 1 marks a single point, so
    // the serial reads "at"; the other rules span a run of points, so it reads "since". An alarm
    // without a serial shows "?".
    return a.test + " " + a.measurement + (a.statistic == "value" ? "" : " " + a.statistic) + ": " + alarm_text(a.alarm) + " (rule " +
           std::to_string(a.alarm.rule) + ") " + (a.alarm.rule == 1 ? "at " : "since ") + (a.alarm.serial.empty() ? "?" : a.alarm.serial);
}

RuleWatch::RuleWatch(const ControlLimits &limits, unsigned rules) : limits_(limits), rules_(rules) {}

// Each call feeds the next point and leaves in fired only the rules that start to hold at it.
// Without both a center and a sigma, nothing is recorded and nothing fires.
void RuleWatch::add(double value, std::vector<std::pair<int, std::string>> &fired)
{
    fired.clear();
    if (!limits_.center || !limits_.sigma)
        return;
    // Fifteen slots cover the longest window, rule 7. n_ counts every point ever added, so (n_ - 1
    // - back) % 15 finds the point that many steps back, valid only while back is under both 15
    // and n_.
    size_t at = n_ % 15;
    z_[at] = (value - *limits_.center) / *limits_.sigma;
    value_[at] = value;
    n_++;
    // back 0 is this point, back 1 the one before, ...
    auto z = [&](size_t back) { return z_[(n_ - 1 - back) % 15]; };
    auto v = [&](size_t back) { return value_[(n_ - 1 - back) % 15]; };
    // Requiring count points keeps early calls from reading slots never written, so no window rule
    // can hold before it has enough history.
    auto all = [&](size_t count, auto &&test) {
        if (n_ < count)
            return false;
        for (size_t k = 0; k < count; k++)
            if (!test(k))
                return false;
        return true;
    };
    // Only points that exist are counted, so with 2 points a 3-point window simply counts 2.
    auto count_of = [&](size_t last, auto &&test) {
        size_t c = 0;
        for (size_t k = 0; k < last && k < n_; k++)
            c += test(k) ? 1 : 0;
        return c;
    };
    for (int rule = 1; rule <= 8; rule++) {
        bool holds = false;
        std::string side;
        switch (rule) {
        case 1:
            holds = std::fabs(z(0)) > 3;
            side = z(0) > 0 ? "above" : "below";
            break;
        case 2:
            if (all(9, [&](size_t k) { return z(k) > 0; }))
                holds = true, side = "above";
            else if (all(9, [&](size_t k) { return z(k) < 0; }))
                holds = true, side = "below";
            break;
        case 3:
            // Six values give five differences, and v(k + 1) reaches 5 back, hence n_ >= 6. Values
            // 1, 2, 3, 4, 5, 6 with 6 newest give v(0)=6 > v(1)=5 down to v(4)=2 > v(5)=1, which
            // is rising.
            if (all(5, [&](size_t k) { return n_ >= 6 && v(k) > v(k + 1); }))
                holds = true, side = "rising";
            else if (all(5, [&](size_t k) { return n_ >= 6 && v(k) < v(k + 1); }))
                holds = true, side = "falling";
            break;
        case 4:
            // Thirteen changes, each the other way from the one before.
            holds = all(12, [&](size_t k) {
                double newer = v(k) - v(k + 1), older = v(k + 1) - v(k + 2);
                return n_ >= 14 && newer * older < 0;
            });
            break;
        case 5:
            // Above is tested first. Two above and two below cannot both occur in three points, so
            // the order never hides a case.
            if (n_ >= 3 && count_of(3, [&](size_t k) { return z(k) > 2; }) >= 2)
                holds = true, side = "above";
            else if (n_ >= 3 && count_of(3, [&](size_t k) { return z(k) < -2; }) >= 2)
                holds = true, side = "below";
            break;
        case 6:
            if (n_ >= 5 && count_of(5, [&](size_t k) { return z(k) > 1; }) >= 4)
                holds = true, side = "above";
            else if (n_ >= 5 && count_of(5, [&](size_t k) { return z(k) < -1; }) >= 4)
                holds = true, side = "below";
            break;
        case 7:
            holds = all(15, [&](size_t k) { return std::fabs(z(k)) < 1; });
            break;
        case 8:
            // All eight points must lie outside 1 sigma, with at least one on each side, so eight
            // in a row above 1 sigma alone does not count.
            holds = all(8, [&](size_t k) { return std::fabs(z(k)) > 1; }) && count_of(8, [&](size_t k) { return z(k) > 1; }) > 0 &&
                    count_of(8, [&](size_t k) { return z(k) < -1; }) > 0;
            break;
        }
        // Rule n is bit n - 1, so a mask of 19 (bits 0, 1 and 4) watches rules 1, 2 and 5.
        bool wanted = (rules_ & (1u << (rule - 1))) != 0;
        // A rule fires only on the point where it starts to hold, not again while it keeps
        // holding, except rule 1, which fires on every point beyond 3 sigma.
        if (wanted && holds && (rule == 1 || !held_[rule]))
            fired.emplace_back(rule, holds ? side : "");
        // held_ is updated for unwatched rules too, so a rule switched on later would not fire on
        // a state that already held.
        held_[rule] = holds;
    }
}

namespace {

// The continued fraction of the regularized incomplete beta function
// (modified Lentz).
double beta_fraction(double a, double b, double x)
{
    // tiny replaces zeros and near-zeros before they are divided by, so the iteration never
    // divides by zero.
    constexpr double tiny = 1e-300;
    double c = 1, d = 1 - (a + b) * x / (a + 1);
    d = 1 / (std::fabs(d) < tiny ? tiny : d);
    double h = d;
    // Each pass applies one even and one odd term of the fraction. It stops when the odd step's
    // factor is within 1e-15 of 1, or after 500 passes.
    for (int m = 1; m <= 500; m++) {
        double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
        d = 1 + aa * d;
        c = 1 + aa / c;
        d = 1 / (std::fabs(d) < tiny ? tiny : d);
        c = std::fabs(c) < tiny ? tiny : c;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
        d = 1 + aa * d;
        c = 1 + aa / c;
        d = 1 / (std::fabs(d) < tiny ? tiny : d);
        c = std::fabs(c) < tiny ? tiny : c;
        double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < 1e-15)
            break;
    }
    return h;
}

double incomplete_beta(double a, double b, double x)
{
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    // front is x^a (1-x)^b / B(a,b), built in logarithms so that large a or b do not overflow the
    // gamma values.
    double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    // Below (a+1)/(a+b+2) the fraction converges quickly. Above it, the symmetry I_x(a,b) = 1 -
    // I_{1-x}(b,a) is used instead.
    if (x < (a + 1) / (a + b + 2))
        return front * beta_fraction(a, b, x) / a;
    return 1 - front * beta_fraction(b, a, 1 - x) / b;
}

} // namespace

double t_quantile(double p, double df)
{
    // P(T <= t) for t >= 0 is 1 - I(df / (df + t^2); df / 2, 1 / 2) / 2;
    // found by halving an interval that holds it.
    auto below = [&](double t) { return 1 - incomplete_beta(df / 2, 0.5, df / (df + t * t)) / 2; };
    // below(0) is exactly 0.5, so the search gives the non-negative quantile for p above 0.5. For
    // p at or below 0.5 it closes toward 0.
    double lo = 0, hi = 1;
    // hi doubles until it brackets p. For df 10 and p 0.975: below(1) ≈ 0.83, below(2) ≈ 0.963 and
    // below(4) exceeds 0.975, so hi = 4 and the halving settles near 2.228.
    while (below(hi) < p)
        hi *= 2;
    // Halving ends at a width of 1e-13 relative to hi, or after 200 steps.
    for (int i = 0; i < 200 && hi - lo > 1e-13 * hi; i++) {
        double mid = (lo + hi) / 2;
        (below(mid) < p ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

} // namespace quillbench::store
