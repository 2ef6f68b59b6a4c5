/* Preloaded into the event sensor testers in tests: a pty that stands for
 * an event node reads as end of file once the test closes its master,
 * whereas a vanished input device fails the read. This turns that end of
 * file on a pty slave into the failure the device would give (EIO). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*read_chk_fn)(int, void *, size_t, size_t);

/* A hung-up terminal answers no terminal requests any more, so the pty
 * slave is told by its device number (Unix 98 slaves, majors 136-143). */
static int pty_slave(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

static ssize_t hung_up(int fd, size_t count, ssize_t result)
{
    if (result == 0 && count > 0 && pty_slave(fd)) {
        errno = EIO;
        return -1;
    }
    return result;
}

ssize_t read(int fd, void *buf, size_t count)
{
    static read_fn real;
    if (real == NULL)
        real = (read_fn)dlsym(RTLD_NEXT, "read");
    return hung_up(fd, count, real(fd, buf, count));
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    static read_chk_fn real;
    if (real == NULL)
        real = (read_chk_fn)dlsym(RTLD_NEXT, "__read_chk");
    return hung_up(fd, count, real(fd, buf, count, buflen));
}
