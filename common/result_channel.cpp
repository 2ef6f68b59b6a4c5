#include "result_channel.h"

#include "console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

FILE *open_result_channel_at(const char *path)
{
    // What fopen64(path, "w") does, plus O_NOFOLLOW: the path lies in a
    // world-writable directory, and a root run must not truncate whatever a
    // planted symlink points at.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE | O_NOFOLLOW, 0666);
    if (fd < 0)
        return nullptr;
    FILE *channel = fdopen(fd, "w");
    if (channel == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    setlinebuf(channel);
    return channel;
}

FILE *open_result_channel()
{
    FILE *channel = open_result_channel_at(QB_RESULT_CHANNEL_PATH);
    if (channel == nullptr) {
        log_error("can't open %s(%s)\n", QB_RESULT_CHANNEL_PATH, strerror(errno));
        exit(-1);
    }
    return channel;
}

void result_report(FILE *channel, int test_id, const char *text)
{
    fprintf(channel, "%d 0 %s\n", test_id, text);
}

void result_fail(FILE *channel, int test_id)
{
    fprintf(channel, "%d 1\n", test_id);
}

void result_fail_reason(FILE *channel, int test_id, const char *text)
{
    fprintf(channel, "%d 1 %s\n", test_id, text);
}

void result_done(FILE *channel)
{
    fprintf(channel, "%s\n", "done");
}
