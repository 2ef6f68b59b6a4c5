/*
 * Runs an event sensor tester. It finds the /sys/class/input entry whose name attribute equals the
 * sensor name and writes "1" into the member's enable attributes there. It then opens the
 * /dev/input node reporting that name and reads records from it, sending the text of each accepted
 * event to the result channel. The lookups fill process-wide state (class_path, event_path,
 * device_fd) that later steps read, so they must run in that order. Once the result channel is
 * open, every path ends with the failure line and exit status 0.
 */
#include "input_sensor.h"

#include "console.h"
#include "result_channel.h"
#include "sysfs_name.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char *input_class_path = "/sys/class/input";
constexpr const char *input_dev_path = "/dev/input";
constexpr int path_buf_size = 256;
constexpr int name_buf_size = 256;
constexpr int event_name_size = 80;

// The request asks for at most event_name_size - 1 bytes, so the buffer's last byte always remains
// a terminator.
static_assert(EVIOCGNAME(event_name_size - 1) == 0x804f4506, "name request as the kernel numbers it");

// Process-wide state of the tester.
int device_fd = -1;
FILE *cmd_pipe;
int test_id;
const char *sensor_name;
// Rewritten for every entry tried; after find_class_path succeeds, it holds the matching entry's
// directory, which enable_sensor uses.
char class_path[path_buf_size];
// The last /dev/input path tried; after a successful lookup it names the open node, which the
// event loop's failure message shows.
char event_path[path_buf_size];
// Values kept across events, starting at zero, so a triple report shows the last x, y and z seen
// even when only one axis changed.
kept_values kept;

// "dir/name" into a path buffer; false when it would not fit 255
// characters (such a path is skipped, never cut short into another one).
bool join_path(char *buf, const char *dir, const char *name)
{
    int n = snprintf(buf, path_buf_size, "%s/%s", dir, name);
    buf[path_buf_size - 1] = '\0';
    // snprintf returns the length it wanted, so n of 256 or more means the path was cut short.
    return n >= 0 && n < path_buf_size;
}

} // namespace

int32_t set_sysfs_input_attr(const char *dir, const char *attr, const char *value, int length)
{
    char path[path_buf_size];
    if (dir == nullptr || dir[0] == '\0' || attr == nullptr || value == nullptr || length <= 0)
        return -EINVAL;
    if (!join_path(path, dir, attr)) {
        // errno is set as well as returned, because enable_sensor reports strerror(errno) rather
        // than the return value.
        errno = ENAMETOOLONG;
        return -ENAMETOOLONG;
    }
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return -errno;
    ssize_t written = write(fd, value, static_cast<size_t>(length));
    // errno is saved before close, which could change it. A short write still counts as success.
    int err = errno;
    close(fd);
    if (written < 0) {
        errno = err;
        return -err;
    }
    return 0;
}

namespace {

// A start that failed before the event loop: after the console message
// the failure line, and the tester ends with 0.
int fail_start()
{
    result_fail(cmd_pipe, test_id);
    fclose(cmd_pipe);
    return 0;
}

// Reads the class entry's name attribute; true when it is the sensor name.
bool class_entry_matches(const char *entry)
{
    char name_path[path_buf_size];
    char name[name_buf_size];
    // The checks run in order: a path that would not fit, or a name that cannot be read, rejects
    // the entry.
    return join_path(class_path, input_class_path, entry) && join_path(name_path, class_path, "name") &&
           read_sysfs_name(name_path, name, sizeof name) == 0 && strcmp(name, sensor_name) == 0;
}

bool find_class_path()
{
    DIR *dir = opendir(input_class_path);
    if (dir == nullptr)
        return false;
    bool found = false;
    // The loop stops at the first match, so class_path is left holding that entry's directory.
    for (dirent *entry; !found && (entry = readdir(dir)) != nullptr;) {
        if (strncmp(entry->d_name, "input", 5) != 0)
            continue;
        if (class_entry_matches(entry->d_name)) {
            log_msg("sensor:find sensor %s\n", sensor_name);
            found = true;
        }
    }
    closedir(dir);
    return found;
}

void enable_sensor(const input_member &member)
{
    char value[16];
    // The value written is the single character "1" with length 1 and no newline.
    int length = snprintf(value, sizeof value, "%d", 1);
    for (int i = 0; i < member.enable_count; i++) {
        // A failed write is only logged; the tester still goes on to the node lookup.
        if (set_sysfs_input_attr(class_path, member.enable_attrs[i], value, length) != 0)
            log_warn("can't set sensor enable!!! (%s)\n", strerror(errno));
    }
}

// Opens the first node under /dev/input that reports the sensor name and
// leaves it in device_fd.
bool find_event_node()
{
    DIR *dir = opendir(input_dev_path);
    if (dir == nullptr)
        return false;
    for (dirent *entry; (entry = readdir(dir)) != nullptr;) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (!join_path(event_path, input_dev_path, entry->d_name))
            continue;
        int fd = open(event_path, O_RDONLY);
        if (fd < 0)
            continue;
        char name[event_name_size];
        memset(name, 0, sizeof name);
        // A failed or zero-length reply leaves name empty.
        if (ioctl(fd, EVIOCGNAME(event_name_size - 1), name) < 1)
            name[0] = '\0';
        name[event_name_size - 1] = '\0';
        if (strcmp(name, sensor_name) == 0) {
            int err = errno;
            closedir(dir);
            errno = err;
            // The matching descriptor stays open for the event loop; every node that does not
            // match is closed.
            device_fd = fd;
            return true;
        }
        int err = errno;
        close(fd);
        errno = err;
    }
    // errno is preserved across close and closedir, so the caller's message shows the last error
    // met during the scan.
    int err = errno;
    closedir(dir);
    errno = err;
    return false;
}

