// The store of a run or demo: checked before the run, written after it
// from the caller's own namespace.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"
#include "run_resources.h"
#include "spool.h"
#include "store.h"

namespace quillbench::store {

namespace {

// The status for a run whose process could not start, whose report could not be handed over, or
// whose report could not be stored, whatever the run itself returned.
constexpr int exit_setup = 2;

// Returns false when the report can't be read or stored; a spool that refuses the report only
// loses the fallback copy, and storing still goes ahead.
bool store_report(const std::string &url, const std::string &spool_dir, const std::string &text, const std::string &report_path,
                  FILE *screen)
{
    StoredRun run;
    try {
        run = read_report(text);
    } catch (const StoreError &error) {
        fprintf(stderr, "quillbench: the run was not stored: %s\n", error.what());
        return false;
    }
    // In the spool first: whatever happens to the store from here on, the
    // report is on disk.
    std::string kept;
    try {
        // On a spool error `kept` stays empty, so no import hint is printed and nothing is removed
        // later.
        kept = spool::Spool(spool_dir).put(spool::entry_name(run.run_id), text);
    } catch (const spool::SpoolError &error) {
        fprintf(stderr, "quillbench: the report can't wait in the spool: %s\n", error.what());
    }
    std::string shown = url;
    try {
        StoreUrl where = parse_store_url(url);
        shown = where.shown;
        std::unique_ptr<Store> store = Store::open(where, {.create = true});
        // The report's path is stored absolute so it still names the file from another directory;
        // an empty path stays empty.
        store->put(run, report_path.empty() ? "" : absolute_path(report_path));
        fprintf(screen, "quillbench: run %s stored in %s\n", run.run_id.c_str(), store->url().shown.c_str());
        fflush(screen);
    } catch (const StoreError &error) {
        fprintf(stderr, "quillbench: the run was not stored: %s\n", error.what());
        if (!kept.empty())
            fprintf(stderr, "quillbench: its report waits in %s; 'quillbench store import %s --store %s' stores it\n",
                    kept.c_str(), kept.c_str(), shown.c_str());
        return false;
    }
    if (!kept.empty()) {
        try {
            // The spooled copy is removed only after the store took the run, so a crash in between
            // leaves a duplicate rather than a loss.
            spool::Spool(spool_dir).remove(kept);
        } catch (const spool::SpoolError &error) {
            fprintf(stderr, "quillbench: %s (the run is stored)\n", error.what());
        }
    }
    return true;
}

// The child's side: runs, hands the report over, and ends without running
// this process's destructors (a database connection it shares with the
// parent must not be closed from here).
[[noreturn]] void child(int out, pid_t parent, const std::function<int(ReportCapture &)> &run)
{
    // The parent may die before prctl runs, and then no SIGKILL would ever come; checking the
    // parent pid afterwards covers that gap.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(exit_setup);
    int status;
    std::string text;
    {
        ReportCapture capture;
        status = run(capture);
        text = capture.text();
    }
    fflush(stdout);
    fflush(stderr);
    // A report that can't be handed over whole makes the child end with exit_setup, even if the
    // run itself passed.
    if (!write_whole(out, text))
        status = exit_setup;
    // _exit skips the stdio flush at exit, which is why stdout and stderr are flushed just above.
    _exit(status);
}

// The parent's side: reads the report while the child runs; a SIGTERM or
// SIGHUP sent to this process goes on to the child, which ends its run
// and still reports (a Ctrl-C on the terminal reaches both already).
int wait_for(pid_t pid, int in, std::string &text)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, sig);
    // Blocked, so that they are read from the signalfd instead of ending the parent while the
    // child still owes its report.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    bool open = true;
    while (open) {
        pollfd fds[2] = {{in, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, sfd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0) {
            char buf[65536];
            ssize_t n = read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file (n == 0) comes once the child has exited and closed its end of the pipe.
            if (n <= 0)
                open = false;
            else
                text.append(buf, static_cast<size_t>(n));
        }
        if (sfd >= 0 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            // Only signals sent with kill (SI_USER) are passed on; a terminal's Ctrl-C comes from
            // the kernel and already reaches the child through the process group.
            if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_code == SI_USER)
                kill(pid, static_cast<int>(info.ssi_signo));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (sfd >= 0)
        close(sfd);
    // A child killed by a signal gives no exit status, so it is reported and counted as
    // exit_setup.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    fprintf(stderr, "quillbench: the run's process ended by signal %d\n", WTERMSIG(status));
    return exit_setup;
}

} // namespace

// open_memstream grows buffer_ as the run writes; if it fails, memory_ is null and text() gives an
// empty report.
ReportCapture::ReportCapture() : memory_(open_memstream(&buffer_, &size_)) {}

ReportCapture::~ReportCapture()
{
    if (memory_ != nullptr)
        fclose(memory_);
    free(buffer_);
}

std::string ReportCapture::text()
{
    // fflush brings buffer_ and size_ up to what has been written so far.
    if (memory_ == nullptr || fflush(memory_) != 0)
        return "";
    return std::string(buffer_, size_);
}

std::string store_for_run(const std::string &option)
{
    // The option wins over QUILLBENCH_STORE; empty when neither gives one.
    if (!option.empty())
        return option;
    const char *env = getenv("QUILLBENCH_STORE");
    return env != nullptr ? env : "";
}

bool check_store_for_run(const std::string &url, const std::string &spool_dir)
{
    try {
        // Opening with create before the run makes an unreachable store or an unusable state
        // folder stop things before any test runs.
        Store::open(parse_store_url(url), {.create = true});
        spool::Spool spool(spool_dir);
        return true;
    } catch (const StoreError &error) {
        fprintf(stderr, "quillbench: %s; nothing was run\n", error.what());
    } catch (const spool::SpoolError &error) {
        fprintf(stderr, "quillbench: %s; nothing was run (--state DIR names another state folder)\n", error.what());
    }
    return false;
}

int run_and_store(const std::string &url, const std::string &spool_dir, const std::string &report_path, bool separate, FILE *screen,
                  const std::function<int(ReportCapture &capture)> &run)
{
    int status;
    std::string text;
    if (!separate) {
        ReportCapture capture;
        status = run(capture);
        text = capture.text();
    } else {
        int fds[2];
        // O_CLOEXEC keeps the pipe's ends out of programs the run starts.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fprintf(stderr, "quillbench: can't make a pipe for the report (%s)\n", strerror(errno));
            return exit_setup;
        }
        // Flushed before fork, so that text still buffered is not written twice, once by each
        // process.
        fflush(stdout);
        fflush(stderr);
        // Taken before fork, so the child can tell whether its parent died already.
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "quillbench: can't start the run (%s)\n", strerror(errno));
            return exit_setup;
        }
        if (pid == 0) {
            close(fds[0]);
            child(fds[1], parent, run);
        }
        // The parent drops its write end, or the read in wait_for would never see end of file.
        close(fds[1]);
        status = wait_for(pid, fds[0], text);
        close(fds[0]);
    }
    if (text.empty())
        return status; // the run never got to its report: nothing to store
    // A report that was not stored turns even a passing run's status into exit_setup.
    return store_report(url, spool_dir, text, report_path, screen) ? status : exit_setup;
}

} // namespace quillbench::store
