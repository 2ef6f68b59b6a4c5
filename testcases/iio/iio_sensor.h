// The IIO stream testers (imustreamcheck, magstreamcheck) share one device
// lookup, attribute writer and poll/read loop; each program is a short main
// over a table of its own: its attribute path table, the values it writes
// there and in which order, and its record layout.
#pragma once

#include "iio_scan.h"

#include <cstddef>
#include <cstdio>

constexpr const char *iio_devices_root = "/sys/bus/iio/devices";
// Every sysfs and device path lives in a buffer of this size.
constexpr int iio_path_size = 256;
// Room kept after a device directory path for the longest attribute
// suffix either tester appends ("/scan_elements/in_anglvel_x_en").
constexpr int iio_attr_suffix_max = 30;

// One attribute write of a tester's set-up: the slot of its table and the
// decimal value written there.
struct iio_write {
    int slot;
    int value;
};

struct iio_tester {
    char (*table)[iio_path_size]; // the attribute path table
    const char *const *suffixes;  // one per slot; null for a slot not used
    int slot_count;
    const iio_write *writes; // in order; the last one enables the buffer and
    int write_count;         // alone decides whether streaming starts
    bool open_first;         // the node is opened before the first write
    bool echo_sensor;        // "argv[4] : %s" on the console after the lookup
    const char *chip;        // named in the open-failure message...
    const char *fixed_node;  // ...with this node, whatever path was tried
    size_t record_size;
    scan_format format;
};

// Looks among the iio:device* entries of the IIO root for the first one
// whose `name` (less its last byte, the newline) equals `name`; logs
// "sensor:find sensor %s" and returns its directory path (a process-wide
// buffer), or null. Entries whose paths would not fit are skipped.
const char *find_iio_device(const char *name);

// Writes "%d\n" into the attribute at `path`: 0 when the file could be
// opened for writing, -1 (with "ERR open file to write: %s") otherwise.
int write_sysfs_int(const char *path, int value);

// "/dev/" followed by `node` into `path` (iio_path_size bytes); -1 when
// it would not fit.
int form_node_path(char *path, const char *node);

// Fills every slot whose suffix is not null with `dir` and the suffix.
void fill_attr_table(char (*table)[iio_path_size], const char *const *suffixes, int count, const char *dir);

// Waits for data on `fd` and reads records of `record_size` bytes for as
// long as reading works and the device found by find_iio_device is there
// (checked after every second without data), reporting every tenth on
// `channel` for `test_id`. Returns after printing "read failed".
void stream_scan_records(int fd, size_t record_size, scan_format format, FILE *channel, int test_id);

// The whole tester: argument check, result channel, device lookup, table,
// set-up writes and node open in the tester's order, and streaming; every
// run that passes the argument check ends with the bare failure line.
// Returns the exit status.
int iio_stream_main(const iio_tester &tester, int argc, char **argv);
