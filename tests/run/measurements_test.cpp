// Measurements from result lines, and limits on them in the plan and in the
// verdict.
#include "run/run.h"
#include "run/measurements.h"
#include "run/plan.h"
#include "run/results.h"
#include "lib/lib.h"
#include "reports/reports.h"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillbench;

namespace {

// One planned test named after its program, and a state whose planned pointer refers to it, so a
// Fixture must stay where it was constructed.
struct Fixture {
    TestSpec test;
    TestState state;

    explicit Fixture(const std::string &program, std::vector<std::string> args = {})
    {
        test.program = program;
        test.name = program;
        test.args = std::move(args);
        state.planned = &test;
    }
    // Appends a valid result line arriving at time at; empty text leaves has_text false.
    void line(double at, int status, const std::string &text)
    {
        ResultLine r;
        r.valid = true;
        r.status = status;
        r.has_text = !text.empty();
        r.text = text;
        state.add_line(r, at);
    }
    // Recomputes all measurements from the state on each call and returns the first of that name;
    // a name the program lacks throws and fails the test.
    Measurement get(const std::string &name)
    {
        for (const auto &m : measure(state))
            if (m.name == name)
                return m;
        throw std::runtime_error("no measurement " + name);
    }
};

// Builds one six-axis report with gyro y and z fixed at -2 and 3 and the given timestamp.
std::string imu_text(int gx, int ax, int ay, int az, long long stamp)
{
    return "Gyro (" + std::to_string(gx) + ",-2,3),Accel (" + std::to_string(ax) + "," + std::to_string(ay) + "," +
           std::to_string(az) + "),timestamp : " + std::to_string(stamp);
}

TEST(MeasureTest, SixAxisReportsGiveAxesNormRateAndGaps)
{
    // A full path still selects the imustreamcheck measurements.
    Fixture f("/opt/qb/bin/imustreamcheck");
    // Reports 10 records apart at 1 kHz: 10 ms, but one report comes 30 ms
    // after the one before (a gap) and one arrives with no usable number.
    long long stamps[] = {1000000000, 1010000000, 1020000000, 1050000000, 1060000000};
    for (int i = 0; i < 5; i++)
        f.line(0.5 + 0.1 * i, 0, imu_text(i, 3, 4, 12 + i % 2, stamps[i]));
    // A report whose timestamp is not a number adds to no axis, which keeps the gyro count at 5,
    // yet it still counts as a value.
    f.line(1.0, 0, "Gyro (1,2,3),Accel (4,5,6),timestamp : x");
    f.line(1.1, 1, "");

    Measurement gx = f.get("gyro_x");
    EXPECT_EQ(gx.unit, "counts");
    EXPECT_EQ(gx.count, 5);
    EXPECT_EQ(gx.min, 0);
    EXPECT_EQ(gx.max, 4);
    EXPECT_DOUBLE_EQ(gx.value, 2);
    EXPECT_DOUBLE_EQ(gx.stddev, std::sqrt(2.0)); // population: (4+1+0+1+4)/5
    EXPECT_EQ(gx.last, 4);
    EXPECT_DOUBLE_EQ(f.get("accel_y").mean, 4);
    Measurement norm = f.get("accel_norm");
    // The norm is sqrt(9+16+144) = 13 when z is 12 and sqrt(9+16+169) = sqrt(194) when z is 13.
    EXPECT_DOUBLE_EQ(norm.min, 13);                // (3,4,12)
    EXPECT_DOUBLE_EQ(norm.max, std::sqrt(194.0)); // (3,4,13)

    Measurement rate = f.get("rate");
    EXPECT_EQ(rate.unit, "Hz");
    // Four intervals between five timestamps, 10, 10, 30 and 10 ms, each carrying 10 records, give
    // 1000, 1000, 333.3 and 1000 Hz.
    EXPECT_EQ(rate.count, 4);
    EXPECT_NEAR(rate.max, 1000, 1e-6);
    EXPECT_NEAR(rate.min, 1000.0 / 3, 1e-6);
    // Only the 30 ms interval exceeds 1.8 times the 10 ms median, 18 ms.
    EXPECT_DOUBLE_EQ(f.get("gaps").value, 1);
    EXPECT_DOUBLE_EQ(f.get("values").value, 6); // status-0 lines, the unreadable one too
    Measurement interval = f.get("report_interval");
    EXPECT_EQ(interval.unit, "s");
    // The interval is measured on arrival times, so the five readable lines at 0.5 to 0.9 s give
    // four intervals of 0.1 s; the unreadable line at 1.0 s is not among them.
    EXPECT_EQ(interval.count, 4);
    EXPECT_NEAR(interval.mean, 0.1, 1e-9);
}

TEST(MeasureTest, GapsAreIntervalsLongerThanOneAndEightTenthsOfTheMedian)
{
    // Intervals 10, 10, 10, 19 and 100 ms: the median is 10 ms (the mean,
    // 29.8 ms, would find one gap).
    Fixture f("imustreamcheck");
    long long at = 0;
    for (long long step : {0LL, 10LL, 10LL, 10LL, 19LL, 100LL}) {
        at += step * 1000000;
        // Every line arrives at 0, so gaps are judged only by the timestamps in the text.
        f.line(0, 0, imu_text(0, 0, 0, 0, at));
    }
    // The threshold is 1.8 times the 10 ms median, 18 ms, so the 19 ms and 100 ms intervals both
    // count.
    EXPECT_DOUBLE_EQ(f.get("gaps").value, 2);
}

TEST(MeasureTest, OtherProgramsTexts)
{
    // The modem prints 2n-113 for the strength n of its answer: 20 gives -73.
    Fixture modem("modemcheck");
    modem.line(1, 0, "single level=-73 dB");
    modem.line(5, 0, "test done");
    EXPECT_EQ(modem.get("signal_level").unit, "dBm");
    EXPECT_DOUBLE_EQ(modem.get("signal_level").value, -73);
    // The level is a single reading, not a series like the sensor axes.
    EXPECT_FALSE(modem.get("signal_level").series);

    Fixture tilt("tiltcheck");
    tilt.line(1, 0, "(-12,0,4)");
    tilt.line(2, 0, "(7,0,4)");
    // x takes -12 then 7, so its min is the first reading and last the second; arrivals at 1 and 2
    // s give an interval of 1 s.
    EXPECT_DOUBLE_EQ(tilt.get("x").min, -12);
    EXPECT_DOUBLE_EQ(tilt.get("x").last, 7);
    EXPECT_DOUBLE_EQ(tilt.get("report_interval").value, 1);

    Fixture light("lumcheck");
    light.line(1, 0, "(300)");
    light.line(2, 0, "(300,1)"); // not a report of this program
    EXPECT_EQ(light.get("value").count, 1);

    Fixture mag("magstreamcheck");
    mag.line(1, 0, "(3,-4,0)");
    // The field norm of (3,-4,0) is sqrt(9+16+0) = 5.
    EXPECT_DOUBLE_EQ(mag.get("field_norm").value, 5);

    Fixture flash("flashpoke");
    flash.line(1, 1, "exit status 255");
    // The exit status written on a status-1 line becomes the result value.
    EXPECT_DOUBLE_EQ(flash.get("result").value, 255);

    Fixture fill("fillverify", {"/data/f", "64"});
    fill.state.program.ended = fill.state.program.exited = true;
    fill.state.program.duration = 4;
    // The second argument, 64, over the 4 s duration gives a throughput of 16.
    EXPECT_DOUBLE_EQ(fill.get("throughput").value, 16);
    fill.state.program.code = 255; // a failed run measures no throughput
    EXPECT_FALSE(fill.get("throughput").measured);

    // A program quillbench does not know has no measurements at all.
    EXPECT_TRUE(measurements_of("mytool").empty());
}

// ---- limits ----------------------------------------------------------------------

std::string error_of(const std::string &text)
{
    try {
        parse_plan_text(text, "plan.toml");
    } catch (const PlanError &error) {
        return error.what();
    }
    return "<accepted>";
}

TEST(LimitTest, PlanTakesInlineAndTableLimits)
{
    Plan plan = parse_plan_text(R"([[test]]
program = "modemcheck"
limits = { signal_level = { min = -95, max = -51 } }

[[test]]
program = "imustreamcheck"
[test.limits]
gyro_x = { mean = { min = -50, max = 50 }, stddev = { max = 20 } }
[test.limits.rate]
min = 95.5
)",
                                "plan.toml");
    // The inline min and max on signal_level become one bound on its value statistic.
    ASSERT_EQ(plan.tests[0].limits.size(), 1u);
    const Bound &level = plan.tests[0].limits[0].bounds.at(0);
    EXPECT_EQ(level.of, Statistic::value);
    EXPECT_TRUE(level.has_min && level.has_max);
    EXPECT_EQ(level.min, -95);
    EXPECT_EQ(level.max, -51);

