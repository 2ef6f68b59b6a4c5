// magstreamcheck: streams a three-axis magnetometer through its IIO buffer
// and reports every tenth scan record.
//
//   magstreamcheck PASS SCRIPT_ID TEST_ID SENSOR_NAME NODE_NAME
#include "console.h"
#include "iio_scan.h"
#include "iio_sensor.h"
#include "result_channel.h"

#include <cstdlib>
#include <fcntl.h>

FILE *cmd_pipe;
int device_fd = -1;

// Attribute paths of the device found; five of the twelve slots are used.
char compassSysFs[12][IIO_PATH_SIZE];

static const char *const compass_suffix[12] = {
    "/buffer/enable",
    nullptr,
    nullptr,
    nullptr,
    "/buffer/length",
    nullptr,
    "/scan_elements/in_magn_x_en",
    "/scan_elements/in_magn_y_en",
    "/scan_elements/in_magn_z_en",
    nullptr,
    nullptr,
    nullptr,
};

// Opens the node, then sets the buffer up and streams until a read fails.
static void run_stream(int test_id, const char *sensor, const char *node)
{
    const char *dir = find_iio_device(sensor);
    if (dir == nullptr) {
        fputs("can't get the sensor class path\n", stdout);
        return;
    }
    char node_path[IIO_PATH_SIZE];
    bool node_fits = form_node_path(node_path, node) == 0;
    fill_attr_table(compassSysFs, compass_suffix, 12, dir);
    printf("argv[4] : %s\n", sensor);

    // The node is opened before anything is written.
    device_fd = node_fits ? open(node_path, O_RDONLY) : -1;
    if (device_fd < 0) {
        printf("Open akm09911 device node[%s] failed \n", "/dev/iio:device1");
        return;
    }

    write_sysfs_int(compassSysFs[4], 16);
    write_sysfs_int(compassSysFs[6], 1);
    write_sysfs_int(compassSysFs[7], 1);
    write_sysfs_int(compassSysFs[8], 1);
    if (write_sysfs_int(compassSysFs[0], 1) < 0)
        return;
    stream_scan_records(device_fd, mag_scan_size, SCAN_FORMAT_MAG, cmd_pipe, test_id);
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        // An empty argument vector has no program path to show.
        log_error("%s: invalid parameter, #%d\n", argc > 0 && argv[0] != nullptr ? argv[0] : "", argc);
        return -1;
    }
    cmd_pipe = open_result_channel();
    int test_id = atoi(argv[3]);
    run_stream(test_id, argv[4], argv[5]);
    result_fail(cmd_pipe, test_id);
    fclose(cmd_pipe);
    return 0;
}
