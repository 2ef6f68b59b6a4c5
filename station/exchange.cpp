#include "exchange.h"


namespace quillbench::station {

PageExchange::PageExchange(const std::vector<std::string> &slots)
{
    for (const auto &slot : slots)
        busy_[slot] = false;
}

void PageExchange::publish(std::string state)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(state);
        version_++;
    }
    published_.notify_all();
}

void PageExchange::take(std::vector<SerialRequest> &serials, std::vector<StartRequest> &starts)
{
    wakeup_.take();
    std::lock_guard<std::mutex> lock(mutex_);
    serials.clear();
    starts.clear();
    serials.swap(serials_);
    starts.swap(starts_);
}

void PageExchange::slot_done(const std::string &slot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    busy_[slot] = false;
}

void PageExchange::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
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

bool PageExchange::next_state(uint64_t &seen, std::string &state, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    published_.wait_for(lock, wait, [&] { return closed_ || version_ != seen; });
    if (closed_)
        return false;
    seen = version_;
    state = state_;
    return true;
}

} // namespace quillbench::station
