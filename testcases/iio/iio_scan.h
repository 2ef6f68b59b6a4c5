// Scan records of the two IIO stream testers and their report texts. The
// records are decoded from their bytes in little-endian order, so a host
// build and the board build read the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// Six-axis record: six signed 16-bit values at offsets 0..10, four bytes
// of padding, a signed 64-bit timestamp at offset 16.
#define IMU_SCAN_SIZE 24
// Magnetometer record: three signed 16-bit values, ten bytes not read.
#define MAG_SCAN_SIZE 16

// Room for the longest report text (89 characters for the six-axis one).
#define SCAN_TEXT_SIZE 128

enum scan_format {
    SCAN_FORMAT_IMU, // "Gyro (%d,%d,%d),Accel (%d,%d,%d),timestamp : %lld"
    SCAN_FORMAT_MAG, // "(%d,%d,%d)"
};

int16_t scan_s16(const unsigned char *record, size_t offset);
int64_t scan_s64(const unsigned char *record, size_t offset);

// Formats `record` (at least the format's record size) into `text`.
void format_scan(int format, const unsigned char *record, char *text, size_t size);
