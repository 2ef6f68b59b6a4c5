// The store's commands: `store init`, `check`, `import` and `put`, `stats`
// and `history`. The command line parses their options.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "internal.h"
#include "lib/lib.h"
#include "store.h"

namespace quillbench::store {

namespace {

// history: the store has no run of the board.
constexpr int exit_none = exit_failed;

StoreUrl url_of(const std::string &option)
{
    if (!option.empty())
        return parse_store_url(option);
    const char *env = getenv("QUILLBENCH_STORE");
    return parse_store_url(env != nullptr ? env : "");
}

// What a file was when it was read: a file replaced, or written again,
// since then shows a change in one of them.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    bool regular = false; // else a pipe, say, which cannot be read again
    bool same(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

// A file's whole text into `text`, read at one go into a string of its
// size, and what it was into `stamp`; throws StoreError. The caller's
// string is reused from file to file: a fresh one for each would be
// zeroed, and its pages faulted in, for every report. With `link`, it says
// whether the path's last name is a symbolic link.
void read_file_text(const std::string &path, std::string &text, FileStamp *stamp = nullptr, bool *link = nullptr)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (link != nullptr ? O_NOFOLLOW : 0));
    if (link != nullptr) {
        *link = fd < 0 && errno == ELOOP;
        if (*link)
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::string why = strerror(errno);
        if (fd >= 0)
            close(fd);
        throw StoreError("can't read it (" + why + ")");
    }
    if (stamp != nullptr)
        *stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, S_ISREG(st.st_mode)};
    // A byte more than its size: a regular file that gives less has ended,
    // with no read more to see it.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == text.size())
            text.resize(done + 65536); // it grew, or it is not a regular file
        ssize_t n = read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::string why = strerror(errno);
            close(fd);
            throw StoreError("can't read it (" + why + ")");
        }
        done += static_cast<size_t>(n);
        // Only an empty read is the end: a read may return less than asked
        // (2 GiB at most, or a network file system's share) before it.
        if (n == 0)
            break;
    }
    close(fd);
    text.resize(done);
}

std::string file_text(const std::string &path)
{
    std::string text;
    read_file_text(path, text);
    return text;
}

// absolute_path for many files in a few folders: each folder is resolved
// once, instead of every folder of every path, a system call each.
class PathResolver {
public:
    // `link`: whether the path's last name is a symbolic link, which
    // absolute_path follows.
    std::string operator()(const std::string &path, bool link)
    {
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (link || base.empty() || base == "." || base == "..")
            return absolute_path(path);
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (folder != folder_) {
            char real[PATH_MAX];
            if (realpath(folder.c_str(), real) == nullptr)
                return absolute_path(path);
            folder_ = folder;
            real_ = real;
        }
        return (real_ == "/" ? "" : real_) + "/" + base;
    }

private:
    std::string folder_, real_;
};

// Runs `each(i, text)` for i from 0 to n - 1 on every core, `text` a
// string of the thread's own to read a file into.
void on_every_core(size_t n, const std::function<void(size_t, std::string &)> &each)
{
    std::atomic<size_t> next{0};
    auto work = [&] {
        std::string text;
        for (size_t i; (i = next++) < n;)
            each(i, text);
    };
    std::vector<std::thread> workers;
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (size_t k = 1; k < std::min(cores, n / 16 + 1); k++)
        workers.emplace_back(work);
    work();
    for (auto &w : workers)
        w.join();
}

// Every file is read and checked before any is stored: one bad file
// stores nothing, so that the import can simply be run again once it is
// set right (runs already stored are recognised by their id). The runs
// are not kept from that first reading, which would take memory by the
// number of files: each is read again, a few batches ahead of the storing,
// on every core while the database works, and must be the file that was
// checked. Only what is no regular file (a pipe) is kept, as it cannot be
// read twice.
class Import {
public:
    explicit Import(std::span<const std::string> files) : files_(files), stamps_(files.size()) {}

