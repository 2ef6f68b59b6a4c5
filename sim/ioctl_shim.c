/* LD_PRELOAD shim of the simulated board, preloaded into the programs of
 * the demo, the tests and the benchmarks. It answers ioctls on the
 * stand-in device nodes from a table file named by QB_IOCTL_TABLE, one
 * entry a line:
 *
 *   name <path> <text>                         EVIOCGNAME(len) gives <text>
 *   result <path> <request hex> <res> <errno>  <request> returns <res>
 *   gone <path> <errno>                        a read that meets end of file
 *                                              fails with <errno> instead
 *
 * <path> is the resolved path of the descriptor (/proc/self/fd/N). Any other
 * ioctl goes to the C library. A pty whose master was closed reads as end
 * of file; a real device node that went away fails the read (ENODEV), and
 * "gone" gives the stand-in that behaviour.
 *
 * QB_POLL_FAIL="<errno>:<n>" makes the first n calls of poll fail with
 * <errno> (n < 0: every call), as a poll that the kernel keeps refusing or
 * that signals interrupt. Without it poll goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

#define EVIOCGNAME_ANY_LEN(req) (((req) & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) == _IOC(_IOC_READ, 'E', 0x06, 0))

typedef ssize_t (*read_fn)(int, void *, size_t);

static ssize_t real_read(int fd, void *buf, size_t count)
{
    static read_fn real;
    if (real == NULL)
        real = (read_fn)dlsym(RTLD_NEXT, "read");
    return real(fd, buf, count);
}

/* Not a real request: asks lookup() for a "gone" entry. */
#define GONE_REQUEST (~0UL)

static int lookup(int fd, unsigned long request, void *arg, int *answered)
{
    char link[64], path[4096];
    const char *table_path = getenv("QB_IOCTL_TABLE");
    *answered = 0;
    if (table_path == NULL)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (len <= 0)
        return 0;
    path[len] = '\0';
    /* The pty's node is gone once its master is closed. */
    static const char deleted[] = " (deleted)";
    size_t dlen = sizeof deleted - 1;
    if ((size_t)len > dlen && strcmp(path + len - dlen, deleted) == 0)
        path[len - dlen] = '\0';

    int tfd = open(table_path, O_RDONLY | O_CLOEXEC);
    if (tfd < 0)
        return 0;
    static char table[65536];
    ssize_t size = real_read(tfd, table, sizeof table - 1);
    close(tfd);
    if (size <= 0)
        return 0;
    table[size] = '\0';

    int result = 0;
    for (char *line = strtok(table, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        char kind[16], entry_path[4096];
        int used = 0;
        if (sscanf(line, "%15s %4095s %n", kind, entry_path, &used) < 2 || strcmp(entry_path, path) != 0)
            continue;
        const char *rest = line + used;
        if (strcmp(kind, "gone") == 0) {
            int err;
            if (request == GONE_REQUEST && sscanf(rest, "%d", &err) == 1) {
                *answered = 1;
                result = err;
            }
        } else if (strcmp(kind, "name") == 0 && request != GONE_REQUEST && EVIOCGNAME_ANY_LEN(request)) {
            size_t cap = _IOC_SIZE(request);
            size_t n = strlen(rest) + 1;
            if (n > cap)
                n = cap;
            memcpy(arg, rest, n);
            *answered = 1;
            result = (int)n;
        } else if (strcmp(kind, "result") == 0) {
            unsigned long req;
            long res;
            int err;
            if (request != GONE_REQUEST && sscanf(rest, "%lx %ld %d", &req, &res, &err) == 3 && req == request) {
                *answered = 1;
                errno = err;
                result = (int)res;
            }
        }
        if (*answered)
            break;
    }
    return result;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    int answered;
    int result = lookup(fd, request, arg, &answered);
    if (answered)
        return result;
    static ioctl_fn real;
    if (real == NULL)
        real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, arg);
}

ssize_t read(int fd, void *buf, size_t count)
{
    ssize_t n = real_read(fd, buf, count);
    if (n != 0 || count == 0)
        return n;
    int saved = errno;
    int answered;
    int err = lookup(fd, GONE_REQUEST, NULL, &answered);
    if (answered) {
        errno = err;
        return -1;
    }
    errno = saved;
    return 0;
}

/* ---- poll failures on demand ------------------------------------------ */

typedef int (*poll_fn)(struct pollfd *, nfds_t, int);

static int poll_failures_left(int *err)
{
    static int parsed, code, left;
    if (!parsed) {
        const char *setting = getenv("QB_POLL_FAIL");
        parsed = 1;
        if (setting == NULL || sscanf(setting, "%d:%d", &code, &left) != 2)
            left = 0;
    }
    if (left == 0)
        return 0;
    if (left > 0)
        left--;
    *err = code;
    return 1;
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    int err;
    if (poll_failures_left(&err)) {
        errno = err;
        return -1;
    }
    static poll_fn real;
    if (real == NULL)
        real = (poll_fn)dlsym(RTLD_NEXT, "poll");
    return real(fds, nfds, timeout);
}

/* The fortified poll of an optimised build. */
int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen)
{
    (void)fdslen;
    return poll(fds, nfds, timeout);
}
