// The HTML report: small for a long stream, self-contained, and a page that
// a real browser renders with one plot per stream.
#include "lib/lib.h"
#include "reports/html.h"
#include "run/run.h"
#include "report_text.h"
#include "testbed.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <unistd.h>

using namespace qbtest;
using namespace quillbench;

namespace {

// Eighteen thousand points go into a target of 1000; the size bounds allow at most two points for
// each of the 1000 targets plus two more, 2002, and not far below that.
TEST(HtmlTest, DecimationKeepsTheShapeOfALongSeries)
{
    // Thirty minutes at ten reports a second, one short spike in it.
    std::vector<double> at, values;
    for (int i = 0; i < 18000; i++) {
        at.push_back(i * 0.1);
        // Odd indices give 10 and even ones -10, with one 5000 spike at index 12345, so the max
        // and min checks below fail if decimation drops that single sample or the low side of the
        // alternation.
        values.push_back(i == 12345 ? 5000 : (i % 2 ? 10 : -10));
    }
    std::vector<double> out_at, out_values;
    decimate(at, values, 1000, out_at, out_values);
    EXPECT_LE(out_at.size(), 2002u);
    EXPECT_GE(out_at.size(), 1900u);
    EXPECT_TRUE(std::is_sorted(out_at.begin(), out_at.end()));
    EXPECT_EQ(*std::max_element(out_values.begin(), out_values.end()), 5000);
    EXPECT_EQ(*std::min_element(out_values.begin(), out_values.end()), -10);
    EXPECT_EQ(out_at.front(), 0);
    EXPECT_EQ(out_at.back(), at.back());

    // Three points, under the 1000 target, come back unchanged.
    decimate({1, 2, 3}, {4, 5, 6}, 1000, out_at, out_values);
    EXPECT_EQ(out_values, (std::vector<double>{4, 5, 6}));
}

TEST(HtmlTest, LongStreamGivesAPageOfBoundedSize)
{
    Plan plan = parse_plan_text(R"([[test]]
name = "imu <0>"
program = "imustreamcheck"
pass = "values"
limits = { gyro_x = { mean = { min = -2, max = 2 } } }
)",
                                "plan.toml");
    std::vector<TestState> tests(1);
    TestState &t = tests[0];
    t.planned = &plan.tests[0];
    for (int i = 0; i < 18000; i++) {
        // gyro_x cycles through 0 to 6 while the other axes stay fixed, and the timestamps step by
        // 100000000 per line while lines arrive 0.1 s apart.
        std::string text = "Gyro (" + std::to_string(i % 7) + ",0,0),Accel (0,0,16384),timestamp : " +
                           std::to_string(1000000000LL + i * 100000000LL);
        t.add_line(ResultLine{false, true, 1, 0, true, text}, i * 0.1);
    }
    t.passed = true;
    apply_limits(t);
    RunOutcome outcome;
    outcome.elapsed = 1800;
    // written runs write_html into memory and returns the whole page as one string.
    std::string page = written(write_html, plan, tests, outcome);

    EXPECT_LT(page.size(), 600000u);
    EXPECT_NE(page.find("imu &lt;0&gt;"), std::string::npos); // names are escaped
    // Each plotted series carries its name, the points it drew and the samples it came from; every
    // one must span all 18000 samples yet draw at most 2002 points.
    std::regex points("data-series=\"([a-z_]+)\" data-points=\"([0-9]+)\" data-samples=\"([0-9]+)\"");
    int plotted = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), points); it != std::sregex_iterator(); ++it) {
        plotted++;
        EXPECT_LE(std::stoul((*it)[2]), 2002u) << (*it)[1];
        EXPECT_EQ((*it)[3], "18000");
    }
    EXPECT_EQ(plotted, 7); // six axes and the norm
    EXPECT_NE(page.find("class=\"band\" data-series=\"gyro_x\""), std::string::npos);
    // gyro_x averages 3: outside its limit, highlighted.
    EXPECT_NE(page.find("<tr class=\"breach\"><td>gyro_x</td>"), std::string::npos);
}

std::string chromium()
{
    // Tries each name in each directory in turn and returns the first executable path; an empty
    // result makes the browser test skip.
    for (const char *name : {"chromium", "chromium-browser"}) {
        for (const char *dir : {"/usr/bin", "/usr/local/bin"}) {
            std::string path = std::string(dir) + "/" + name;
            if (access(path.c_str(), X_OK) == 0)
                return path;
        }
    }
    return "";
}

// The demo's page in a real browser: every stream test has its figure,
// and the browser made SVG polylines with points of them.
TEST(HtmlTest, DemoPageRendersAPlotPerStream)
{
    QB_NEED_SANDBOX();
    std::string browser = chromium();
    if (browser.empty())
        GTEST_SKIP() << "no chromium (scripts/install-deps.sh installs it)";
    std::string dir = scratch_dir("html-demo");
    // A three-second demo writes both reports into a scratch directory; the JSON tells which tests
    // to look for in the rendered HTML.
    RunResult r = run({program("quillbench"), "demo", "--plain", "--duration", "3", "--html", dir + "/demo.html", "--json",
                       dir + "/demo.json"},
                      {}, std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string page = read_file(dir + "/demo.html");
    // Self-contained: nothing to fetch.
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);

    // --dump-dom prints the document after the page's scripts have run, so polylines the browser
    // built show up in dom.out.
    RunResult dom = run({browser, "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom", "file://" + dir + "/demo.html"},
                        {}, std::chrono::seconds(60));
    ASSERT_TRUE(dom.finished && dom.exit_code == 0) << dom.err;
    auto report = nlohmann::json::parse(read_file(dir + "/demo.json"));
    int streams = 0;
    for (const auto &test : report["tests"]) {
        std::string program = test["program"];
        // Stream tests are those whose program name contains "check"; modemcheck is left out
        // because its single level is checked through its own data-test entry below.
        if (program.find("check") == std::string::npos || program == "modemcheck")
            continue;
        streams++;
        std::string name = test["name"];
        size_t figure = dom.out.find("<figure class=\"plots\" data-test=\"" + name + "\"");
        ASSERT_NE(figure, std::string::npos) << name;
        size_t end = dom.out.find("</figure>", figure);
        // The search is cut at this figure's closing tag so a polyline of another test cannot
        // match.
        std::string plots = dom.out.substr(figure, end - figure);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(plots, m, std::regex("<polyline[^>]* data-points=\"([0-9]+)\"[^>]* points=\"([^\"]*)\"")))
            << name;
        EXPECT_GE(std::stoi(m[1]), 2) << name;
        // Each point is one x,y pair with a single comma, so a points attribute like "0,1 2,3" has
        // two commas for two points.
        EXPECT_EQ(static_cast<int>(std::count(m[2].first, m[2].second, ',')), std::stoi(m[1])) << name;
    }
    EXPECT_GE(streams, 2);
    // The modem's level on its scale.
    EXPECT_NE(dom.out.find("data-test=\"modem\""), std::string::npos);
}

} // namespace
