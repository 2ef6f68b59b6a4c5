/*
 * Support code for the test binaries: it enters the sandbox at startup and records the outcome,
 * wraps System V shared memory, collects what programs write to a named FIFO, and starts programs
 * with their output captured. init_sandbox must run before any thread starts; each other helper
 * can be used on its own. ResultPipe and Process each keep a background thread that fills a buffer
 * under a mutex, and the test reads copies of that buffer. The /proc helpers poll until a
 * condition holds or a deadline passes, and report which happened.
 */
#include "testbed.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef QB_BIN_DIR
#error "QB_BIN_DIR must name the build's bin directory"
#endif
#ifndef QB_SHIM_PATH
#error "QB_SHIM_PATH must name the ioctl shim"
#endif

extern char **environ;

namespace qbtest {

namespace {

// g_ready stays false and g_failure keeps "not entered" until init_sandbox runs, so a query made
// before then reports that text.
bool g_ready = false;
std::string g_failure = "not entered";

// Reads errno when called, so it must run before any other call can change it, e.g. "shmat:
// Invalid argument".
std::string errno_text(const std::string &what)
{
    return what + ": " + strerror(errno);
}

} // namespace

bool enter_sandbox(std::string &why)
{
    // The build's bin directory is the single entry of the list passed on; why is filled by qbsim.
    return qbsim::enter_sandbox(why, {QB_BIN_DIR});
}

bool sandbox_ready()
{
    return g_ready;
}

const std::string &sandbox_failure()
{
    return g_failure;
}

// Used by main(): records the outcome for QB_NEED_SANDBOX.
void init_sandbox()
{
    std::string why;
    g_ready = enter_sandbox(why);
    // On success the failure text is cleared, so callers see an empty string rather than "not
    // entered".
    g_failure = g_ready ? "" : why;
}

std::string bin_dir()
{
    return QB_BIN_DIR;
}

std::string program(const std::string &name)
{
    // For example program("x") gives QB_BIN_DIR followed by "/x".
    return bin_dir() + "/" + name;
}

std::string shim_path()
{
    return QB_SHIM_PATH;
}

// ---- files -------------------------------------------------------------------

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields the marker text "<missing>" instead of an exception.
    if (!file)
        return "<missing>";
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string scratch_dir(const std::string &name)
{
    std::string dir = "/tmp/.qb-scratch/" + name;
    // remove_tree runs before make_dirs on the same path, so the directory is rebuilt on every
    // call.
    remove_tree(dir);
    make_dirs(dir);
    return dir;
}

// ---- shared memory ----------------------------------------------------------------

Shm::Shm(size_t size, int mode) : size_(size)
{
    // IPC_PRIVATE creates a new segment on every call; mode supplies the permission bits next to
    // IPC_CREAT.
    id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | mode);
    if (id_ < 0)
        throw std::runtime_error(errno_text("shmget"));
    addr_ = shmat(id_, nullptr, 0);
    if (addr_ == reinterpret_cast<void *>(-1)) {
        addr_ = nullptr;
        // A constructor that throws gets no destructor call, so the segment is removed here.
        shmctl(id_, IPC_RMID, nullptr);
        throw std::runtime_error(errno_text("shmat"));
    }
    memset(addr_, 0, size);
}

Shm::Shm(const void *data, size_t size) : Shm(size)
{
    memcpy(addr_, data, size);
}

Shm::~Shm()
{
    // IPC_RMID marks the segment for removal; the kernel frees it once the last attached process
    // detaches.
    if (addr_ != nullptr)
        shmdt(addr_);
    if (id_ >= 0)
        shmctl(id_, IPC_RMID, nullptr);
}

// ---- result pipe --------------------------------------------------------------------

ResultPipe::ResultPipe(std::string path) : path_(std::move(path))
{
    // A FIFO left at the path by an earlier run would make mkfifo fail, so it is removed first.
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0666) != 0)
        throw std::runtime_error(errno_text("mkfifo " + path_));
    // Without O_NONBLOCK, opening a FIFO for reading blocks until some writer opens it.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(errno_text("open " + path_));
    // The thread starts only after fd_ is valid, because run reads it straight away.
    reader_ = std::thread([this] { run(); });
}

