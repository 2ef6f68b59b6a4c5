// Whole-program tests of imustreamcheck and magstreamcheck: a fake IIO tree
// in the private /sys, buffer nodes that are ptys on which the test plays
// scan records. Closing the master hangs the node up; the shim's "gone"
// entry makes the tester's next read fail as on a device that went away.
#include "iio_scan.h"
#include "testbed.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qbtest;
using namespace std::chrono_literals;

namespace {

// Entries are appended to this string directly, so the trailing slash is part of every path built
// from it.
const std::string root = "/sys/bus/iio/devices/";

// Every one of these must read "1\n" after an IMU run, except buffer/length.
const std::vector<std::string> imu_attrs = {
    "buffer/enable",
    "buffer/length",
    "power_state",
    "gyro_enable",
    "accl_enable",
    "scan_elements/in_anglvel_x_en",
    "scan_elements/in_anglvel_y_en",
    "scan_elements/in_anglvel_z_en",
    "scan_elements/in_accel_x_en",
    "scan_elements/in_accel_y_en",
    "scan_elements/in_accel_z_en",
};
// Attributes a driver has that the testers must leave alone.
const std::vector<std::string> untouched_attrs = {
    "scan_elements/in_timestamp_en", "trigger/current_trigger", "sampling_frequency",
    "in_magn_scale", "compass_matrix",
};
// The magnetometer's attributes; the same rule applies, buffer/length is the odd one.
const std::vector<std::string> mag_attrs = {
    "buffer/enable", "buffer/length", "scan_elements/in_magn_x_en", "scan_elements/in_magn_y_en",
    "scan_elements/in_magn_z_en",
};

// v is read by index without a size check, so callers must pass at least six values.
std::string imu_record(const std::vector<int16_t> &v, int64_t ts)
{
    std::string rec(imu_scan_size, '\x5a'); // padding bytes the tester must not read
    const int16_t values[imu_scan_values] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    encode_imu_scan(reinterpret_cast<unsigned char *>(rec.data()), values, ts);
    return rec;
}

std::string mag_record(int16_t x, int16_t y, int16_t z)
{
    std::string rec(mag_scan_size, '\x5a');
    encode_mag_scan(reinterpret_cast<unsigned char *>(rec.data()), {x, y, z});
    return rec;
}

// The expected report line for one record; %lld with a cast prints int64_t the same way on every
// platform, and 160 bytes hold six int16 values and a 20-character timestamp.
std::string imu_line(int id, const std::vector<int16_t> &v, int64_t ts)
{
    char text[160];
    snprintf(text, sizeof text, "%d 0 Gyro (%d,%d,%d),Accel (%d,%d,%d),timestamp : %lld", id, v[0], v[1], v[2], v[3],
             v[4], v[5], static_cast<long long>(ts));
    return text;
}

// Each test gets a fresh ResultPipe; the Pty objects are kept behind unique_ptr so the references
// add_node returns stay valid while the vector grows.
class IioTest : public testing::Test {
protected:
    // Every test here builds the fake /sys and /dev, which exist only in the sandbox.
    void SetUp() override { QB_NEED_SANDBOX(); }

    // /sys/bus/iio/devices/<entry> with its name and empty attribute files.
    static void add_device(const std::string &entry, const std::string &name_text, const std::vector<std::string> &attrs)
    {
        write_file(root + entry + "/name", name_text);
        for (const std::string &attr : attrs)
            write_file(root + entry + "/" + attr, "");
        // Every device also gets these, so expect_untouched can check that they stay empty.
        for (const std::string &attr : untouched_attrs)
            write_file(root + entry + "/" + attr, "");
    }

    // /dev/<node> as a pty whose hang-up fails the tester's next read.
    Pty &add_node(const std::string &node)
    {
        ptys.push_back(std::make_unique<Pty>(true));
        qbtest::link_node("/dev/" + node, *ptys.back());
        // ENODEV is the errno the tester sees on the read after the hang-up.
        read_gone("/dev/" + node, ENODEV);
        return *ptys.back();
    }

