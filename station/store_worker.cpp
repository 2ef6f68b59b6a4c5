#include "store_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "spool/spool.h"
#include "station_store.h"
#include "wakeup.h"

namespace quillbench::station {

namespace {

// A store that could not be reached is tried again after this, doubling
// up to the most.
constexpr auto first_retry = std::chrono::seconds(2);
constexpr auto last_retry = std::chrono::seconds(15);
// How long the station waits, as it ends, for the run being stored.
constexpr auto end_wait = std::chrono::seconds(3);

} // namespace

// What the worker's thread shares with the station. The thread holds it
// too, so that a thread left behind in a database call as the station
// ends touches nothing that is gone.
struct StoreWorker::Shared {
    std::string url, station;
    std::unique_ptr<spool::Spool> spool;
    std::mutex mutex;
    std::condition_variable more, done_cv;
    bool work = false, refresh = false, ending = false, done = false;
    std::deque<std::pair<std::string, std::string>> in_memory; // entries the spool could not take: name, report
    std::optional<double> yield;
    std::string yield_text;
    std::vector<std::string> alarms; // the drift alarms of the day, latest first
    size_t waiting = 0;
    std::vector<std::string> failures;
    Wakeup wakeup;

    void wake() const { wakeup.wake(); }

    void fail(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(what);
    }

    // Stores what waits, oldest first; false when the store could not be
    // reached (what is left waits for the next try).
    bool deliver(bool &stored_any);
    void ask_yield();
    void run();
};

bool StoreWorker::Shared::deliver(bool &stored_any)
{
    std::vector<std::string> entries;
    try {
        entries = spool->entries();
    } catch (const spool::SpoolError &error) {
        fail(error.what());
    }
    for (;;) {
        std::string path, text, name;
        bool from_memory = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!in_memory.empty()) {
                name = in_memory.front().first;
                text = in_memory.front().second;
                from_memory = true;
            }
        }
        if (!from_memory) {
            if (entries.empty())
                break;
            path = entries.front();
            entries.erase(entries.begin());
            name = path.substr(path.rfind('/') + 1);
            try {
                text = spool::read_entry(path);
            } catch (const spool::SpoolError &error) {
                fail(error.what());
                continue;
            }
        }
        Kept kept = keep_run(url, text);
        if (kept.outcome == Kept::unreachable) {
            fail("the store can't be reached, the runs wait in " + spool->dir() + ": " + kept.why);
            std::lock_guard<std::mutex> lock(mutex);
            waiting = entries.size() + 1 + in_memory.size() - (from_memory ? 1 : 0);
            return false;
        }
        if (kept.outcome == Kept::refused) {
            std::string where = "(it was not in the spool)";
            if (!from_memory) {
                try {
                    where = "it is kept in " + spool->reject(path);
                } catch (const spool::SpoolError &error) {
                    where = error.what();
                }
            }
            fail("run " + name + " can't be stored, " + where + ": " + kept.why);
        } else {
            stored_any = true;
            if (!from_memory) {
                try {
                    spool->remove(path);
                } catch (const spool::SpoolError &error) {
                    fail(error.what()); // stored once more next time, which the store takes as known
                }
            }
        }
        if (from_memory) {
            std::lock_guard<std::mutex> lock(mutex);
            in_memory.pop_front();
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    waiting = 0;
    return true;
}

void StoreWorker::Shared::ask_yield()
{
    std::optional<double> value;
    std::string text;
    try {
        value = yield_today(url, station);
        char percent[32];
        if (value)
            snprintf(percent, sizeof percent, "%.1f %%", *value * 100);
        text = value ? percent : "no boards yet";
    } catch (const std::exception &error) {
        text = "no answer from the store";
        fail(std::string("the store gives no yield: ") + error.what());
    }
    // The run rules over the day's boards, with the yield: a drift shows
    // on the page before the first board fails.
    std::vector<std::string> found;
    if (value) {
        try {
            found = alarms_today(url, station, max_alarms);
        } catch (const std::exception &error) {
            fail(std::string("the store gives no alarms: ") + error.what());
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    yield = value;
    yield_text = text;
    alarms = std::move(found);
}

void StoreWorker::Shared::run()
{
    // Without a retry due the worker still looks up now and then; a far
    // time point of its own, since max() may overflow inside the wait.
    auto no_retry = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
    auto retry = first_retry;
    auto next_try = no_retry();
    bool first = true; // what an earlier run of the station left in the spool
    for (;;) {
        bool yield_wanted = first;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!first) {
                more.wait_until(lock, next_try, [&] { return ending || work || refresh; });
                if (ending) {
                    // What came last is stored as the station ends, if the
                    // store takes it in the time the station waits.
                    lock.unlock();
                    bool stored_any = false;
                    deliver(stored_any);
                    break;
                }
            }
            bool tried_again = std::chrono::steady_clock::now() >= next_try;
            if (!work && !refresh && !tried_again && !first)
                continue;
            yield_wanted = yield_wanted || refresh;
            work = refresh = false;
        }
        first = false;
        bool stored_any = false;
        if (deliver(stored_any)) {
            retry = first_retry;
            next_try = no_retry();
        } else {
            next_try = std::chrono::steady_clock::now() + retry;
            retry = std::min(retry * 2, std::chrono::duration_cast<decltype(retry)>(last_retry));
        }
        if (stored_any || yield_wanted)
            ask_yield();
        wake();
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_all();
}

StoreWorker::StoreWorker(std::string url, std::string station, const std::string &spool_dir) : shared_(std::make_shared<Shared>())
{
    shared_->url = std::move(url);
    shared_->station = std::move(station);
    shared_->yield_text = shared_->url.empty() || !store_built() ? "no store" : "…";
    if (shared_->url.empty() || !store_built())
        return;
    shared_->spool = std::make_unique<spool::Spool>(spool_dir);
    std::thread([shared = shared_] { shared->run(); }).detach();
}

StoreWorker::~StoreWorker()
{
    if (shared_->spool == nullptr)
        return;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ending = true;
    shared_->more.notify_all();
    // A thread still in a database call after the wait is left to end
    // with the process; it holds its own share of what it uses.
    shared_->done_cv.wait_for(lock, end_wait, [&] { return shared_->done; });
}

int StoreWorker::wake_fd() const
{
    return shared_->wakeup.fd();
}

void StoreWorker::taken()
{
    shared_->wakeup.take();
}

bool StoreWorker::put(const std::string &report, const std::string &entry)
{
    if (shared_->spool == nullptr)
        return true;
    bool spooled = true;
    try {
        shared_->spool->put(entry, report);
    } catch (const spool::SpoolError &error) {
        spooled = false;
        shared_->fail(std::string("a run could not be written to the spool, it waits in memory: ") + error.what());
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->in_memory.emplace_back(entry, report);
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->work = true;
    }
    shared_->more.notify_one();
    return spooled;
}

void StoreWorker::refresh()
{
    if (shared_->spool == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->refresh = true;
    }
    shared_->more.notify_one();
}

std::string StoreWorker::yield_text()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->yield_text;
}

std::vector<std::string> StoreWorker::alarms()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->alarms;
}

std::optional<double> StoreWorker::yield()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->yield;
}

size_t StoreWorker::waiting()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->waiting;
}

std::vector<std::string> StoreWorker::take_failures()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<std::string> failures;
    failures.swap(shared_->failures);
    return failures;
}

std::string waiting_text(size_t runs)
{
    if (runs == 0)
        return "";
    return std::to_string(runs) + (runs == 1 ? " run" : " runs") + " waiting for the store";
}

} // namespace quillbench::station
