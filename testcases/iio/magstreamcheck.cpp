// magstreamcheck: streams a three-axis magnetometer through its IIO buffer
// and reports every tenth scan record.
//
//   magstreamcheck PASS SCRIPT_ID TEST_ID SENSOR_NAME NODE_NAME
#include "iio_sensor.h"

#include <iterator>

// Slots of the attribute path table; the ones not named hold no path.
enum compass_slot {
    COMPASS_BUFFER_ENABLE = 0,
    COMPASS_BUFFER_LENGTH = 4,
    COMPASS_MAGN_X_EN = 6,
    COMPASS_MAGN_Y_EN = 7,
    COMPASS_MAGN_Z_EN = 8,
    COMPASS_SLOTS = 12
};

// Attribute paths of the device found; five of the twelve slots are used.
char compassSysFs[COMPASS_SLOTS][iio_path_size];

namespace {

// Scan records the kernel buffer holds.
constexpr int compass_buffer_length = 16;

const char *const compass_suffix[COMPASS_SLOTS] = {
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

const iio_write compass_writes[] = {
    {COMPASS_BUFFER_LENGTH, compass_buffer_length},
    {COMPASS_MAGN_X_EN, 1},
    {COMPASS_MAGN_Y_EN, 1},
    {COMPASS_MAGN_Z_EN, 1},
    {COMPASS_BUFFER_ENABLE, 1},
};

const iio_tester mag_tester = {
    compassSysFs, compass_suffix, COMPASS_SLOTS,
    compass_writes, static_cast<int>(std::size(compass_writes)),
    true, // the node is opened before anything is written
    true, // the sensor name is echoed on the console
    "akm09911", "/dev/iio:device1",
    mag_scan_size, SCAN_FORMAT_MAG,
};

} // namespace

int main(int argc, char **argv)
{
    return iio_stream_main(mag_tester, argc, argv);
}