ResultPipe::~ResultPipe()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // The reader sees stop_ within one 20 ms poll; it is joined before close so it never reads a
    // closed descriptor.
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
}

// Reads what the FIFO holds now, until it is empty; called with the mutex
// held, so that the reader thread and lines() never split or reorder a read.
// Returns false when no writer is left (end of file), true otherwise.
bool ResultPipe::drain_locked() const
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            data_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            eof_ = true; // no writer now; a later one may still come
            return false;
        }
        if (errno == EINTR)
            continue;
        return true; // EAGAIN: a writer holds the FIFO open, nothing more yet
    }
}

void ResultPipe::run()
{
    for (;;) {
        pollfd pfd = {fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long the destructor waits for the thread to notice stop_.
        int ready = poll(&pfd, 1, 20);
        bool writer_left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            if (ready <= 0)
                continue;
            writer_left = drain_locked();
        }
        // Waiters are notified after the mutex is released, on every pass that drained, even if
        // nothing was appended.
        changed_.notify_all();
        if (!writer_left)
            usleep(10000); // the FIFO polls readable while it has no writer
    }
}

std::vector<std::string> ResultPipe::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Draining here shows data that arrived since the reader thread's last poll.
    drain_locked();
    // A trailing piece with no newline is left out until its newline arrives.
    return split_lines(data_);
}

std::string ResultPipe::raw() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    return data_;
}

bool ResultPipe::wait_lines(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts newlines in all collected data, e.g. "a\nb" counts as one line; the predicate is
    // checked before the first wait.
    return changed_.wait_for(lock, timeout, [&] { return count_of(data_, "\n") >= n; });
}

bool ResultPipe::wait_eof(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // eof_ is set by drain_locked and nothing in this file clears it.
    return changed_.wait_for(lock, timeout, [&] { return eof_; });
}

// ---- processes ----------------------------------------------------------------------

Env shim_env()
{
    auto env = qbsim::shim_env(shim_path());
    return Env(env.begin(), env.end());
}

Process::Process(const std::vector<std::string> &argv, const Env &env)
{
    // Both ends of exec_done are close-on-exec: the parent's read returns 0 once the exec succeeds
    // or the child exits after a failed exec.
    int out[2], err[2], exec_done[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(exec_done, O_CLOEXEC) != 0)
        throw std::runtime_error(errno_text("pipe"));
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(errno_text("fork"));
    if (pid_ == 0) {
        // Both sides set the group, so it exists whichever runs first; kill(-pid_) depends on it.
        setpgid(0, 0);
        // dup2 does not copy the close-on-exec flag, so descriptors 1 and 2 survive the exec while
        // the originals close.
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // Pty masters and FIFO readers of the test must not live on in the
        // program, or closing them would not hang the line up. They close at
        // the exec, with the pipe that tells the test it has happened.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // Entries are added on top of the inherited environment, replacing any of the same name.
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execvp(args[0], args.data());
        fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // Same group as the child sets for itself; whichever call comes second changes nothing.
    setpgid(pid_, pid_);
    close(out[1]);
    close(err[1]);
    // Until the exec the child holds the test's descriptors and reads as
    // the test's copy: waits on its descriptors or its counters must see the
    // program, so return only once it runs (or the exec failed).
    close(exec_done[1]);
    char byte;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(exec_done[0]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    // The collector starts only after out_fd_ and err_fd_ are set, since it polls them.
    reader_ = std::thread([this] { collect(); });
}

void Process::collect()
{
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        // Blocks without a timeout; EINTR leads to another round.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // End of file and read errors both retire that descriptor; the loop ends when both are
            // gone.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
    }
}

bool Process::wait(std::chrono::milliseconds timeout)
{
    // A second call returns at once, since the status was already collected.
    if (reaped_)
        return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool in_time = true;
    for (;;) {
        // Polls every 5 ms; for example, with a 100 ms timeout a program that never exits is
        // killed, wait returns false, exit_code() gives -1 and term_signal() gives SIGKILL.
        pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            in_time = false;
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            break;
        }
        usleep(5000);
    }
    reaped_ = true;
    // Whatever the program left behind in its group goes too, so that the
    // output pipes reach end of file.
    kill(-pid_, SIGKILL);
    // Joined only after the group is killed, so the collector sees end of file on both pipes.
    if (reader_.joinable())
        reader_.join();
    return in_time;
}

