#include "lib.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace quillbench {

namespace {


// The file a chain of symlinks ends at (which need not exist yet); the path
// itself when it is no symlink. Empty when the chain loops.
std::string link_target(std::string path)
{
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return path;
        std::string next(target, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        if (next[0] != '/' && slash != std::string::npos)
            next = path.substr(0, slash + 1) + next;
        path = next;
    }
    return "";
}

// The path's parts, without empty ones and ".".
std::vector<std::string> parts_of(const std::string &path)
{
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

// Why following `path` would take a symlink that the kernel's
// protected_symlinks refuses to follow for us: one in a sticky,
// world-writable folder (/tmp), owned by neither that folder's owner nor
// us. Such a link may have been planted by another user to point a
// report of root's at /etc/passwd. Every link on the way counts, in the
// folders as in the last name. Empty when there is none.
std::string planted_link(const std::string &path)
{
    char cwd[PATH_MAX];
    std::string done = path[0] == '/' ? "" : getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    std::vector<std::string> rest = parts_of(path);
    std::reverse(rest.begin(), rest.end()); // taken from the back
    for (int links = 0; !rest.empty();) {
        std::string part = rest.back();
        rest.pop_back();
        if (part == "..") {
            done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        std::string next = done + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0)
            return ""; // nothing further to follow
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        struct stat dir;
        if (++links > 40 || stat(done.empty() ? "/" : done.c_str(), &dir) != 0)
            return ""; // a loop is said where the link is followed
        if ((dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0 && st.st_uid != geteuid() && st.st_uid != dir.st_uid)
            return next + " is a symlink in the sticky, world-writable folder " + (done.empty() ? "/" : done) +
                   ", owned by neither the folder's owner nor you (uid " + std::to_string(st.st_uid) +
                   "); it is not followed, as the kernel's protected_symlinks would not";
        char target[PATH_MAX];
        ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return "";
        std::string to(target, static_cast<size_t>(n));
        if (to[0] == '/')
            done.clear();
        std::vector<std::string> more = parts_of(to);
        rest.insert(rest.end(), more.rbegin(), more.rend());
    }
    return "";
}

// Which of our standard output and error the file is; -1 for neither.
int own_descriptor(const struct stat &st)
{
    for (int fd : {1, 2}) {
        struct stat mine;
        if (fstat(fd, &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino)
            return fd;
    }
    return -1;
}

} // namespace

ReportFile::~ReportFile()
{
    if (dir_fd_ >= 0)
        close(dir_fd_);
    if (node_fd_ >= 0)
        close(node_fd_);
}

bool ReportFile::prepare(const std::string &path, std::string &why)
{
    path_ = path;
    if (path == "-") {
        kind_ = Kind::descriptor;
        fd_ = 1;
        return true;
    }
    if (std::string planted = planted_link(path); !planted.empty()) {
        why = planted;
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        exists_ = true;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        if (S_ISDIR(st.st_mode)) {
            why = "is a directory";
            return false;
        }
        if ((fd_ = own_descriptor(st)) >= 0) {
            kind_ = Kind::descriptor;
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            node_fd_ = open(path.c_str(), O_PATH | O_CLOEXEC);
            if (node_fd_ < 0) {
                why = system_text("can't open it", errno);
                return false;
            }
            kind_ = Kind::special;
            return true;
        }
    }
    // A regular file, or none yet: through its symlinks, replaced whole.
    std::string file = link_target(path);
    if (file.empty()) {
        why = "its symlinks loop";
        return false;
    }
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    base_ = slash == std::string::npos ? file : file.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..") {
        why = "names a directory, not a file";
        return false;
    }
    dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        why = "can't open its directory " + system_text(dir.c_str(), errno);
        return false;
    }
    if (faccessat(dir_fd_, ".", W_OK, 0) != 0) {
        why = "can't write in " + system_text(dir.c_str(), errno);
        return false;
    }
    char real[PATH_MAX];
    canonical_ = (realpath(dir.c_str(), real) ? std::string(real) : dir) + "/" + base_;
    kind_ = Kind::regular;
    return true;
}

bool ReportFile::same_file(const ReportFile &other) const
{
    if (kind_ == Kind::descriptor || other.kind_ == Kind::descriptor)
        return kind_ == other.kind_ && fd_ == other.fd_;
    return (!canonical_.empty() && canonical_ == other.canonical_) ||
           (exists_ && other.exists_ && dev_ == other.dev_ && ino_ == other.ino_);
}

int ReportFile::open_special(std::string &why) const
{
    // The node as it was looked at, even when the run has a root of its own.
    std::string node = "/proc/self/fd/" + std::to_string(node_fd_);
    struct stat st;
    if (fstat(node_fd_, &st) != 0) {
        why = system_text("can't look at it", errno);
        return -1;
    }
    if (S_ISSOCK(st.st_mode)) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", node.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            why = system_text("can't connect to it", errno);
            if (fd >= 0)
                close(fd);
            return -1;
        }
        return fd;
    }
    // A FIFO that nobody reads yet gets a few seconds for its reader; the
    // run does not wait for ever.
    for (int tries = 0;; tries++) {
        int fd = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno == ENXIO && S_ISFIFO(st.st_mode) && tries < 50) {
            poll(nullptr, 0, 100);
            continue;
        }
        why = errno == ENXIO && S_ISFIFO(st.st_mode) ? "no process reads the FIFO" : system_text("can't open it", errno);
        return -1;
    }
}

bool ReportFile::write(const std::function<void(FILE *)> &writer)
{
    written_ = true;
    return kind_ == Kind::regular ? write_regular(writer) : write_special(writer);
}

// Written as it is made: a device or a reader takes the text as it comes.
bool ReportFile::write_special(const std::function<void(FILE *)> &writer)
{
    int fd = kind_ == Kind::descriptor ? fcntl(fd_, F_DUPFD_CLOEXEC, 3) : open_special(error_);
    if (fd < 0) {
        if (kind_ == Kind::descriptor)
            error_ = system_text("can't use it", errno);
        return false;
    }
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        error_ = system_text("can't write it", errno);
        close(fd);
        return false;
    }
    writer(file);
    bool ok = fflush(file) == 0 && !ferror(file);
    int err = errno;
    if (fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        error_ = system_text("can't write it", err);
    return ok;
}

bool ReportFile::write_regular(const std::function<void(FILE *)> &writer)
{
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
        temp = "." + base_ + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error_ = system_text("can't create a temporary file beside it", errno);
        return false;
    }
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        error_ = system_text("can't write it", errno);
        close(fd);
        unlinkat(dir_fd_, temp.c_str(), 0);
        return false;
    }
    writer(file);
    // On the board a power cut may follow the run: the text is on disk
    // before the name points at it.
    bool ok = fflush(file) == 0 && !ferror(file) && fsync(fd) == 0;
    int err = errno;
    if (fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(dir_fd_, temp.c_str(), dir_fd_, base_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(dir_fd_, temp.c_str(), 0);
        error_ = system_text("can't write it", err);
    }
    return ok;
}

int ReportFile::open_stream(bool append, std::string &why) const
{
    switch (kind_) {
    case Kind::descriptor: {
        int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            why = system_text("can't use it", errno);
        return fd;
    }
    case Kind::special: return open_special(why);
    case Kind::regular: {
        int fd = openat(dir_fd_, base_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd < 0)
            why = system_text("can't open it", errno);
        return fd;
    }
    case Kind::none: break;
    }
    why = "not prepared";
    return -1;
}

} // namespace quillbench
