// The store's commands: `store init`, `check`, `import` and `put`, `stats`
// and `history`. The command line parses their options.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// A file's whole text, read at one go into a string of its size; throws
// StoreError.
std::string file_text(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::string why = strerror(errno);
        if (fd >= 0)
            close(fd);
        throw StoreError("can't read it (" + why + ")");
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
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
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(done);
    return text;
}

// Every file is read and checked before any is stored: one bad file
// stores nothing, so that the import can simply be run again once it is
// set right (runs already stored are recognised by their id).
int import(const CommandArgs &o)
{
    if (o.words.size() < 2)
        throw UsageError("store import needs report files");
    // Reading and checking the reports is most of an import's work: it
    // runs on every core, the storing after it in this thread.
    size_t total = o.words.size() - 1;
    std::vector<std::pair<std::string, StoredRun>> runs(total);
    std::vector<std::string> errors(total);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < total;) {
            const std::string &path = o.words[i + 1];
            try {
                runs[i] = {absolute_path(path), read_report(file_text(path))};
            } catch (const StoreError &error) {
                errors[i] = error.what();
            } catch (const std::exception &error) {
                errors[i] = std::string("can't read it (") + error.what() + ")";
            }
        }
    };
    std::vector<std::thread> workers;
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (size_t k = 1; k < std::min(cores, total / 16 + 1); k++)
        workers.emplace_back(work);
    work();
    for (auto &w : workers)
        w.join();
    int bad = 0;
    for (size_t i = 0; i < total; i++) {
        if (errors[i].empty())
            continue;
        fprintf(stderr, "quillbench: %s: %s\n", o.words[i + 1].c_str(), errors[i].c_str());
        bad++;
    }
    if (bad > 0) {
        fprintf(stderr, "quillbench: %d of %zu reports cannot be read; nothing was stored\n", bad, o.words.size() - 1);
        return exit_setup;
    }
    // Runs go in a batch of them to a transaction: a commit per run was
    // most of the import's time. A killed import still leaves whole runs,
    // and the next one stores the rest.
    constexpr size_t batch = 64;
    std::unique_ptr<Store> store = Store::open(url_of(o.store), {.create = true});
    // One time for the whole import: runs placed at it keep their boards'
    // order among themselves, whichever batch took them.
    const std::string imported = now_time();
    size_t stored = 0, known = 0;
    for (size_t first = 0; first < runs.size(); first += batch) {
        std::span<const std::pair<std::string, StoredRun>> some(runs.data() + first, std::min(batch, runs.size() - first));
        try {
            size_t added = store->put_batch(some, imported);
            stored += added;
            known += some.size() - added;
        } catch (const StoreError &error) {
            // A batch goes in whole or not at all: said of its first file.
            fprintf(stderr, "quillbench: %s and the %zu reports after it: not stored: %s\n", some.front().first.c_str(), some.size() - 1,
                    error.what());
            fprintf(stderr, "quillbench: %zu runs were stored before it, %zu were there already, %zu not stored\n", stored, known,
                    runs.size() - stored - known);
            return exit_setup;
        }
    }
    printf("quillbench: %zu run%s stored, %zu already in %s\n", stored, stored == 1 ? "" : "s", known, store->url().shown.c_str());
    return exit_passed;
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