    // Says what is wrong with each file that is; false when one is.
    bool check()
    {
        std::vector<std::string> errors(files_.size());
        std::mutex kept_mutex;
        on_every_core(files_.size(), [&](size_t i, std::string &text) {
            try {
                read_file_text(files_[i], text, &stamps_[i]);
                StoredRun run = read_report(text);
                if (!stamps_[i].regular) {
                    std::lock_guard lock(kept_mutex);
                    kept_[i] = std::move(run);
                }
            } catch (const StoreError &error) {
                errors[i] = error.what();
            } catch (const std::exception &error) {
                errors[i] = std::string("can't read it (") + error.what() + ")";
            }
        });
        int bad = 0;
        for (size_t i = 0; i < files_.size(); i++) {
            if (errors[i].empty())
                continue;
            fprintf(stderr, "quillbench: %s: %s\n", files_[i].c_str(), errors[i].c_str());
            bad++;
        }
        if (bad > 0)
            fprintf(stderr, "quillbench: %d of %zu reports cannot be read; nothing was stored\n", bad, files_.size());
        return bad == 0;
    }

    // Stores the checked files' runs; returns quillbench's exit status.
    int store(const StoreUrl &url)
    {
        // PostgreSQL writes two batches at once, one connection each: while
        // one holds the write lock for its runs and the figures, the rows
        // of the other's tests and measurements go in.
        std::vector<std::unique_ptr<Store>> stores;
        stores.push_back(Store::open(url, {.create = true}));
        try {
            if (url.kind == StoreUrl::Kind::postgresql && files_.size() > batch)
                stores.push_back(Store::open(url));
        } catch (const StoreError &) {
            // A server short of connections: one does it, more slowly.
        }
        imported_ = now_time();
        batches_ = (files_.size() + batch - 1) / batch;
        done_.assign(batches_, false);
        for (size_t k = 0; k < ahead; k++)
            ring_[k].holds = k;
        {
            // The threads end before this does, however it ends.
            Threads threads(*this);
            size_t cores = std::max(1u, std::thread::hardware_concurrency());
            // A reader works only once a slot is free: `ahead` of them at most.
            for (size_t k = 0; k < std::min({cores, batches_, ahead}); k++)
                threads.readers.emplace_back([this] { read_batches(); });
            for (size_t l = 1; l < stores.size(); l++)
                threads.lanes.emplace_back([this, &stores, l] { store_batches(*stores[l]); });
            store_batches(*stores[0]);
        }
        size_t total = files_.size();
        if (failed_at_ != SIZE_MAX) {
            fprintf(stderr, "quillbench: %s\n", failure_.c_str());
            fprintf(stderr, "quillbench: %zu runs were stored before it, %zu were there already, %zu not stored\n", stored_, known_,
                    total - stored_ - known_);
            return exit_setup;
        }
        printf("quillbench: %zu run%s stored, %zu already in %s\n", stored_, stored_ == 1 ? "" : "s", known_,
               stores[0]->url().shown.c_str());
        return exit_passed;
    }

private:
    // Runs go in a batch of them to a transaction: a commit per run was
    // most of the import's time. A killed import still leaves whole runs,
    // and the next one stores the rest.
    static constexpr size_t batch = 256;
    // Batches read ahead of those being stored: enough to keep the storing
    // busy, few enough that an import of many files takes no more memory
    // than one of a few thousand.
    static constexpr size_t ahead = 4;

    // The runs of a batch of files, read again to be stored.
    struct Batch {
        std::vector<std::pair<std::string, StoredRun>> runs; // report path, run
        std::string error; // why the file after them was not stored; empty: none
    };
    // The batches read ahead: slot k % ahead holds batch k once batch
    // k - ahead has left it.
    struct Slot {
        Batch batch;
        size_t holds = 0; // the batch it is for
        bool ready = false;
    };
    // The import stops: a batch waiting for its turn stores nothing.
    struct Stopped {};

