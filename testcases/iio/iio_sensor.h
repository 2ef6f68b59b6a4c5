// Shared set-up and streaming of the IIO stream testers: finding the device
// by its `name` attribute, forming attribute and node paths, writing
// decimal attributes, and the poll/read loop that reports every tenth
// scan record.
#pragma once

#include <cstddef>
#include <cstdio>

#define IIO_DEVICES_ROOT "/sys/bus/iio/devices"
// Every sysfs and device path lives in a buffer of this size.
#define IIO_PATH_SIZE 256
// Room kept after a device directory path for the longest attribute
// suffix either tester appends ("/scan_elements/in_anglvel_x_en").
#define IIO_ATTR_SUFFIX_MAX 30

// Looks among the iio:device* entries of the IIO root for the first one
// whose `name` (less its last byte, the newline) equals `name`; logs
// "sensor:find sensor %s" and returns its directory path (a process-wide
// buffer), or null. Entries whose paths would not fit are skipped.
const char *find_iio_device(const char *name);

// Writes "%d\n" into the attribute at `path`: 0 when the file could be
// opened for writing, -1 (with "ERR open file to write: %s") otherwise.
int write_sysfs_int(const char *path, int value);

// "/dev/" followed by `node` into `path` (IIO_PATH_SIZE bytes); -1 when
// it would not fit.
int form_node_path(char *path, const char *node);

// Fills every slot whose suffix is not null with `dir` and the suffix.
void fill_attr_table(char (*table)[IIO_PATH_SIZE], const char *const *suffixes, int count, const char *dir);

// Waits for data on `fd` and reads records of `record_size` bytes for as
// long as reading works and the device found by find_iio_device is there
// (checked after every second without data), formatting each one and
// reporting every tenth on `channel` for `test_id`. Returns after printing
// "read failed".
void stream_scan_records(int fd, size_t record_size, int format, FILE *channel, int test_id);
