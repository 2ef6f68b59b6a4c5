#include "run_resources.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/result_channel.h"
#include "result_line.h"

namespace quillbench {

namespace {

const char *const fifo_path = QB_RESULT_CHANNEL_PATH;

void remove_dir(const std::string &path)
{
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink((path + "/" + name).c_str());
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

// Field `field` (from 1) of /proc/PID/stat; empty when there is no such process.
std::string stat_field(pid_t pid, int field)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return "";
    std::string text(buf, static_cast<size_t>(n));
    size_t at = text.rfind(')'); // the command name may hold anything
    if (at == std::string::npos)
        return "";
    // Fields 1 and 2 end at the parenthesis; field 3 follows.
    size_t pos = at + 2;
    for (int i = 3; i < field && pos != std::string::npos; i++) {
        pos = text.find(' ', pos);
        if (pos != std::string::npos)
            pos++;
    }
    if (pos == std::string::npos || pos >= text.size())
        return "";
    return text.substr(pos, text.find(' ', pos) - pos);
}

// Our children that are still alive: orphans of the run come to us.
std::vector<pid_t> live_children()
{
    std::vector<pid_t> pids;
    std::string self = std::to_string(getpid());
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            char *end;
            long pid = strtol(entry->d_name, &end, 10);
            if (*end == '\0' && pid > 0 && stat_field(static_cast<pid_t>(pid), 4) == self &&
                stat_field(static_cast<pid_t>(pid), 3) != "Z")
                pids.push_back(static_cast<pid_t>(pid));
        }
        closedir(proc);
    }
    return pids;
}

// "PID STARTTIME" of this process, which names it even after its pid is reused.
std::string owner_text(pid_t pid)
{
    std::string start = stat_field(pid, 22);
    return start.empty() ? "" : std::to_string(pid) + " " + start;
}

// A run's directory is /tmp/quillbench.PID-STARTTIME-XXXXXX: its name says
// whose it is from the moment it exists, so a run killed at any point leaves
// nothing the next run cannot tell apart from a live one's.
const char *const run_dir_prefix = "quillbench.";

// Removes the directories of runs whose quillbench was killed.
void remove_stale_dirs()
{
    if (owner_text(getpid()).empty())
        return; // without /proc no owner can be told alive or dead
    DIR *tmp = opendir("/tmp");
    if (tmp == nullptr)
        return;
    while (dirent *entry = readdir(tmp)) {
        std::string name = entry->d_name;
        if (name.rfind(run_dir_prefix, 0) != 0)
            continue;
        std::string owner = name.substr(strlen(run_dir_prefix));
        size_t dash = owner.find('-');
        size_t last = owner.rfind('-');
        if (dash == std::string::npos || last == dash)
            continue; // not one of ours
        pid_t pid = atoi(owner.c_str());
        owner = owner.substr(0, dash) + " " + owner.substr(dash + 1, last - dash - 1);
        std::string dir = "/tmp/" + name;
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (pid > 0 && owner_text(pid) != owner)
            remove_dir(dir);
    }
    closedir(tmp);
}

// The processes other than us that hold the file open for reading.
std::vector<pid_t> readers_of(const struct stat &file)
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (dirent *entry = readdir(proc)) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (fds == nullptr)
            continue;
        bool reads = false;
        while (dirent *fd = readdir(fds)) {
            struct stat st;
            if (fd->d_name[0] == '.' || stat((fd_dir + "/" + fd->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev ||
                st.st_ino != file.st_ino)
                continue;
            // The open mode is in the descriptor's flags.
            std::string info;
            int in = open((std::string("/proc/") + entry->d_name + "/fdinfo/" + fd->d_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (in >= 0) {
                char buf[256];
                ssize_t n = read(in, buf, sizeof buf - 1);
                close(in);
                if (n > 0)
                    info.assign(buf, static_cast<size_t>(n));
            }
            size_t at = info.find("flags:");
            long flags = at == std::string::npos ? 0 : strtol(info.c_str() + at + 6, nullptr, 8);
            if ((flags & O_ACCMODE) != O_WRONLY)
                reads = true;
        }
        closedir(fds);
        if (reads)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

// A regular file at the pipe's path that holds nothing but result lines was
// made by test programs that found no FIFO there: a dead run's leftover.
bool holds_only_result_lines(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() <= 1 << 20 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (text.size() > 1 << 20 || (!text.empty() && text.back() != '\n'))
        return false;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (!parse_result_line(text.substr(start, nl - start)).valid)
            return false;
        start = nl + 1;
    }
    return true;
}

} // namespace

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("quillbench: ", stderr);
    vfprintf(stderr, format, ap);
    va_end(ap);
}


Resources::~Resources()
{
    end_children();
    if (table != nullptr)
        shmdt(table);
    if (image != nullptr)
        shmdt(image);
    for (int fd : {fifo_read, fifo_write, channel, lifeline_read, lifeline_write, signal_fd, console_fd}) {
        if (fd >= 0)
            close(fd);
    }
    for (int fd : holds) {
        if (fd >= 0)
            close(fd);
    }
    // Only the FIFO this run made goes, not one someone put there since.
    struct stat st;
    if (fifo_made && lstat(fifo_path, &st) == 0 && st.st_dev == fifo_dev && st.st_ino == fifo_ino)
        unlink(fifo_path);
    if (!temp_dir.empty())
        remove_dir(temp_dir);
}

void Resources::end_children()
{
    if (launcher > 0) {
        if (!launcher_reaped) {
            kill(-launcher, SIGTERM);
            auto deadline = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < deadline) {
                int status;
                if (waitpid(launcher, &status, WNOHANG) == launcher) {
                    launcher_reaped = true;
                    break;
                }
                usleep(10000);
            }
        }
        kill(-launcher, SIGKILL);
        if (!launcher_reaped) {
            int status;
            waitpid(launcher, &status, 0);
            launcher_reaped = true;
        }
        launcher = -1;
    }
    for (pid_t group : program_groups)
        kill(-group, SIGKILL);
    program_groups.clear();
    // We are the subreaper of the run: orphans of the launcher end here.
    // Kill and reap them for up to a second.
    auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        int status;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0)
            continue;
        if (done < 0 || Clock::now() >= deadline)
            break;
        for (pid_t pid : live_children())
            kill(pid, SIGKILL);
        usleep(5000);
    }
}