int32_t *slot_value(kept_values *values, kept_slot slot)
{
    // KEEP_VALUE falls through to the single value.
    switch (slot) {
    case KEEP_X:
        return &values->x;
    case KEEP_Y:
        return &values->y;
    case KEEP_Z:
        return &values->z;
    case KEEP_VALUE:
        break;
    }
    return &values->value;
}

void compass_value_line(kept_slot slot, const kept_values *values)
{
    // Prints only the axis just updated; KEEP_VALUE prints nothing.
    switch (slot) {
    case KEEP_X:
        log_msg("ecompass senser data is: x=%d\n", values->x);
        break;
    case KEEP_Y:
        log_msg("ecompass senser date is: y=%d\n", values->y);
        break;
    case KEEP_Z:
        log_msg("ecompass senser date is:z=%d\n", values->z);
        break;
    case KEEP_VALUE:
        break;
    }
}

} // namespace

bool take_input_event(const input_member &member, const input_event_fields &event, kept_values *values, char *text,
                      size_t size)
{
    // Types of 32 and above have no bit in the mask and are rejected before the shift could exceed
    // 32 bits.
    if (event.type >= 32 || (member.accepted_types & (1u << event.type)) == 0)
        return false;
    // Only the first code_slot with a matching code is applied. An accepted type with an unlisted
    // code still gives a report of the unchanged values. For example, with kept values (1,2,0), an
    // EV_ABS event with code ABS_Z and value 7 gives "(1,2,7)".
    for (int i = 0; i < member.code_count; i++) {
        if (member.codes[i].code != event.code)
            continue;
        *slot_value(values, member.codes[i].slot) = event.value;
        if (member.compass_lines)
            compass_value_line(member.codes[i].slot, values);
        break;
    }
    if (member.report == REPORT_TRIPLE)
        snprintf(text, size, "(%d,%d,%d)", values->x, values->y, values->z);
    else
        snprintf(text, size, "(%d)", values->value);
    if (member.compass_lines)
        log_msg("ecompass senser data is:x=%d,y=%d,z=%d\n", values->x, values->y, values->z);
    return true;
}

namespace {

// One record a pass, at most one pass a second, until a read fails.
int event_loop(const input_member &member)
{
    unsigned char record[input_event_size];
    char text[64];
    for (;;) {
        // Only n of -1 ends the loop; 0 or a short count just waits another second.
        ssize_t n = read(device_fd, record, sizeof record);
        if (n == -1)
            break;
        input_event_fields event;
        // A short read carries no whole record and is passed over.
        if (decode_input_event(record, static_cast<size_t>(n), native_event_layout, &event) &&
            take_input_event(member, event, &kept, text, sizeof text))
            result_report(cmd_pipe, test_id, text);
        // This pause sets the pace, so records queued in the meantime are read one per pass.
        sleep(1);
    }
    log_error("can't read %s(%s)\n", event_path, strerror(errno));
    result_fail(cmd_pipe, test_id);
    fclose(cmd_pipe);
    return 0;
}

} // namespace

int input_sensor_main(const input_member &member, int argc, char **argv)
{
    // argv[3] and argv[4] are both needed, so fewer than five arguments return -1 before any
    // channel exists.
    if (argc < 5) {
        // An empty argument vector has no program path to show.
        log_error("%s: invalid parameter, #%d\n", argc > 0 && argv[0] != nullptr ? argv[0] : "", argc);
        return -1;
    }
    // The channel is opened before any lookup, so every later failure can be reported on it.
    cmd_pipe = open_result_channel();
    // atoi gives 0 for a non-numeric id.
    test_id = atoi(argv[3]);
    sensor_name = argv[4];

    if (!find_class_path()) {
        log_error("can't get the sensor class path\n");
        return fail_start();
    }
    // Enabling comes before the node lookup.
    enable_sensor(member);
    if (!find_event_node()) {
        log_error("can't open %s(%s)\n", sensor_name, strerror(errno));
        return fail_start();
    }
    return event_loop(member);
}
