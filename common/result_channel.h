// The result channel: the named pipe the front end reads, one text line per
// report. Every line goes out in one fprintf of the whole line; the stream is
// line buffered so each completed line reaches the pipe in one write.
#pragma once

#include <cstdio>

#define QB_RESULT_CHANNEL_PATH "/tmp/cmd_pipe"

// Opens `path` for writing ("w": create, truncate) without following a
// symlink planted there, and sets line buffering before the first write.
// On a FIFO the open waits for the reader. Returns null on failure.
FILE *open_result_channel_at(const char *path);

// Opens /tmp/cmd_pipe; when it cannot be opened, prints
// "can't open /tmp/cmd_pipe(<error>)" at error level and exits with -1.
FILE *open_result_channel();

// "%d 0 %s\n": a value, progress or success.
void result_report(FILE *channel, int test_id, const char *text);
// "%d 1\n": failure without a reason.
void result_fail(FILE *channel, int test_id);
// "%d 1 %s\n": failure with a reason.
void result_fail_reason(FILE *channel, int test_id, const char *text);
// "done": the launcher's last line.
void result_done(FILE *channel);