    // The raw contents, newline included; "" means the tester never wrote the file.
    static std::string attr(const std::string &entry, const std::string &name) { return read_file(root + entry + "/" + name); }

    static void expect_untouched(const std::string &entry)
    {
        for (const std::string &name : untouched_attrs)
            EXPECT_EQ(attr(entry, name), "") << name;
    }

    // argv[3] is the id, argv[4] the sensor name and argv[5] the node; the default shim_env brings
    // in the shim, and passing Env{} runs without it.
    std::unique_ptr<Process> start(const std::string &tester, const std::string &id, const std::string &sensor,
                                   const std::string &node, Env env = shim_env())
    {
        return std::make_unique<Process>(std::vector<std::string>{program(tester), "1", "2", id, sensor, node}, env);
    }

    // Plays `records` once the tester has the node open, waits for `reports`
    // result lines, hangs the node up and waits for the tester's end.
    void stream(Process &p, Pty &pty, const std::vector<std::string> &records, size_t reports)
    {
        // Records are played only once the tester holds the slave open.
        ASSERT_TRUE(wait_open(p.pid(), pty.slave_path())) << p.out() << p.err();
        // The baseline already includes what the tester read during setup, such as the name file.
        uint64_t total = bytes_read(p.pid());
        for (const std::string &rec : records) {
            pty.write(rec);
            total += rec.size();
        }
        EXPECT_TRUE(pipe.wait_lines(reports, 10s)) << pipe.raw();
        EXPECT_TRUE(wait_bytes_read(p.pid(), total)); // records past the last report are read too
        // The hang-up makes the next read fail, which gives "read failed" and the closing "<id> 1"
        // line.
        pty.close_master();
        ASSERT_TRUE(p.wait(10s)) << p.out();
    }

    ResultPipe pipe;
    std::vector<std::unique_ptr<Pty>> ptys;
};

// Record i holds (i,-i,2i,3i,100+i,-100-i) with timestamp 1000*i, so record 10 is
// (10,-10,20,30,110,-110) at 10000, which is exactly imu_line(id, numbered_values(10), 10000).
std::vector<std::string> numbered_imu(int count)
{
    std::vector<std::string> recs;
    for (int i = 1; i <= count; i++)
        recs.push_back(imu_record({int16_t(i), int16_t(-i), int16_t(2 * i), int16_t(3 * i), int16_t(100 + i), int16_t(-100 - i)}, 1000LL * i));
    return recs;
}

// Must stay in step with numbered_imu; the expected lines are built from it.
std::vector<int16_t> numbered_values(int i)
{
    return {int16_t(i), int16_t(-i), int16_t(2 * i), int16_t(3 * i), int16_t(100 + i), int16_t(-100 - i)};
}

// ---- imustreamcheck --------------------------------------------------------------

TEST_F(IioTest, ImuConfiguresTheBufferAndReportsEveryTenthRecord)
{
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    Pty &pty = add_node("iio:device0");
    auto p = start("imustreamcheck", "7", "mpu6515", "iio:device0");
    // 25 records give reports at the 10th and 20th; the last five are read but not reported.
    stream(*p, pty, numbered_imu(25), 2);

    EXPECT_EQ(p->exit_code(), 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{imu_line(7, numbered_values(10), 10000),
                                                      imu_line(7, numbered_values(20), 20000), "7 1"}));
    // Only the first stdout line carries the msg prefix; the later lines are bare text.
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nread failed\n");
    EXPECT_EQ(p->err(), "");
    // The only attribute with a value other than "1\n".
    EXPECT_EQ(attr("iio:device0", "buffer/length"), "480\n");
    for (const std::string &name : imu_attrs)
        if (name != "buffer/length") {
            EXPECT_EQ(attr("iio:device0", name), "1\n") << name;
        }
    expect_untouched("iio:device0");
}