bool make_run_dir(Resources &res)
{
    remove_stale_dirs();
    std::string owner = owner_text(getpid());
    if (owner.empty())
        owner = std::to_string(getpid()) + " 0";
    std::string temp = "/tmp/" + std::string(run_dir_prefix) + owner.replace(owner.find(' '), 1, "-") + "-XXXXXX";
    if (mkdtemp(temp.data()) == nullptr) {
        say("can't create a temporary directory(%s)\n", strerror(errno));
        return false;
    }
    res.temp_dir = temp;
    return true;
}

// Makes /tmp/cmd_pipe a FIFO of this run. A FIFO that nobody reads, or a
// file of result lines, is left over from an earlier run and replaced; a
// FIFO that someone reads belongs to a live run, and anything else is not
// ours to remove.
bool make_fifo(Resources &res)
{
    struct stat st;
    if (lstat(fifo_path, &st) == 0) {
        if (S_ISREG(st.st_mode) && holds_only_result_lines(fifo_path)) {
            say("replacing %s, a file of result lines left by an earlier run\n", fifo_path);
        } else if (!S_ISFIFO(st.st_mode)) {
            say("%s exists and is not a FIFO; remove it and run again\n", fifo_path);
            return false;
        } else if (int probe = open(fifo_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC); probe >= 0) {
            close(probe);
            std::string who;
            for (pid_t pid : readers_of(st))
                who += (who.empty() ? " (pid " : ", ") + std::to_string(pid);
            if (!who.empty())
                who += ")";
            say("%s is being read by another process%s (another run?); not starting\n", fifo_path, who.c_str());
            return false;
        } else if (errno != ENXIO) {
            say("can't check %s(%s)\n", fifo_path, strerror(errno));
            return false;
        }
        unlink(fifo_path);
    } else if (errno != ENOENT) {
        say("can't check %s(%s)\n", fifo_path, strerror(errno));
        return false;
    }
    if (mkfifo(fifo_path, 0600) != 0 || lstat(fifo_path, &st) != 0) {
        say("can't create %s(%s)\n", fifo_path, strerror(errno));
        return false;
    }
    res.fifo_made = true;
    res.fifo_dev = st.st_dev;
    res.fifo_ino = st.st_ino;
    res.fifo_read = open(fifo_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (res.fifo_read < 0) {
        say("can't open %s(%s)\n", fifo_path, strerror(errno));
        return false;
    }
    // Our own writer keeps the FIFO from reporting end of file between
    // test cases; the end of the run is the launcher's exit.
    res.fifo_write = open(fifo_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (res.fifo_write < 0) {
        say("can't open %s(%s)\n", fifo_path, strerror(errno));
        return false;
    }
    return true;
}

// Attaches a segment and marks it for removal at once: it lives while the
// run's processes are attached, and goes with the last of them even when
// quillbench is killed. Linux lets the launcher and the test programs
// attach a marked segment as long as it exists.
void *attach_and_mark(int id)
{
    void *addr = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    return addr == reinterpret_cast<void *>(-1) ? nullptr : addr;
}

} // namespace quillbench
