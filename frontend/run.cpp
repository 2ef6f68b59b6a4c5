#include "run.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "display.h"
#include "reports.h"
#include "result_channel.h"
#include "script_writer.h"
#include "text.h"
#include "test_case.h"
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

std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string seconds_text(double seconds)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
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

// ---- what one run holds, released in the destructor ------------------------

struct Resources {
    int table_id = -1;
    int image_id = -1;
    bool fifo_made = false;
    dev_t fifo_dev = 0;
    ino_t fifo_ino = 0;
    int fifo_read = -1;
    int fifo_write = -1;
    std::string temp_dir;
    pid_t launcher = -1;
    bool launcher_reaped = false;
    int signal_fd = -1;
    int console_fd = -1;

    ~Resources()
    {
        end_children();
        if (table_id >= 0)
            shmctl(table_id, IPC_RMID, nullptr);
        if (image_id >= 0)
            shmctl(image_id, IPC_RMID, nullptr);
        if (fifo_read >= 0)
            close(fifo_read);
        if (fifo_write >= 0)
            close(fifo_write);
        // Only the FIFO this run made goes, not one someone put there since.
        struct stat st;
        if (fifo_made && lstat(fifo_path, &st) == 0 && st.st_dev == fifo_dev && st.st_ino == fifo_ino)
            unlink(fifo_path);
        if (!temp_dir.empty())
            remove_dir(temp_dir);
        if (signal_fd >= 0)
            close(signal_fd);
        if (console_fd >= 0)
            close(console_fd);
    }

    // Ends what is left of the launcher's process group: TERM, a short
    // grace, then KILL; and reaps whatever was handed to us.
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
        // We are the subreaper of the run: orphans of the launcher end here.
        // Reap them (they were killed with the group) for up to a second.
        auto deadline = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            int status;
            pid_t done = waitpid(-1, &status, WNOHANG);
            if (done > 0)
                continue;
            if (done < 0 || Clock::now() >= deadline)
                break;
            usleep(5000);
        }
    }

    static void remove_dir(const std::string &path)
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
};

// ---- process groups ---------------------------------------------------------------

// Ids of the tests whose processes are alive in the launcher's group: a
// program started directly has the id as its third argument, a wrapper
// (run by the shell) as its fourth.
std::set<int32_t> running_ids(pid_t group, const std::set<std::string> &names)
{
    std::set<int32_t> ids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return ids;
    while (dirent *entry = readdir(proc)) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == group)
            continue;
        if (getpgid(static_cast<pid_t>(pid)) != group)
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            continue;
        std::vector<std::string> argv;
        for (ssize_t start = 0; start < n;) {
            std::string arg(buf + start);
            argv.push_back(arg);
            start += static_cast<ssize_t>(arg.size()) + 1;
        }
        for (size_t i = 0; i < 2 && i + 3 < argv.size(); i++) {
            std::string base = argv[i].substr(argv[i].rfind('/') + 1);
            if (names.count(base)) {
                ids.insert(static_cast<int32_t>(atoi(argv[i + 3].c_str())));
                break;
            }
        }
    }
    closedir(proc);
    return ids;
}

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

