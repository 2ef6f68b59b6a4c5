/*
 * Keeps reports as files in one folder so that a finished entry is never seen half-written: put()
 * writes a dot-named temporary file, fsyncs it, renames it onto the entry's name and fsyncs the
 * folder. entries() lists only names that end in ".json" and do not start with a dot, sorted, so
 * names from entry_name() come back oldest first. remove() unlinks an entry and reject() renames
 * it into the "rejected" subfolder, each followed by a folder sync so the change survives a crash.
 * Failures become a SpoolError naming the path and giving the system's text.
 */
#include "spool.h"

#include "lib/lib.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quillbench::spool {

namespace {


// Makes `dir` and the folders above it that are missing; the last one
// with `mode`.
void make_dirs(const std::string &dir, mode_t mode)
{
    struct stat st;
    // An existing path ends the recursion: a folder is accepted whatever its mode, and anything
    // else is refused.
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw SpoolError("the spool " + dir + " is not a folder");
        return;
    }
    size_t slash = dir.find_last_of('/');
    // The slash > 0 test stops at the root: for "/a/b" the recursion makes "/a" but never asks for
    // "". A relative name without a slash has no parent made.
    if (slash != std::string::npos && slash > 0)
        make_dirs(dir.substr(0, slash), 0755);
    // EEXIST is accepted because the folder may appear between the stat and the mkdir, for example
    // when another process makes it.
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        throw SpoolError(system_text("can't make the spool folder " + dir, errno));
}

// Every part, in order, with as few writes as the kernel takes: an entry
// of a run's messages is written from the messages themselves rather than
// from a copy of them joined.
bool write_parts(int fd, const std::vector<std::string_view> &parts)
{
    // Empty parts get no iovec. With nothing left to write, the loop is skipped and the result is
    // true.
    std::vector<iovec> left;
    for (std::string_view part : parts)
        if (!part.empty())
            left.push_back({const_cast<char *>(part.data()), part.size()});
    size_t first = 0;
    while (first < left.size()) {
        // writev takes at most IOV_MAX buffers, so a longer list goes in batches starting at
        // `first`.
        int count = static_cast<int>(std::min<size_t>(left.size() - first, IOV_MAX));
        ssize_t n = writev(fd, left.data() + first, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // After a partial write, the buffers it covered are skipped and the one it ended inside is
        // advanced. For example, buffers of 10 and 20 bytes with n = 15 leave only the last 15
        // bytes of the second.
        auto done = static_cast<size_t>(n);
        while (first < left.size() && done >= left[first].iov_len)
            done -= left[first++].iov_len;
        if (first < left.size()) {
            left[first].iov_base = static_cast<char *>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
    }
    return true;
}

// fsync of a folder, so that a name made or taken away in it is on disk.
void sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        // errno is saved before close(), which may change it.
        int err = errno;
        if (fd >= 0)
            close(fd);
        throw SpoolError(system_text("can't sync the spool folder " + dir, err));
    }
    close(fd);
}


} // namespace

std::string state_dir(const std::string &option)
{
    if (!option.empty())
        return option;
    const char *env = getenv("QUILLBENCH_STATE");
    if (env != nullptr && *env != '\0')
        return env;
    // For root the fixed system folder is chosen before XDG_STATE_HOME is looked at.
    // XDG_STATE_HOME counts only when it is absolute, and without HOME the fallback is
    // /tmp/.local/state/quillbench.
    if (geteuid() == 0)
        return "/var/lib/quillbench";
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && *state == '/')
        return std::string(state) + "/quillbench";
    const char *home = getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/.local/state/quillbench";
}

Spool::Spool(std::string dir) : dir_(std::move(dir))
{
    // Trailing slashes are cut so that paths joined with "/" carry one; a lone "/" is kept.
    while (dir_.size() > 1 && dir_.back() == '/')
        dir_.pop_back();
    // Only the spool folder itself gets 0700; parents that make_dirs creates get 0755.
    make_dirs(dir_, 0700);
    // Checking here makes a folder that can't take entries fail when the Spool is made, not at its
    // first put.
    if (access(dir_.c_str(), W_OK | X_OK) != 0)
        throw SpoolError(system_text("can't write in the spool folder " + dir_, errno));
}

