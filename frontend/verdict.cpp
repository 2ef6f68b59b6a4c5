#include "verdict.h"

namespace quillbench {

const char *run_end_text(RunEnd end)
{
    switch (end) {
    case RunEnd::complete: return "complete";
    case RunEnd::timeout: return "timeout";
    case RunEnd::interrupted: return "interrupted";
    case RunEnd::terminated: return "terminated";
    case RunEnd::launcher_failed: return "launcher failed";
    }
    return "?";
}

int TestState::values() const
{
    int n = 0;
    for (const auto &r : lines)
        n += r.line.status == 0 ? 1 : 0;
    return n;
}

std::string TestState::last_value() const
{
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->line.status == 0)
            return it->line.text;
    }
    return "";
}

void decide(TestState &t)
{
    const TestSpec &planned = *t.planned;
    const ProgramEnd &program = t.program;
    if (!program.failure.empty()) {
        t.passed = false;
        t.reason = program.failure;
        return;
    }
    if (planned.tool && program.ended) {
        // The tools say how they did only in their exit status: 0 passes,
        // 255 (their -1), 126 and 127 fail, a signal fails, and other
        // values (a driver's non-negative answer) pass.
        if (program.timed_out) {
            t.passed = false;
            t.reason = "timeout";
        } else if (!program.exited) {
            t.passed = false;
            t.reason = "killed by signal " + std::to_string(program.signal);
        } else {
            t.passed = program.code != 255 && program.code != 126 && program.code != 127;
            t.reason = "exit status " + std::to_string(program.code);
        }
        return;
    }
    if (program.timed_out && planned.pass == PassRule::status) {
        t.passed = false;
        t.reason = "timeout";
        return;
    }
    const ResultLine *last = t.last();
    int values = t.values();
    if (planned.pass == PassRule::values) {
        t.passed = values >= planned.min_values;
        if (!t.passed) {
            if (t.cut_short && values == 0)
                t.reason = t.cut_reason;
            else if (last == nullptr)
                t.reason = "no result";
            else
                t.reason = std::to_string(values) + " value line" + (values == 1 ? "" : "s") + ", at least " +
                           std::to_string(planned.min_values) + " wanted";
        } else {
            t.reason = std::to_string(values) + " value line" + (values == 1 ? "" : "s");
        }
        return;
    }
    if (t.cut_short && !(last != nullptr && last->status == 1)) {
        t.passed = false;
        t.reason = t.cut_reason;
        return;
    }
    if (last == nullptr) {
        t.passed = false;
        t.reason = "no result";
        return;
    }
    t.passed = last->status == 0;
    t.reason = last->text.empty() && !t.passed ? "failed" : last->text;
}

} // namespace quillbench
