/*
 * Keeps one serial descriptor and one response buffer for the whole process. open_at_channel sets
 * up the line, writeline sends a command followed by its carriage return, and readline returns one
 * read's worth of the reply in s_ATBuffer. open_at_channel must run first, because the other two
 * use device_fd.
 */
#include "at_channel.h"

#include "console.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

int device_fd = -1;
char s_ATBuffer[4096];

int open_at_channel(const char *path)
{
    device_fd = open(path, O_RDWR);
    if (device_fd < 0)
        log_error("modemcheck:open device error\n");

    // VMIN and VTIME stay as the line had them; only the local modes go.
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tcgetattr(device_fd, &tio);
    // Clearing c_lflag turns off canonical mode, so a read returns the bytes that have arrived
    // instead of waiting for a newline.
    tio.c_lflag = 0;
    // Unread earlier input is discarded so it is not taken for a reply.
    tcflush(device_fd, TCIFLUSH);
    // Only the output speed is set; the input speed stays as tcgetattr reported it.
    cfsetospeed(&tio, B115200);
    if (tcsetattr(device_fd, TCSANOW, &tio) != 0) {
        log_error("set tty attr fail\n");
        return -1;
    }
    return 0;
}

namespace {

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds, so a change to the wall clock cannot stretch or shorten the
    // deadline.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the line has something to read (or has hung up) or the
// deadline has passed; then reads. A silent modem counts as a failed read
// with ETIMEDOUT.
ssize_t read_until(long long deadline)
{
    long long left = deadline - now_ms();
    struct pollfd pfd = {device_fd, POLLIN, 0};
    // A deadline already past polls with 0 and returns at once.
    int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0)
        return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    // One byte is held back for the terminator that readline adds.
    return read(device_fd, s_ATBuffer, sizeof s_ATBuffer - 1);
}

} // namespace

char *readline()
{
    log_msg("prepare to readline\n");
    // The deadline is fixed once, so retries after EINTR share the same 10 seconds instead of each
    // starting over.
    long long deadline = now_ms() + at_read_timeout_ms;
    for (;;) {
        ssize_t n = read_until(deadline);
        int err = errno;
        log_msg("readline count=%d\n", static_cast<int>(n));
        if (n < 0) {
            if (err == EINTR)
                continue;
            log_error("ATchannel: read error %s\n", strerror(err));
            return nullptr;
        }
        if (n == 0) {
            log_error("ATchannel: EOF reached\n");
            return nullptr;
        }
        s_ATBuffer[n] = '\0';
        return s_ATBuffer;
    }
}

int writeline(const char *line)
{
    if (device_fd < 0)
        return -1;

    size_t len = strlen(line);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(device_fd, line + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }

    for (;;) {
        ssize_t n = write(device_fd, "\r", 1);
        if (n == 1)
            break;
        // A write of zero bytes is retried like an interrupted one.
        if (n == 0 || errno == EINTR)
            continue;
        log_error("2g tester:write \\r error\n");
        return -1;
    }
    return 0;
}
