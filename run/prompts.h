// Operator prompts: where their answers come from, and what an answer
// says about its test.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "line_reader.h"
#include "plan.h"
#include "results.h"

namespace quillbench {

// Answers as lines, "TEST=ANSWER", from a file, a pipe or the terminal,
// taken in as they come. A line whose part before its first '=' names no
// test of the plan (or that has no '=') answers the prompt that opened
// first of those still open: the operator at a terminal types the answer
// alone.
class AnswerSource {
public:
    AnswerSource() = default; // nobody answers
    AnswerSource(int fd, std::string via, std::set<std::string> tests);

    // A stand-in operator: `answers` by test, each given once its prompt
    // has waited `after` seconds for another.
    void simulate(std::map<std::string, std::string> answers, double after);

    // Someone or something may still answer `test`.
    bool open_for(const std::string &test) const
    {
        return fd_ >= 0 || named_.count(test) || !loose_.empty() || simulated_.count(test);
    }
    int fd() const { return fd_; }
    // Where the answers come from: "answers", "terminal", or empty.
    const std::string &via() const { return via_; }
    // Takes in what has arrived.
    void read();
    // The next answer that came for `test`: one named for it, else a loose
    // one when `first_open` (its prompt opened first of those open), else
    // the stand-in's once its prompt has waited long enough. `from` says
    // which source gave it.
    std::optional<std::string> take(const std::string &test, bool first_open, double waited, std::string &from);

private:
    int fd_ = -1;
    std::string via_;
    std::set<std::string> tests_;
    LineReader lines_;
    std::map<std::string, std::deque<std::string>> named_;
    std::deque<std::string> loose_;
    std::map<std::string, std::string> simulated_;
    double simulated_after_ = 0;
};

enum class AnswerCheck {
    taken,   // it settles the prompt (and may fail the test)
    refused, // the prompt does not take it: `why`, and a terminal asks again
};

// Judges `answer` to `asked` into `state` (answer, fails, failure, number).
AnswerCheck take_answer(const Prompt &asked, const std::string &answer, PromptState &state, std::string &why);

// What a prompt takes, for the operator: "ok or cancel", "a number (V)".
std::string answer_hint(const Prompt &asked);

// The prompt's text, made safe to show and cut to a length a reason holds.
std::string prompt_quote(const Prompt &asked);

} // namespace quillbench
