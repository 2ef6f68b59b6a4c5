#include "iio_sensor.h"

#include "console.h"
#include "iio_scan.h"
#include "result_channel.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The directory path of the device found, kept for the rest of the run.
char iio_device_path[IIO_PATH_SIZE];

// How long the stream waits for data before it checks that the device is
// still there.
constexpr int idle_check_ms = 1000;

// Reads the entry's name attribute and compares it with `name`.
bool name_matches(const char *name_path, const char *name)
{
    int fd = open(name_path, O_RDONLY);
    if (fd < 0)
        return false;
    char text[IIO_PATH_SIZE];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0)
        return false;
    // Drops the newline sysfs ends the text with, or whatever byte is last.
    text[n - 1] = '\0';
    return strcmp(text, name) == 0;
}

} // namespace

const char *find_iio_device(const char *name)
{
    DIR *root = opendir(IIO_DEVICES_ROOT);
    if (root == nullptr)
        return nullptr;
    const char *found = nullptr;
    for (dirent *entry; (entry = readdir(root)) != nullptr;) {
        if (strncmp(entry->d_name, "iio:device", 10) != 0)
            continue;
        char dir[IIO_PATH_SIZE];
        int len = snprintf(dir, sizeof dir, "%s/%s", IIO_DEVICES_ROOT, entry->d_name);
        // The attribute paths are formed from this one later on.
        if (len < 0 || len + IIO_ATTR_SUFFIX_MAX >= IIO_PATH_SIZE)
            continue;
        char name_path[IIO_PATH_SIZE];
        int name_len = snprintf(name_path, sizeof name_path, "%s/name", dir);
        if (name_len < 0 || name_len >= IIO_PATH_SIZE || !name_matches(name_path, name))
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
    int len = snprintf(path, IIO_PATH_SIZE, "%s%s", "/dev/", node);
    if (len < 0 || len >= IIO_PATH_SIZE) {
        path[0] = '\0';
        return -1;
    }
    return 0;
}

void fill_attr_table(char (*table)[IIO_PATH_SIZE], const char *const *suffixes, int count, const char *dir)
{
    for (int i = 0; i < count; i++)
        if (suffixes[i] != nullptr && snprintf(table[i], IIO_PATH_SIZE, "%s%s", dir, suffixes[i]) >= IIO_PATH_SIZE)
            table[i][0] = '\0'; // the lookup keeps room for every suffix; never cut a path

}

void stream_scan_records(int fd, size_t record_size, int format, FILE *channel, int test_id)
{
    unsigned char record[IMU_SCAN_SIZE > MAG_SCAN_SIZE ? IMU_SCAN_SIZE : MAG_SCAN_SIZE];
    char text[SCAN_TEXT_SIZE];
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
        format_scan(format, record, text, sizeof text);
        counter = (counter + 1) % 10;
        if (counter == 0)
            result_report(channel, test_id, text);
    }
    fputs("read failed\n", stdout);
}
