/*
 * Decodes and encodes the two IIO scan record layouts byte by byte in little-endian order, and
 * turns a decoded record into its report text; the encoders write only the value and timestamp
 * bytes that the decoders read.
 */
#include "iio_scan.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes the low `size` bytes of `bits`, lowest byte first.
void put_le(unsigned char *at, uint64_t bits, size_t size)
{
    for (size_t i = 0; i < size; i++)
        at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

} // namespace

int16_t scan_s16(const unsigned char *record, size_t offset)
{
    // The low byte comes first, so bytes FE FF give 0xFFFE; the memcpy reads those bits as signed,
    // which is -2.
    uint16_t bits = static_cast<uint16_t>(record[offset] | record[offset + 1] << 8);
    int16_t value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

int64_t scan_s64(const unsigned char *record, size_t offset)
{
    uint64_t bits = 0;
    // Starting from the highest byte, each step shifts the bytes so far up by eight, so
    // record[offset] ends up as the lowest byte.
    for (int i = 7; i >= 0; i--)
        bits = bits << 8 | record[offset + static_cast<size_t>(i)];
    int64_t value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

void format_scan(scan_format format, const unsigned char *record, char *text, size_t size)
{
    if (format == SCAN_FORMAT_IMU) {
        snprintf(text, size, "Gyro (%d,%d,%d),Accel (%d,%d,%d),timestamp : %lld",
                 scan_s16(record, 0), scan_s16(record, 2), scan_s16(record, 4),
                 scan_s16(record, 6), scan_s16(record, 8), scan_s16(record, 10),
                 static_cast<long long>(scan_s64(record, imu_timestamp_offset)));
    } else {
        snprintf(text, size, "(%d,%d,%d)", scan_s16(record, 0), scan_s16(record, 2), scan_s16(record, 4));
    }
}

void encode_imu_scan(unsigned char *record, const int16_t (&values)[imu_scan_values], int64_t timestamp)
{
    // The cast to uint16_t keeps a negative value's two's-complement bits, so -2 is written as FE
    // FF.
    for (size_t i = 0; i < imu_scan_values; i++)
        put_le(record + 2 * i, static_cast<uint16_t>(values[i]), 2);
    put_le(record + imu_timestamp_offset, static_cast<uint64_t>(timestamp), 8);
}

void encode_mag_scan(unsigned char *record, const int16_t (&values)[mag_scan_values])
{
    for (size_t i = 0; i < mag_scan_values; i++)
        put_le(record + 2 * i, static_cast<uint16_t>(values[i]), 2);
}
