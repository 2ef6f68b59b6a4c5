#include "run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_protocol.h"
#include "display.h"
#include "html.h"
#include "limit_check.h"
#include "reports.h"
#include "result_channel.h"
#include "script_writer.h"
#include "test_case.h"
#include "text.h"
#include "verdict.h"

extern char **environ;

namespace quillbench {

namespace {

const char *const fifo_path = QB_RESULT_CHANNEL_PATH;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("quillbench: ", stderr);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

bool write_whole(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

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

// ---- what one run holds, released in the destructor ------------------------

struct Resources {
    void *table = nullptr; // both segments are marked for removal once attached
    void *image = nullptr;
    bool fifo_made = false;
    dev_t fifo_dev = 0;
    ino_t fifo_ino = 0;
    int fifo_read = -1;
    int fifo_write = -1;
    std::string temp_dir;
    int channel = -1;
    int lifeline_read = -1; // handed to the launcher and the case runners
    int lifeline_write = -1; // ours alone: its end tells them we are gone
    pid_t launcher = -1;
    bool launcher_reaped = false;
    std::vector<pid_t> program_groups;
    int signal_fd = -1;
    int console_fd = -1;

    ~Resources()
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
        // Only the FIFO this run made goes, not one someone put there since.
        struct stat st;
        if (fifo_made && lstat(fifo_path, &st) == 0 && st.st_dev == fifo_dev && st.st_ino == fifo_ino)
            unlink(fifo_path);
        if (!temp_dir.empty())
            remove_dir(temp_dir);
    }

    // Ends what is left of the launcher's process group and of every
    // program's group: TERM, a short grace, then KILL; and reaps whatever
    // was handed to us.
    void end_children()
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
};

} // namespace

std::string resolve_program(const std::string &program, const std::string &bin_dir)
{
    if (program.find('/') != std::string::npos)
        return program;
    std::string candidate = bin_dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty()) {
            candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = colon + 1;
    }
    return program;
}

namespace {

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

// ---- the run ------------------------------------------------------------------------

class Run {
public:
    Run(const Plan &plan, const RunOptions &options) : plan_(plan), options_(options) {}
    int execute();

private:
    bool prepare();
    bool write_cases();
    bool open_channel();
    bool place_table();
    bool place_image();
    bool open_console();
    bool start_launcher();
    void watch();
    void settle();
    void stop(RunEnd why);
    void drain_fifo();
    void drain_channel();
    void handle_line(const std::string &raw);
    void handle_event(const std::string &datagram);
    int finish();

