/*
 * Classifies an output path before a run and later writes a report or opens a stream to what it
 * named. prepare sorts the target into one of three kinds: standard output or error (for "-" or
 * any path whose device and inode match descriptor 1 or 2), another non-directory, non-regular
 * node held by an O_PATH descriptor, or a regular or missing file whose symlinks are followed and
 * whose directory is held open. write and open_stream both depend on that kind, so prepare must
 * succeed first; open_stream answers "not prepared" otherwise. Regular targets get a temporary
 * file beside them that is synced and renamed over the name, while the other kinds are written in
 * place.
 */
#include "report_file.h"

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

namespace quillbench {

namespace {

std::string system_text(const char *what, int err)
{
    // Yields e.g. "can't open it(Permission denied)", the shape every error text in this file
    // takes.
    return std::string(what) + "(" + strerror(err) + ")";
}

// The file a chain of symlinks ends at (which need not exist yet); the path
// itself when it is no symlink. Empty when the chain loops.
std::string link_target(std::string path)
{
    // After 40 links the chain counts as a loop and the empty string is returned.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        // A missing name ends the chain as it stands, so a link to a file not yet created yields
        // that file's path.
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char target[PATH_MAX];
        // readlink adds no terminating NUL, so the string is built from the returned length.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return path;
        std::string next(target, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        // A relative target is taken from the link's own directory: "/a/b/link" pointing at "c"
        // becomes "/a/b/c".
        if (next[0] != '/' && slash != std::string::npos)
            next = path.substr(0, slash + 1) + next;
        path = next;
    }
    return "";
}

// Which of our standard output and error the file is; -1 for neither.
int own_descriptor(const struct stat &st)
{
    // Descriptor 1 is checked first, so a file that is both standard output and error answers 1.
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
    // fd_ is never closed: it is descriptor 1 or 2, borrowed from the process.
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
    struct stat st;
    // stat follows symlinks, so a link to a device or to our own output is classified by what it
    // points at.
    if (stat(path.c_str(), &st) == 0) {
        exists_ = true;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        if (S_ISDIR(st.st_mode)) {
            why = "is a directory";
            return false;
        }
        // A path such as /dev/stdout is written through the descriptor itself rather than
        // reopened.
        if ((fd_ = own_descriptor(st)) >= 0) {
            kind_ = Kind::descriptor;
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            // O_PATH holds the node without opening it for writing, so a FIFO does not block here
            // and a device is not touched until the write.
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
    // Only link_target's 40-hop limit gives an empty result.
    if (file.empty()) {
        why = "its symlinks loop";
        return false;
    }
    size_t slash = file.rfind('/');
    // "r.xml" gives ".", "/r.xml" gives "/", and "out/r.xml" gives "out".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    base_ = slash == std::string::npos ? file : file.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..") {
        why = "names a directory, not a file";
        return false;
    }
    // Later openat and renameat calls go through this descriptor, so the report lands in this
    // directory even after the run changes its root.
    dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        why = "can't open its directory " + system_text(dir.c_str(), errno);
        return false;
    }
    // Checking write permission now fails prepare before the run instead of after it.
    if (faccessat(dir_fd_, ".", W_OK, 0) != 0) {
        why = "can't write in " + system_text(dir.c_str(), errno);
        return false;
    }
    char real[PATH_MAX];
    // When realpath fails the directory is used as written; same_file compares this name.
    canonical_ = (realpath(dir.c_str(), real) ? std::string(real) : dir) + "/" + base_;
    kind_ = Kind::regular;
    return true;
}

bool ReportFile::same_file(const ReportFile &other) const
{
    // A descriptor target matches only another descriptor target with the same number, so "-" and
    // /dev/stdout compare equal (both 1).
    if (kind_ == Kind::descriptor || other.kind_ == Kind::descriptor)
        return kind_ == other.kind_ && fd_ == other.fd_;
    // Special targets have no canonical_ and are matched only by device and inode.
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
    // A socket cannot be opened with open(), so it is connected to through the /proc path instead.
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
        // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of waiting.
        int fd = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            // Blocking mode is restored so that writes wait for a slow reader rather than failing
            // with EAGAIN.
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
    // Set before the attempt, so it also records a write that failed.
    written_ = true;
    return kind_ == Kind::regular ? write_regular(writer) : write_special(writer);
}

// Written as it is made: a device or a reader takes the text as it comes.
bool ReportFile::write_special(const std::function<void(FILE *)> &writer)
{
    // The duplicate, numbered 3 or above, is what fclose closes; our standard output stays open.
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
    // Kept because fclose may change errno.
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
        // A hidden name beside the target, e.g. ".r.xml.tmp1234-0"; the process id and attempt
        // number make it unique.
        temp = "." + base_ + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        // O_EXCL and O_NOFOLLOW never reuse or follow an existing entry; on EEXIST the next suffix
        // is tried, up to 100.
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
    // The rename within one directory replaces the name in one step, so readers see the old file
    // or the whole new one.
    if (ok && renameat(dir_fd_, temp.c_str(), dir_fd_, base_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // On any failure the temporary file is removed and the target is left as it was.
        unlinkat(dir_fd_, temp.c_str(), 0);
        error_ = system_text("can't write it", err);
    }
    return ok;
}

int ReportFile::open_stream(bool append, std::string &why) const
{
    switch (kind_) {
    case Kind::descriptor: {
        // The caller owns the returned descriptor and closes it; standard output itself stays
        // open.
        int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            why = system_text("can't use it", errno);
        return fd;
    }
    case Kind::special: return open_special(why);
    case Kind::regular: {
        // Opens the name itself, not a replacement: appended for the console, emptied otherwise,
        // and created with mode 0644.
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