TEST_F(IioTest, ImuPrintsExtremeValuesAndTheFullTimestamp)
{
    add_device("iio:device2", "mpu6515\n", imu_attrs);
    Pty &pty = add_node("iio:device2");
    auto recs = numbered_imu(20);
    // Indexes 9 and 19 are the 10th and 20th records, the ones reported, so the extremes show
    // signed int16 output and the full int64 timestamp.
    recs[9] = imu_record({-1, -32768, 32767, -1, 0, 1}, INT64_MAX);
    recs[19] = imu_record({-32768, -32768, -32768, -32768, -32768, -32768}, INT64_MIN);
    // A negative id passes through to the result lines unchanged.
    auto p = start("imustreamcheck", "-3", "mpu6515", "iio:device2");
    stream(*p, pty, recs, 2);
    EXPECT_EQ(pipe.lines(),
              (std::vector<std::string>{"-3 0 Gyro (-1,-32768,32767),Accel (-1,0,1),timestamp : 9223372036854775807",
                                        "-3 0 Gyro (-32768,-32768,-32768),Accel (-32768,-32768,-32768),timestamp : "
                                        "-9223372036854775808",
                                        "-3 1"}));
}

TEST_F(IioTest, NineRecordsGiveOnlyTheClosingLine)
{
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    Pty &pty = add_node("iio:device0");
    auto p = start("imustreamcheck", "4", "mpu6515", "iio:device0");
    // This streams by hand because stream() would wait for report lines, and nine records give
    // none.
    ASSERT_TRUE(wait_open(p->pid(), pty.slave_path()));
    uint64_t total = bytes_read(p->pid());
    for (const std::string &rec : numbered_imu(9)) {
        pty.write(rec);
        total += rec.size();
    }
    // All nine records must be read before the hang-up, so the closing line comes after them.
    ASSERT_TRUE(wait_bytes_read(p->pid(), total));
    pty.close_master();
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"4 1"});
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nread failed\n");
}

TEST_F(IioTest, ShortReadCountsButShowsNoBytesOfTheRecordBefore)
{
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    Pty &pty = add_node("iio:device0");
    auto p = start("imustreamcheck", "5", "mpu6515", "iio:device0");
    auto recs = numbered_imu(9);
    // The tenth read is short but still counts as the tenth record; Accel and timestamp show
    // zeros, not record nine's (27,109,-109) and 9000.
    std::string part = imu_record({1, 2, 3, 0, 0, 0}, 0).substr(0, 6); // only the gyroscope values arrive
    recs.push_back(part);
    stream(*p, pty, recs, 1);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"5 0 Gyro (1,2,3),Accel (0,0,0),timestamp : 0", "5 1"}));
}

