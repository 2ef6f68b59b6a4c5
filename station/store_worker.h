// The store's work, done beside the station's loop so that a slow database
// never holds up the slots' events: finished runs are kept, and the
// station's yield of the day is asked again after each one (and every few
// minutes, for the turn of the day).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillbench::station {

class StoreWorker {
public:
    // `url` empty: no store; nothing is kept and the yield is "no store".
    StoreWorker(std::string url, std::string station);
    ~StoreWorker(); // finishes what was handed over, then ends
    StoreWorker(const StoreWorker &) = delete;
    StoreWorker &operator=(const StoreWorker &) = delete;

    // Becomes readable when the yield changed or a run could not be kept.
    int wake_fd() const { return wake_fd_; }
    // A finished run, which counts at the time it is handed over.
    void put(std::string report, std::string slot);
    void refresh();
    // The yield as the page shows it ("66.7 %", "no boards yet", "no
    // store") and its value; what went wrong since the last call (a run not
    // kept, no yield from the store), each taken once.
    std::string yield_text();
    std::optional<double> yield();
    std::vector<std::string> take_failures();
    // Clears wake_fd.
    void taken();

private:
    struct Job {
        std::string report, slot; // empty report: the yield only
        std::chrono::system_clock::time_point received;
    };
    void work();
    void wake();

    std::string url_, station_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<Job> jobs_;
    bool ending_ = false;
    std::optional<double> yield_;
    std::string yield_text_;
    std::vector<std::string> failures_;
    int wake_fd_ = -1;
    std::thread thread_;
};

} // namespace quillbench::station