    const auto &imu = plan.tests[1].limits;
    ASSERT_EQ(imu.size(), 2u);
    EXPECT_EQ(imu[0].name, "gyro_x");
    ASSERT_EQ(imu[0].bounds.size(), 2u);
    // Bounds keep the order written, mean before stddev, and limits keep plan order, gyro_x before
    // rate.
    EXPECT_EQ(imu[0].bounds[0].of, Statistic::mean);
    EXPECT_EQ(imu[0].bounds[1].of, Statistic::stddev);
    EXPECT_FALSE(imu[0].bounds[1].has_min);
    EXPECT_EQ(imu[1].name, "rate");
    EXPECT_EQ(imu[1].bounds[0].min, 95.5);
}

TEST(LimitTest, PlanRefusesLimitsItCannotCheck)
{
    EXPECT_EQ(error_of("[[test]]\nprogram = \"spincheck\"\nlimits = { gyro_x = { max = 1 } }\n"),
              "plan.toml:3:12: error: unknown measurement \"gyro_x\" for spincheck (known: x, y, z, values, report_interval)");
    EXPECT_EQ(error_of("[[test]]\nprogram = \"/usr/bin/mytool\"\nlimits = { x = { max = 1 } }\n"),
              "plan.toml:3:12: error: limits need a measurement, and mytool reports none that quillbench knows");
    // Column 29 is the inner key mean: signal_level spans 12 to 23, " = " ends at 26, and its
    // table opens at 27.
    EXPECT_EQ(error_of("[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { mean = { max = 1 } } }\n"),
              "plan.toml:3:29: error: signal_level is a single value, without mean; limit it with min and max");
    // Here the column, 27, is the opening brace of the table whose min and max disagree.
    EXPECT_NE(error_of("[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { min = -51, max = -95 } }\n")
                  .find("3:27: error: the limit on signal_level has its min above its max"),
              std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { low = 1 } }\n").find("unknown key \"low\""),
              std::string::npos);
    EXPECT_NE(error_of("[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { min = \"x\" } }\n")
                  .find("signal_level min must be a number"),
              std::string::npos);
}