TEST_F(IioTest, EndOfFileReadsCountAsEmptyRecords)
{
    // A FIFO whose writer has gone reads as end of file every time (poll
    // reports the hang-up): every such read is a record of zeros.
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    // A FIFO instead of a pty, and Env{} below runs the tester without the shim.
    ASSERT_EQ(mkfifo("/dev/iio:device0", 0600), 0);
    int writer = open("/dev/iio:device0", O_RDWR | O_CLOEXEC); // the tester's open does not wait
    ASSERT_GE(writer, 0);
    auto p = start("imustreamcheck", "6", "mpu6515", "iio:device0", Env{});
    ASSERT_TRUE(wait_open(p->pid(), "/dev/iio:device0"));
    uint64_t total = bytes_read(p->pid());
    for (const std::string &rec : numbered_imu(5)) {
        ASSERT_EQ(write(writer, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
        total += rec.size();
    }
    ASSERT_TRUE(wait_bytes_read(p->pid(), total));
    // After this every read returns zero bytes; records 6 to 10 are empty, so the 10th, and later
    // the 20th, report zeros.
    close(writer);
    ASSERT_TRUE(pipe.wait_lines(2, 10s));
    // The zero-byte reads never end the stream, so the tester has to be killed.
    p->kill_group();
    auto lines = pipe.lines();
    EXPECT_EQ(lines[0], "6 0 Gyro (0,0,0),Accel (0,0,0),timestamp : 0");
    EXPECT_EQ(lines[1], lines[0]);
}

TEST_F(IioTest, ImuWritesItsAttributesInOrderAndStopsWhenTheBufferCannotBeEnabled)
{
    // No attribute files and no directories for them: every write fails,
    // which shows the order; without the buffer enable the node is not opened.
    write_file(root + "iio:device0/name", "mpu6515\n");
    auto p = start("imustreamcheck", "8", "mpu6515", "iio:device0");
    ASSERT_TRUE(p->wait(10s));
    // Failures still exit with 0; they show only as the "8 1" line.
    EXPECT_EQ(p->exit_code(), 0);
    std::string expect = msg + "sensor:find sensor mpu6515\n";
    // The list gives the write order; only paths inside a subdirectory fail, because those
    // subdirectories are missing.
    for (const char *suffix : {"buffer/length", "scan_elements/in_anglvel_x_en", "scan_elements/in_anglvel_y_en",
                               "scan_elements/in_anglvel_z_en", "gyro_enable", "scan_elements/in_accel_x_en",
                               "scan_elements/in_accel_y_en", "scan_elements/in_accel_z_en", "accl_enable",
                               "power_state", "buffer/enable"})
        if (std::string(suffix).find('/') != std::string::npos)
            expect += "ERR open file to write: " + root + "iio:device0/" + suffix + "\n";
    // gyro_enable, accl_enable and power_state sit in the device directory,
    // which exists: those three files get created and written.
    EXPECT_EQ(p->out(), expect);
    EXPECT_EQ(attr("iio:device0", "gyro_enable"), "1\n");
    // Because buffer/enable failed, the node is never opened and the run ends with the closing
    // line alone.
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"8 1"});
}

TEST_F(IioTest, ImuStreamsEvenWhenPowerStateCannotBeWritten)
{
    add_device("iio:device0", "mpu6515\n", {});
    for (const std::string &name : imu_attrs)
        if (name != "power_state")
            write_file(root + "iio:device0/" + name, "");
    // A directory at the path makes the open for writing fail, while every other attribute exists.
    make_dirs(root + "iio:device0/power_state"); // opening it for writing fails
    Pty &pty = add_node("iio:device0");
    auto p = start("imustreamcheck", "9", "mpu6515", "iio:device0");
    stream(*p, pty, numbered_imu(10), 1);
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nERR open file to write: " + root +
                            "iio:device0/power_state\nread failed\n");
    // The power_state failure does not stop the buffer from being enabled.
    EXPECT_EQ(attr("iio:device0", "buffer/enable"), "1\n");
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{imu_line(9, numbered_values(10), 10000), "9 1"}));
}

TEST_F(IioTest, ImuNodeOpenFailureNamesDeviceZeroWhateverWasTried)
{
    add_device("iio:device3", "mpu6515\n", imu_attrs);
    // The id "12abc" comes out as 12 in the result lines, and the failure message names
    // /dev/iio:device0 even though iio:device3 was given.
    auto p = start("imustreamcheck", "12abc", "mpu6515", "iio:device3");
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(p->exit_code(), 0);
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nOpen mpu6500 device node[/dev/iio:device0] failed \n");
    // The IMU tester enables the buffer before it opens the node; the magnetometer tester opens
    // first (see MagWritesNothingWhenItsNodeCannotBeOpened).
    EXPECT_EQ(attr("iio:device3", "buffer/enable"), "1\n"); // the buffer comes first here
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"12 1"});
}

TEST_F(IioTest, NodeNameTooLongForAPathIsAnOpenFailure)
{
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    // 300 characters after /dev/ are too long for the tester's path, and this gives the same
    // message as a missing node.
    auto p = start("imustreamcheck", "1", "mpu6515", std::string(300, 'x'));
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nOpen mpu6500 device node[/dev/iio:device0] failed \n");
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"1 1"});
}

// ---- poll handling -----------------------------------------------------------------