// Makes /tmp/cmd_pipe a FIFO of this run. A FIFO that nobody reads is
// left over from an earlier run and replaced; anything else is refused.
bool make_fifo(Resources &res)
{
    struct stat st;
    if (lstat(fifo_path, &st) == 0) {
        if (!S_ISFIFO(st.st_mode)) {
            say("%s exists and is not a FIFO; remove it and run again\n", fifo_path);
            return false;
        }
        int probe = open(fifo_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe >= 0) {
            close(probe);
            say("%s is being read by another process (another run?); not starting\n", fifo_path);
            return false;
        }
        if (errno != ENXIO) {
            say("can't check %s(%s)\n", fifo_path, strerror(errno));
            return false;
        }
        unlink(fifo_path);
    } else if (errno != ENOENT) {
        say("can't check %s(%s)\n", fifo_path, strerror(errno));
        return false;
    }
    if (mkfifo(fifo_path, 0600) != 0) {
        say("can't create %s(%s)\n", fifo_path, strerror(errno));
        return false;
    }
    if (lstat(fifo_path, &st) != 0) {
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

} // namespace

// ---- public helpers -----------------------------------------------------------------

bool needs_wrapper(const TestSpec &test)
{
    return test.tool || !test.args.empty() || test.timeout > 0;
}

std::string wrapper_name(const TestSpec &test, size_t index)
{
    std::string base = test.program.substr(test.program.rfind('/') + 1);
    std::string name = "qb" + std::to_string(index + 1) + "-" + base;
    return name.substr(0, max_program_length);
}

std::string wrapper_script(const TestSpec &test, const std::string &program_path)
{
    if (!needs_wrapper(test))
        return "";
    std::string s = "#!/bin/sh\n";
    s += "# quillbench: test " + std::to_string(test.id) + " (" + test.name + ")\n";
    s += "prog=" + quoted(program_path) + "\n";
    s += "id=\"$3\"\n";
    s += "pipe=/tmp/cmd_pipe\n";
    s += "if ! command -v \"$prog\" >/dev/null 2>&1; then\n";
    s += "  printf 'quillbench(error): %s\\n' \"can't find $prog\" >&2\n";
    s += "  printf '%s 1 %s\\n' \"$id\" \"can't run " + test.program + "\" > \"$pipe\"\n";
    s += "  exit 255\nfi\n";
    std::string args;
    if (!test.tool)
        args = " \"$1\" \"$2\" \"$3\"";
    for (const auto &arg : test.args)
        args += " " + quoted(arg);
    std::string run;
    if (test.timeout > 0)
        run = "timeout --foreground -k 2 " + seconds_text(test.timeout) + " \"$prog\"" + args;
    else
        run = "\"$prog\"" + args;
    if (!test.tool && test.timeout <= 0) {
        s += "exec " + run + "\n";
        return s;
    }
    s += run + "\nrc=$?\n";
    if (test.timeout > 0) {
        s += "if [ \"$rc\" -eq 124 ] || [ \"$rc\" -eq 137 ]; then\n";
        s += "  printf '%s 1 timeout\\n' \"$id\" > \"$pipe\"\n  exit \"$rc\"\nfi\n";
    }
    if (test.tool) {
        // The tools say how they did only in their exit status: 0 passes,
        // 255 (their -1) fails, a death by a signal fails, and other values
        // (a driver's non-negative answer) pass.
        s += "if [ \"$rc\" -eq 255 ] || [ \"$rc\" -eq 126 ] || [ \"$rc\" -eq 127 ]; then\n";
        s += "  printf '%s 1 exit status %s\\n' \"$id\" \"$rc\" > \"$pipe\"\n";
        s += "elif [ \"$rc\" -gt 128 ]; then\n";
        s += "  printf '%s 1 killed by signal %s\\n' \"$id\" \"$((rc - 128))\" > \"$pipe\"\n";
        s += "else\n";
        s += "  printf '%s 0 exit status %s\\n' \"$id\" \"$rc\" > \"$pipe\"\n";
        s += "fi\n";
    }
    s += "exit \"$rc\"\n";
    return s;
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

// ---- the run ------------------------------------------------------------------------

int run_plan(const Plan &plan, const RunOptions &options)
{
    Resources res;
    auto start = Clock::now();

    sigset_t run_signals;
    sigemptyset(&run_signals);
    sigaddset(&run_signals, SIGINT);
    sigaddset(&run_signals, SIGTERM);
    sigaddset(&run_signals, SIGHUP);
    res.signal_fd = signalfd(-1, &run_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (res.signal_fd < 0) {
        say("can't watch signals(%s)\n", strerror(errno));
        return exit_setup;
    }

    std::string bin_dir = options.bin_dir;
    std::string launcher = bin_dir + "/launcher";
    if (access(launcher.c_str(), X_OK) != 0) {
        say("can't find the launcher at %s(%s)\n", launcher.c_str(), strerror(errno));
        return exit_setup;
    }

    // Wrappers for the tests that need one, in a private directory that
    // goes first on PATH.
    char temp[] = "/tmp/quillbench.XXXXXX";
    if (mkdtemp(temp) == nullptr) {
        say("can't create a temporary directory(%s)\n", strerror(errno));
        return exit_setup;
    }
    res.temp_dir = temp;
    std::vector<std::string> record_names;
    std::set<std::string> group_names;
    for (size_t i = 0; i < plan.tests.size(); i++) {
        const TestSpec &test = plan.tests[i];
        if (!needs_wrapper(test)) {
            record_names.push_back(test.program);
            group_names.insert(test.program.substr(test.program.rfind('/') + 1));
            continue;
        }
        std::string name = wrapper_name(test, i);
        std::string path = res.temp_dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        if (fd < 0 || !write_whole(fd, wrapper_script(test, resolve_program(test.program, bin_dir)))) {
            say("can't write the wrapper %s(%s)\n", path.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            return exit_setup;
        }
        close(fd);
        record_names.push_back(name);
        group_names.insert(name);
    }

    if (!make_fifo(res))
        return exit_setup;

    // The test-case table.
    size_t count = plan.tests.size();
    res.table_id = shmget(IPC_PRIVATE, count * sizeof(test_case), IPC_CREAT | IPC_EXCL | 0600);
    if (res.table_id < 0) {
        say("can't create the test-case table segment(%s)\n", strerror(errno));
        return exit_setup;
    }
    void *table_addr = shmat(res.table_id, nullptr, 0);
    if (table_addr == reinterpret_cast<void *>(-1)) {
        say("can't attach the test-case table segment(%s)\n", strerror(errno));
        return exit_setup;
    }
    auto *records = static_cast<test_case *>(table_addr);
    memset(records, 0, count * sizeof(test_case));
    for (size_t i = 0; i < count; i++) {
        const TestSpec &test = plan.tests[i];
        // front_end_data carries the test's name, for whoever looks at a table.
        snprintf(records[i].front_end_data, sizeof records[i].front_end_data, "%s", test.name.c_str());
        snprintf(records[i].program, sizeof records[i].program, "%s", record_names[i].c_str());
        records[i].test_id = test.id;
        records[i].no_wait_a = test.background ? 1 : 0;
    }
    shmdt(table_addr);

    // The configuration image.
    try {
        qbscript::ImageBuilder image;
        image.version(plan.version[0], plan.version[1], plan.version[2]);
        for (const auto &main : plan.settings) {
            image.main_key(main.name);
            for (const auto &setting : main.settings) {
                if (setting.is_text)
                    image.text(setting.sub_key, setting.text);
                else
                    image.word(setting.sub_key, setting.word);
            }
        }
        res.image_id = qbscript::place_in_segment(image.build(), 0600);
    } catch (const std::exception &error) {
        say("can't build the configuration image: %s\n", error.what());
        return exit_setup;
    }
    if (res.image_id < 0) {
        say("can't create the configuration image segment(%s)\n", strerror(errno));
        return exit_setup;
    }

    // Where the programs' console output goes.
    bool table = options.display == RunOptions::Display::table ||
                 (options.display == RunOptions::Display::automatic && isatty(STDOUT_FILENO));
    std::string console_path = options.console;
    if (console_path.empty() && table)
        console_path = res.temp_dir + "/console.log";
    if (options.console_fd >= 0) {
        res.console_fd = fcntl(options.console_fd, F_DUPFD_CLOEXEC, 3);
        if (res.console_fd < 0) {
            say("can't use the console descriptor(%s)\n", strerror(errno));
            return exit_setup;
        }
    } else if (!console_path.empty()) {
        res.console_fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (res.console_fd < 0) {
            say("can't open %s(%s)\n", console_path.c_str(), strerror(errno));
            return exit_setup;
        }
    }

    // The environment of the launcher and its children.
    std::vector<std::string> env_strings;
    std::string path = res.temp_dir + ":" + bin_dir;
    for (const auto &dir : options.path_extra)
        path += ":" + dir;
    const char *old_path = getenv("PATH");
    path += ":" + std::string(old_path ? old_path : "/usr/bin:/bin");
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "PATH" || options.env.count(name))
            continue;
        env_strings.push_back(entry);
    }
    env_strings.push_back("PATH=" + path);
    for (const auto &[name, value] : options.env)
        env_strings.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string args[5] = {launcher, std::to_string(plan.pass_through), std::to_string(res.image_id), std::to_string(count),
                           std::to_string(res.table_id)};
    char *argv[6] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};

    // Orphans of the run (background test cases of a launcher that died)
    // come to us, so that nothing is left behind.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        say("can't start the launcher(%s)\n", strerror(errno));
        if (devnull >= 0)
            close(devnull);
        return exit_setup;
    }
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        if (res.console_fd >= 0) {
            dup2(res.console_fd, STDOUT_FILENO);
            dup2(res.console_fd, STDERR_FILENO);
        } else {
            dup2(STDERR_FILENO, STDOUT_FILENO); // result lines own our standard output
        }
        execve(argv[0], argv, envp.data());
        fprintf(stderr, "quillbench: can't run %s(%s)\n", argv[0], strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    if (devnull >= 0)
        close(devnull);
    res.launcher = pid;

    if (options.on_launch)
        options.on_launch(true);

    // ---- the loop: result lines, the launcher's end, signals, the timeout
    std::vector<TestState> tests(count);
    std::map<int32_t, size_t> by_id;
    for (size_t i = 0; i < count; i++) {
        tests[i].planned = &plan.tests[i];
        by_id[plan.tests[i].id] = i;
    }
    Display display(tests, table);
    display.refresh(true);

    double run_timeout = options.timeout >= 0 ? options.timeout : plan.timeout;
    bool done_seen = false;
    RunOutcome outcome;
    outcome.started = time(nullptr);
    RunEnd &ended = outcome.end;
    int launcher_status = 0;
    std::string pending;
    auto last_scan = Clock::now() - std::chrono::seconds(1);
    bool stopping = false;
    Clock::time_point kill_at{};

    auto handle_line = [&](const std::string &raw) {
        ResultLine r = parse_result_line(raw);
        TestState *t = nullptr;
        if (r.valid && !r.done) {
            auto it = by_id.find(r.id);
            if (it != by_id.end())
                t = &tests[it->second];
        }
        if (r.done)
            done_seen = true;
        if (t != nullptr) {
            t->lines.push_back({r, seconds_since(start)});
            if (t->phase == Phase::waiting)
                t->phase = Phase::running;
            display.changed();
        }
        display.line(t, r, raw);
    };

    auto drain = [&]() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(res.fifo_read, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    handle_line(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
    };

    auto cut_running = [&](const std::string &why) {
        std::set<int32_t> alive = running_ids(res.launcher, group_names);
        for (auto &t : tests) {
            if (alive.count(t.planned->id)) {
                t.cut_short = true;
                t.cut_reason = why;
            } else if (t.lines.empty() && t.phase == Phase::waiting) {
                t.cut_short = true;
                t.cut_reason = "not run";
            }
        }
    };

    for (;;) {
        pollfd fds[2] = {{res.fifo_read, POLLIN, 0}, {res.signal_fd, POLLIN, 0}};
        int ready = poll(fds, 2, 100);
        if (ready > 0 && (fds[0].revents & POLLIN))
            drain();
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info;
            if (read(res.signal_fd, &info, sizeof info) == sizeof info && !stopping) {
                ended = info.ssi_signo == SIGINT ? RunEnd::interrupted : RunEnd::terminated;
                cut_running(run_end_text(ended));
                stopping = true;
                kill(-res.launcher, SIGTERM);
                kill_at = Clock::now() + std::chrono::seconds(2);
            }
        }
        int status;
        if (waitpid(res.launcher, &status, WNOHANG) == res.launcher) {
            res.launcher_reaped = true;
            launcher_status = status;
            drain();
            break;
        }
        if (!stopping && run_timeout > 0 && seconds_since(start) >= run_timeout) {
            ended = RunEnd::timeout;
            cut_running("timeout");
            stopping = true;
            kill(-res.launcher, SIGTERM);
            kill_at = Clock::now() + std::chrono::seconds(2);
        }
        if (stopping && Clock::now() >= kill_at)
            kill(-res.launcher, SIGKILL);
        if (Clock::now() - last_scan >= std::chrono::milliseconds(300)) {
            last_scan = Clock::now();
            std::set<int32_t> alive = running_ids(res.launcher, group_names);
            for (auto &t : tests) {
                Phase phase = alive.count(t.planned->id) ? Phase::running
                              : (t.phase != Phase::waiting || !t.lines.empty()) ? Phase::ended
                                                                           : Phase::waiting;
                if (phase != t.phase) {
                    t.phase = phase;
                    display.changed();
                }
            }
        }
        display.refresh();
    }
    if (!pending.empty())
        handle_line(pending);
    // Background processes the launcher left behind go too.
    kill(-res.launcher, SIGKILL);

    if (options.on_launch)
        options.on_launch(false);

    bool launcher_ok = done_seen && WIFEXITED(launcher_status) && WEXITSTATUS(launcher_status) == 0;
    if (!launcher_ok && ended == RunEnd::complete) {
        ended = RunEnd::launcher_failed;
        for (auto &t : tests) {
            if (t.lines.empty()) {
                t.cut_short = true;
                t.cut_reason = "not run";
            }
        }
    }
    int passed = 0;
    for (auto &t : tests) {
        if (t.phase != Phase::waiting || !t.lines.empty())
            t.phase = Phase::ended;
        decide(t);
        passed += t.passed ? 1 : 0;
    }
    double elapsed = seconds_since(start);
    display.finish();

    // Summary.
    printf("\nSummary: %zu test%s, %d passed, %zu failed (%.1f s)", count, count == 1 ? "" : "s", passed,
           count - static_cast<size_t>(passed), elapsed);
    if (ended != RunEnd::complete)
        printf(", run %s", run_end_text(ended));
    printf("\n");
    for (const auto &t : tests)
        printf("  %s %5d %-20s %s\n", t.passed ? "PASS" : "FAIL", t.planned->id, t.planned->name.c_str(),
               visible_text(t.reason).c_str());
    if (!launcher_ok && ended == RunEnd::launcher_failed) {
        if (WIFEXITED(launcher_status))
            printf("  the launcher exited with status %d%s\n", WEXITSTATUS(launcher_status), done_seen ? "" : " before \"done\"");
        else
            printf("  the launcher was ended by signal %d\n", WTERMSIG(launcher_status));
    }
    fflush(stdout);
    if (table && options.console.empty() && options.console_fd < 0 && passed != static_cast<int>(count))
        printf("(the programs' console output is kept only with --console FILE)\n");

    outcome.elapsed = elapsed;
    outcome.done_seen = done_seen;
    outcome.launcher_status = launcher_status;
    if (options.junit != nullptr)
        write_junit(options.junit, plan, tests, outcome);
    if (options.json != nullptr)
        write_json(options.json, plan, tests, outcome);
    return passed == static_cast<int>(count) && ended == RunEnd::complete ? exit_passed : exit_failed;
}

} // namespace quillbench
