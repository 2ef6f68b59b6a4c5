// The store's commands: `store init`, `store import`, `stats`, `history`,
// and the store of a run or demo (--store).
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

#include "help.h"
#include "internal.h"
#include "report_file.h"
#include "reports.h"
#include "store.h"
#include "text.h"

namespace quillbench::store {

namespace {

// Exit statuses, as the rest of quillbench gives them.
constexpr int exit_ok = 0;
constexpr int exit_none = 1;
constexpr int exit_error = 2;

int usage(const std::string &what, const std::string &command)
{
    fprintf(stderr, "quillbench: %s\nTry 'quillbench %s --help'.\n", what.c_str(), command.c_str());
    return exit_error;
}

struct Options {
    std::string store, plan, station, since, until, json, html;
    std::vector<std::string> words; // what is not an option
    bool help = false;
};

// Options of one command: `allowed` names the ones it takes ("--store
// --plan ...").
int parse(const std::vector<std::string> &args, const std::string &allowed, Options &o)
{
    const std::string &command = args[0];
    for (size_t i = 1; i < args.size(); i++) {
        std::string arg = args[i], value;
        bool has_value = split_inline_value(arg, value);
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            if ((" " + allowed + " ").find(" " + arg + " ") == std::string::npos)
                return usage("unknown option " + arg + " for " + command, command);
            if (!has_value) {
                if (i + 1 >= args.size())
                    return usage(arg + " needs a value", command);
                value = args[++i];
            }
            if (value.empty())
                return usage(arg + " needs a value", command);
            (arg == "--store"     ? o.store
             : arg == "--plan"    ? o.plan
             : arg == "--station" ? o.station
             : arg == "--since"   ? o.since
             : arg == "--until"   ? o.until
             : arg == "--json"    ? o.json
                                  : o.html) = value;
            continue;
        }
        o.words.push_back(arg);
    }
    return -1;
}

StoreUrl url_of(const std::string &option)
{
    return parse_store_url(store_for_run(option));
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
int import(const Options &o)
{
    if (o.words.size() < 2)
        return usage("store import needs report files", "store");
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
        return exit_error;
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
        size_t failed = 0;
        try {
            size_t added = store->put_batch(some, imported, failed);
            stored += added;
            known += some.size() - added;
        } catch (const StoreError &error) {
            const std::string &path = some[std::min(failed, some.size() - 1)].first;
            fprintf(stderr, "quillbench: %s: not stored: %s\n", path.c_str(), error.what());
            fprintf(stderr, "quillbench: %zu runs were stored before it, %zu were there already, %zu not stored\n", stored, known,
                    runs.size() - stored - known);
            return exit_error;
        }
    }
    printf("quillbench: %zu run%s stored, %zu already in %s\n", stored, stored == 1 ? "" : "s", known, store->url().shown.c_str());
    return exit_ok;
}

int store_command(const std::vector<std::string> &args)
{
    Options o;
    int status = parse(args, "--store", o);
    if (status >= 0)
        return status;
    if (o.help || o.words.empty()) {
        fputs(command_help("store"), o.help ? stdout : stderr);
        return o.help ? exit_ok : exit_error;
    }
    const std::string &what = o.words[0];
    if (what == "import")
        return import(o);
    if (what == "init") {
        if (o.words.size() > 2 || (o.words.size() == 2 && !o.store.empty()))
            return usage("store init takes one store URL", "store");
        StoreUrl url = url_of(o.words.size() == 2 ? o.words[1] : o.store);
        int found = Store::init(url);
        if (found == schema_version)
            printf("quillbench: %s has the schema of version %d already\n", url.shown.c_str(), schema_version);
        else if (found == 0)
            printf("quillbench: %s: schema of version %d created\n", url.shown.c_str(), schema_version);
        else
            printf("quillbench: %s: schema upgraded from version %d to %d\n", url.shown.c_str(), found, schema_version);
        return exit_ok;
    }
    return usage("unknown store command " + what + " (init or import)", "store");
}

// Writes text produced by `write` to `path` as a report is written: "-"
// is standard output, a device or FIFO is written in place, a file is
// replaced whole (report_file.h). `to_stdout` says where "-" went.
bool write_whole(const std::string &path, const std::function<void(FILE *)> &write, bool &to_stdout)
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

int stats_command(const std::vector<std::string> &args)
{
    Options o;
    int status = parse(args, "--store --plan --station --since --until --json --html", o);
    if (status >= 0)
        return status;
    if (o.help) {
        fputs(command_help("stats"), stdout);
        return exit_ok;
    }
    if (!o.words.empty())
        return usage("unexpected argument " + o.words[0], "stats");
    StatsFilter filter;
    filter.plan = o.plan;
    filter.station = o.station;
    filter.since = o.since.empty() ? "" : filter_time(o.since, false);
    filter.until = o.until.empty() ? "" : filter_time(o.until, true);
    std::unique_ptr<Store> store = Store::open(url_of(o.store));
    Stats stats = store->stats(filter);
    const std::string &shown = store->url().shown;
    bool ok = true, to_stdout = false;
    if (!o.json.empty())
        ok = write_whole(o.json, [&](FILE *f) { fprintf(f, "%s\n", stats_json(stats, shown).dump(2).c_str()); }, to_stdout) && ok;
    if (!o.html.empty())
        ok = write_whole(o.html, [&](FILE *f) { write_stats_html(f, stats, shown); }, to_stdout) && ok;
    // Standard output carries a file: the summary goes aside.
    print_stats(to_stdout ? stderr : stdout, stats, shown);
    return ok ? exit_ok : exit_error;
}

int history_command(const std::vector<std::string> &args)
{
    Options o;
    int status = parse(args, "--store", o);
    if (status >= 0)
        return status;
    if (o.help) {
        fputs(command_help("history"), stdout);
        return exit_ok;
    }
    if (o.words.size() != 1)
        return usage("history needs one board serial", "history");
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
    return exit_ok;
}

} // namespace

std::string absolute_path(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

int command(const std::vector<std::string> &args)
{
    try {
        if (args[0] == "store")
            return store_command(args);
        if (args[0] == "stats")
            return stats_command(args);
        return history_command(args);
    } catch (const StoreError &error) {
        fprintf(stderr, "quillbench: %s\n", error.what());
        return exit_error;
    }
}

} // namespace quillbench::store
