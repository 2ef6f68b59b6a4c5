// imustreamcheck: streams a six-axis (gyroscope and accelerometer) sensor
// through its IIO buffer and reports every tenth scan record.
//
//   imustreamcheck PASS SCRIPT_ID TEST_ID SENSOR_NAME NODE_NAME
#include "console.h"
#include "iio_scan.h"
#include "iio_sensor.h"
#include "result_channel.h"

#include <cstdlib>
#include <fcntl.h>

FILE *cmd_pipe;
int device_fd = -1;

// Attribute paths of the device found, one slot per attribute written.
char mpu[11][IIO_PATH_SIZE];

static const char *const mpu_suffix[11] = {
    "/buffer/enable",
    "/power_state",
    "/gyro_enable",
    "/scan_elements/in_anglvel_x_en",
    "/scan_elements/in_anglvel_y_en",
    "/scan_elements/in_anglvel_z_en",
    "/accl_enable",
    "/scan_elements/in_accel_x_en",
    "/scan_elements/in_accel_y_en",
    "/scan_elements/in_accel_z_en",
    "/buffer/length",
};

// Sets the buffer up, opens the node and streams until a read fails.
static void run_stream(int test_id, const char *sensor, const char *node)
{
    const char *dir = find_iio_device(sensor);
    if (dir == nullptr) {
        fputs("can't get the sensor class path\n", stdout);
        return;
    }
    char node_path[IIO_PATH_SIZE];
    bool node_fits = form_node_path(node_path, node) == 0;
    fill_attr_table(mpu, mpu_suffix, 11, dir);

    // Buffer length first, the channels and the chip's own switches next;
    // only the buffer enable decides whether streaming starts.
    write_sysfs_int(mpu[10], 480);
    write_sysfs_int(mpu[3], 1);
    write_sysfs_int(mpu[4], 1);
    write_sysfs_int(mpu[5], 1);
    write_sysfs_int(mpu[2], 1);
    write_sysfs_int(mpu[7], 1);
    write_sysfs_int(mpu[8], 1);
    write_sysfs_int(mpu[9], 1);
    write_sysfs_int(mpu[6], 1);
    write_sysfs_int(mpu[1], 1);
    if (write_sysfs_int(mpu[0], 1) < 0)
        return;

    device_fd = node_fits ? open(node_path, O_RDONLY) : -1;
    if (device_fd < 0) {
        printf("Open mpu6500 device node[%s] failed \n", "/dev/iio:device0");
        return;
    }
    stream_scan_records(device_fd, imu_scan_size, SCAN_FORMAT_IMU, cmd_pipe, test_id);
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
