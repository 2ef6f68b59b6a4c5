/* Preloaded into the IIO stream testers in tests: QB_POLL_FAIL="<errno>:<n>"
 * makes the first n calls of poll fail with <errno> (n < 0: every call),
 * as a poll that the kernel keeps refusing or that signals interrupt. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*poll_fn)(struct pollfd *, nfds_t, int);

static int failures_left(int *err)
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
    if (failures_left(&err)) {
        errno = err;
        return -1;
    }
    static poll_fn real;
    if (real == NULL)
        real = (poll_fn)dlsym(RTLD_NEXT, "poll");
    return real(fds, nfds, timeout);
}

int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen)
{
    (void)fdslen;
    return poll(fds, nfds, timeout);
}
