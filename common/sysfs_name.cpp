/*
 * Reads a small sysfs text attribute into the caller's buffer and cuts off its trailing newline.
 */
#include "sysfs_name.h"

#include <fcntl.h>
#include <unistd.h>

int read_sysfs_name(const char *path, char *name, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, name, size);
    close(fd);
    if (n <= 0)
        return -1;
    name[n - 1] = '\0';
    return 0;
}
