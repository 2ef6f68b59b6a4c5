// Scan records of the two IIO stream testers and their report texts: the one
// owner of both record layouts. Records are decoded from, and encoded into,
// their bytes in little-endian order, so a host build and the board build
// read and write the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// Six-axis record: six signed 16-bit values at offsets 0..10 (gyroscope
// x, y, z, then accelerometer x, y, z), four bytes of padding, a signed
// 64-bit timestamp at offset 16.
constexpr size_t imu_scan_size = 24;
constexpr size_t imu_scan_values = 6;
constexpr size_t imu_timestamp_offset = 16;
// Magnetometer record: three signed 16-bit values, ten bytes not read.
constexpr size_t mag_scan_size = 16;
constexpr size_t mag_scan_values = 3;
constexpr size_t max_scan_size = imu_scan_size > mag_scan_size ? imu_scan_size : mag_scan_size;

// Room for the longest report text (89 characters for the six-axis one).
constexpr size_t scan_text_size = 128;

enum scan_format {
    SCAN_FORMAT_IMU, // "Gyro (%d,%d,%d),Accel (%d,%d,%d),timestamp : %lld"
    SCAN_FORMAT_MAG, // "(%d,%d,%d)"
};

int16_t scan_s16(const unsigned char *record, size_t offset);
int64_t scan_s64(const unsigned char *record, size_t offset);

// Formats `record` (at least the format's record size) into `text`.
void format_scan(scan_format format, const unsigned char *record, char *text, size_t size);

// Writes the values (and the six-axis timestamp) into `record` at their
// offsets; the bytes between and after them are left as they are.
void encode_imu_scan(unsigned char *record, const int16_t (&values)[imu_scan_values], int64_t timestamp);
void encode_mag_scan(unsigned char *record, const int16_t (&values)[mag_scan_values]);
