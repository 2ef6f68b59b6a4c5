// The member table: what each event sensor tester enables, accepts, keeps
// and reports.
#include "input_sensor.h"

namespace {

const code_slot axis_codes[] = {{ABS_X, KEEP_X}, {ABS_Y, KEEP_Y}, {ABS_Z, KEEP_Z}};

const code_slot near_codes[] = {
    {ABS_X, KEEP_VALUE}, {ABS_Y, KEEP_VALUE}, {ABS_Z, KEEP_VALUE}, {ABS_DISTANCE, KEEP_VALUE}, {ABS_MISC, KEEP_VALUE},
};

// The light sensor ignores ABS_DISTANCE.
const code_slot lum_codes[] = {
    {ABS_X, KEEP_VALUE}, {ABS_Y, KEEP_VALUE}, {ABS_Z, KEEP_VALUE}, {ABS_MISC, KEEP_VALUE},
};

} // namespace

// Gyroscope.
const input_member spincheck_member = {
    {"device/enable_device", "enable"}, 2, 1u << EV_ABS, axis_codes, 3, REPORT_TRIPLE, false,
};

// Accelerometer: EV_REL and EV_ABS feed the same triple.
const input_member tiltcheck_member = {
    {"enable", nullptr}, 1, (1u << EV_REL) | (1u << EV_ABS), axis_codes, 3, REPORT_TRIPLE, false,
};

// Proximity sensor.
const input_member nearcheck_member = {
    {"enable", nullptr}, 1, 1u << EV_ABS, near_codes, 5, REPORT_SINGLE, false,
};

// Electronic compass, with its values on the console as well.
const input_member headingcheck_member = {
    {"device/magnetometer/enable_device", nullptr}, 1, 1u << EV_ABS, axis_codes, 3, REPORT_TRIPLE, true,
};

// Light sensor.
const input_member lumcheck_member = {
    {"enable", nullptr}, 1, 1u << EV_ABS, lum_codes, 4, REPORT_SINGLE, false,
};
