// The sysfs `name` attribute by which both sensor lookups find their device.
#pragma once

#include <cstddef>

// Reads the attribute at `path` once, up to `size` bytes, into `name` and
// replaces the last byte read by the terminator: that drops the newline
// sysfs ends the text with, and nothing else is trimmed (a text without a
// newline loses its last character). Returns 0, or -1 when the file cannot
// be opened or read or holds nothing.
int read_sysfs_name(const char *path, char *name, size_t size);
