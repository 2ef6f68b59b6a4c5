// The store of a run or demo: quillbench-store checks it before the run,
// and stores the report after it, from the spool where the report waits
// until the store has it. With it, what the store and the MES share: the
// run's report caught as the run ends, and the programs beside
// quillbench that take it from there.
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

#include "cli.h"
#include "spool/spool.h"

namespace quillbench::cli {

namespace {

const char *const store_lacking = "SQLite's and libpq's headers (the results store)";

// A copy of the run's JSON report, written into memory as the run ends.
class ReportCapture {
public:
    ReportCapture() : memory_(open_memstream(&buffer_, &size_)) {}
    ~ReportCapture()
    {
        if (memory_ != nullptr)
            fclose(memory_);
        free(buffer_);
    }
    ReportCapture(const ReportCapture &) = delete;
    ReportCapture &operator=(const ReportCapture &) = delete;
    FILE *stream() const { return memory_; }
    std::string text()
    {
        if (memory_ == nullptr || fflush(memory_) != 0)
            return "";
        return std::string(buffer_, size_);
    }

private:
    FILE *memory_ = nullptr;
    char *buffer_ = nullptr;
    size_t size_ = 0;
};

// The child's side of a separate run: runs, hands the report over, and
// ends without running this process's destructors.
[[noreturn]] void child(int out, pid_t parent, const std::function<int(FILE *)> &run)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(exit_setup);
    int status;
    std::string text;
    {
        ReportCapture capture;
        status = run(capture.stream());
        text = capture.text();
    }
    fflush(stdout);
    fflush(stderr);
    if (!write_all(out, text))
        status = exit_setup;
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
            if (n <= 0)
                open = false;
            else
                text.append(buf, static_cast<size_t>(n));
        }
        if (sfd >= 0 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_code == SI_USER)
                kill(pid, static_cast<int>(info.ssi_signo));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (sfd >= 0)
        close(sfd);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    fprintf(stderr, "quillbench: the run's process ended by signal %d\n", WTERMSIG(status));
    return exit_setup;
}

} // namespace

StoreLink::StoreLink(const std::string &url, const std::string &state)
{
    const char *env = getenv("QUILLBENCH_STORE");
    url_ = !url.empty() ? url : env != nullptr ? env : "";
    spool_dir_ = spool::state_dir(state) + "/spool/run";
}

bool StoreLink::check() const
{
    try {
        spool::Spool spool(spool_dir_);
    } catch (const spool::SpoolError &error) {
        fprintf(stderr, "quillbench: %s; nothing was run (--state DIR names another state folder)\n", error.what());
        return false;
    }
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int status = run_sibling("quillbench-store", {"store", "check", "--store", url_}, devnull >= 0 ? devnull : STDOUT_FILENO,
                             store_lacking);
    if (devnull >= 0)
        close(devnull);
    if (status != 0)
        fprintf(stderr, "quillbench: the store %s can't be used (above); nothing was run\n", url_.c_str());
    return status == 0;
}

std::string run_id_of(const std::string &report)
{
    const std::string key = "\"run_id\":";
    size_t at = report.find(key);
    if (at == std::string::npos)
        return "run";
    at = report.find('"', at + key.size());
    size_t end = at == std::string::npos ? at : report.find('"', at + 1);
    std::string id = end == std::string::npos ? "" : report.substr(at + 1, end - at - 1);
    bool plain = !id.empty() && id.size() <= 36 && id.find_first_not_of("0123456789abcdef-") == std::string::npos;
    return plain ? id : "run";
}

int StoreLink::store(const std::string &text, const std::string &report_path, FILE *screen) const
{
    // In the spool first: whatever happens to the store from here on, the
    // report is on disk.
    std::string kept;
    try {
        kept = spool::Spool(spool_dir_).put(spool::entry_name(run_id_of(text)), text);
    } catch (const spool::SpoolError &error) {
        fprintf(stderr, "quillbench: the run was not stored: its report can't wait in the spool: %s\n", error.what());
        return exit_setup;
    }
    std::vector<std::string> args = {"store", "put", kept, "--store", url_};
    if (!report_path.empty())
        args.insert(args.end(), {"--report-path", report_path});
    fflush(screen);
    if (run_sibling("quillbench-store", args, fileno(screen), store_lacking) != 0) {
        fprintf(stderr, "quillbench: the run was not stored; its report waits in %s; 'quillbench store import %s --store %s' stores it\n",
                kept.c_str(), kept.c_str(), url_.c_str());
        return exit_setup;
    }
    try {
        spool::Spool(spool_dir_).remove(kept);
    } catch (const spool::SpoolError &error) {
        fprintf(stderr, "quillbench: %s (the run is stored)\n", error.what());
    }
    return exit_passed;
}

int run_sibling(const std::string &program, const std::vector<std::string> &args, int out, const char *what)
{
    std::string path = own_dir() + "/" + program;
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "quillbench: can't start %s(%s)\n", path.c_str(), strerror(errno));
        return exit_setup;
    }
    if (pid == 0) {
        // The run blocks its signals to take them in its loop; the other
        // program must take Ctrl-C itself.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (out != STDOUT_FILENO)
            dup2(out, STDOUT_FILENO);
        exec_beside(program, argv.data(), what);
        _exit(exit_setup);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : exit_setup;
}

int run_capturing(bool separate, const std::function<int(FILE *)> &run, std::string &text)
{
    text.clear();
    if (!separate) {
        ReportCapture capture;
        int status = run(capture.stream());
        text = capture.text();
        return status;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "quillbench: can't make a pipe for the report (%s)\n", strerror(errno));
        return exit_setup;
    }
    fflush(stdout);
    fflush(stderr);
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
    close(fds[1]);
    int status = wait_for(pid, fds[0], text);
    close(fds[0]);
    return status;
}

} // namespace quillbench::cli
