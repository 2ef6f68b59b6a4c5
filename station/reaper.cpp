#include "reaper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillbench::station {

namespace {

// How long the slots' groups get to end after TERM.
constexpr int grace_ms = 5000;

[[noreturn]] void keep(int in)
{
    // Its own group: Ctrl-C on the terminal, or a kill of the station's
    // group, must not take it before the station's slots.
    setpgid(0, 0);
    prctl(PR_SET_NAME, "qb-keeper");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the station's stays open here: its output pipes must end
    // when the station does.
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); fd++) {
        if (fd != in)
            close(fd);
    }
    std::set<pid_t> groups;
    std::string pending;
    char buf[512];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            pid_t group = static_cast<pid_t>(atol(pending.c_str() + 1));
            if (group > 0) {
                if (pending[0] == '+')
                    groups.insert(group);
                else
                    groups.erase(group);
            }
            pending.erase(0, nl + 1);
        }
    }
    // The station is gone, and its slots' commands had TERM from it. The
    // groups get TERM too, time to clean up (quillbench needs up to 3 s),
    // then KILL. A group that is empty is left alone from then on: its id
    // may be given again.
    for (pid_t group : groups)
        kill(-group, SIGTERM);
    for (int wait = 0; wait < grace_ms / 20 && !groups.empty(); wait++) {
        std::erase_if(groups, [](pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; });
        usleep(20000);
    }
    for (pid_t group : groups)
        kill(-group, SIGKILL);
    _exit(0);
}

} // namespace

bool GroupReaper::start()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[1]);
        keep(fds[0]);
    }
    close(fds[0]);
    pipe_ = fds[1];
    pid_ = pid;
    return true;
}

void GroupReaper::tell(char what, pid_t group)
{
    if (pipe_ < 0)
        return;
    char line[32];
    int n = snprintf(line, sizeof line, "%c%d\n", what, static_cast<int>(group));
    // Short lines on a pipe are written whole.
    while (write(pipe_, line, static_cast<size_t>(n)) < 0 && errno == EINTR) {
    }
}

void GroupReaper::add(pid_t group)
{
    tell('+', group);
}

void GroupReaper::remove(pid_t group)
{
    tell('-', group);
}

GroupReaper::~GroupReaper()
{
    if (pipe_ >= 0)
        close(pipe_);
    if (pid_ > 0) {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace quillbench::station
