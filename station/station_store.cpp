/*
 * Connects the station to the results store. Each call opens the store afresh from its URL, does
 * one thing, and turns a store::StoreError into the station's own terms: a Kept outcome for
 * keep_run, or a std::runtime_error for the day's yield and alarms. Without QB_HAVE_STORE the same
 * functions only report that the build has no store.
 */
#include "station_store.h"

#include <ctime>
#include <stdexcept>

#ifdef QB_HAVE_STORE
#include "store/store.h"
#endif

namespace quillbench::station {

#ifdef QB_HAVE_STORE

namespace {

// A database that stops answering holds the station's store worker no
// longer than this a statement; the runs then wait in the spool.
constexpr std::chrono::seconds store_answer_within{10};

} // namespace

bool store_built()
{
    return true;
}

std::string check_store(const std::string &url)
{
    try {
        // The store is opened only to see that it can be, and is not kept; with create set, an
        // empty database gets its schema here.
        store::Store::open(store::parse_store_url(url), {.create = true});
        return "";
    } catch (const store::StoreError &error) {
        return error.what();
    }
}

Kept keep_run(const std::string &url, const std::string &report)
{
    store::StoredRun run;
    try {
        // The report carries "received": the station's time, its name and the slot's.
        run = store::read_report(report);
    } catch (const store::StoreError &error) {
        // A report that cannot be read is refused rather than unreachable, because trying it again
        // would fail the same way; the worker then sets the spool entry aside instead of retrying
        // it.
        return {Kept::refused, error.what()};
    }
    try {
        store::Store::open(store::parse_store_url(url), {.create = true, .answer_within = store_answer_within})->put(run, "");
        return {Kept::stored, ""};
    } catch (const store::StoreError &error) {
        // Any failure in opening or writing counts as unreachable, so the run stays spooled for a
        // later try; answer_within bounds how long each statement may block.
        return {Kept::unreachable, error.what()};
    }
}

namespace {

// Local midnight, as the store's filters take it.
std::string today_since()
{
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    // Sixteen bytes hold the ten characters of a YYYY-MM-DD date and its terminator.
    char today[16];
    strftime(today, sizeof today, "%Y-%m-%d", &local);
    return store::filter_time(today, false);
}

} // namespace

std::optional<double> yield_today(const std::string &url, const std::string &station)
{
    try {
        auto store = store::Store::open(store::parse_store_url(url), {.answer_within = store_answer_within});
        return store->first_pass_yield(station, today_since());
    } catch (const store::StoreError &error) {
        // Both builds throw std::runtime_error here, so callers catch one type either way.
        throw std::runtime_error(error.what());
    }
}

std::vector<std::string> alarms_today(const std::string &url, const std::string &station, size_t most)
{
    try {
        auto store = store::Store::open(store::parse_store_url(url), {.answer_within = store_answer_within});
        std::vector<std::string> texts;
        for (const auto &alarm : store->alarms(station, today_since())) {
            // Checked before each push, so a `most` of zero gives an empty list; the store's order
            // is kept, so these are the first `most` alarms it lists.
            if (texts.size() == most)
                break;
            texts.push_back(store::banner_text(alarm));
        }
        return texts;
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

Kept keep_run(const std::string &, const std::string &)
{
    // Without a store a run is reported unreachable, not refused, so a caller keeps it for later
    // rather than setting it aside.
    return {Kept::unreachable, "this build has no results store"};
}

std::optional<double> yield_today(const std::string &, const std::string &)
{
    throw std::runtime_error("this build has no results store");
}

std::vector<std::string> alarms_today(const std::string &, const std::string &, size_t)
{
    throw std::runtime_error("this build has no results store");
}

#endif

} // namespace quillbench::station
