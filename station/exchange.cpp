/*
 * Passes work between the station's loop and the page's request threads under one mutex. Page-side
 * calls check the slot against busy_, queue a request and wake the loop through wakeup_, and the
 * loop drains the queues with take(). The loop publishes a versioned state string that page
 * threads wait for in next_state(), and close() ends those waits. A slot is marked busy when its
 * start is queued and stays busy until slot_done(), so it cannot be started twice in between.
 */
#include "exchange.h"


namespace quillbench::station {

PageExchange::PageExchange(const std::vector<std::string> &slots)
{
    // These are the known slots. start, set_serial, known and answer answer "unknown" for any
    // other name.
    for (const auto &slot : slots)
        busy_[slot] = false;
}

void PageExchange::publish(std::string state)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(state);
        // Readers compare this counter, not the text, to tell a new state. The notify runs after
        // the lock is released.
        version_++;
    }
    published_.notify_all();
}

void PageExchange::take(std::vector<SerialRequest> &serials, std::vector<StartRequest> &starts,
                        std::vector<AnswerRequest> &answers)
{
    // Taking the wakeup before the queues are swapped means a request queued after this point
    // wakes the loop again, rather than being drained while its wake is lost.
    wakeup_.take();
    std::lock_guard<std::mutex> lock(mutex_);
    serials.clear();
    starts.clear();
    answers.clear();
    // Clearing then swapping hands the queued requests to the caller and reuses the caller's
    // emptied vectors as the new queues.
    serials.swap(serials_);
    starts.swap(starts_);
    answers.swap(answers_);
}

void PageExchange::set_prompts(const std::string &slot, bool answers, const std::set<long> &open)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Prompts &prompts = prompts_[slot];
    prompts.answers = answers;
    prompts.open = open;
    // An answer the loop has not taken yet has settled its prompt already.
    for (const auto &waiting : answers_)
        if (waiting.slot == slot)
            prompts.open.erase(waiting.prompt);
}

void PageExchange::slot_done(const std::string &slot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Frees the slot for start() and start_all().
    busy_[slot] = false;
}

void PageExchange::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // closed_ is never reset, so from now on every next_state() call returns false.
        closed_ = true;
    }
    published_.notify_all();
}

PageExchange::Answer PageExchange::start(const std::string &slot)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = busy_.find(slot);
        if (it == busy_.end())
            return Answer::unknown;
        if (it->second)
            return Answer::busy;
        // The check and the mark happen under one lock, so of two concurrent starts of a slot only
        // one is accepted.
        it->second = true;
        starts_.push_back({slot});
    }
    wakeup_.wake();
    return Answer::accepted;
}

std::vector<std::string> PageExchange::start_all()
{
    std::vector<std::string> started;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // busy_ is a map, so slots are started and named in sorted order.
        for (auto &[slot, busy] : busy_) {
            if (busy)
                continue;
            busy = true;
            starts_.push_back({slot});
            started.push_back(slot);
        }
    }
    if (!started.empty())
        wakeup_.wake();
    return started;
}

PageExchange::Answer PageExchange::set_serial(const std::string &slot, const std::string &serial)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!busy_.count(slot))
            return Answer::unknown;
        // A serial is queued whether or not the slot is busy, with no check for repeats.
        serials_.push_back({slot, serial});
    }
    wakeup_.wake();
    return Answer::accepted;
}

bool PageExchange::known(const std::string &slot) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_.count(slot) != 0;
}

PageExchange::Answering PageExchange::answer(const std::string &slot, long prompt, const std::string &text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!busy_.count(slot))
            return Answering::unknown;
        // A slot whose prompts were never set gets a default entry here, with answers false, and
        // so gets no_answers.
        Prompts &prompts = prompts_[slot];
        if (!prompts.answers)
            return Answering::no_answers;
        // erase() both checks that the prompt is open and closes it, so a second answer to the
        // same prompt gets no_prompt before the loop has even taken the first.
        if (prompts.open.erase(prompt) == 0)
            return Answering::no_prompt;
        answers_.push_back({slot, prompt, text});
    }
    wakeup_.wake();
    return Answering::accepted;
}

bool PageExchange::next_state(uint64_t &seen, std::string &state, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // If the wait times out with nothing new, the current state is still returned and seen is
    // unchanged. Before any publish, seen 0 waits the full time and yields the empty state.
    published_.wait_for(lock, wait, [&] { return closed_ || version_ != seen; });
    if (closed_)
        return false;
    seen = version_;
    state = state_;
    return true;
}

} // namespace quillbench::station