    const Plan &plan_;
    const RunOptions &options_;
    Resources res_;
    Clock::time_point start_ = Clock::now();
    std::vector<TestState> tests_;
    std::map<int32_t, size_t> by_id_;
    std::unique_ptr<Display> display_;
    bool table_ = false;
    std::string case_runner_;
    std::vector<std::string> record_names_;
    int table_id_ = -1;
    int image_id_ = -1;
    RunOutcome outcome_;
    std::string pending_;
    bool stopping_ = false;
    Clock::time_point kill_at_{};
};

bool Run::prepare()
{
    sigset_t run_signals;
    sigemptyset(&run_signals);
    sigaddset(&run_signals, SIGINT);
    sigaddset(&run_signals, SIGTERM);
    sigaddset(&run_signals, SIGHUP);
    res_.signal_fd = signalfd(-1, &run_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (res_.signal_fd < 0) {
        say("can't watch signals(%s)\n", strerror(errno));
        return false;
    }
    std::string launcher = options_.bin_dir + "/launcher";
    if (access(launcher.c_str(), X_OK) != 0) {
        say("can't find the launcher at %s(%s)\n", launcher.c_str(), strerror(errno));
        return false;
    }
    case_runner_ = options_.case_runner.empty() ? own_dir() + "/quillbench-case" : options_.case_runner;
    if (access(case_runner_.c_str(), X_OK) != 0) {
        say("can't find the case runner at %s(%s)\n", case_runner_.c_str(), strerror(errno));
        return false;
    }
    remove_stale_dirs();
    std::string owner = owner_text(getpid());
    if (owner.empty())
        owner = std::to_string(getpid()) + " 0";
    std::string temp = "/tmp/" + std::string(run_dir_prefix) + owner.replace(owner.find(' '), 1, "-") + "-XXXXXX";
    if (mkdtemp(temp.data()) == nullptr) {
        say("can't create a temporary directory(%s)\n", strerror(errno));
        return false;
    }
    res_.temp_dir = temp;
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        say("can't create a pipe(%s)\n", strerror(errno));
        return false;
    }
    res_.lifeline_read = lifeline[0];
    res_.lifeline_write = lifeline[1];
    table_ = options_.display == RunOptions::Display::table ||
             (options_.display == RunOptions::Display::automatic && isatty(STDOUT_FILENO));
    return write_cases() && open_channel() && make_fifo(res_) && place_table() && place_image() && open_console();
}

// Every test runs through the case runner: a link named for the test in the
// run's directory (which comes first on PATH) and its settings beside it.
bool Run::write_cases()
{
    for (size_t i = 0; i < plan_.tests.size(); i++) {
        const TestSpec &test = plan_.tests[i];
        std::string name = case_link_name(test, i);
        std::string link = res_.temp_dir + "/" + name;
        if (symlink(case_runner_.c_str(), link.c_str()) != 0) {
            say("can't create %s(%s)\n", link.c_str(), strerror(errno));
            return false;
        }
        CaseSettings settings;
        settings.index = static_cast<int>(i);
        settings.id = test.id;
        settings.program = resolve_program(test.program, options_.bin_dir);
        settings.tool = test.tool;
        settings.timeout = test.timeout;
        settings.lifeline = res_.lifeline_read;
        settings.args = test.args;
        std::string path = link + case_settings_suffix;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || !write_whole(fd, format_case_settings(settings))) {
            say("can't write %s(%s)\n", path.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            return false;
        }
        close(fd);
        record_names_.push_back(name);
    }
    return true;
}

bool Run::open_channel()
{
    std::string path = res_.temp_dir + "/" + case_channel_name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        say("the path %s is too long for a socket\n", path.c_str());
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    res_.channel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (res_.channel < 0 || bind(res_.channel, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        say("can't create the socket %s(%s)\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool Run::place_table()
{
    size_t count = plan_.tests.size();
    table_id_ = shmget(IPC_PRIVATE, count * sizeof(test_case), IPC_CREAT | IPC_EXCL | 0600);
    if (table_id_ < 0) {
        say("can't create the test-case table segment(%s)\n", strerror(errno));
        return false;
    }
    res_.table = attach_and_mark(table_id_);
    if (res_.table == nullptr) {
        say("can't attach the test-case table segment(%s)\n", strerror(errno));
        return false;
    }
    auto *records = static_cast<test_case *>(res_.table);
    memset(records, 0, count * sizeof(test_case));
    for (size_t i = 0; i < count; i++) {
        const TestSpec &test = plan_.tests[i];
        // front_end_data carries the test's name, for whoever looks at a table.
        snprintf(records[i].front_end_data, sizeof records[i].front_end_data, "%s", test.name.c_str());
        snprintf(records[i].program, sizeof records[i].program, "%s", record_names_[i].c_str());
        records[i].test_id = test.id;
        records[i].no_wait_a = test.background ? 1 : 0;
    }
    return true;
}

bool Run::place_image()
{
    try {
        qbscript::ImageBuilder image;
        image.version(plan_.version[0], plan_.version[1], plan_.version[2]);
        for (const auto &main : plan_.settings) {
            image.main_key(main.name);
            for (const auto &setting : main.settings) {
                if (setting.is_text)
                    image.text(setting.sub_key, setting.text);
                else
                    image.word(setting.sub_key, setting.word);
            }
        }
        image_id_ = qbscript::place_in_segment(image.build(), 0600);
    } catch (const std::exception &error) {
        say("can't build the configuration image: %s\n", error.what());
        return false;
    }
    if (image_id_ < 0) {
        say("can't create the configuration image segment(%s)\n", strerror(errno));
        return false;
    }
    res_.image = attach_and_mark(image_id_);
    if (res_.image == nullptr) {
        say("can't attach the configuration image segment(%s)\n", strerror(errno));
        return false;
    }
    return true;
}

// Where the launcher's and the programs' console output goes.
bool Run::open_console()
{
    std::string path = options_.console;
    if (path.empty() && table_)
        path = res_.temp_dir + "/console.log";
    if (options_.console_fd >= 0) {
        res_.console_fd = fcntl(options_.console_fd, F_DUPFD_CLOEXEC, 3);
        if (res_.console_fd < 0) {
            say("can't use the console descriptor(%s)\n", strerror(errno));
            return false;
        }
    } else if (!path.empty()) {
        res_.console_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (res_.console_fd < 0) {
            say("can't open %s(%s)\n", path.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

bool Run::start_launcher()
{
    std::vector<std::string> env_strings;
    std::string path = res_.temp_dir + ":" + options_.bin_dir;
    for (const auto &dir : options_.path_extra)
        path += ":" + dir;
    const char *old_path = getenv("PATH");
    path += ":" + std::string(old_path ? old_path : "/usr/bin:/bin");
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "PATH" || name == case_dir_variable || options_.env.count(name))
            continue;
        env_strings.push_back(entry);
    }
    env_strings.push_back("PATH=" + path);
    env_strings.push_back(std::string(case_dir_variable) + "=" + res_.temp_dir);
    for (const auto &[name, value] : options_.env)
        env_strings.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string args[5] = {options_.bin_dir + "/launcher", std::to_string(plan_.pass_through), std::to_string(image_id_),
                           std::to_string(plan_.tests.size()), std::to_string(table_id_)};
    char *argv[6] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};

    // Orphans of the run (test cases of a launcher that died) come to us,
    // so that nothing is left behind.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        say("can't start the launcher(%s)\n", strerror(errno));
        if (devnull >= 0)
            close(devnull);
        return false;
    }
    if (pid == 0) {
        // The launcher dies with us, even when we are killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self)
            _exit(127);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        if (res_.console_fd >= 0) {
            dup2(res_.console_fd, STDOUT_FILENO);
            dup2(res_.console_fd, STDERR_FILENO);
        } else {
            dup2(STDERR_FILENO, STDOUT_FILENO); // result lines own our standard output
        }
        fcntl(res_.lifeline_read, F_SETFD, 0); // inherited by the case runners
        execve(argv[0], argv, envp.data());
        fprintf(stderr, "quillbench: can't run %s(%s)\n", argv[0], strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    if (devnull >= 0)
        close(devnull);
    res_.launcher = pid;
    return true;
}

void Run::handle_line(const std::string &raw)
{
    ResultLine r = parse_result_line(raw);
    TestState *t = nullptr;
    if (r.valid && !r.done) {
        auto it = by_id_.find(r.id);
        if (it != by_id_.end())
            t = &tests_[it->second];
    }
    if (r.done)
        outcome_.done_seen = true;
    if (t != nullptr) {
        t->lines.push_back({r, seconds_since(start_)});
        if (t->phase == Phase::waiting)
            t->phase = Phase::running;
        display_->changed();
    }
    display_->line(t, r, raw);
}

void Run::handle_event(const std::string &datagram)
{
    CaseEvent event;
    if (!parse_case_event(datagram, event) || static_cast<size_t>(event.index) >= tests_.size())
        return;
    TestState &t = tests_[static_cast<size_t>(event.index)];
    ProgramEnd &p = t.program;
    double now = seconds_since(start_);
    if (event.kind == "start") {
        pid_t group = atoi(event.text.c_str());
        if (group > 0)
            res_.program_groups.push_back(group);
        p.started = true;
        p.started_at = now;
        t.phase = Phase::running;
    } else if (event.kind == "out") {
        t.console.push_back({event.text, now});
        std::string line = t.planned->name + ": " + visible_text(event.text) + "\n";
        write_whole(res_.console_fd >= 0 ? res_.console_fd : STDERR_FILENO, line);
    } else if (event.kind == "fail") {
        p.ended = true;
        p.failure = event.text;
        t.phase = Phase::ended;
        display_->ended(t);
    } else if (event.kind == "end") {
        char how[16] = "", word[16] = "";
        int value = 0;
        double duration = 0;
        if (sscanf(event.text.c_str(), "%15s %d %lf %15s", word, &value, &duration, how) != 4)
            return;
        p.ended = true;
        p.exited = strcmp(word, "exit") == 0;
        (p.exited ? p.code : p.signal) = value;
        p.duration = duration;
        p.timed_out = strcmp(how, "timeout") == 0;
        p.stopped = strcmp(how, "stopped") == 0;
        t.phase = Phase::ended;
        display_->ended(t);
    }
    display_->changed();
}

void Run::drain_fifo()
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(res_.fifo_read, buf, sizeof buf);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                handle_line(pending_.substr(0, nl));
                pending_.erase(0, nl + 1);
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void Run::drain_channel()
{
    char buf[case_event_max + 1];
    for (;;) {
        ssize_t n = recv(res_.channel, buf, sizeof buf, 0);
        if (n >= 0) {
            handle_event(std::string(buf, static_cast<size_t>(n)));
            continue;
        }
        if (errno == EINTR)
            continue;
        break;
    }
}

// Ends the run early: the tests still running are cut short, the ones not
// started will not run.
void Run::stop(RunEnd why)
{
    if (stopping_)
        return;
    drain_channel(); // programs that have started by now are running
    outcome_.end = why;
    for (auto &t : tests_) {
        if (t.phase == Phase::running) {
            t.cut_short = true;
            t.cut_reason = why == RunEnd::timeout ? "run timeout" : run_end_text(why);
        } else if (t.phase == Phase::waiting) {
            t.cut_short = true;
            t.cut_reason = "not run";
        }
    }
    stopping_ = true;
    kill(-res_.launcher, SIGTERM);
    kill_at_ = Clock::now() + std::chrono::seconds(2);
}

// The loop: result lines, case events, signals, the timeout, until the
// launcher has ended.
void Run::watch()
{
    double run_timeout = options_.timeout >= 0 ? options_.timeout : plan_.timeout;
    for (;;) {
        pollfd fds[3] = {{res_.fifo_read, POLLIN, 0}, {res_.channel, POLLIN, 0}, {res_.signal_fd, POLLIN, 0}};
        int ready = poll(fds, 3, 100);
        if (ready > 0 && (fds[1].revents & POLLIN))
            drain_channel();
        if (ready > 0 && (fds[0].revents & POLLIN))
            drain_fifo();
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            signalfd_siginfo info;
            if (read(res_.signal_fd, &info, sizeof info) == sizeof info)
                stop(info.ssi_signo == SIGINT ? RunEnd::interrupted : RunEnd::terminated);
        }
        int status;
        if (waitpid(res_.launcher, &status, WNOHANG) == res_.launcher) {
            res_.launcher_reaped = true;
            outcome_.launcher_status = status;
            break;
        }
        if (run_timeout > 0 && seconds_since(start_) >= run_timeout)
            stop(RunEnd::timeout);
        if (stopping_ && Clock::now() >= kill_at_)
            kill(-res_.launcher, SIGKILL);
        display_->refresh();
    }
}

// After the launcher: the case runners still ending their programs (when
// the run was stopped) report how they ended; then whatever is left goes.
void Run::settle()
{
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        drain_channel();
        drain_fifo();
        int status;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        bool open = std::any_of(tests_.begin(), tests_.end(), [](const TestState &t) { return t.program.started && !t.program.ended; });
        if ((done < 0 && errno == ECHILD) || !open || Clock::now() >= deadline)
            break;
        pollfd fds[2] = {{res_.fifo_read, POLLIN, 0}, {res_.channel, POLLIN, 0}};
        poll(fds, 2, 20);
    }
    drain_channel();
    drain_fifo();
    if (!pending_.empty())
        handle_line(pending_);
    pending_.clear();
    // Background processes the launcher left behind go too.
    kill(-res_.launcher, SIGKILL);
    for (pid_t group : res_.program_groups)
        kill(-group, SIGKILL);
}

int Run::finish()
{
    size_t count = tests_.size();
    int status = outcome_.launcher_status;
    bool launcher_ok = outcome_.done_seen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!launcher_ok && outcome_.end == RunEnd::complete) {
        outcome_.end = RunEnd::launcher_failed;
        for (auto &t : tests_) {
            if (t.lines.empty() && !t.program.ended) {
                t.cut_short = true;
                t.cut_reason = "not run";
            }
        }
    }
    int passed = 0;
    for (auto &t : tests_) {
        if (t.phase != Phase::waiting || !t.lines.empty())
            t.phase = Phase::ended;
        decide(t);
        apply_limits(t);
        passed += t.passed ? 1 : 0;
    }
    outcome_.elapsed = seconds_since(start_);
    display_->finish();

    printf("\nSummary: %zu test%s, %d passed, %zu failed (%.1f s)", count, count == 1 ? "" : "s", passed,
           count - static_cast<size_t>(passed), outcome_.elapsed);
    if (outcome_.end != RunEnd::complete)
        printf(", run %s", run_end_text(outcome_.end));
    printf("\n");
    for (const auto &t : tests_)
        printf("  %s %5d %-20s %s%s\n", t.passed ? "PASS" : "FAIL", t.planned->id, t.planned->name.c_str(), visible_text(t.reason).c_str(),
               live_value(t, false).empty() ? "" : ("  [" + live_value(t, false) + "]").c_str());
    if (outcome_.end == RunEnd::launcher_failed) {
        if (WIFEXITED(status))
            printf("  the launcher exited with status %d%s\n", WEXITSTATUS(status), outcome_.done_seen ? "" : " before \"done\"");
        else
            printf("  the launcher was ended by signal %d\n", WTERMSIG(status));
    }
    fflush(stdout);
    if (table_ && options_.console.empty() && options_.console_fd < 0 && passed != static_cast<int>(count))
        printf("(the programs' console output is kept only with --console FILE)\n");

    if (options_.junit != nullptr)
        write_junit(options_.junit, plan_, tests_, outcome_);
    if (options_.json != nullptr)
        write_json(options_.json, plan_, tests_, outcome_);
    if (options_.html != nullptr)
        write_html(options_.html, plan_, tests_, outcome_);
    return passed == static_cast<int>(count) && outcome_.end == RunEnd::complete ? exit_passed : exit_failed;
}

int Run::execute()
{
    outcome_.started = time(nullptr);
    if (!prepare() || !start_launcher())
        return exit_setup;
    if (options_.on_launch)
        options_.on_launch(true);
    tests_.resize(plan_.tests.size());
    for (size_t i = 0; i < tests_.size(); i++) {
        tests_[i].planned = &plan_.tests[i];
        by_id_[plan_.tests[i].id] = i;
    }
    display_ = std::make_unique<Display>(tests_, table_);
    display_->refresh(true);
    watch();
    settle();
    if (options_.on_launch)
        options_.on_launch(false);
    return finish();
}

} // namespace

// ---- public helpers -----------------------------------------------------------------

std::string case_link_name(const TestSpec &test, size_t index)
{
    std::string base = test.program.substr(test.program.rfind('/') + 1);
    std::string name = "qb" + std::to_string(index + 1) + "-" + base;
    return name.substr(0, max_program_length);
}

void block_run_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

std::string own_dir()
{
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return ".";
    std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

int run_plan(const Plan &plan, const RunOptions &options)
{
    Run run(plan, options);
    return run.execute();
}

} // namespace quillbench
