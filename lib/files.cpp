// Files and descriptors: the program's own folder, a text written whole.
#include "lib.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quillbench {

// Resolves the running executable through the /proc/self/exe link, so it works only where /proc is
// mounted.
std::string own_dir()
{
    char exe[4096] = {};
    // readlink adds no terminating NUL and may cut a long path short, so the returned length n
    // bounds the path; any failure gives ".".
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return ".";
    std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried; a write of zero bytes counts as a failure,
        // so the loop cannot spin for ever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string system_text(const std::string &what, int err)
{
    return what + "(" + strerror(err) + ")";
}

} // namespace quillbench