TEST(LimitTest, BreachFailsTheTestWithItsReason)
{
    Plan plan = parse_plan_text(R"([[test]]
program = "modemcheck"
limits = { signal_level = { min = -95 } }
[[test]]
program = "tiltcheck"
pass = "values"
limits = { x = { stddev = { max = 2.5 } }, y = { max = 0 }, report_interval = { max = 10 } }
)",
                                "plan.toml");
    TestState modem;
    modem.planned = &plan.tests[0];
    ResultLine level{false, true, 1, 0, true, "single level=-101 dB"};
    modem.add_line(level, 1);
    modem.passed = true;
    modem.reason = "test done";
    // -101 is below the min of -95, so the test that had passed now fails and the breach replaces
    // its reason.
    apply_limits(modem);
    EXPECT_FALSE(modem.passed);
    EXPECT_EQ(modem.reason, "signal_level -101 dBm below min -95 dBm");
    EXPECT_EQ(live_value(modem), "-101 dBm LIMIT signal_level -101 dBm below min -95 dBm");
    EXPECT_EQ(live_value(modem, false), "-101 dBm");
    ASSERT_FALSE(modem.measurements.empty());
    EXPECT_FALSE(modem.measurements[0].passed);

    TestState tilt;
    tilt.planned = &plan.tests[1];
    for (int x : {0, 10}) {
        ResultLine r{false, true, 2, 0, true, "(" + std::to_string(x) + ",0,0)"};
        // x is 0 and then 10, arriving at 0 and 10 s, so its population stddev is 5, above 2.5; y
        // stays 0 and the interval is 10 s, neither above its max, so only x is named.
        tilt.add_line(r, static_cast<double>(x));
    }
    tilt.passed = true;
    apply_limits(tilt);
    EXPECT_EQ(tilt.reason, "x stddev 5 counts above max 2.5 counts");

    // A failed test keeps its own reason first; a limit on nothing measured fails.
    TestState silent;
    silent.planned = &plan.tests[1];
    silent.reason = "no result";
    apply_limits(silent);
    // The three limits are those on x, y and report_interval, none of which a test without lines
    // can measure.
    EXPECT_EQ(silent.reason, "no result; 3 limits not measured");
}

