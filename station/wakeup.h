// How a thread wakes the station's loop: an eventfd the loop polls among
// its descriptors. Any thread may wake it; the loop takes the wakeups it
// has had before it looks at what they were for.
#pragma once

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillbench::station {

class Wakeup {
public:
    Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wakeup()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    // For poll; -1 when the system gave no eventfd.
    int fd() const { return fd_; }

    void wake() const
    {
        uint64_t one = 1;
        while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void take() const
    {
        uint64_t count;
        while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
};

} // namespace quillbench::station
