// The event sensor testers (spincheck, tiltcheck, nearcheck, headingcheck,
// lumcheck) share one start-up sequence and one event loop; each program is
// a short main naming its row of the member table below.
#pragma once

#include "input_event_record.h"

#include <cstddef>
#include <cstdint>

// Which kept value an event code overwrites.
enum kept_slot { KEEP_X, KEEP_Y, KEEP_Z, KEEP_VALUE };

enum report_kind {
    REPORT_TRIPLE, // "(%d,%d,%d)" from x, y, z
    REPORT_SINGLE, // "(%d)" from the single value
};

struct code_slot {
    uint16_t code;
    kept_slot slot;
};

struct input_member {
    const char *enable_attrs[2]; // relative to the class directory, in order
    int enable_count;
    uint32_t accepted_types; // bit (1 << type) for each accepted event type
    const code_slot *codes;
    int code_count;
    report_kind report;
    bool compass_lines; // headingcheck's value lines on the console
};

struct kept_values {
    int32_t x, y, z;
    int32_t value;
};

extern const input_member spincheck_member;
extern const input_member tiltcheck_member;
extern const input_member nearcheck_member;
extern const input_member headingcheck_member;
extern const input_member lumcheck_member;

// Writes `length` bytes of `value` into dir/attr. 0 on success, -EINVAL for
// unusable arguments, -ENAMETOOLONG when dir/attr would not fit 255
// characters, otherwise the negated error number of the open or write.
int32_t set_sysfs_input_attr(const char *dir, const char *attr, const char *value, int length);

// What the event loop does with one decoded event: keeps its value and, for
// an accepted type, formats the report text into `text` and returns true.
bool take_input_event(const input_member &member, const input_event_fields &event, kept_values *kept, char *text,
                      size_t size);

// The whole tester: argument check, result channel, device lookup, enabling,
// event node lookup and the event loop. Returns the exit status.
int input_sensor_main(const input_member &member, int argc, char **argv);
