// The store's work, done beside the station's loop so that a slow or dead
// database never holds up the slots' events. Every finished run is first
// written durably into the station's spool (on the loop's thread, before
// anything else happens to it), then stored by this worker, in the order
// the runs came, and taken from the spool once the store has it. While the
// store cannot be reached the runs wait in the spool and are tried again
// every few seconds, and on the station's next start. The station's yield
// of the day is asked again after each stored run (and every few minutes,
// for the turn of the day).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillbench::station {

class StoreWorker {
public:
    // `url` empty: no store; nothing is kept and the yield is "no store".
    // Else `spool_dir` is the station's spool, which must be usable
    // (throws spool::SpoolError), and what it holds from an earlier run of
    // the station is stored first.
    StoreWorker(std::string url, std::string station, const std::string &spool_dir);
    // Ends after the run being stored, waiting a few seconds at most (a
    // database that stopped answering cannot hold the station): whatever
    // is not stored stays in the spool.
    ~StoreWorker();
    StoreWorker(const StoreWorker &) = delete;
    StoreWorker &operator=(const StoreWorker &) = delete;

    // Becomes readable when the yield or the count of waiting runs changed,
    // or something went wrong.
    int wake_fd() const;
    // Writes a finished run's report (with the station's "received") into
    // the spool under `entry`, and hands it to the worker. False, with the
    // reason among the failures, when the spool could not take it: the
    // run is then kept in memory only, until it is stored.
    bool put(const std::string &report, const std::string &entry);
    void refresh();
    // The yield as the page shows it ("66.7 %", "no boards yet", "no
    // store") and its value.
    std::string yield_text();
    std::optional<double> yield();
    // The drift alarms of the station's boards today, latest first (at
    // most max_alarms), as the page's banner says them.
    std::vector<std::string> alarms();
    static constexpr size_t max_alarms = 5;
    // Runs in the spool that the store did not take when last tried.
    size_t waiting();
    // What went wrong since the last call (a run not stored, no yield from
    // the store), each taken once.
    std::vector<std::string> take_failures();
    // Clears wake_fd.
    void taken();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// "3 runs waiting for the store"; empty for none.
std::string waiting_text(size_t runs);

} // namespace quillbench::station
