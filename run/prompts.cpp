/*
 * Collects operator answers from one descriptor into per-test queues and a loose queue, then hands
 * them to open prompts and judges them. read() is called repeatedly to take in whatever is ready
 * without blocking. take() prefers an answer named for the test, then a loose one for the prompt
 * that opened first, then the simulated answer. take_answer checks the answer against the prompt's
 * kind, normalises it, and records the result in the caller's PromptState.
 */
#include "prompts.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <poll.h>
#include <regex>
#include <unistd.h>

#include "lib/lib.h"

namespace quillbench {

namespace {

// Answers waiting for their prompts: more than a plan can ask is someone
// pouring text in, and what is past this bound is dropped.
constexpr size_t max_waiting = 10000;

// Characters pass through unsigned char because tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

std::string trimmed(const std::string &text)
{
    // Only spaces, tabs and CR are trimmed, so a line from a CRLF file matches like one from an LF
    // file; an all-blank line becomes empty.
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

} // namespace

AnswerSource::AnswerSource(int fd, std::string via, std::set<std::string> tests)
    : fd_(fd), via_(std::move(via)), tests_(std::move(tests))
{
}

void AnswerSource::read()
{
    if (fd_ < 0)
        return;
    auto keep = [this](const std::string &line) {
        // Once named and loose answers together reach max_waiting, each further line is discarded
        // rather than queued.
        if (named_.size() + loose_.size() >= max_waiting)
            return;
        std::string text = trimmed(line);
        size_t equals = text.find('=');
        // If the part before '=' is not a test of the plan, the whole line is a loose answer; for
        // example, "x=1" with no test x queues "x=1".
        if (equals != std::string::npos && tests_.count(text.substr(0, equals)))
            named_[text.substr(0, equals)].push_back(trimmed(text.substr(equals + 1)));
        else if (!text.empty() || via_ == "terminal") // Enter alone confirms at a terminal
            loose_.push_back(text);
    };
    // Read only what is there: the descriptor may be the terminal's, whose
    // flags we leave as they are.
    char buf[4096];
    for (;;) {
        pollfd ready{fd_, POLLIN, 0};
        // A zero timeout only asks whether data is ready; a result of 0 means nothing is pending,
        // so the caller regains control at once.
        if (poll(&ready, 1, 0) == 0)
            return;
        // A read of 0 bytes, or an error other than EINTR or EAGAIN, is treated as the source's
        // end below.
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            lines_.add(buf, static_cast<size_t>(n), keep);
            continue;
        }
        // These errors are passing conditions, so the descriptor stays in use for the next call.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // Its end: a last line without its line feed counts.
        if (lines_.pending())
            keep(lines_.take_rest());
        fd_ = -1; // the descriptor is the caller's (standard input, a file it opened)
        return;
    }
}

void AnswerSource::simulate(std::map<std::string, std::string> answers, double after)
{
    simulated_ = std::move(answers);
    simulated_after_ = after;
}

std::optional<std::string> AnswerSource::take(const std::string &test, bool first_open, double waited, std::string &from)
{
    from = via_;
    // Named answers are handed out first-in, first-out per test. An emptied queue is erased so
    // that open_for's named_.count no longer sees it.
    auto it = named_.find(test);
    if (it != named_.end()) {
        std::string answer = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            named_.erase(it);
        return answer;
    }
    // Loose answers go only to the prompt that opened first, so one line typed at the terminal
    // cannot settle several prompts.
    if (first_open && !loose_.empty()) {
        std::string answer = std::move(loose_.front());
        loose_.pop_front();
        return answer;
    }
    // The stand-in answers every attempt's prompt alike.
    if (auto simulated = simulated_.find(test); simulated != simulated_.end() && waited >= simulated_after_) {
        from = "simulated operator";
        return simulated->second;
    }
    return std::nullopt;
}

std::string prompt_quote(const Prompt &asked)
{
    std::string text = visible_text(asked.text);
    if (text.size() > 120) {
        size_t cut = 120;
        // Backs up over UTF-8 continuation bytes (10xxxxxx) so a multi-byte character is not
        // split. If byte 120 continues a two-byte character, cut stops at 119 and the whole
        // character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
            cut--;
        text = text.substr(0, cut) + "...";
    }
    return "'" + text + "'";
}

std::string answer_hint(const Prompt &asked)
{
    switch (asked.kind) {
    case PromptKind::confirm: return "ok or cancel";
    case PromptKind::judge: return "pass or fail";
    case PromptKind::number: return asked.units.empty() ? "a number" : "a number (" + asked.units + ")";
    case PromptKind::text: return asked.pattern.empty() ? "a text" : "a text matching " + asked.pattern;
    case PromptKind::select: {
        std::string list;
        for (size_t i = 0; i < asked.choices.size(); i++)
            list += (i == 0 ? "" : i + 1 == asked.choices.size() ? " or " : ", ") + asked.choices[i];
        return list;
    }
    }
    // Reached only for a value outside the enumerators handled above.
    return "";
}

AnswerCheck take_answer(const Prompt &asked, const std::string &given, PromptState &state, std::string &why)
{
    std::string answer = trimmed(given);
    // Keywords are matched in lower case, so "OK" or "P" count; text and select answers keep their
    // case.
    std::string word = lower(answer);
    std::string quote = prompt_quote(asked);
    std::string shown = "'" + visible_text(answer) + "'";
    // A refusal leaves state untouched, so the prompt stays open for another answer.
    auto refuse = [&](const std::string &text) {
        why = "answer " + shown + " to " + quote + " " + text;
        return AnswerCheck::refused;
    };
    switch (asked.kind) {
    case PromptKind::confirm:
        if (word == "ok" || word == "o" || word.empty())
            answer = "ok";
        else if (word == "cancel" || word == "c")
            answer = "cancel";
        else
            return refuse("is not ok or cancel");
        // The failure text is set even for ok and cleared further down when the answer does not
        // fail.
        state.fails = answer == "cancel";
        state.failure = "operator cancelled " + quote;
        break;
    case PromptKind::judge:
        if (word == "pass" || word == "p")
            answer = "pass";
        else if (word == "fail" || word == "f")
            answer = "fail";
        else
            return refuse("is not pass or fail");
        state.fails = answer == "fail";
        state.failure = "operator judged " + quote + " failed";
        break;
    case PromptKind::number: {
        char *end = nullptr;
        errno = 0;
        double v = strtod(answer.c_str(), &end);
        // Refused when the answer is empty, out of range (ERANGE), followed by extra characters,
        // or infinite/NaN; "3.31V" is refused because end points at 'V'. A number that is taken
        // never fails the test here.
        if (answer.empty() || errno != 0 || *end != '\0' || !std::isfinite(v))
            return refuse("is not a number");
        state.has_number = true;
        state.number = v;
        break;
    }
    case PromptKind::text:
        if (answer.empty())
            return refuse("is empty");
        try {
            // regex_match must match the whole answer; a mismatch is still taken, but it fails the
            // test instead of being refused.
            if (!asked.pattern.empty() && !std::regex_match(answer, std::regex(asked.pattern))) {
                state.fails = true;
                state.failure = "answer " + shown + " to " + quote + " does not match " + visible_text(asked.pattern);
            }
        } catch (const std::regex_error &) {
            // The plan's pattern was checked when it was read; a text too
            // complex to match it fails its test rather than the run.
            state.fails = true;
            state.failure = "answer " + shown + " to " + quote + " could not be matched";
        }
        break;
    case PromptKind::select: {
        // A choice by its name, or at a terminal by its number from 1.
        char *end = nullptr;
        // "2" with choices {a,b,c} becomes "b". A number outside 1..size is left as it is and must
        // then equal a choice name exactly.
        long n = strtol(answer.c_str(), &end, 10);
        if (!answer.empty() && *end == '\0' && n >= 1 && static_cast<size_t>(n) <= asked.choices.size())
            answer = asked.choices[static_cast<size_t>(n - 1)];
        if (std::find(asked.choices.begin(), asked.choices.end(), answer) == asked.choices.end())
            return refuse("is none of " + answer_hint(asked));
        break;
    }
    }
    // A passing answer leaves no failure text behind from the cases above.
    if (!state.fails)
        state.failure.clear();
    // The normalised form is stored: "O" becomes "ok", and "2" becomes the choice's name.
    state.answer = answer;
    state.answered = true;
    return AnswerCheck::taken;
}

} // namespace quillbench
