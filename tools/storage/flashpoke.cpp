// flashpoke FILE: opens a flash device node read-write and issues the
// control request 0x5637 without an argument. The exit status is the
// request's result: the driver's non-negative value, or -1 on failure.
// Console messages only, on standard error.
#include "console.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

// The flash driver's control request; it takes no argument.
constexpr unsigned long flash_request = 0x5637;

char file_path[256];

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || strlen(argv[1]) >= sizeof file_path) {
        log_error("Usage: flashpoke FILE\n");
        return -1;
    }
    strncpy(file_path, argv[1], sizeof file_path - 1);

    int fd = open(file_path, O_RDWR);
    if (fd < 0) {
        log_error("can't open %s(%s)\n", file_path, strerror(errno));
        return -1;
    }

    int ret = ioctl(fd, flash_request);
    if (ret < 0)
        log_error("error in ioctl(%s)......\n", strerror(errno));
    return ret;
}
