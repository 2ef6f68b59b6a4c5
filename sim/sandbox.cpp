#include "sandbox.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qbsim {

namespace {

// Under /tmp, so once the sandbox is entered the file lives in the private tmpfs that child
// programs share.
const char *table_path = "/tmp/.qb-ioctl-table";

std::string errno_text(const std::string &what)
{
    return what + ": " + strerror(errno);
}

bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short write counts as failure, since the id map files must be written in a single write
    // call.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// First component of `path` below /tmp ("/tmp/x/y" -> "x"), or "".
std::string tmp_component(const std::string &path)
{
    // rfind at position 0 is a prefix test. "/tmp" or "/tmpx/y" give "", and "/tmp/x" gives "x"
    // because find returns npos.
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
bool private_tmp(std::string &why, const std::vector<std::string> &keep_paths)
{
    // Only the first component is kept, so a kept path /tmp/x/build/bin carries over the whole of
    // /tmp/x.
    std::vector<std::string> keep;
    for (const auto &path : keep_paths)
        keep.push_back(tmp_component(path));
    // The running program and the working directory are kept too, so a build under /tmp stays
    // runnable and found.
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
        keep.push_back(tmp_component(exe));
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd - 1) != nullptr)
        keep.push_back(tmp_component(cwd));

    // The host /tmp is first bound to a stage under the new /sys, because the tmpfs mounted next
    // hides it. Kept entries are then rebound from the stage.
    const std::string stage = "/sys/.qb-host-tmp";
    mkdir(stage.c_str(), 0700);
    if (!bind_mount("/tmp", stage, why))
        return false;
    if (!mount_tmpfs("/tmp", "mode=1777", why))
        return false;
    for (const auto &name : keep) {
        // Empty names are paths outside /tmp. A repeated name finds its directory already made and
        // is skipped.
        if (name.empty() || exists("/tmp/" + name))
            continue;
        mkdir(("/tmp/" + name).c_str(), 0755);
        if (!bind_mount(stage + "/" + name, "/tmp/" + name, why))
            return false;
    }
    // A lazy unmount; the entries already bound under /tmp stay mounted.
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
    // newinstance gives a pty numbering of its own, and the /dev/ptmx symlink below makes
    // posix_openpt open ptys in this instance.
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
        // A bind mount needs an existing target. If the bind fails, the node stays an empty
        // regular file.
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

bool enter_sandbox(std::string &why, const std::vector<std::string> &keep)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // Without CLONE_NEWUSER, an unprivileged unshare of the mount namespace fails with EPERM.
    int flags = CLONE_NEWNS | CLONE_NEWIPC;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        why = errno_text("unshare");
        return false;
    }
    if (uid != 0) {
        // An unprivileged process must deny setgroups before writing gid_map. Its own result is
        // ignored; a failure shows in the gid_map write.
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            why = errno_text("uid_map");
            return false;
        }
    }
    // Keeps the mounts below from propagating back to the host's shared mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = errno_text("make / private");
        return false;
    }
    // The order matters: private_tmp and private_dev stage under /sys, which is writable only once
    // its tmpfs is mounted.
    if (!mount_tmpfs("/sys", "mode=0755", why) || !private_tmp(why, keep) || !private_dev(why))
        return false;
    make_dirs("/sys/class/input");
    make_dirs("/sys/bus/iio/devices");
    return true;
}

// ---- files -------------------------------------------------------------------

void make_dirs(const std::string &path)
{
    // Creates each prefix in turn. For "/sys/class/input", pos goes 4, 10, npos, making /sys,
    // /sys/class, then the whole path. EEXIST passes.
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
    // slash > 0 skips a file directly under / and a name without a slash.
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        throw std::runtime_error("cannot write " + path);
    file << content;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat makes a dangling symlink, such as a node whose pty is gone, still count as existing.
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat, not stat, so a symlink is unlinked and never followed into its target's tree.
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

// ---- device stand-ins ------------------------------------------------------------------

Pty::Pty(bool raw)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error(errno_text("posix_openpt"));
    slave_ = ptsname(master_);
    // The modes are set on the terminal itself, so they stay in force after this descriptor closes
    // and greet the program when it opens the slave.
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
    // Loops over partial writes and EINTR. On a blocking master, a full line makes this wait until
    // the program reads.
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

void Pty::offer(const void *data, size_t size)
{
    ssize_t n;
    // Retries only on EINTR. Any other failure, EAGAIN on a full non-blocking line included, drops
    // the data without notice.
    do
        n = ::write(master_, data, size);
    while (n < 0 && errno == EINTR);
}

std::string Pty::read(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet)
{
    std::string got;
    auto wait = timeout;
    char buf[4096];
    for (;;) {
        // The first poll waits the full timeout, and later ones only quiet. With 10 s and 100 ms,
        // two bursts 50 ms apart come back as one string. A timeout, an error, no POLLIN or a
        // failed read ends the call with what was gathered.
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
    // Sets master_ to -1, so the destructor after a hang_up closes nothing twice.
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

void link_node(const std::string &node, const Pty &pty)
{
    auto slash = node.rfind('/');
    make_dirs(node.substr(0, slash));
    // Removes an earlier node first, since symlink fails on an existing path.
    unlink(node.c_str());
    if (symlink(pty.slave_path().c_str(), node.c_str()) != 0)
        throw std::runtime_error(errno_text("symlink " + node));
}

namespace {

void append_table(const std::string &line)
{
    // Appends, so entries add up. The shim stops at the first line that answers a path and
    // request.
    std::ofstream table(table_path, std::ios::app);
    table << line << "\n";
}

std::string resolved(const std::string &path)
{
    char real[4096];
    // An unresolvable path is written as given. It then matches only if it already equals the
    // descriptor's /proc link target.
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
    // The request goes out as hex without a 0x prefix, which the shim's %lx reads back.
    snprintf(line, sizeof line, "result %s %lx %ld %d", resolved(path).c_str(), request, result, err);
    append_table(line);
}

void read_gone(const std::string &path, int err)
{
    append_table("gone " + resolved(path) + " " + std::to_string(err));
}

const char *ioctl_table_path()
{
    return table_path;
}

std::map<std::string, std::string> shim_env(const std::string &shim)
{
    // ASan aborts when its runtime is not first in the preload list. That check and leak detection
    // are turned off for programs run with the shim.
    return {{"LD_PRELOAD", shim},
            {"QB_IOCTL_TABLE", table_path},
            // ASan wants to come first; the shim deliberately does.
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
}

} // namespace qbsim
