#include "iio_sensor.h"

#include "console.h"
#include "iio_scan.h"
#include "result_channel.h"
#include "sysfs_name.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Process-wide state of the tester.
FILE *cmd_pipe;
int device_fd = -1;
// The directory path of the device found, kept for the rest of the run.
char iio_device_path[iio_path_size];

// How long the stream waits for data before it checks that the device is
// still there.
constexpr int idle_check_ms = 1000;

// Reads the entry's name attribute and compares it with `name`.
bool name_matches(const char *name_path, const char *name)
{
    char text[iio_path_size];
    return read_sysfs_name(name_path, text, sizeof text) == 0 && strcmp(text, name) == 0;
}

} // namespace

const char *find_iio_device(const char *name)
{
    DIR *root = opendir(iio_devices_root);
    if (root == nullptr)
        return nullptr;
    const char *found = nullptr;
    for (dirent *entry; (entry = readdir(root)) != nullptr;) {
        if (strncmp(entry->d_name, "iio:device", 10) != 0)
            continue;
        char dir[iio_path_size];
        int len = snprintf(dir, sizeof dir, "%s/%s", iio_devices_root, entry->d_name);
        // The attribute paths are formed from this one later on.
        if (len < 0 || len + iio_attr_suffix_max >= iio_path_size)
            continue;
        char name_path[iio_path_size];
        int name_len = snprintf(name_path, sizeof name_path, "%s/name", dir);
        if (name_len < 0 || name_len >= iio_path_size || !name_matches(name_path, name))
            continue;
        log_msg("sensor:find sensor %s\n", name);
        memcpy(iio_device_path, dir, static_cast<size_t>(len) + 1);
        found = iio_device_path;
        break;
    }
    closedir(root);
    return found;
}

int write_sysfs_int(const char *path, int value)
{
    FILE *attr = fopen(path, "w");
    if (attr == nullptr) {
        printf("ERR open file to write: %s\n", path);
        return -1;
    }
    fprintf(attr, "%d\n", value);
    fclose(attr);
    return 0;
}

int form_node_path(char *path, const char *node)
{
    int len = snprintf(path, iio_path_size, "%s%s", "/dev/", node);
    if (len < 0 || len >= iio_path_size) {
        path[0] = '\0';
        return -1;
    }
    return 0;
}

void fill_attr_table(char (*table)[iio_path_size], const char *const *suffixes, int count, const char *dir)
{
    for (int i = 0; i < count; i++)
        if (suffixes[i] != nullptr && snprintf(table[i], iio_path_size, "%s%s", dir, suffixes[i]) >= iio_path_size)
            table[i][0] = '\0'; // the lookup keeps room for every suffix; never cut a path
}

void stream_scan_records(int fd, size_t record_size, scan_format format, FILE *channel, int test_id)
{
    unsigned char record[max_scan_size];
    char text[scan_text_size];
    if (record_size > sizeof record)
        record_size = sizeof record;
    int counter = 0;
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, idle_check_ms);
        if (ready == 0) {
            // A buffer node reports neither an error nor a hang-up once its
            // device has gone, so a quiet second looks for the device
            // directory the lookup found; without it the stream has ended.
            if (iio_device_path[0] != '\0' && access(iio_device_path, F_OK) != 0)
                break;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // Any other failure would come back on every call.
            break;
        }
        // Bytes a short read does not deliver read as zero, not as what the
        // record before held.
        memset(record, 0, sizeof record);
        if (read(fd, record, record_size) < 0)
            break;
        // Only the records reported are formatted: the text of the others
        // would go nowhere, and formatting is most of the loop's user time.
        counter = (counter + 1) % 10;
        if (counter == 0) {
            format_scan(format, record, text, sizeof text);
            result_report(channel, test_id, text);
        }
    }
    fputs("read failed\n", stdout);
}

namespace {

// Opens the node read-only, in blocking mode, into device_fd; null `path`:
// the node name did not fit a path.
bool open_node(const iio_tester &tester, const char *path)
{
    device_fd = path != nullptr ? open(path, O_RDONLY) : -1;
    if (device_fd < 0) {
        printf("Open %s device node[%s] failed \n", tester.chip, tester.fixed_node);
        return false;
    }
    return true;
}

// The set-up writes in order. A failure of any but the last is only
// reported by write_sysfs_int; the last one enables the buffer.
bool write_setup(const iio_tester &tester)
{
    for (int i = 0; i + 1 < tester.write_count; i++)
        write_sysfs_int(tester.table[tester.writes[i].slot], tester.writes[i].value);
    const iio_write &last = tester.writes[tester.write_count - 1];
    return write_sysfs_int(tester.table[last.slot], last.value) == 0;
}

// Sets the buffer up, opens the node and streams until a read fails.
void run_stream(const iio_tester &tester, int test_id, const char *sensor, const char *node)
{
    const char *dir = find_iio_device(sensor);
    if (dir == nullptr) {
        fputs("can't get the sensor class path\n", stdout);
        return;
    }
    char node_path[iio_path_size];
    const char *path = form_node_path(node_path, node) == 0 ? node_path : nullptr;
    fill_attr_table(tester.table, tester.suffixes, tester.slot_count, dir);
    if (tester.echo_sensor)
        printf("argv[4] : %s\n", sensor);
    if (tester.open_first && !open_node(tester, path))
        return;
    if (!write_setup(tester))
        return;
    if (!tester.open_first && !open_node(tester, path))
        return;
    stream_scan_records(device_fd, tester.record_size, tester.format, cmd_pipe, test_id);
}

} // namespace

int iio_stream_main(const iio_tester &tester, int argc, char **argv)
{
    if (argc < 6) {
        // An empty argument vector has no program path to show.
        log_error("%s: invalid parameter, #%d\n", argc > 0 && argv[0] != nullptr ? argv[0] : "", argc);
        return -1;
    }
    cmd_pipe = open_result_channel();
    int test_id = atoi(argv[3]);
    run_stream(tester, test_id, argv[4], argv[5]);
    result_fail(cmd_pipe, test_id);
    fclose(cmd_pipe);
    return 0;
}
