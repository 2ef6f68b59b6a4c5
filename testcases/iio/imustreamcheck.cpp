// imustreamcheck: streams a six-axis (gyroscope and accelerometer) sensor
// through its IIO buffer and reports every tenth scan record.
//
//   imustreamcheck PASS SCRIPT_ID TEST_ID SENSOR_NAME NODE_NAME
#include "iio_sensor.h"

#include <iterator>

// Slots of the attribute path table, all of them used.
enum mpu_slot {
    MPU_BUFFER_ENABLE,
    MPU_POWER_STATE,
    MPU_GYRO_ENABLE,
    MPU_ANGLVEL_X_EN,
    MPU_ANGLVEL_Y_EN,
    MPU_ANGLVEL_Z_EN,
    MPU_ACCL_ENABLE,
    MPU_ACCEL_X_EN,
    MPU_ACCEL_Y_EN,
    MPU_ACCEL_Z_EN,
    MPU_BUFFER_LENGTH,
    MPU_SLOTS
};

// Attribute paths of the device found, one slot per attribute written.
char mpu[MPU_SLOTS][iio_path_size];

namespace {

// Scan records the kernel buffer holds.
constexpr int mpu_buffer_length = 480;

const char *const mpu_suffix[MPU_SLOTS] = {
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

// Buffer length first, the channels and the chip's own switches next,
// the buffer enable last.
const iio_write mpu_writes[] = {
    {MPU_BUFFER_LENGTH, mpu_buffer_length},
    {MPU_ANGLVEL_X_EN, 1},
    {MPU_ANGLVEL_Y_EN, 1},
    {MPU_ANGLVEL_Z_EN, 1},
    {MPU_GYRO_ENABLE, 1},
    {MPU_ACCEL_X_EN, 1},
    {MPU_ACCEL_Y_EN, 1},
    {MPU_ACCEL_Z_EN, 1},
    {MPU_ACCL_ENABLE, 1},
    {MPU_POWER_STATE, 1},
    {MPU_BUFFER_ENABLE, 1},
};

const iio_tester imu_tester = {
    mpu, mpu_suffix, MPU_SLOTS,
    mpu_writes, static_cast<int>(std::size(mpu_writes)),
    false, // the node is opened once the buffer is enabled
    false,
    "mpu6500", "/dev/iio:device0",
    imu_scan_size, SCAN_FORMAT_IMU,
};

} // namespace

int main(int argc, char **argv)
{
    return iio_stream_main(imu_tester, argc, argv);
}
