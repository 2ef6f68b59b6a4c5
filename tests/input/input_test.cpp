// Whole-program tests of the event sensor testers: a fake input class tree
// in the private /sys, event nodes that are ptys whose name the ioctl shim
// answers. Each event costs the tester a second, so runs stay short.
#include "input_event_record.h"
#include "testbed.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qbtest;
using namespace std::chrono_literals;

namespace {


struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

std::string records(const std::vector<Event> &events)
{
    std::string bytes;
    for (const Event &e : events) {
        unsigned char rec[input_event_size];
        encode_input_event({e.type, e.code, e.value}, 0, 0, native_event_layout, rec);
        bytes.append(reinterpret_cast<const char *>(rec), sizeof rec);
    }
    return bytes;
}

struct Outcome {
    bool finished = false;
    int exit_code = -1;
    std::vector<std::string> lines;
    std::string out;
    std::string err;
};

class InputTest : public testing::Test {
protected:
    void SetUp() override { QB_NEED_SANDBOX(); }

    // /sys/class/input/<entry> with its name attribute and enable files ("0").
    void add_class(const std::string &entry, const std::string &name_text, const std::vector<std::string> &attrs = {})
    {
        std::string dir = "/sys/class/input/" + entry;
        write_file(dir + "/name", name_text);
        for (const std::string &attr : attrs)
            write_file(dir + "/" + attr, "0");
    }

    // /dev/input/<entry> as a pty; `name` empty: not in the ioctl table.
    Pty &add_node(const std::string &entry, const std::string &name)
    {
        ptys.push_back(std::make_unique<Pty>(true));
        std::string node = "/dev/input/" + entry;
        qbtest::link_node(node, *ptys.back());
        if (!name.empty())
            ioctl_name(node, name);
        // A hung-up pty reads as end of file; a vanished input device fails
        // the read, which is what ends the tester's loop.
        read_gone(node, EIO);
        return *ptys.back();
    }

    static Env env() { return shim_env(); }

    static std::vector<std::string> argv(const std::string &tester, const std::string &id, const std::string &sensor)
    {
        return {program(tester), "1", "2", id, sensor};
    }

    // Starts the tester, plays `events` on `node` once it is open, waits
    // for `reports` result lines, then hangs the node up.
    Outcome feed(const std::string &tester, const std::string &sensor, Pty &node, const std::vector<Event> &events,
                 size_t reports, const std::string &id = "7")
    {
        ResultPipe pipe;
        Process p(argv(tester, id, sensor), env());
        Outcome o;
        EXPECT_TRUE(wait_open(p.pid(), node.slave_path())) << "the tester never opened its event node";
        if (!events.empty())
            node.write(records(events));
        EXPECT_TRUE(pipe.wait_lines(reports, std::chrono::seconds(5 + 3 * events.size())));
        node.close_master();
        o.finished = p.wait(10s);
        pipe.wait_eof(5s);
        o.exit_code = p.exit_code();
        o.lines = pipe.lines();
        o.out = p.out();
        o.err = p.err();
        return o;
    }

    // A run that ends before any event node is read.
    Outcome start_only(const std::string &tester, const std::string &sensor, const std::string &id = "3")
    {
        ResultPipe pipe;
        RunResult r = run(argv(tester, id, sensor), env(), 10s);
        pipe.wait_eof(5s);
        return {r.finished, r.exit_code, pipe.lines(), r.out, r.err};
    }

    std::vector<std::unique_ptr<Pty>> ptys;
};

using Lines = std::vector<std::string>;

TEST_F(InputTest, SpincheckReportsTheTripleAfterEachAbsoluteEvent)
{
    add_class("input2", "gyro\n", {"device/enable_device", "enable"});
    Pty &node = add_node("event2", "gyro");
    Outcome o = feed("spincheck", "gyro", node,
                     {{EV_ABS, ABS_Y, 5}, {EV_SYN, SYN_REPORT, 0}, {EV_ABS, ABS_MISC, 9}, {EV_ABS, ABS_X, -12}}, 3);
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.lines, (Lines{"7 0 (0,5,0)", "7 0 (0,5,0)", "7 0 (-12,5,0)", "7 1"}));
    EXPECT_EQ(o.out, msg + "sensor:find sensor gyro\n");
    EXPECT_EQ(o.err, err + "can't read /dev/input/event2(Input/output error)\n");
    EXPECT_EQ(read_file("/sys/class/input/input2/device/enable_device"), "1");
    EXPECT_EQ(read_file("/sys/class/input/input2/enable"), "1");
}

