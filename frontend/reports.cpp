#include "reports.h"

#include <nlohmann/json.hpp>

#include "limit_check.h"
#include "verdict.h"

namespace quillbench {

namespace {

std::string xml_escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (c < 0x20 && c != '\n' && c != '\t')
                out += '?';
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

// A result line as the pipe carried it, without the id: "0 text", "1".
std::string line_text(const ResultLine &r)
{
    return std::to_string(r.status) + (r.has_text ? " " + r.text : "");
}

// How the program ended, null when that is not known.
nlohmann::json program_end(const ProgramEnd &p)
{
    if (!p.ended)
        return nullptr;
    nlohmann::json end;
    if (!p.failure.empty()) {
        end["failure"] = p.failure;
        return end;
    }
    if (p.exited)
        end["exit_status"] = p.code;
    else
        end["signal"] = signal_name(p.signal);
    end["seconds"] = p.duration;
    end["timed_out"] = p.timed_out;
    end["stopped"] = p.stopped;
    return end;
}

} // namespace

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    int failures = 0;
    for (const auto &t : tests)
        failures += t.passed ? 0 : 1;
    fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    // A run that did not complete is an error of its own, so that the report
    // fails whenever quillbench's exit status does.
    bool run_error = outcome.end != RunEnd::complete;
    fprintf(file,
            "<testsuites>\n  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
            xml_escaped(plan.source).c_str(), tests.size() + (run_error ? 1 : 0), failures, run_error ? 1 : 0,
            outcome.elapsed);
    if (run_error) {
        fprintf(file, "    <testcase classname=\"quillbench\" name=\"run\">\n      <error message=\"run %s\"/>\n    </testcase>\n",
                run_end_text(outcome.end));
    }
    for (const auto &t : tests) {
        fprintf(file, "    <testcase classname=\"quillbench.%s\" name=\"%s (%d)\">\n", xml_escaped(t.planned->program).c_str(),
                xml_escaped(t.planned->name).c_str(), t.planned->id);
        junit_properties(file, t.measurements);
        if (!t.passed)
            fprintf(file, "      <failure message=\"%s\"/>\n", xml_escaped(t.reason).c_str());
        fprintf(file, "      <system-out>");
        for (const auto &r : t.lines)
            fprintf(file, "%s\n", xml_escaped(line_text(r.line)).c_str());
        fprintf(file, "</system-out>\n    </testcase>\n");
    }
    fprintf(file, "  </testsuite>\n</testsuites>\n");
}

void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    nlohmann::json report;
    report["plan"] = plan.source;
    report["elapsed_seconds"] = outcome.elapsed;
    report["ended"] = run_end_text(outcome.end);
    int passed = 0;
    nlohmann::json list = nlohmann::json::array();
    for (const auto &t : tests) {
        passed += t.passed ? 1 : 0;
        nlohmann::json lines = nlohmann::json::array();
        for (const auto &r : t.lines) {
            nlohmann::json item;
            item["status"] = r.line.status;
            if (r.line.has_text)
                item["text"] = r.line.text;
            lines.push_back(item);
        }
        nlohmann::json console = nlohmann::json::array();
        for (const auto &c : t.console)
            console.push_back(c.text);
        list.push_back({{"name", t.planned->name},
                        {"id", t.planned->id},
                        {"program", t.planned->program},
                        {"background", t.planned->background},
                        {"pass_rule", t.planned->pass == PassRule::values ? "values" : "status"},
                        {"passed", t.passed},
                        {"reason", t.reason},
                        {"values", t.values()},
                        {"measurements", json_measurements(t.measurements)},
                        {"lines", lines},
                        {"console", console},
                        {"program_end", program_end(t.program)}});
    }
    report["tests"] = list;
    report["passed"] = passed;
    report["failed"] = static_cast<int>(tests.size()) - passed;
    // Invalid UTF-8 from a program must not stop the report.
    std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    fprintf(file, "%s\n", text.c_str());
}

} // namespace quillbench