TEST_F(IioTest, PersistentPollFailureEndsAsAReadFailure)
{
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    // No records are ever played, so the returned Pty is not needed.
    add_node("iio:device0");
    Env env = shim_env();
    // poll fails with ENOMEM, and with -1 it never stops failing; the tester must give up rather
    // than poll forever.
    env["QB_POLL_FAIL"] = std::to_string(ENOMEM) + ":-1";
    auto p = start("imustreamcheck", "2", "mpu6515", "iio:device0", env);
    ASSERT_TRUE(p->wait(10s)) << "still polling";
    EXPECT_EQ(p->exit_code(), 0);
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nread failed\n");
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"2 1"});
}

TEST_F(IioTest, InterruptedPollIsRetried)
{
    add_device("iio:device1", "ak09911\n", mag_attrs);
    Pty &pty = add_node("iio:device1");
    Env env = shim_env();
    // Three EINTR failures come before poll works; the tester must retry, not end the stream.
    env["QB_POLL_FAIL"] = std::to_string(EINTR) + ":3";
    auto p = start("magstreamcheck", "2", "ak09911", "iio:device1", env);
    // Ten equal records give exactly one report.
    std::vector<std::string> recs(10, mag_record(4, 5, 6));
    stream(*p, pty, recs, 1);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"2 0 (4,5,6)", "2 1"}));
}

// The kernel's buffer node neither fails nor hangs up when its device goes
// away: the stream ends when a quiet second finds the device directory gone.
TEST_F(IioTest, DeviceGoneWhileTheNodeStaysQuietEndsAsAReadFailure)
{
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    Pty &pty = add_node("iio:device0");
    auto p = start("imustreamcheck", "4", "mpu6515", "iio:device0");
    ASSERT_TRUE(wait_open(p->pid(), pty.slave_path())) << p->out() << p->err();
    // No hang-up follows: the node stays open and quiet.
    for (const std::string &rec : numbered_imu(10))
        pty.write(rec);
    ASSERT_TRUE(pipe.wait_lines(1, 10s)) << pipe.raw();
    remove_tree(root + "iio:device0");
    EXPECT_FALSE(exists(root + "iio:device0"));
    // The tester has to notice the missing directory within this bound.
    ASSERT_TRUE(p->wait(5s)) << "still waiting for a device that is gone";
    EXPECT_EQ(p->exit_code(), 0);
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nread failed\n");
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{imu_line(4, numbered_values(10), 10000), "4 1"}));
}

// ---- device lookup -------------------------------------------------------------------

TEST_F(IioTest, LookupComparesTheWholeNameLessItsLastByte)
{
    // The last byte is dropped before comparing, so "abc \n" becomes "abc ", which does not match
    // "abc".
    add_device("iio:device0", "abc \n", imu_attrs); // trailing blank: no match
    // The comparison is case-sensitive.
    add_device("iio:device1", "ABC\n", imu_attrs);
    add_device("trigger0", "abc\n", imu_attrs);   // not a device entry
    add_device("iio:device12", "abcd", imu_attrs); // no newline: the d goes
    // Only iio:device12's name, "abcd" less its d, matches.
    auto p = start("imustreamcheck", "3", "abc", "iio:device12");
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(attr("iio:device12", "buffer/enable"), "1\n");
    for (const char *other : {"iio:device0", "iio:device1", "trigger0"})
        EXPECT_EQ(attr(other, "buffer/enable"), "") << other;
}

TEST_F(IioTest, NoMatchingDeviceEndsWithTheClassPathMessage)
{
    add_device("iio:device0", "abc\n", imu_attrs);
    add_device("iio:device1", "", imu_attrs); // a zero-byte name matches nothing, not even ""
    for (std::string tester : {"imustreamcheck", "magstreamcheck"}) {
        for (std::string wanted : {"ABC", ""}) {
            // The id "abc" comes out as 0, hence the "0 1" lines below.
            auto p = start(tester, "abc", wanted, "iio:device0");
            ASSERT_TRUE(p->wait(10s));
            EXPECT_EQ(p->exit_code(), 0);
            // No msg prefix here, and neither tester differs in its output.
            EXPECT_EQ(p->out(), "can't get the sensor class path\n") << tester << " " << wanted;
        }
    }
    for (const std::string &line : pipe.lines())
        EXPECT_EQ(line, "0 1");
    // Neither "ABC" nor "" matched device0's "abc".
    EXPECT_EQ(attr("iio:device0", "buffer/enable"), "");
}

