#include "mes_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "wakeup.h"

namespace quillbench::station {

namespace {

// A broker that could not be reached is tried again after this, doubling
// up to the most; an outbox another process holds, after a moment.
constexpr auto first_retry = std::chrono::seconds(2);
constexpr auto last_retry = std::chrono::seconds(15);
constexpr auto busy_retry = std::chrono::seconds(1);
// How often the worker looks for what runs of this machine left in the
// shared outbox, when nothing else wakes it.
constexpr auto look_every = std::chrono::seconds(30);
// How long the station waits, as it ends, for the messages being sent.
constexpr auto end_wait = std::chrono::seconds(3);
// A send that the broker does not answer gives up after this.
constexpr auto send_within = std::chrono::seconds(10);

} // namespace

// What the worker's threads share with the station. The threads hold it
// too, so that one left behind in a send or a route check as the station
// ends touches nothing that is gone.
struct MesWorker::Shared {
    mes::Link link;
    std::string outbox;
    std::mutex mutex;
    std::condition_variable more, done_cv;
    bool work = false, ending = false, done = false;
    size_t waiting = 0;
    std::vector<std::string> failures;
    std::string last_failure; // said once until it changes or the broker comes back
    std::vector<Answer> answers;
    Wakeup wakeup;

    void wake() const { wakeup.wake(); }

    void fail(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (what == last_failure)
            return;
        last_failure = what;
        failures.push_back(what);
    }

    void run();
};

void MesWorker::Shared::run()
{
    auto retry = std::chrono::steady_clock::duration(first_retry);
    auto next_try = std::chrono::steady_clock::now(); // what waits from before
    {
        // One connection for the station's whole life, made again when the
        // broker drops it, rather than one for every send.
        mes::Publisher publisher(link);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                more.wait_until(lock, next_try, [&] { return ending || work; });
                work = false;
            }
            bool ending_now;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ending_now = ending;
            }
            mes::Delivery delivery = publisher.send_waiting(outbox, std::chrono::milliseconds(0), send_within);
            {
                std::lock_guard<std::mutex> lock(mutex);
                waiting = delivery.waiting;
                if (delivery.error.empty())
                    last_failure.clear();
            }
            if (!delivery.error.empty() && !delivery.busy)
                fail(delivery.error + (delivery.waiting > 0 ? "; the messages wait in " + outbox : ""));
            wake();
            if (ending_now)
                break;
            auto now = std::chrono::steady_clock::now();
            if (delivery.busy) {
                next_try = now + busy_retry;
            } else if (!delivery.error.empty()) {
                next_try = now + retry;
                retry = std::min<std::chrono::steady_clock::duration>(retry * 2, last_retry);
            } else {
                retry = first_retry;
                next_try = now + look_every;
            }
        }
        // The connection closes here, before the station hears that the
        // worker is done.
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_all();
}

MesWorker::MesWorker(mes::Link link, const std::string &outbox_dir) : shared_(std::make_shared<Shared>())
{
    shared_->link = std::move(link);
    shared_->outbox = mes::Outbox(outbox_dir).dir();
    shared_->waiting = mes::Outbox(shared_->outbox).waiting();
    std::thread([shared = shared_] { shared->run(); }).detach();
}

MesWorker::~MesWorker()
{
    end();
}

void MesWorker::end()
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ending = true;
    shared_->more.notify_all();
    // A thread still waiting on the broker after this is left to end with
    // the process; it holds its own share of what it uses.
    shared_->done_cv.wait_for(lock, end_wait, [&] { return shared_->done; });
}

int MesWorker::wake_fd() const
{
    return shared_->wakeup.fd();
}

void MesWorker::taken()
{
    shared_->wakeup.take();
}

const mes::Link &MesWorker::link() const
{
    return shared_->link;
}

bool MesWorker::put(const nlohmann::json &report, int position, const std::string &slot)
{
    mes::RunMessages run;
    try {
        run = mes::run_messages(report, shared_->link.handle, position, slot);
        mes::Outbox(shared_->outbox).put(run);
    } catch (const mes::MesError &error) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->failures.push_back(std::string("a run's messages are not for the MES: ") + error.what());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->waiting += run.envelopes.size();
        shared_->work = true;
    }
    shared_->more.notify_one();
    return true;
}

size_t MesWorker::waiting()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->waiting;
}

std::vector<std::string> MesWorker::take_failures()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<std::string> failures;
    failures.swap(shared_->failures);
    return failures;
}

void MesWorker::check_route(const std::string &slot, const std::string &serial, int position, long ask)
{
    std::thread([shared = shared_, slot, serial, position, ask] {
        mes::RouteCheck check = mes::check_route(shared->link, serial, position, slot);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->answers.push_back({slot, ask, check});
        }
        shared->wake();
    }).detach();
}

std::vector<MesWorker::Answer> MesWorker::take_answers()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<Answer> answers;
    answers.swap(shared_->answers);
    return answers;
}

std::string mes_waiting_text(size_t messages)
{
    if (messages == 0)
        return "";
    return std::to_string(messages) + (messages == 1 ? " message" : " messages") + " waiting for the MES";
}

} // namespace quillbench::station
