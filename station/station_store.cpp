#include "station_store.h"

#include <ctime>
#include <stdexcept>

#ifdef QB_HAVE_STORE
#include "store.h"
#endif

namespace quillbench::station {

#ifdef QB_HAVE_STORE

bool store_built()
{
    return true;
}

std::string check_store(const std::string &url)
{
    try {
        store::Store::open(store::parse_store_url(url), {.create = true});
        return "";
    } catch (const store::StoreError &error) {
        return error.what();
    }
}

std::string store_run(const std::string &url, const std::string &report, const std::string &station,
                      const std::string &slot, std::chrono::system_clock::time_point received)
{
    try {
        store::StoredRun run = store::read_report(report);
        // The run counts when it reached the station, by the station's own
        // clock: a board's clock may say 1970. And the yield is the
        // station's: its runs carry its name whatever the slot's command
        // called it.
        run.received = store::Received{store::store_time(received), station, slot};
        store::Store::open(store::parse_store_url(url), {.create = true})->put(run, "");
        return "";
    } catch (const store::StoreError &error) {
        return error.what();
    }
}

std::optional<double> yield_today(const std::string &url, const std::string &station)
{
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char today[16];
    strftime(today, sizeof today, "%Y-%m-%d", &local);
    try {
        auto store = store::Store::open(store::parse_store_url(url));
        return store->first_pass_yield(station, store::filter_time(today, false));
    } catch (const store::StoreError &error) {
        throw std::runtime_error(error.what());
    }
}

#else

bool store_built()
{
    return false;
}

std::string check_store(const std::string &)
{
    return "this build has no results store";
}

std::string store_run(const std::string &, const std::string &, const std::string &, const std::string &,
                      std::chrono::system_clock::time_point)
{
    return "this build has no results store";
}

std::optional<double> yield_today(const std::string &, const std::string &)
{
    throw std::runtime_error("this build has no results store");
}

#endif

} // namespace quillbench::station