TEST_F(IioTest, MissingRootEndsWithTheClassPathMessage)
{
    // Even the devices directory is gone, so there is nothing to scan.
    remove_tree("/sys/bus/iio/devices");
    auto p = start("magstreamcheck", "5", "ak09911", "iio:device1");
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(p->exit_code(), 0);
    EXPECT_EQ(p->out(), "can't get the sensor class path\n");
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"5 1"});
}

TEST_F(IioTest, UnreadableNamesAreSkippedAndTheScanGoesOn)
{
    make_dirs(root + "iio:device0/name");  // opens, but the read fails
    make_dirs(root + "iio:device1");       // no name at all
    add_device("iio:device2", "mpu6515\n", imu_attrs);
    // iio:device9 has no node, so the open fails after the device is set up.
    auto p = start("imustreamcheck", "1", "mpu6515", "iio:device9");
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(p->out(), msg + "sensor:find sensor mpu6515\nOpen mpu6500 device node[/dev/iio:device0] failed \n");
    // The scan went past the two bad entries and reached device2.
    EXPECT_EQ(attr("iio:device2", "buffer/enable"), "1\n");
}

TEST_F(IioTest, FirstListedOfTwoSameNamedDevicesWins)
{
    add_device("iio:device4", "mpu6515\n", imu_attrs);
    add_device("iio:device5", "mpu6515\n", imu_attrs);
    auto p = start("imustreamcheck", "1", "mpu6515", "none");
    ASSERT_TRUE(p->wait(10s));
    std::vector<std::string> order;
    // The test takes the listing order as the order in which the tester scans the entries.
    for (const std::string &name : listing("/sys/bus/iio/devices"))
        order.push_back(name);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(attr(order[0], "buffer/enable"), "1\n");
    EXPECT_EQ(attr(order[1], "buffer/enable"), "");
    // The scan stops at the first match, so only one device is reported and configured.
    EXPECT_EQ(count_of(p->out(), "sensor:find sensor"), 1u);
}

TEST_F(IioTest, DeviceWhosePathsWouldNotFitIsSkipped)
{
    // 21 + 210 characters fit a path buffer, but not with the attribute
    // suffixes appended.
    std::string entry = "iio:device" + std::string(200, '7');
    // Only the name and the untouched attributes exist.
    add_device(entry, "mpu6515\n", {});
    auto p = start("imustreamcheck", "1", "mpu6515", "iio:device0");
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(p->out(), "can't get the sensor class path\n");
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"1 1"});
    // gyro_enable sits in the device directory and would have been created if the tester had
    // written to it.
    EXPECT_FALSE(exists(root + entry + "/gyro_enable")); // nothing was written there
    expect_untouched(entry);
}

// ---- magstreamcheck -------------------------------------------------------------------

TEST_F(IioTest, MagConfiguresTheBufferAndReportsEveryTenthRecord)
{
    add_device("iio:device1", "ak09911\n", mag_attrs);
    Pty &pty = add_node("iio:device1");
    std::vector<std::string> recs;
    for (int i = 1; i <= 25; i++)
        recs.push_back(mag_record(int16_t(i), int16_t(-2 * i), int16_t(3 * i)));
    // Indexes 9 and 19 are the reported 10th and 20th records.
    recs[9] = mag_record(1, -2, 3);
    recs[19] = mag_record(-32768, -32768, -32768);
    auto p = start("magstreamcheck", "11", "ak09911", "iio:device1");
    stream(*p, pty, recs, 2);

    EXPECT_EQ(p->exit_code(), 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"11 0 (1,-2,3)", "11 0 (-32768,-32768,-32768)", "11 1"}));
    // The magnetometer tester also echoes argv[4].
    EXPECT_EQ(p->out(), msg + "sensor:find sensor ak09911\nargv[4] : ak09911\nread failed\n");
    // The magnetometer's buffer length differs from the IMU's 480.
    EXPECT_EQ(attr("iio:device1", "buffer/length"), "16\n");
    for (const std::string &name : mag_attrs)
        if (name != "buffer/length") {
            EXPECT_EQ(attr("iio:device1", name), "1\n") << name;
        }
    expect_untouched("iio:device1");
}

