#include "store_worker.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "station_store.h"

namespace quillbench::station {

StoreWorker::StoreWorker(std::string url, std::string station) : url_(std::move(url)), station_(std::move(station))
{
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    yield_text_ = url_.empty() || !store_built() ? "no store" : "…";
    if (!url_.empty() && store_built()) {
        thread_ = std::thread([this] { work(); });
        refresh();
    }
}

StoreWorker::~StoreWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    more_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

void StoreWorker::wake()
{
    uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void StoreWorker::taken()
{
    uint64_t count;
    while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void StoreWorker::put(std::string report, std::string slot)
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back({std::move(report), std::move(slot), std::chrono::system_clock::now()});
    }
    more_.notify_one();
}

void StoreWorker::refresh()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back({});
    }
    more_.notify_one();
}

std::string StoreWorker::yield_text()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return yield_text_;
}

std::optional<double> StoreWorker::yield()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return yield_;
}

std::vector<std::string> StoreWorker::take_failures()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> failures;
    failures.swap(failures_);
    return failures;
}

void StoreWorker::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            more_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
            if (jobs_.empty())
                return; // ending, with every run handed over kept
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (!job.report.empty()) {
            std::string why = store_run(url_, job.report, station_, job.slot, job.received);
            if (!why.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                failures_.push_back("slot " + job.slot + ": the run was not stored: " + why);
            }
        }
        std::optional<double> value;
        std::string text;
        try {
            value = yield_today(url_, station_);
            char percent[32];
            if (value)
                snprintf(percent, sizeof percent, "%.1f %%", *value * 100);
            text = value ? percent : "no boards yet";
        } catch (const std::exception &error) {
            text = "no answer from the store";
            std::lock_guard<std::mutex> lock(mutex_);
            failures_.push_back(std::string("the store gives no yield: ") + error.what());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            yield_ = value;
            yield_text_ = text;
        }
        wake();
    }
}

} // namespace quillbench::station