TEST_F(InputTest, TiltcheckFeedsRelativeAndAbsoluteIntoOneTriple)
{
    add_class("input0", "accel\n", {"enable"});
    Pty &node = add_node("event0", "accel");
    Outcome o = feed("tiltcheck", "accel", node, {{EV_REL, REL_X, 3}, {EV_ABS, ABS_X, 7}}, 2, "-4");
    EXPECT_EQ(o.lines, (Lines{"-4 0 (3,0,0)", "-4 0 (7,0,0)", "-4 1"}));
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(read_file("/sys/class/input/input0/enable"), "1");
}

TEST_F(InputTest, NearcheckKeepsDistanceButLumcheckDoesNot)
{
    add_class("input5", "prox\n", {"enable"});
    Pty &near = add_node("event5", "prox");
    Outcome o = feed("nearcheck", "prox", near, {{EV_ABS, ABS_DISTANCE, 100}, {EV_ABS, ABS_X, 1}}, 2);
    EXPECT_EQ(o.lines, (Lines{"7 0 (100)", "7 0 (1)", "7 1"}));
    EXPECT_EQ(read_file("/sys/class/input/input5/enable"), "1");
}

TEST_F(InputTest, LumcheckReportsThePreviousValueForDistance)
{
    add_class("input6", "light\n", {"enable"});
    Pty &node = add_node("event6", "light");
    Outcome o = feed("lumcheck", "light", node, {{EV_ABS, ABS_MISC, 50}, {EV_ABS, ABS_DISTANCE, 100}}, 2);
    EXPECT_EQ(o.lines, (Lines{"7 0 (50)", "7 0 (50)", "7 1"}));
}

TEST_F(InputTest, HeadingcheckShowsItsValuesOnTheConsole)
{
    add_class("input1", "compass\n", {"device/magnetometer/enable_device"});
    Pty &node = add_node("event1", "compass");
    Outcome o = feed("headingcheck", "compass", node, {{EV_ABS, ABS_Z, 9}, {EV_ABS, ABS_X, -1}, {EV_ABS, ABS_Y, 2}}, 3);
    EXPECT_EQ(o.lines, (Lines{"7 0 (0,0,9)", "7 0 (-1,0,9)", "7 0 (-1,2,9)", "7 1"}));
    EXPECT_EQ(o.out, msg + "sensor:find sensor compass\n" +                    //
                         msg + "ecompass senser date is:z=9\n" +                //
                         msg + "ecompass senser data is:x=0,y=0,z=9\n" +        //
                         msg + "ecompass senser data is: x=-1\n" +              //
                         msg + "ecompass senser data is:x=-1,y=0,z=9\n" +       //
                         msg + "ecompass senser date is: y=2\n" +               //
                         msg + "ecompass senser data is:x=-1,y=2,z=9\n");
    EXPECT_EQ(read_file("/sys/class/input/input1/device/magnetometer/enable_device"), "1");
}

TEST_F(InputTest, AShortReadIsPassedOverWithoutAReport)
{
    add_class("input0", "gyro\n", {"device/enable_device", "enable"});
    Pty &node = add_node("event0", "gyro");
    ResultPipe pipe;
    Process p(argv("spincheck", "9", "gyro"), env());
    ASSERT_TRUE(wait_open(p.pid(), node.slave_path()));
    node.write(records({{EV_ABS, ABS_X, 1}}));
    ASSERT_TRUE(pipe.wait_lines(1));
    // The line says the record has been read; until its next read of the
    // node the tester reads nothing more. (Counted from before the record,
    // the bytes would include the shim's table, which the tester may read
    // for its name ioctl after the node shows as open.) It sleeps a second
    // after each record: these five bytes are what its next read finds, and
    // the record after them comes once they have been read.
    uint64_t read_so_far = bytes_read(p.pid());
    node.write("\x03\x00\x01\x00\x05", 5);
    ASSERT_TRUE(wait_bytes_read(p.pid(), read_so_far + 5));
    node.write(records({{EV_ABS, ABS_Y, 2}}));
    ASSERT_TRUE(pipe.wait_lines(2));
    node.close_master();
    ASSERT_TRUE(p.wait(10s));
    EXPECT_EQ(pipe.lines(), (Lines{"9 0 (1,0,0)", "9 0 (1,2,0)", "9 1"}));
}

TEST_F(InputTest, SpincheckWithOneOfItsTwoAttributesWarnsOnce)
{
    add_class("input3", "gyro\n", {"enable"});
    Pty &gyro = add_node("event3", "gyro");
    Outcome o = feed("spincheck", "gyro", gyro, {{EV_ABS, ABS_Z, 4}}, 1);
    EXPECT_EQ(o.lines, (Lines{"7 0 (0,0,4)", "7 1"}));
    EXPECT_EQ(o.out, msg + "sensor:find sensor gyro\n" + warn + "can't set sensor enable!!! (No such file or directory)\n");
    EXPECT_EQ(read_file("/sys/class/input/input3/enable"), "1");
}

