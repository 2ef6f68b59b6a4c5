/*
 * Defines the four log functions, one per level, each expanding the macro below to forward its
 * variadic arguments.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Adds no newline; the caller's format must end the line.
void log_to(FILE *stream, const char *prefix, const char *fmt, va_list ap)
{
    fputs(prefix, stream);
    vfprintf(stream, fmt, ap);
}

} // namespace

#define QB_DEFINE_LEVEL(name, stream, prefix) \
    void name(const char *fmt, ...)           \
    {                                         \
        va_list ap;                           \
        va_start(ap, fmt);                    \
        log_to(stream, prefix, fmt, ap);      \
        va_end(ap);                           \
    }

QB_DEFINE_LEVEL(log_msg, stdout, console_msg_prefix)
QB_DEFINE_LEVEL(log_warn, stdout, console_warn_prefix)
QB_DEFINE_LEVEL(log_debug, stdout, console_debug_prefix)
QB_DEFINE_LEVEL(log_error, stderr, console_error_prefix)