    // The readers and the other lanes, joined when it goes: the lanes
    // first, which store their last batches unless the import stops, then
    // the readers, told to stop.
    struct Threads {
        explicit Threads(Import &i) : import(i) {}
        Threads(const Threads &) = delete;
        Threads &operator=(const Threads &) = delete;
        Import &import;
        std::vector<std::thread> readers, lanes;
        ~Threads()
        {
            if (std::uncaught_exceptions() > 0)
                import.stop();
            for (auto &t : lanes)
                t.join();
            import.stop();
            for (auto &t : readers)
                t.join();
        }
    };

    void stop()
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

    // The import stops for a failure at file `at`: the first is said.
    void fail(size_t at, const std::string &what)
    {
        std::lock_guard lock(mutex_);
        if (at < failed_at_) {
            failed_at_ = at;
            failure_ = what;
        }
        stop_ = true;
        changed_.notify_all();
    }

    // Reads batches again, each once its slot is free.
    void read_batches()
    {
        std::string text;
        PathResolver resolve;
        for (;;) {
            size_t k;
            {
                std::unique_lock lock(mutex_);
                if (stop_ || next_read_ == batches_)
                    return;
                k = next_read_++;
                changed_.wait(lock, [&] { return stop_ || ring_[k % ahead].holds == k; });
                if (stop_)
                    return;
            }
            Batch b;
            for (size_t i = k * batch; i < std::min(files_.size(), (k + 1) * batch); i++) {
                try {
                    if (!stamps_[i].regular) {
                        struct stat st;
                        b.runs.emplace_back(resolve(files_[i], lstat(files_[i].c_str(), &st) != 0 || S_ISLNK(st.st_mode)),
                                            std::move(kept_.at(i)));
                        continue;
                    }
                    FileStamp now;
                    bool link = false;
                    read_file_text(files_[i], text, &now, &link);
                    if (!now.same(stamps_[i]))
                        throw StoreError("it is not the file that was checked");
                    b.runs.emplace_back(resolve(files_[i], link), read_report(text));
                } catch (const std::exception &error) {
                    b.error = error.what();
                    break;
                }
            }
            std::lock_guard lock(mutex_);
            ring_[k % ahead].batch = std::move(b);
            ring_[k % ahead].ready = true;
            changed_.notify_all();
        }
    }

    // Stores batches as they are read. Batches are committed in their
    // order, whichever lane stores them: batch k takes its turn once every
    // batch before it is done.
    void store_batches(Store &store)
    {
        for (;;) {
            size_t k;
            Batch b;
            {
                std::unique_lock lock(mutex_);
                if (stop_ || next_store_ == batches_)
                    return;
                k = next_store_++;
                Slot &slot = ring_[k % ahead];
                changed_.wait(lock, [&] { return stop_ || (slot.holds == k && slot.ready); });
                if (stop_)
                    return;
                b = std::move(slot.batch);
                slot = Slot();
                slot.holds = k + ahead;
                changed_.notify_all();
            }
            size_t first = k * batch, total = files_.size();
            try {
                // Only a failure before this batch stops it: one in a later
                // batch leaves it to be stored, as it would be alone. That
                // later batch was taken by a lane done with the batches
                // before this one, so this one's turn comes.
                size_t added = b.runs.empty() ? 0 : store.put_batch(b.runs, imported_, [&] {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return done_below_ >= k || failed_at_ < first || (stop_ && failed_at_ == SIZE_MAX); });
                    if (done_below_ < k)
                        throw Stopped();
                });
                std::lock_guard lock(mutex_);
                stored_ += added;
                known_ += b.runs.size() - added;
            } catch (const Stopped &) {
                return;
            } catch (const std::exception &error) {
                // A batch goes in whole or not at all: said of its first file.
                fail(first, files_[first] + " and the " + std::to_string(total - first - 1) + " reports after it: not stored: " +
                                error.what());
                return;
            }
            if (!b.error.empty()) {
                size_t at = first + b.runs.size();
                fail(at, files_[at] + " changed after it was checked (" + b.error + "): it and the " + std::to_string(total - at - 1) +
                             " reports after it were not stored");
                return;
            }
            std::lock_guard lock(mutex_);
            done_[k] = true;
            while (done_below_ < batches_ && done_[done_below_])
                done_below_++;
            changed_.notify_all();
        }
    }

    std::span<const std::string> files_;
    std::vector<FileStamp> stamps_;
    std::map<size_t, StoredRun> kept_; // the runs of files that are no regular files
    std::string imported_; // one time for the whole import: runs placed at it keep their boards' order among themselves
    size_t batches_ = 0;

    std::mutex mutex_; // for all below
    std::condition_variable changed_;
    Slot ring_[ahead];
    std::vector<bool> done_;
    size_t done_below_ = 0; // the batches before it are all done
    size_t next_read_ = 0, next_store_ = 0;
    size_t stored_ = 0, known_ = 0;
    bool stop_ = false;
    size_t failed_at_ = SIZE_MAX; // the first file not stored for a failure, and what was said of it
    std::string failure_;
};