void Process::kill_group(int sig)
{
    // Once reaped, no signal is sent to the group id.
    if (!reaped_)
        kill(-pid_, sig);
}

Process::~Process()
{
    if (!reaped_) {
        kill(-pid_, SIGKILL);
        // wait kills the group again and joins the collector.
        wait(std::chrono::seconds(5));
    }
    if (reader_.joinable())
        reader_.join();
}

bool Process::exited() const
{
    return reaped_ && WIFEXITED(status_);
}

int Process::exit_code() const
{
    // -1 when not yet reaped or when a signal ended the program.
    return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Process::signaled() const
{
    return reaped_ && WIFSIGNALED(status_);
}

int Process::term_signal() const
{
    return signaled() ? WTERMSIG(status_) : 0;
}

std::string Process::out() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::err() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

RunResult run(const std::vector<std::string> &argv, const Env &env, std::chrono::milliseconds timeout)
{
    Process process(argv, env);
    RunResult result;
    // The Process is destroyed at return; since wait already reaped it, the destructor only joins
    // what is left.
    result.finished = process.wait(timeout);
    result.exit_code = process.exit_code();
    result.signaled = process.signaled();
    result.out = process.out();
    result.err = process.err();
    return result;
}

// ---- text helpers --------------------------------------------------------------------------

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // For example "a\nb\n" gives {"a","b"}, "a\nb" gives {"a"} and "" gives none.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Matches do not overlap: "aaa" holds "aa" once.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

std::vector<pid_t> processes_with(const std::string &entry)
{
    std::vector<pid_t> pids;
    for (const auto &name : listing("/proc")) {
        // Names such as "self" parse to 0 and are skipped.
        pid_t pid = atoi(name.c_str());
        if (pid <= 0)
            continue;
        std::string environ = read_file("/proc/" + name + "/environ");
        for (size_t start = 0; start < environ.size();) {
            size_t end = environ.find('\0', start);
            // The whole NUL-separated entry must match, e.g. "B=2" in "A=1\0B=2\0"; for the last
            // entry without a NUL the compare runs to the end.
            if (environ.compare(start, end - start, entry) == 0) {
                pids.push_back(pid);
                break;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return pids;
}

std::vector<pid_t> killed_leaves(const std::vector<std::string> &argv, const std::string &mark, useconds_t delay)
{
    // Every descendant that inherits the environment carries QB_KILL_TEST, which is how
    // processes_with finds it.
    Process p(argv, {{"QB_KILL_TEST", mark}});
    usleep(delay);
    // Only the leader is killed, not its group, so whatever it started is left to show up in the
    // search below.
    kill(p.pid(), SIGKILL);
    EXPECT_TRUE(p.wait(std::chrono::seconds(5)));
    std::vector<pid_t> left;
    // Up to 500 rounds of 10 ms, about five seconds, for the marked processes to disappear.
    for (int i = 0; i < 500; i++) {
        left = processes_with("QB_KILL_TEST=" + mark);
        if (left.empty())
            break;
        usleep(10000);
    }
    return left;
}

std::vector<std::string> listing(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    // A directory that cannot be opened gives an empty list.
    for (dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (dir != nullptr)
        closedir(dir);
    return names;
}

bool wait_open(pid_t pid, const std::string &target, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    while (std::chrono::steady_clock::now() < end) {
        for (const std::string &fd : listing(fds)) {
            char link[4096];
            ssize_t n = readlink((fds + "/" + fd).c_str(), link, sizeof link - 1);
            // The link target must match exactly, e.g. "/dev/pts/3"; a process that has gone lists
            // no descriptors, so this keeps polling until the timeout.
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == target)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

uint64_t bytes_read(pid_t pid)
{
    std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("rchar: ");
    // rchar counts bytes returned by read-like calls; 0 is returned when the field is absent or
    // the file is unreadable.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

bool wait_bytes_read(pid_t pid, uint64_t total, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms until the count reaches total.
    while (bytes_read(pid) < total) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace qbtest
