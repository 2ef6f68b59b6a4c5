// Console log shared by every program: a level prefix written on its own,
// then the message, to the stream the level chooses (msg, warn and debug on
// standard output, error on standard error). Buffering is left as the
// standard library sets it.
#pragma once

#define QB_PRINTF(f, a) __attribute__((format(printf, f, a)))

void log_msg(const char *fmt, ...) QB_PRINTF(1, 2);
void log_warn(const char *fmt, ...) QB_PRINTF(1, 2);
void log_debug(const char *fmt, ...) QB_PRINTF(1, 2);
void log_error(const char *fmt, ...) QB_PRINTF(1, 2);
