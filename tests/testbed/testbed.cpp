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

bool g_ready = false;
std::string g_failure = "not entered";

const char *ioctl_table_path = "/tmp/.qb-ioctl-table";

std::string errno_text(const std::string &what)
{
    return what + ": " + strerror(errno);
}

bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// First component of `path` below /tmp ("/tmp/x/y" -> "x"), or "".
std::string tmp_component(const std::string &path)
{
    if (path.rfind("/tmp/", 0) != 0)
        return "";
    std::string rest = path.substr(5);
    return rest.substr(0, rest.find('/'));
}

bool mount_tmpfs(const char *where, const char *options, std::string &why)
{
    if (mount("tmpfs", where, "tmpfs", MS_NOSUID, options) != 0) {
        why = errno_text(std::string("mount tmpfs on ") + where);
        return false;
    }
    return true;
}

bool bind_mount(const std::string &from, const std::string &to, std::string &why)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        why = errno_text("bind " + from + " on " + to);
        return false;
    }
    return true;
}

// The host's /tmp becomes a private tmpfs. Entries that hold this build (a
// clone under /tmp, say) are carried over by bind mounts so the programs
// stay reachable at their paths.
bool private_tmp(std::string &why)
{
    std::vector<std::string> keep;
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
        keep.push_back(tmp_component(exe));
    keep.push_back(tmp_component(QB_BIN_DIR));
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd - 1) != nullptr)
        keep.push_back(tmp_component(cwd));

    const std::string stage = "/sys/.qb-host-tmp";
    mkdir(stage.c_str(), 0700);
    if (!bind_mount("/tmp", stage, why))
        return false;
    if (!mount_tmpfs("/tmp", "mode=1777", why))
        return false;
    for (const auto &name : keep) {
        if (name.empty() || exists("/tmp/" + name))
            continue;
        mkdir(("/tmp/" + name).c_str(), 0755);
        if (!bind_mount(stage + "/" + name, "/tmp/" + name, why))
            return false;
    }
    umount2(stage.c_str(), MNT_DETACH);
    rmdir(stage.c_str());
    return true;
}

// A /dev of our own: a devpts instance for the ptys and the few common
// nodes, bound from the host's /dev where the kernel allows it.
bool private_dev(std::string &why)
{
    const std::string stage = "/sys/.qb-host-dev";
    mkdir(stage.c_str(), 0700);
    if (!bind_mount("/dev", stage, why))
        return false;
    if (!mount_tmpfs("/dev", "mode=0755", why))
        return false;
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0) {
        why = errno_text("mount devpts");
        return false;
    }
    if (symlink("pts/ptmx", "/dev/ptmx") != 0) {
        why = errno_text("symlink /dev/ptmx");
        return false;
    }
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string to = std::string("/dev/") + node;
        int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            close(fd);
        std::string ignored;
        bind_mount(stage + "/" + node, to, ignored); // best effort
    }
    mkdir("/dev/input", 0755);
    umount2(stage.c_str(), MNT_DETACH);
    rmdir(stage.c_str());
    return true;
}

} // namespace

bool enter_sandbox(std::string &why)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWIPC;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        why = errno_text("unshare");
        return false;
    }
    if (uid != 0) {
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            why = errno_text("uid_map");
            return false;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = errno_text("make / private");
        return false;
    }
    if (!mount_tmpfs("/sys", "mode=0755", why) || !private_tmp(why) || !private_dev(why))
        return false;
    make_dirs("/sys/class/input");
    make_dirs("/sys/bus/iio/devices");
    return true;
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
    g_failure = g_ready ? "" : why;
}

std::string bin_dir()
{
    return QB_BIN_DIR;
}

std::string program(const std::string &name)
{
    return bin_dir() + "/" + name;
}

std::string shim_path()
{
    return QB_SHIM_PATH;
}

// ---- files -------------------------------------------------------------------

void make_dirs(const std::string &path)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error(errno_text("mkdir " + part));
    }
}