// A value inside a guard band passes marked marginal, unless the plan
// says marginal fails; the band is in units or a percent of the span.
TEST(LimitTest, GuardBandsMarkMarginalValues)
{
    auto judged = [](const std::string &head, const std::string &limit, const std::string &line) {
        static Plan plan; // the test state points into it
        plan = parse_plan_text(head + "[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = " + limit + " }\n", "plan.toml");
        TestState modem;
        modem.planned = &plan.tests[0];
        ResultLine level{false, true, 1, 0, true, line};
        modem.add_line(level, 1);
        modem.passed = true;
        modem.reason = "test done";
        apply_limits(modem);
        return modem;
    };
    // -73 lies 3 dB below the max of -70, inside the 5 dB guard, so it passes as marginal; -80 is
    // 10 dB away.
    TestState t = judged("", "{ min = -95, max = -70, guard = 5 }", "single level=-73 dB");
    EXPECT_TRUE(t.passed);
    EXPECT_TRUE(t.marginal);
    EXPECT_EQ(t.measurements[0].marginal_notes.at(0), "signal_level -73 dBm marginal near max -70 dBm");
    EXPECT_FALSE(judged("", "{ min = -95, max = -70, guard = 5 }", "single level=-80 dB").marginal);
    // 10 % of the span of 25 dB is 2.5 dB from either bound.
    EXPECT_TRUE(judged("", "{ min = -95, max = -70, guard = \"10%\" }", "single level=-93 dB").marginal);
    EXPECT_FALSE(judged("", "{ min = -95, max = -70, guard = \"10%\" }", "single level=-92 dB").marginal);
    // A breach is not marginal.
    t = judged("", "{ min = -95, max = -70, guard = 5 }", "single level=-60 dB");
    EXPECT_FALSE(t.passed);
    EXPECT_FALSE(t.marginal);
    // marginal = "fail" at the top of the plan turns the marginal note into the failing reason.
    t = judged("marginal = \"fail\"\n", "{ min = -95, max = -70, guard = 5 }", "single level=-73 dB");
    EXPECT_FALSE(t.passed);
    EXPECT_EQ(t.reason, "signal_level -73 dBm marginal near max -70 dBm");

    EXPECT_NE(error_of("[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { guard = 1 } }\n").find("needs its min or max"),
              std::string::npos);
    // Guards of 1 from 0 and from 2 together cover the whole span of 2.
    EXPECT_NE(error_of("[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { min = 0, max = 2, guard = 1 } }\n")
                  .find("leaves nothing between min and max"),
              std::string::npos);
    // A guard given as text must be a percent; "5" lacks its % sign.
    EXPECT_NE(error_of("[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { min = 0, guard = \"5\" } }\n")
                  .find("a percent below 50"),
              std::string::npos);
    EXPECT_NE(error_of("marginal = \"warn\"\n[[test]]\nprogram = \"modemcheck\"\n").find("\"pass\" or \"fail\""), std::string::npos);
}

