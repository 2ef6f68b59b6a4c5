// The page exchange: what the station's loop and the page's threads hand
// each other. The loop publishes the state the page shows, and each
// slot's open prompts; the page leaves the requests that come from it
// (start a slot, a scanned serial, an operator's answer) for the loop to
// take. A start or an answer is answered at once: a slot that is busy
// refuses a start, and one without that prompt open refuses its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wakeup.h"

namespace quillbench::station {

struct StartRequest {
    std::string slot;
};

struct SerialRequest {
    std::string slot, serial;
};

struct AnswerRequest {
    std::string slot;
    long prompt = 0;
    std::string answer;
};

class PageExchange {
public:
    explicit PageExchange(const std::vector<std::string> &slots);
    PageExchange(const PageExchange &) = delete;
    PageExchange &operator=(const PageExchange &) = delete;

    // ---- the loop's side
    // Becomes readable when a request waits.
    int wake_fd() const { return wakeup_.fd(); }
    void publish(std::string state);
    // The waiting requests, the serials first (a scan comes before the start
    // it is meant for).
    void take(std::vector<SerialRequest> &serials, std::vector<StartRequest> &starts, std::vector<AnswerRequest> &answers);
    // The prompts of `slot` that still wait for an answer, and whether its
    // command takes answers at all.
    void set_prompts(const std::string &slot, bool answers, const std::set<long> &open);
    // The slot's command is over: it may be started again.
    void slot_done(const std::string &slot);
    // Wakes every waiting reader for good.
    void close();

    // ---- the page's side
    enum class Answer { accepted, busy, unknown };
    Answer start(const std::string &slot);
    // Starts every slot that is not busy; the names of those started.
    std::vector<std::string> start_all();
    Answer set_serial(const std::string &slot, const std::string &serial);
    bool known(const std::string &slot) const;
    enum class Answering { accepted, unknown, no_answers, no_prompt };
    // Leaves an answer to one of the slot's open prompts for the loop; each
    // prompt takes one.
    Answering answer(const std::string &slot, long prompt, const std::string &text);
    // The state once it is newer than `seen` (or after `wait`, the same
    // again); false once the exchange is closed.
    bool next_state(uint64_t &seen, std::string &state, std::chrono::milliseconds wait);

private:
    mutable std::mutex mutex_;
    std::condition_variable published_;
    std::string state_;
    uint64_t version_ = 0;
    bool closed_ = false;
    std::map<std::string, bool> busy_;
    std::vector<StartRequest> starts_;
    std::vector<SerialRequest> serials_;
    std::vector<AnswerRequest> answers_;
    struct Prompts {
        bool answers = false;
        std::set<long> open;
    };
    std::map<std::string, Prompts> prompts_;
    Wakeup wakeup_;
};

} // namespace quillbench::station