TEST_F(IioTest, MagWritesNothingWhenItsNodeCannotBeOpened)
{
    add_device("iio:device1", "ak09911\n", mag_attrs);
    // The message names /dev/iio:device1, not the iio:device7 that was given.
    auto p = start("magstreamcheck", "3", "ak09911", "iio:device7");
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(p->exit_code(), 0);
    EXPECT_EQ(p->out(), msg + "sensor:find sensor ak09911\nargv[4] : ak09911\n"
                              "Open akm09911 device node[/dev/iio:device1] failed \n");
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"3 1"});
    // The node is opened before any attribute is written, so none of them changed.
    for (const std::string &name : mag_attrs)
        EXPECT_EQ(attr("iio:device1", name), "") << name;
}

TEST_F(IioTest, MagStreamsWhenOneChannelCannotBeEnabled)
{
    add_device("iio:device1", "ak09911\n", {"buffer/enable", "buffer/length", "scan_elements/in_magn_x_en",
                                            "scan_elements/in_magn_z_en"});
    // A directory at the y channel path makes that one write fail; the others go on.
    make_dirs(root + "iio:device1/scan_elements/in_magn_y_en");
    Pty &pty = add_node("iio:device1");
    auto p = start("magstreamcheck", "3", "ak09911", "iio:device1");
    stream(*p, pty, std::vector<std::string>(10, mag_record(7, 8, 9)), 1);
    EXPECT_EQ(p->out(), msg + "sensor:find sensor ak09911\nargv[4] : ak09911\nERR open file to write: " + root +
                            "iio:device1/scan_elements/in_magn_y_en\nread failed\n");
    EXPECT_EQ(attr("iio:device1", "buffer/enable"), "1\n");
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"3 0 (7,8,9)", "3 1"}));
}

TEST_F(IioTest, MagStopsWhenTheBufferCannotBeEnabled)
{
    add_device("iio:device1", "ak09911\n", {"buffer/length"});
    // A directory at buffer/enable makes that write fail.
    make_dirs(root + "iio:device1/buffer/enable");
    add_node("iio:device1");
    auto p = start("magstreamcheck", "3", "ak09911", "iio:device1");
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(attr("iio:device1", "buffer/length"), "16\n"); // stays as written
    // The buffer/enable write is the only failure.
    EXPECT_EQ(count_of(p->out(), "ERR open file to write: "), 1u);
    // The channel is written before buffer/enable; its scan_elements directory exists through the
    // untouched in_timestamp_en.
    EXPECT_EQ(attr("iio:device1", "scan_elements/in_magn_x_en"), "1\n");
    EXPECT_EQ(pipe.lines(), std::vector<std::string>{"3 1"});
}

// ---- argument check -----------------------------------------------------------------------

TEST_F(IioTest, FiveArgumentsAreAnInvalidInvocation)
{
    add_device("iio:device0", "mpu6515\n", imu_attrs);
    for (std::string tester : {"imustreamcheck", "magstreamcheck"}) {
        // Five arguments, program included, is one short of what the tester needs.
        RunResult r = run({program(tester), "1", "2", "3", "mpu6515"});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err, err + program(tester) + ": invalid parameter, #5\n");
        EXPECT_EQ(r.out, "");
    }
    // The channel is never opened, so not even a failure line is written.
    EXPECT_EQ(pipe.raw(), "");
    EXPECT_EQ(attr("iio:device0", "buffer/length"), "");
}

} // namespace