// The plan's [control] reaches every limit's chart that chooses nothing of
// its own, and the report's limit says what each chose.
TEST(LimitTest, ControlChartChoicesReachTheReportsLimits)
{
    Plan plan = parse_plan_text("[control]\nrules = \"western-electric\"\nbaseline = 50\n"
                                "[[test]]\nprogram = \"imustreamcheck\"\n"
                                "limits = { gyro_x = { mean = { min = -300, max = 300, rules = \"1,2\" }, stddev = { max = 100 } } }\n"
                                "[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = { min = -95, baseline = 20 } }\n",
                                "plan.toml");
    // The plan's western-electric rules appear as "1,2,5,6" wherever a limit names none, and its
    // baseline of 50 fills both bounds of gyro_x; mean keeps its own "1,2".
    EXPECT_EQ(json_limit(plan.tests[0].limits[0]).dump(),
              R"({"mean":{"baseline":50,"max":300.0,"min":-300.0,"rules":"1,2"},"stddev":{"baseline":50,"max":100.0,"rules":"1,2,5,6"}})");
    // The modem's own baseline of 20 wins over the plan's 50, while its rules come from the plan.
    EXPECT_EQ(json_limit(plan.tests[1].limits[0]).dump(), R"({"baseline":20,"min":-95.0,"rules":"1,2,5,6"})");

    const std::string modem = "[[test]]\nprogram = \"modemcheck\"\nlimits = { signal_level = ";
    EXPECT_NE(error_of(modem + "{ min = 0, rules = \"1,9\" } }\n").find("signal_level rules must be nelson, western-electric, or rule "
                                                                        "numbers 1 to 8 as in \"1,2,5\", not \"1,9\""),
              std::string::npos);
    EXPECT_NE(error_of(modem + "{ min = 0, baseline = 1 } }\n").find("baseline must be a number of points from 2"), std::string::npos);
    EXPECT_NE(error_of(modem + "{ rules = \"1\" } }\n").find("needs its min or max beside it"), std::string::npos);
    EXPECT_NE(error_of("[control]\nrule = \"1\"\n" + modem + "{ min = 0 } }\n").find("unknown key \"rule\" in [control]"),
              std::string::npos);
}

TEST(LimitTest, JsonLeavesOutWhatDoesNotApply)
{
    // nearcheck's value limit sets a min directly and a stddev max in a nested table.
    Plan plan = parse_plan_text("[[test]]\nprogram = \"nearcheck\"\n"
                                "limits = { value = { min = 1, stddev = { max = 3 } }, report_interval = { max = 2 } }\n",
                                "plan.toml");
    TestState t;
    t.planned = &plan.tests[0];
    t.add_line(ResultLine{false, true, 1, 0, true, "(5)"}, 1);
    // One line gives a value but no report interval, so the limit on report_interval cannot be
    // met.
    apply_limits(t);
    nlohmann::json list = json_measurements(t.measurements);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], nlohmann::json::parse(R"({"name": "value", "unit": "counts", "value": 5, "count": 1, "min": 5,
        "mean": 5, "max": 5, "stddev": 0, "limit": {"min": 1, "stddev": {"max": 3}}, "passed": true})"));
    EXPECT_EQ(list[1], nlohmann::json::parse(R"({"name": "values", "value": 1})"));
    // An unmeasured measurement keeps its unit and limit but no statistics.
    EXPECT_EQ(list[2], nlohmann::json::parse(R"({"name": "report_interval", "unit": "s", "limit": {"max": 2},
        "passed": false})"));
    EXPECT_EQ(t.reason, "report_interval not measured");
}

TEST(LimitTest, NumbersReadAsPeopleWriteThem)
{
    // Whole results print without decimals, 99.8349 keeps two decimals, 16384.6 rounds to a whole
    // number, and small values keep up to three significant digits; a value as small as -0.0000001
    // prints as a plain 0.
    EXPECT_EQ(number_text(-101), "-101");
    EXPECT_EQ(number_text(99.8349), "99.83");
    EXPECT_EQ(number_text(16384.6), "16385");
    EXPECT_EQ(number_text(0.02), "0.02");
    EXPECT_EQ(number_text(0.229679), "0.23");
    EXPECT_EQ(number_text(0.0050684), "0.00507");
    EXPECT_EQ(number_text(-0.0000001), "0");
}

} // namespace
