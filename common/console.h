// Console log shared by every program: a level prefix written on its own,
// then the message, to the stream the level chooses (msg, warn and debug on
// standard output, error on standard error). Buffering is left as the
// standard library sets it.
#pragma once

#define QB_PRINTF(f, a) __attribute__((format(printf, f, a)))

// The level prefixes; the front end reads them back from the console.
inline constexpr const char console_msg_prefix[] = "quillbench(msg): ";
inline constexpr const char console_warn_prefix[] = "quillbench(warn): ";
inline constexpr const char console_debug_prefix[] = "quillbench(debug): ";
inline constexpr const char console_error_prefix[] = "quillbench(error): ";

void log_msg(const char *fmt, ...) QB_PRINTF(1, 2);
void log_warn(const char *fmt, ...) QB_PRINTF(1, 2);
void log_debug(const char *fmt, ...) QB_PRINTF(1, 2);
void log_error(const char *fmt, ...) QB_PRINTF(1, 2);