void write_file(const std::string &path, const std::string &content)
{
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        throw std::runtime_error("cannot write " + path);
    file << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return "<missing>";
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string scratch_dir(const std::string &name)
{
    std::string dir = "/tmp/.qb-scratch/" + name;
    remove_tree(dir);
    make_dirs(dir);
    return dir;
}

// ---- shared memory ----------------------------------------------------------------

Shm::Shm(size_t size, int mode) : size_(size)
{
    id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | mode);
    if (id_ < 0)
        throw std::runtime_error(errno_text("shmget"));
    addr_ = shmat(id_, nullptr, 0);
    if (addr_ == reinterpret_cast<void *>(-1)) {
        addr_ = nullptr;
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
    if (addr_ != nullptr)
        shmdt(addr_);
    if (id_ >= 0)
        shmctl(id_, IPC_RMID, nullptr);
}

// ---- result pipe --------------------------------------------------------------------

ResultPipe::ResultPipe(std::string path) : path_(std::move(path))
{
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0666) != 0)
        throw std::runtime_error(errno_text("mkfifo " + path_));
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(errno_text("open " + path_));
    reader_ = std::thread([this] { run(); });
}

ResultPipe::~ResultPipe()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
}

void ResultPipe::run()
{
    char buf[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
        }
        pollfd pfd = {fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, 20);
        if (ready <= 0)
            continue;
        ssize_t n = ::read(fd_, buf, sizeof buf);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (n > 0)
                data_.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                eof_ = true; // Linux reports a hang-up only after a writer has come and gone
        }
        changed_.notify_all();
        if (n == 0)
            usleep(10000); // no writer now; a later one may still come
    }
}

std::vector<std::string> ResultPipe::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return split_lines(data_);
}

std::string ResultPipe::raw() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

bool ResultPipe::wait_lines(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_of(data_, "\n") >= n; });
}

bool ResultPipe::wait_eof(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return eof_; });
}

// ---- processes ----------------------------------------------------------------------

Env shim_env()
{
    return {{"LD_PRELOAD", shim_path()},
            {"QB_IOCTL_TABLE", ioctl_table_path},
            // ASan wants to come first; the shim deliberately does.
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
}

Process::Process(const std::vector<std::string> &argv, const Env &env)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(errno_text("pipe"));
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(errno_text("fork"));
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // Pty masters and FIFO readers of the test must not live on in the
        // program, or closing them would not hang the line up.
        close_range(3, ~0U, 0);
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execvp(args[0], args.data());
        fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    setpgid(pid_, pid_);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    reader_ = std::thread([this] { collect(); });
}

void Process::collect()
{
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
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
    if (reaped_)
        return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool in_time = true;
    for (;;) {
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
    if (reader_.joinable())
        reader_.join();
    return in_time;
}

void Process::kill_group(int sig)
{
    if (!reaped_)
        kill(-pid_, sig);
}

Process::~Process()
{
    if (!reaped_) {
        kill(-pid_, SIGKILL);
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
    result.finished = process.wait(timeout);
    result.exit_code = process.exit_code();
    result.signaled = process.signaled();
    result.out = process.out();
    result.err = process.err();
    return result;
}

// ---- device stand-ins ------------------------------------------------------------------

Pty::Pty(bool raw)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error(errno_text("posix_openpt"));
    slave_ = ptsname(master_);
    if (raw) {
        int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            throw std::runtime_error(errno_text("open " + slave_));
        termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        close(slave);
    }
}

Pty::~Pty()
{
    close_master();
}

void Pty::write(const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(master_, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(errno_text("write pty"));
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

std::string Pty::read(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet)
{
    std::string got;
    auto wait = timeout;
    char buf[4096];
    for (;;) {
        pollfd pfd = {master_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0 || !(pfd.revents & POLLIN))
            return got;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
        wait = quiet;
    }
}

void Pty::close_master()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

void link_node(const std::string &node, const Pty &pty)
{
    auto slash = node.rfind('/');
    make_dirs(node.substr(0, slash));
    unlink(node.c_str());
    if (symlink(pty.slave_path().c_str(), node.c_str()) != 0)
        throw std::runtime_error(errno_text("symlink " + node));
}

namespace {

void append_table(const std::string &line)
{
    std::ofstream table(ioctl_table_path, std::ios::app);
    table << line << "\n";
}

std::string resolved(const std::string &path)
{
    char real[4096];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

} // namespace

void ioctl_name(const std::string &path, const std::string &name)
{
    append_table("name " + resolved(path) + " " + name);
}

void ioctl_result(const std::string &path, unsigned long request, long result, int err)
{
    char line[512];
    snprintf(line, sizeof line, "result %s %lx %ld %d", resolved(path).c_str(), request, result, err);
    append_table(line);
}

// ---- text helpers --------------------------------------------------------------------------

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

} // namespace qbtest