std::string Spool::put(const std::string &name, const std::string &text) const
{
    return put(name, std::vector<std::string_view>{text});
}

std::string Spool::put(const std::string &name, const std::vector<std::string_view> &parts) const
{
    std::string path = dir_ + "/" + name;
    // The leading dot keeps entries() from listing the temporary file. The process id keeps two
    // processes writing the same name from sharing one temporary file.
    std::string temp = dir_ + "/." + name + ".tmp" + std::to_string(getpid());
    // O_NOFOLLOW refuses a symlink at the temporary name, and O_TRUNC clears a file left there by
    // an earlier failed write with the same process id.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw SpoolError(system_text("can't write " + temp, errno));
    bool ok = write_parts(fd, parts) && fsync(fd) == 0;
    // errno is taken before close() can change it; it is used only when the write or fsync failed.
    int err = errno;
    close(fd);
    // rename() replaces an entry of the same name in one step, so a reader sees either the old
    // file or the whole new one.
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // On any failure the temporary file is unlinked, and the error names the entry's path
        // rather than the temporary one.
        unlink(temp.c_str());
        throw SpoolError(system_text("can't write " + path, err));
    }
    // This sync makes the rename durable. It throws when it fails, even though the entry is
    // already in place.
    sync_dir(dir_);
    return path;
}

std::vector<std::string> Spool::entries() const
{
    std::vector<std::string> names;
    DIR *dir = opendir(dir_.c_str());
    if (dir == nullptr)
        throw SpoolError(system_text("can't read the spool folder " + dir_, errno));
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        // This skips dot names (temporaries, ".", "..") and, in the same way, the "rejected"
        // folder. The size test makes the suffix compare stay in range and leaves at least one
        // character before ".json".
        if (name.empty() || name[0] == '.' || name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        names.push_back(dir_ + "/" + name);
    }
    closedir(dir);
    // All paths share the folder prefix, so sorting them sorts by file name, which for
    // entry_name() names is the order of writing.
    std::sort(names.begin(), names.end());
    return names;
}

void Spool::remove(const std::string &path) const
{
    // ENOENT is ignored, so removing an entry twice does not throw; the folder is synced either
    // way.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw SpoolError(system_text("can't remove " + path, errno));
    sync_dir(dir_);
}

std::string Spool::reject(const std::string &path) const
{
    std::string rejected = dir_ + "/rejected";
    make_dirs(rejected, 0700);
    // The entry keeps its file name: the substring from the last slash is "/NAME.json". This
    // relies on the path holding a slash, as every path from entries() does.
    std::string to = rejected + path.substr(path.rfind('/'));
    if (rename(path.c_str(), to.c_str()) != 0)
        throw SpoolError(system_text("can't move " + path + " to " + rejected, errno));
    // Both folders are synced: one for the new name in "rejected", the other for the name gone
    // from the spool.
    sync_dir(rejected);
    sync_dir(dir_);
    return to;
}

std::string entry_name(const std::string &run_id)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[96];
    // Milliseconds are tv_nsec / 1000000, from 0 to 999. For example, 12:43:00 and 123456789 ns
    // give "T124300.123Z". Zero-padded fixed widths make string order follow time, and two entries
    // in the same millisecond sort by run id.
    snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return std::string(stamp) + "-" + run_id + ".json";
}

std::string read_entry(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw SpoolError(system_text("can't read " + path, errno));
    // Read straight into the text, sized as the file is now: an entry is
    // read whole, and one of a hundred KB would otherwise be read and
    // copied again in pieces.
    struct stat st;
    size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // The one byte beyond the size lets the read that meets end of file happen without a resize. A
    // file that is empty by fstat, or grew after it, grows the buffer in 64 KiB steps.
    std::string text(size + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == text.size())
            text.resize(text.size() + 65536);
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            throw SpoolError(system_text("can't read " + path, err));
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // The text is cut to the bytes actually read, dropping the spare byte and any unused growth.
    text.resize(got);
    return text;
}

} // namespace quillbench::spool