int import(const CommandArgs &o)
{
    if (o.words.size() < 2)
        throw UsageError("store import needs report files");
    // Each batch's runs are freed as the next are read: the memory stays
    // with the process for them, instead of going back to the system and
    // being faulted in again page by page.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    Import import(std::span<const std::string>(o.words.data() + 1, o.words.size() - 1));
    if (!import.check())
        return exit_setup;
    return import.store(url_of(o.store));
}

// A report that just reached the store from a run on this machine.
int put(const CommandArgs &o)
{
    if (o.words.size() != 2)
        throw UsageError("store put needs one report file");
    StoredRun run = read_report(file_text(o.words[1]));
    std::unique_ptr<Store> store = Store::open(url_of(o.store), {.create = true});
    store->put(run, o.report_path.empty() ? "" : absolute_path(o.report_path));
    printf("quillbench: run %s stored in %s\n", run.run_id.c_str(), store->url().shown.c_str());
    return exit_passed;
}

// Writes text produced by `write` to `path` as a report is written: "-"
// is standard output, a device or FIFO is written in place, a file is
// replaced whole (report_file.h). `to_stdout` says where "-" went.
bool write_output_file(const std::string &path, const std::function<void(FILE *)> &write, bool &to_stdout)
{
    ReportFile file;
    std::string why;
    if (!file.prepare(path, why)) {
        fprintf(stderr, "quillbench: can't write %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    to_stdout = to_stdout || file.to_stdout();
    if (!file.write(write)) {
        fprintf(stderr, "quillbench: %s: %s\n", path.c_str(), file.error().c_str());
        return false;
    }
    return true;
}

} // namespace

Baseline baseline_of(const std::string &text)
{
    Baseline b;
    size_t dots = text.find("..");
    if (dots == std::string::npos) {
        char *end = nullptr;
        errno = 0;
        unsigned long long points = strtoull(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || points < 2 || points > 100000000 || text[0] == '-')
            throw StoreError("not a baseline: " + text + " (give a number of points, 2 or more, or DATE..DATE)");
        b.points = points;
        return b;
    }
    std::string from = text.substr(0, dots), until = text.substr(dots + 2);
    if (from.empty() && until.empty())
        throw StoreError("not a baseline: " + text + " (give a number of points, 2 or more, or DATE..DATE)");
    b.since = from.empty() ? "" : filter_time(from, false);
    b.until = until.empty() ? "" : filter_time(until, true);
    return b;
}

int stats_command(const CommandArgs &o)
{
    if (!o.words.empty())
        throw UsageError("unexpected argument " + o.words[0]);
    StatsFilter filter;
    filter.plan = o.plan;
    filter.station = o.station;
    filter.since = o.since.empty() ? "" : filter_time(o.since, false);
    filter.until = o.until.empty() ? "" : filter_time(o.until, true);
    StatsWanted wanted;
    wanted.control = o.control;
    wanted.charts = !o.html.empty();
    if (!o.control && (!o.rules.empty() || !o.baseline.empty()))
        throw UsageError(std::string(o.rules.empty() ? "--baseline" : "--rules") + " needs --control");
    if (!o.rules.empty())
        wanted.rules = rules_of(o.rules);
    if (!o.baseline.empty())
        wanted.baseline = baseline_of(o.baseline);
    std::unique_ptr<Store> store = Store::open(url_of(o.store));
    Stats stats = store->stats(filter, wanted);
    const std::string &shown = store->url().shown;
    bool ok = true, to_stdout = false;
    if (!o.json.empty())
        ok = write_output_file(o.json, [&](FILE *f) { write_stats_json(f, stats, shown); }, to_stdout) && ok;
    if (!o.html.empty())
        ok = write_output_file(o.html, [&](FILE *f) { write_stats_html(f, stats, shown); }, to_stdout) && ok;
    // Standard output carries a file: the summary goes aside.
    print_stats(to_stdout ? stderr : stdout, stats, shown);
    return ok ? exit_passed : exit_setup;
}

int history_command(const CommandArgs &o)
{
    if (o.words.size() != 1)
        throw UsageError("history needs one board serial");
    // The store holds serials as the reports show them (a byte that is not
    // text as \xNN), so a serial typed with such a byte finds its board too.
    const std::string shown_serial = visible_text(o.words[0]);
    std::unique_ptr<Store> store = Store::open(url_of(o.store));
    std::vector<HistoryRun> runs = store->history(shown_serial);
    if (runs.empty()) {
        printf("No run of board %s in %s\n", shown_serial.c_str(), store->url().shown.c_str());
        return exit_none;
    }
    printf("Board %s in %s: %zu run%s, oldest first\n", shown_serial.c_str(), store->url().shown.c_str(), runs.size(),
           runs.size() == 1 ? "" : "s");
    for (const auto &r : runs) {
        std::string outcome = r.outcome == "pass" ? "PASS" : r.outcome == "fail" ? "FAIL" : "ERROR";
        printf("  %s  %-5s  station %s%s  plan %s  %.1f s%s\n", r.at.c_str(), outcome.c_str(),
               r.station.empty() ? "-" : r.station.c_str(), r.slot.empty() ? "" : (" slot " + r.slot).c_str(), r.plan.c_str(),
               r.duration, r.ended == "complete" ? "" : (" (run " + r.ended + ")").c_str());
        if (r.clock == "import")
            printf("      placed at its import time: the board's clock said %s\n", r.started.c_str());
        if (!r.reason.empty())
            printf("      %s\n", r.reason.c_str());
        for (const auto &[test, reason] : r.failing)
            printf("      %s: %s\n", test.c_str(), reason.c_str());
        printf("      run %s, report %s\n", r.run_id.c_str(), r.report_path.empty() ? "(none)" : r.report_path.c_str());
    }
    return exit_passed;
}

std::string absolute_path(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

int store_command(const CommandArgs &o)
{
    const std::string &what = o.words.empty() ? "" : o.words[0];
    if (what == "import")
        return import(o);
    if (what == "put")
        return put(o);
    if (what == "check") {
        if (o.words.size() != 1)
            throw UsageError("store check takes no argument");
        std::unique_ptr<Store> store = Store::open(url_of(o.store), {.create = true});
        printf("quillbench: %s can be used\n", store->url().shown.c_str());
        return exit_passed;
    }
    if (what == "init") {
        if (o.words.size() > 2 || (o.words.size() == 2 && !o.store.empty()))
            throw UsageError("store init takes one store URL");
        StoreUrl url = url_of(o.words.size() == 2 ? o.words[1] : o.store);
        int found = Store::init(url);
        if (found == schema_version)
            printf("quillbench: %s has the schema of version %d already\n", url.shown.c_str(), schema_version);
        else if (found == 0)
            printf("quillbench: %s: schema of version %d created\n", url.shown.c_str(), schema_version);
        else
            printf("quillbench: %s: schema upgraded from version %d to %d\n", url.shown.c_str(), found, schema_version);
        return exit_passed;
    }
    throw UsageError(what.empty() ? "store needs a command (init, check, import or put)"
                                  : "unknown store command " + what + " (init, check, import or put)");
}

} // namespace quillbench::store
