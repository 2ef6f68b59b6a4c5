// quillbench-case: runs one test case of a quillbench run under watch.
//
// The launcher starts it under the test's link name with its three
// arguments. It starts the real program in a process group of its own,
// with a pseudo terminal as standard output and error (stdio stays line
// buffered, as on a console, and nothing is lost when the program is
// killed), forwards the program's console lines, ends the group at the
// test's time limit (TERM, then KILL after a grace period) and reports how
// the program ended. When quillbench goes away (its lifeline reports end of
// file) or the launcher dies, the program's group is killed at once.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "case_protocol.h"
#include "common/console.h"
#include "line_reader.h"
#include "common/result_channel.h"

using namespace quillbench;

namespace {

using Clock = std::chrono::steady_clock;

// Grace between TERM and KILL when the run ends; shorter than the one
// quillbench gives the launcher's group.
constexpr double stop_grace = 1.0;

int channel = -1;
int case_index = 0;

void complain(const char *format, const char *what, const char *why)
{
    fputs(console_error_prefix, stderr);
    fprintf(stderr, format, what, why);
}

void send_event(const std::string &kind, const std::string &text)
{
    if (channel < 0)
        return;
    std::string datagram = format_case_event(case_index, kind, text);
    while (send(channel, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// A console line, as a terminal's CR LF ending leaves it.
void send_console_line(const std::string &line)
{
    if (!line.empty() && line.back() == '\r')
        send_event("out", line.substr(0, line.size() - 1));
    else
        send_event("out", line);
}

// Writes the end mark into the result pipe. The program and its group are
// gone, so every line it wrote is in the pipe already; lines are written
// whole, so the mark never splits another program's line.
void write_end_mark(const std::string &mark)
{
    int fd = open(QB_RESULT_CHANNEL_PATH, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return; // no reader: no run to tell
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::string text = format_end_mark(mark, case_index);
        while (write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

bool read_file(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// A pseudo terminal that passes bytes as they are (no CR before LF);
// a pipe where the system has none.
bool open_output(int &reader, int &writer)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
        // The peer straight from the master, without a walk of /dev/pts
        // (kernels before 4.13 have no such request).
        int slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            const char *name = ptsname(master);
            slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        }
        if (slave >= 0) {
            termios tio;
            if (tcgetattr(slave, &tio) == 0) {
                cfmakeraw(&tio);
                tcsetattr(slave, TCSANOW, &tio);
            }
            reader = master;
            writer = slave;
            return true;
        }
    }
    if (master >= 0)
        close(master);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    reader = fds[0];
    writer = fds[1];
    return true;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the program's process needs, made before it exists: it runs on our
// memory until its exec, so it may not allocate.
struct Start {
    char **argv;
    const sigset_t *mask; // the signal mask we were started with
    int output;
    pid_t parent;
    std::string event; // "INDEX start ", the pid to follow
    int exec_error = 0;
};

// Appends the decimal digits of a positive pid without the C library's
// formatting, which need not be safe in a process that shares our memory.
size_t put_pid(char *at, pid_t pid)
{
    char digits[16];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0 && n < sizeof digits);
    for (size_t i = 0; i < n; i++)
        at[i] = digits[n - 1 - i];
    return n;
}

int run_program(void *arg)
{
    auto *start = static_cast<Start *>(arg);
    // Should we be killed before we could end its group, the program still
    // goes with us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != start->parent)
        _exit(127);
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, start->mask, nullptr);
    signal(SIGPIPE, SIG_DFL); // we ignore it; the program must not inherit that
    dup2(start->output, STDOUT_FILENO);
    dup2(start->output, STDERR_FILENO);
    // quillbench must know the program runs before its first result line
    // can reach the pipe: the start is sent from here, before the exec.
    char datagram[64];
    size_t size = std::min(start->event.size(), sizeof datagram - 16);
    memcpy(datagram, start->event.data(), size);
    size += put_pid(datagram + size, getpid());
    while (send(channel, datagram, size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    execvp(start->argv[0], start->argv);
    start->exec_error = errno;
    _exit(127);
}

// Starts the program as a child that shares our memory until its exec (a
// vfork): no copy of our page tables to make and none of our pages to copy
// on write, which cost more than anything else per test. We go on once the
// program's exec has succeeded or failed (start.exec_error).
pid_t start_program(Start &start)
{
    alignas(16) static char stack[64 * 1024];
    return clone(run_program, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
}

// Waits for quillbench's word on a held test's FIFO: hold_done,
// hold_again, or 0 when quillbench is gone or a signal ends the run.
char await_word(int hold, int signals, int lifeline)
{
    for (;;) {
        pollfd fds[3] = {{hold, POLLIN, 0}, {signals, POLLIN, 0}, {lifeline, POLLIN, 0}};
        if (poll(fds, lifeline >= 0 ? 3 : 2, -1) < 0 && errno != EINTR)
            return 0;
        if (fds[0].revents & POLLIN) {
            char word = 0;
            ssize_t n = read(hold, &word, 1);
            if (n == 1)
                return word;
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return 0;
        }
        if (lifeline >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
            return 0;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo != SIGCHLD)
                    return 0;
            }
        }
    }
}

// Runs the program once, from its start to its end mark; the value is our
// exit status for it. `lost` is set when quillbench is gone or a signal
// ends the run, so that no attempt may follow.
int run_once(const CaseSettings &settings, std::vector<char *> &child_argv, const sigset_t &old_mask, int signals, bool &lost)
{
    int out_read = -1, out_write = -1;
    if (!open_output(out_read, out_write)) {
        std::string why = strerror(errno);
        send_event("fail", "can't set up " + settings.program + "(" + why + ")");
        return 255;
    }

    Start program{child_argv.data(), &old_mask, out_write, getpid(), format_case_event(case_index, "start", "")};
    auto start = Clock::now();
    pid_t pid = start_program(program);
    if (pid < 0) {
        std::string why = strerror(errno);
        close(out_read);
        close(out_write);
        send_event("fail", "can't start " + settings.program + "(" + why + ")");
        return 255;
    }
    close(out_write);
    if (program.exec_error != 0) {
        waitpid(pid, nullptr, 0);
        close(out_read);
        std::string why = strerror(program.exec_error);
        complain("quillbench-case: can't run %s(%s)\n", settings.program.c_str(), why.c_str());
        send_event("fail", "can't run " + settings.program + "(" + why + ")");
        return 255;
    }

    LineReader lines;
    bool reaped = false;
    int status = 0;
    bool timed_out = false, stopped = false;
    bool output_open = true;
    Clock::time_point kill_at = Clock::time_point::max();
    auto deadline = settings.timeout > 0
                        ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.timeout))
                        : Clock::time_point::max();
    auto end_group = [&](double grace) {
        kill(-pid, SIGTERM);
        auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace));
        if (at < kill_at)
            kill_at = at;
    };

    // Until the program has ended and its output is read (or its group is
    // gone and the terminal has nothing more).
    Clock::time_point drain_until = Clock::time_point::max();
    while (!reaped || (output_open && Clock::now() < drain_until)) {
        pollfd fds[3] = {{output_open ? out_read : -1, POLLIN, 0},
                         {signals, POLLIN, 0},
                         {settings.lifeline, POLLIN, 0}};
        auto now = Clock::now();
        auto next = std::min({deadline, kill_at, drain_until});
        int wait_ms = 200;
        if (next != Clock::time_point::max())
            wait_ms = static_cast<int>(std::max<long long>(
                0, std::min<long long>(200, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1)));
        int ready = poll(fds, settings.lifeline >= 0 ? 3 : 2, wait_ms);
        if (ready < 0 && errno != EINTR)
            break;
        if (settings.lifeline >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            // quillbench is gone: nobody to report to, nothing may stay.
            kill(-pid, SIGKILL);
            lost = true;
            return 255;
        }
        if (output_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t n = read(out_read, buf, sizeof buf);
            if (n > 0)
                lines.add(buf, static_cast<size_t>(n), send_console_line);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                output_open = false; // EIO: no one holds the terminal any more
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo != SIGCHLD)
                    lost = true; // the run is ending: no attempt follows
                if (info.ssi_signo != SIGCHLD && !reaped && !stopped) {
                    stopped = true;
                    end_group(stop_grace);
                }
            }
        }
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            // Whatever the program left in its group goes with it.
            kill(-pid, SIGKILL);
            drain_until = Clock::now() + std::chrono::milliseconds(500);
        }
        now = Clock::now();
        if (!reaped && !timed_out && !stopped && now >= deadline) {
            timed_out = true;
            end_group(settings.grace);
        }
        if (!reaped && now >= kill_at)
            kill(-pid, SIGKILL);
    }
    close(out_read);
    if (lines.pending())
        send_console_line(lines.take_rest());
    double duration = seconds_since(start);

    char end[96];
    const char *how = timed_out ? "timeout" : stopped ? "stopped" : "-";
    if (WIFSIGNALED(status))
        snprintf(end, sizeof end, "signal %d %.3f %s", WTERMSIG(status), duration, how);
    else
        snprintf(end, sizeof end, "exit %d %.3f %s", WEXITSTATUS(status), duration, how);
    send_event("end", end);
    write_end_mark(settings.mark);
    // The launcher sees the program's own exit status; a signal as 128 + N.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv)
{
    // The launcher's death ends us too (and the program, below).
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 255;

    const char *dir = getenv(case_dir_variable);
    std::string name = argv[0] ? argv[0] : "";
    name = name.substr(name.rfind('/') + 1);
    std::string text;
    CaseSettings settings;
    if (dir == nullptr || !read_file(std::string(dir) + "/" + name + case_settings_suffix, text) ||
        !parse_case_settings(text, settings)) {
        complain("quillbench-case: no test settings for %s%s\n", name.c_str(), dir ? "" : " (run it through quillbench)");
        return 255;
    }
    case_index = settings.index;

    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&watched, sig);
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &watched, &old_mask);
    int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

    struct stat lifeline;
    if (settings.lifeline >= 0 && (fstat(settings.lifeline, &lifeline) != 0 || !S_ISFIFO(lifeline.st_mode)))
        settings.lifeline = -1; // not the pipe quillbench handed on
    if (settings.lifeline >= 0)
        fcntl(settings.lifeline, F_SETFD, FD_CLOEXEC);

    channel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string channel_path = std::string(dir) + "/" + case_channel_name;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", channel_path.c_str());
    // Room for a few of the largest events (the system's default may be less).
    int send_buffer = 4 * static_cast<int>(case_event_max);
    if (channel >= 0)
        setsockopt(channel, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (channel < 0 || connect(channel, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        complain("quillbench-case: can't reach %s(%s)\n", channel_path.c_str(), strerror(errno));
        return 255;
    }

    std::vector<std::string> args{settings.program};
    if (!settings.tool) {
        for (int i = 1; i <= 3; i++)
            args.push_back(i < argc ? argv[i] : "");
    }
    for (const auto &arg : settings.args)
        args.push_back(arg);
    std::vector<char *> child_argv;
    for (auto &arg : args)
        child_argv.push_back(arg.data());
    child_argv.push_back(nullptr);

    if (signals < 0) {
        std::string why = strerror(errno);
        send_event("fail", "can't set up " + settings.program + "(" + why + ")");
        return 255;
    }
    unsetenv(case_dir_variable); // the program's environment is ours
    // The program has long been started when its end mark is written: a
    // pipe that quillbench has closed is an error there, not our death.
    signal(SIGPIPE, SIG_IGN);
    int hold = settings.hold.empty() ? -1 : open(settings.hold.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!settings.hold.empty() && hold < 0) {
        std::string why = strerror(errno);
        send_event("fail", "can't open " + settings.hold + "(" + why + ")");
        return 255;
    }
    for (;;) {
        bool lost = false;
        int status = 0;
        if (settings.program.empty())
            send_event("wait", "");
        else
            status = run_once(settings, child_argv, old_mask, signals, lost);
        if (hold < 0 || lost || await_word(hold, signals, settings.lifeline) != hold_again)
            return status;
    }
}