TEST_F(InputTest, AnUnwritableAttributeWarnsAndTheSensorIsStillRead)
{
    make_dirs("/sys/class/input/input4/enable");
    add_class("input4", "accel\n");
    Pty &accel = add_node("event4", "accel");
    Outcome o = feed("tiltcheck", "accel", accel, {}, 0);
    EXPECT_EQ(o.out, msg + "sensor:find sensor accel\n" + warn + "can't set sensor enable!!! (Is a directory)\n");
    EXPECT_EQ(o.lines, Lines{"7 1"});
    EXPECT_EQ(o.err, err + "can't read /dev/input/event4(Input/output error)\n");
}

TEST_F(InputTest, FirstMatchingClassEntryIsEnabledAndTheScanStops)
{
    add_class("input10", "gyro\n", {"enable", "device/enable_device"});
    add_class("input11", "gyro\n", {"enable", "device/enable_device"});
    Pty &node = add_node("event0", "gyro");
    Outcome o = feed("spincheck", "gyro", node, {}, 0);
    EXPECT_EQ(count_of(o.out, "sensor:find sensor gyro\n"), 1u);
    std::string first, second;
    for (const std::string &entry : listing("/sys/class/input"))
        (first.empty() ? first : second) = entry;
    EXPECT_EQ(read_file("/sys/class/input/" + first + "/enable"), "1");
    EXPECT_EQ(read_file("/sys/class/input/" + second + "/enable"), "0");
    EXPECT_EQ(read_file("/sys/class/input/" + second + "/device/enable_device"), "0");
}

TEST_F(InputTest, ClassScanMissEndsWithTheClassPathMessage)
{
    // Only entries that begin with "input" are read, the name must carry
    // its newline, and a path that would need more than 255 characters is
    // skipped rather than cut into the name of another file.
    add_class("event0", "gyro\n");
    add_class("mouse0", "gyro\n");
    add_class("input1", "gyro");
    add_class("input2", "gyr\n");
    add_class("input3", "");
    std::string long_entry = "input" + std::string(230, 'l'); // its name path is 257 characters
    write_file("/sys/class/input/" + long_entry + "/nam", "gyro\n");
    write_file("/sys/class/input/" + long_entry + "/enable", "0");
    add_node("event0", "gyro");

    Outcome o = start_only("spincheck", "gyro");
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.lines, Lines{"3 1"});
    EXPECT_EQ(o.err, err + "can't get the sensor class path\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(read_file("/sys/class/input/" + long_entry + "/enable"), "0");

    remove_tree("/sys/class/input");
    o = start_only("lumcheck", "gyro", "0");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.lines, Lines{"0 1"});
    EXPECT_EQ(o.err, err + "can't get the sensor class path\n");
}

TEST_F(InputTest, NoMatchingEventNodeEndsWithTheSensorName)
{
    std::string long_name(85, 'n');
    add_class("input0", "gyro\n", {"enable"});
    add_class("input1", long_name + "\n", {"enable"});
    add_node("event0", "accel");
    add_node("event1", "");
    add_node("event2", long_name); // answered cut to 79 characters
    make_dirs("/dev/input/by-path");
    write_file("/dev/input/gyro", "");

    Outcome o = start_only("tiltcheck", "gyro", "-2");
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.lines, Lines{"-2 1"});
    EXPECT_EQ(o.out, msg + "sensor:find sensor gyro\n");
    EXPECT_EQ(o.err.rfind(err + "can't open gyro(", 0), 0u) << o.err;
    EXPECT_EQ(count_of(o.err, "can't open"), 1u);
    EXPECT_EQ(o.err.substr(o.err.size() - 2), ")\n");
    EXPECT_EQ(read_file("/sys/class/input/input0/enable"), "1");

    o = start_only("headingcheck", long_name);
    EXPECT_EQ(o.lines, Lines{"3 1"});
    EXPECT_EQ(count_of(o.err, "can't open " + long_name + "("), 1u);

    remove_tree("/dev/input");
    o = start_only("nearcheck", "gyro");
    EXPECT_EQ(o.lines, Lines{"3 1"});
    EXPECT_EQ(o.err, err + "can't open gyro(No such file or directory)\n");
}

TEST_F(InputTest, FourArgumentsStopBeforeTheChannel)
{
    for (const char *tester : {"spincheck", "tiltcheck", "nearcheck", "headingcheck", "lumcheck"}) {
        RunResult r = run({program(tester), "1", "2", "7"}, env(), 10s);
        EXPECT_TRUE(r.finished) << tester;
        EXPECT_EQ(r.exit_code, 255) << tester;
        EXPECT_EQ(r.err, err + program(tester) + ": invalid parameter, #4\n") << tester;
        EXPECT_EQ(r.out, "") << tester;
        EXPECT_FALSE(exists("/tmp/cmd_pipe")) << tester;
    }
}

} // namespace
