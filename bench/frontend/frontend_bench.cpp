// Front-end cost per result line: a 30-minute batch at 1,000 lines/s (a
// six-axis stream, a magnetometer stream and three event sensors) fed
// through what quillbench does for each line (parse it, keep it, bring its
// test's measurements up to date) with a live table redrawn every 100 ms,
// then the end of the run (verdicts, limits, JSON and HTML). Against the
// least any reader does: split the lines and keep them. Prints the cost per
// line, the CPU share at 1,000 lines/s and the ratio.
//
//   frontend_bench [LINES] [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reports/html.h"
#include "run/limit_check.h"
#include "run/measurements.h"
#include "run/plan.h"
#include "reports/reports.h"
#include "run/result_line.h"

using namespace quillbench;
using Clock = std::chrono::steady_clock;

namespace {

const char *plan_text = R"([[test]]
program = "imustreamcheck"
pass = "values"
limits = { gyro_x = { mean = { min = -300, max = 300 } }, rate = { min = 40 }, gaps = { max = 0 } }
[[test]]
program = "magstreamcheck"
pass = "values"
[[test]]
program = "tiltcheck"
pass = "values"
[[test]]
program = "nearcheck"
pass = "values"
[[test]]
program = "lumcheck"
pass = "values"
)";

// The pipe's bytes: at 1,000 lines/s, 1/ms; mostly the six-axis stream.
std::string make_input(size_t lines)
{
    std::string out;
    char buf[160];
    for (size_t i = 0; i < lines; i++) {
        int v = static_cast<int>(i % 200) - 100;
        switch (i % 10) {
        case 0: snprintf(buf, sizeof buf, "2 0 (%d,%d,%d)\n", v, -v, 300); break;
        case 1: snprintf(buf, sizeof buf, "3 0 (%d,0,%d)\n", v * 9, 16000); break;
        case 2: snprintf(buf, sizeof buf, "%d 0 (%d)\n", i % 20 == 2 ? 4 : 5, v + 200); break;
        default:
            snprintf(buf, sizeof buf, "1 0 Gyro (%d,%d,%d),Accel (%d,%d,%d),timestamp : %lld\n", v, v / 2, -v, 900, -700,
                     16384 + v, 1700000000000000000LL + static_cast<long long>(i) * 1000000LL);
        }
        out += buf;
    }
    return out;
}

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char **argv)
{
    size_t lines = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1800000;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    Plan plan = parse_plan_text(plan_text, "bench");
    std::string input = make_input(lines);
    FILE *sink = fopen("/dev/null", "w");
    double best_front = 1e9, best_end = 1e9, best_base = 1e9, best_html = 1e9;
    for (int round = 0; round < rounds; round++) {
        // The least a reader does.
        auto b0 = Clock::now();
        std::vector<std::string> kept;
        for (size_t start = 0, nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1)
            kept.push_back(input.substr(start, nl - start));
        auto b1 = Clock::now();
        best_base = std::min(best_base, seconds(b0, b1));
        if (kept.size() != lines)
            return 1;

        // The front end.
        std::vector<TestState> tests(plan.tests.size());
        for (size_t i = 0; i < tests.size(); i++)
            tests[i].planned = &plan.tests[i];
        size_t shown = 0;
        auto f0 = Clock::now();
        size_t n = 0;
        for (size_t start = 0, nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1, n++) {
            ResultLine r = parse_result_line(input.substr(start, nl - start));
            TestState &t = tests[static_cast<size_t>(r.id - 1)];
            t.add_line(r, static_cast<double>(n) / 1000);
            if (n % 100 == 99) // the live table, every 100 ms
                for (const auto &each : tests)
                    shown += live_value(each).size();
        }
        auto f1 = Clock::now();
        RunOutcome outcome;
        outcome.elapsed = static_cast<double>(lines) / 1000;
        for (auto &t : tests) {
            t.passed = true;
            apply_limits(t);
        }
        auto h0 = Clock::now();
        write_html(sink, plan, tests, outcome);
        auto h1 = Clock::now();
        write_json(sink, plan, tests, outcome);
        auto f2 = Clock::now();
        best_html = std::min(best_html, seconds(h0, h1));
        best_front = std::min(best_front, seconds(f0, f1));
        best_end = std::min(best_end, seconds(f1, f2));
        if (shown == 0)
            return 1;
    }
    fclose(sink);
    double per_line = best_front / static_cast<double>(lines) * 1e9;
    double base_per_line = best_base / static_cast<double>(lines) * 1e9;
    printf("lines %zu (%.0f min at 1000 lines/s), best of %d rounds\n", lines, static_cast<double>(lines) / 60000, rounds);
    printf("front end: %.0f ns per line, %.2f%% of one core at 1000 lines/s\n", per_line, per_line * 1000 / 1e9 * 100);
    printf("end of run (limits, JSON, HTML): %.2f s, of which the HTML page %.2f s\n", best_end, best_html);
    printf("split and keep: %.0f ns per line\n", base_per_line);
    printf("ratio front end / split and keep: %.1f\n", per_line / base_per_line);
    printf("row: front end per result line: %.0f ns, %.2f%% of a core at 1000 lines/s | split and keep: %.0f ns | %.1f | "
           "none set\n",
           per_line, per_line * 1000 / 1e9 * 100, base_per_line, per_line / base_per_line);
    return 0;
}
