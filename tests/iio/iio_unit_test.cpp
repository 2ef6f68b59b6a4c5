// Scan record decoding and report texts, the attribute writer and node
// path forming of the IIO stream testers.
#include "iio_scan.h"
#include "iio_sensor.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Encodes the six values and the timestamp into one record and returns the text format_scan makes
// of it in the IMU format; the text buffer is scan_text_size bytes, so the longest text below must
// fit in it with its terminator.
std::string imu_text(const int16_t (&v)[imu_scan_values], int64_t ts)
{
    unsigned char rec[imu_scan_size];
    memset(rec, 0xee, sizeof rec); // padding bytes must not matter
    encode_imu_scan(rec, v, ts);
    char text[scan_text_size];
    format_scan(SCAN_FORMAT_IMU, rec, text, sizeof text);
    return text;
}

// Only three values go into the magnetometer record; the rest of the buffer keeps the 0x7f filler,
// so any byte past them showing up in the text would change the expected strings.
std::string mag_text(int16_t x, int16_t y, int16_t z)
{
    unsigned char rec[mag_scan_size];
    memset(rec, 0x7f, sizeof rec);
    encode_mag_scan(rec, {x, y, z});
    char text[scan_text_size];
    format_scan(SCAN_FORMAT_MAG, rec, text, sizeof text);
    return text;
}

// Reads the whole file in binary mode, so the trailing newline byte is compared exactly as
// written.
std::string slurp(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

TEST(IioScan, ValuesAreLittleEndianSignedWhateverTheHost)
{
    // Each pair is low byte first: 0x34,0x12 gives 0x1234, 0xff,0xff gives -1, 0x00,0x80 the
    // minimum and 0xff,0x7f the maximum, so the results hold only if scan_s16 reads the low byte
    // first and sign-extends, on any host.
    const unsigned char bytes[] = {0x34, 0x12, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f};
    EXPECT_EQ(scan_s16(bytes, 0), 0x1234);
    EXPECT_EQ(scan_s16(bytes, 2), -1);
    EXPECT_EQ(scan_s16(bytes, 4), -32768);
    EXPECT_EQ(scan_s16(bytes, 6), 32767);

    // A different byte in every position catches any swapped or dropped byte; 0x80 in the last
    // byte is the sign bit alone, which gives INT64_MIN.
    const unsigned char counting[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(scan_s64(counting, 0), 0x0102030405060708LL);
    const unsigned char lowest[] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(scan_s64(lowest, 0), INT64_MIN);
    const unsigned char all_set[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(scan_s64(all_set, 0), -1);
}

TEST(IioScan, SixAxisTextShowsRawValuesAndTheFullTimestamp)
{
    const int16_t mixed[6] = {-1, -32768, 32767, 0, 7, -2};
    EXPECT_EQ(imu_text(mixed, INT64_MAX),
              "Gyro (-1,-32768,32767),Accel (0,7,-2),timestamp : 9223372036854775807");

    // The longest text there is: six minima and the most negative timestamp.
    const int16_t lows[6] = {-32768, -32768, -32768, -32768, -32768, -32768};
    std::string longest = imu_text(lows, INT64_MIN);
    EXPECT_EQ(longest, "Gyro (-32768,-32768,-32768),Accel (-32768,-32768,-32768),timestamp : -9223372036854775808");
    // 89 counts "Gyro (" (6), two triples of 20, two "),", "Accel (" (7), "timestamp : " (12) and
    // the 20-character timestamp; with its terminator the text needs 90 bytes.
    EXPECT_EQ(longest.size(), 89u);
}

TEST(IioScan, MagnetometerTextShowsTheFirstThreeValuesOnly)
{
    EXPECT_EQ(mag_text(1, -2, 3), "(1,-2,3)");
    EXPECT_EQ(mag_text(-32768, -32768, -32768), "(-32768,-32768,-32768)");
    // 22 is the two parentheses, three "-32768" of 6 characters and two commas.
    EXPECT_EQ(mag_text(-32768, -32768, -32768).size(), 22u);
}

TEST(IioSysfs, WritesTheDecimalValueAndANewline)
{
    char dir[] = "/tmp/qb-iio-XXXXXX";
    // mkdtemp replaces the six X's and creates the directory, so the attribute here is an ordinary
    // file that write_sysfs_int itself creates.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string attr = std::string(dir) + "/length";
    EXPECT_EQ(write_sysfs_int(attr.c_str(), 480), 0);
    EXPECT_EQ(slurp(attr), "480\n");
    EXPECT_EQ(write_sysfs_int(attr.c_str(), -1), 0);
    EXPECT_EQ(slurp(attr), "-1\n"); // truncated, not appended
    std::string missing = std::string(dir) + "/no/such/enable";
    // A path through a directory that does not exist makes the writer return -1.
    EXPECT_EQ(write_sysfs_int(missing.c_str(), 1), -1);
    unlink(attr.c_str());
    rmdir(dir);
}

TEST(IioSysfs, NodePathIsDevAndTheNameAndMustFit)
{
    char path[iio_path_size];
    EXPECT_EQ(form_node_path(path, "iio:device0"), 0);
    EXPECT_STREQ(path, "/dev/iio:device0");
    // "/dev/" is 5 characters, so a 250-character name gives 255 characters, which fits; 251 would
    // need 256 and form_node_path returns -1.
    EXPECT_EQ(form_node_path(path, std::string(250, 'n').c_str()), 0);
    EXPECT_EQ(strlen(path), 255u);
    EXPECT_EQ(form_node_path(path, std::string(251, 'n').c_str()), -1);
}

TEST(IioSysfs, TableSlotsWithoutSuffixStayEmpty)
{
    // Zero-initialised, so a slot that fill_attr_table leaves alone reads as the empty string; the
    // nullptr suffix must leave slot 1 that way while slots 0 and 2 get the base path plus their
    // suffix.
    char table[3][iio_path_size] = {};
    const char *const suffixes[3] = {"/buffer/enable", nullptr, "/buffer/length"};
    fill_attr_table(table, suffixes, 3, "/sys/bus/iio/devices/iio:device4");
    EXPECT_STREQ(table[0], "/sys/bus/iio/devices/iio:device4/buffer/enable");
    EXPECT_STREQ(table[1], "");
    EXPECT_STREQ(table[2], "/sys/bus/iio/devices/iio:device4/buffer/length");
}
