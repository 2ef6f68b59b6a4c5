// Unit tests of the event sensor testers: record decoding, the member table
// and the enable attribute writer. Run on the host and on the board's
// architecture alike.
#include "input_sensor.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A record as the board's kernel lays it out: time stamp words, then
// type, code and value, little-endian.
std::vector<unsigned char> arm_record(uint32_t sec, uint32_t usec, uint16_t type, uint16_t code, uint32_t value)
{
    // Sized by arm32_event_layout, not by the host's struct; the value is taken unsigned and cast,
    // so bit patterns such as 0x80000000 can be written.
    std::vector<unsigned char> b(arm32_event_layout.size);
    // sec and usec fill the time stamp words, which the decoder must skip.
    encode_input_event({type, code, static_cast<int32_t>(value)}, sec, usec, arm32_event_layout, b.data());
    return b;
}

TEST(EventRecord, DecodesTheBoardLayoutFromFixedBytes)
{
    // The first eight bytes are the time stamp words; then type 3, code 0x19 (25) and the value
    // 0xf4,0xff,0xff,0xff, which is -12 as little-endian two's complement.
    const unsigned char distance[16] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00,
                                        0x03, 0x00, 0x19, 0x00, 0xf4, 0xff, 0xff, 0xff};
    input_event_fields ev{};
    ASSERT_TRUE(decode_input_event(distance, sizeof distance, arm32_event_layout, &ev));
    EXPECT_EQ(ev.type, 3);
    EXPECT_EQ(ev.code, 25);
    EXPECT_EQ(ev.value, -12);

    // Every byte of the fields counts, and the time stamp is not read.
    auto wide = arm_record(0xffffffff, 0xffffffff, 0x0102, 0xfffe, 0x7fffffff);
    ASSERT_TRUE(decode_input_event(wide.data(), wide.size(), arm32_event_layout, &ev));
    EXPECT_EQ(ev.type, 0x0102);
    EXPECT_EQ(ev.code, 0xfffe);
    EXPECT_EQ(ev.value, 0x7fffffff);

    // With only the top bit set the value must come back as INT32_MIN, so the decoder reads all 32
    // bits as signed.
    auto lowest = arm_record(0, 0, 2, 0, 0x80000000u);
    ASSERT_TRUE(decode_input_event(lowest.data(), lowest.size(), arm32_event_layout, &ev));
    EXPECT_EQ(ev.value, INT32_MIN);
}

TEST(EventRecord, ShortInputIsNoRecord)
{
    auto rec = arm_record(1, 2, 3, 4, 5);
    input_event_fields ev{9, 9, 9};
    // 15 bytes is one short of the board's 16-byte record; zero bytes and a null buffer fail as
    // well.
    EXPECT_FALSE(decode_input_event(rec.data(), 15, arm32_event_layout, &ev));
    EXPECT_FALSE(decode_input_event(rec.data(), 0, arm32_event_layout, &ev));
    EXPECT_FALSE(decode_input_event(nullptr, 16, arm32_event_layout, &ev));
    // The fields keep their 9s, so a failed decode writes nothing into the result.
    EXPECT_EQ(ev.type, 9);
    EXPECT_EQ(ev.value, 9);
}

TEST(EventRecord, NativeLayoutIsThePlatformStruct)
{
    // 32-bit ARM's time stamp words are 32 bits, giving 16 bytes; on x86-64 and aarch64 they are
    // 64 bits, giving 24; elsewhere only the sizeof check applies.
    EXPECT_EQ(input_event_size, sizeof(struct input_event));
#if defined(__arm__)
    EXPECT_EQ(input_event_size, 16u);
#elif defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(input_event_size, 24u);
#endif
    struct input_event native;
    // The 0xee fill leaves the time stamp and any padding as garbage that decoding must ignore;
    // -40000 does not fit in 16 bits, so the whole 32-bit value is checked.
    memset(&native, 0xee, sizeof native);
    native.type = EV_ABS;
    native.code = ABS_MISC;
    native.value = -40000;
    input_event_fields ev{};
    ASSERT_TRUE(decode_input_event(reinterpret_cast<const unsigned char *>(&native), sizeof native,
                                   native_event_layout, &ev));
    EXPECT_EQ(ev.type, EV_ABS);
    EXPECT_EQ(ev.code, ABS_MISC);
    EXPECT_EQ(ev.value, -40000);
}

// One event to feed and the text expected from it; a null report means take_input_event must
// return false.
struct Step {
    uint16_t type;
    uint16_t code;
    int32_t value;
    const char *report; // nullptr: no report
};

// One kept_values, zeroed once, serves every step of a member, so each report shows the axes kept
// from earlier steps; the text is checked only when a report is made.
void play(const input_member &member, const std::vector<Step> &steps)
{
    kept_values kept{};
    for (size_t i = 0; i < steps.size(); i++) {
        char text[64] = "untouched";
        input_event_fields ev{steps[i].type, steps[i].code, steps[i].value};
        bool reported = take_input_event(member, ev, &kept, text, sizeof text);
        if (steps[i].report == nullptr) {
            EXPECT_FALSE(reported) << "step " << i;
        } else {
            EXPECT_TRUE(reported) << "step " << i;
            EXPECT_STREQ(text, steps[i].report) << "step " << i;
        }
    }
}

TEST(MemberTable, AxisTriplesKeepUnseenAxesAndRepeatOnOtherCodes)
{
    // Unseen axes read 0; EV_SYN and EV_REL give no report for spincheck; ABS_MISC repeats the
    // last triple without changing it; EV_KEY and the unknown type 40 are ignored even with an
    // axis code.
    play(spincheck_member, {{EV_ABS, ABS_Y, 5, "(0,5,0)"},
                            {EV_SYN, 0, 0, nullptr},
                            {EV_REL, REL_X, 3, nullptr},
                            {EV_ABS, ABS_MISC, 9, "(0,5,0)"},
                            {EV_ABS, ABS_X, -12, "(-12,5,0)"},
                            {EV_ABS, ABS_Z, 4, "(-12,5,4)"},
                            {EV_KEY, ABS_Z, 8, nullptr},
                            {40, ABS_Z, 8, nullptr}});
    // tiltcheck takes both relative and absolute events into the same triple: REL_Z -1 lands in z
    // and keeps x at 7 from the absolute event.
    play(tiltcheck_member, {{EV_REL, REL_X, 3, "(3,0,0)"},
                            {EV_ABS, ABS_X, 7, "(7,0,0)"},
                            {EV_REL, REL_Z, -1, "(7,0,-1)"},
                            {EV_MSC, 0, 1, nullptr}});
    // For headingcheck a relative event neither reports nor stores, so ABS_Z 9 still starts from
    // (0,0,0).
    play(headingcheck_member, {{EV_REL, REL_Z, 9, nullptr}, {EV_ABS, ABS_Z, 9, "(0,0,9)"}});
}

TEST(MemberTable, SingleValueCodesDifferBetweenProximityAndLight)
{
    // nearcheck stores ABS_DISTANCE, ABS_X and ABS_MISC alike; ABS_PRESSURE repeats the kept -7,
    // and a relative event gives no report.
    play(nearcheck_member, {{EV_ABS, ABS_DISTANCE, 100, "(100)"},
                            {EV_ABS, ABS_X, 1, "(1)"},
                            {EV_ABS, ABS_MISC, -7, "(-7)"},
                            {EV_ABS, ABS_PRESSURE, 55, "(-7)"},
                            {EV_REL, REL_X, 2, nullptr}});
    // lumcheck does not store ABS_DISTANCE and repeats 50 instead; INT32_MAX shows the value is
    // printed over its full range.
    play(lumcheck_member, {{EV_ABS, ABS_MISC, 50, "(50)"},
                           {EV_ABS, ABS_DISTANCE, 100, "(50)"},
                           {EV_ABS, ABS_Z, 2147483647, "(2147483647)"}});
}

TEST(MemberTable, EnableAttributesInOrder)
{
    // The order is the order the attributes are written in; spincheck is the only member with two.
    ASSERT_EQ(spincheck_member.enable_count, 2);
    EXPECT_STREQ(spincheck_member.enable_attrs[0], "device/enable_device");
    EXPECT_STREQ(spincheck_member.enable_attrs[1], "enable");
    ASSERT_EQ(headingcheck_member.enable_count, 1);
    EXPECT_STREQ(headingcheck_member.enable_attrs[0], "device/magnetometer/enable_device");
    for (const input_member *m : {&tiltcheck_member, &nearcheck_member, &lumcheck_member}) {
        ASSERT_EQ(m->enable_count, 1);
        EXPECT_STREQ(m->enable_attrs[0], "enable");
    }
}

// Each test gets a fresh directory from mkdtemp in SetUp, and TearDown removes it with all its
// contents.
class SysfsAttr : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qb-input-attr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { qbtest::remove_tree(dir); }

    void put(const std::string &rel, const std::string &text)
    {
        // O_TRUNC replaces any earlier content, so the file holds exactly the given text.
        int fd = open((dir + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    std::string get(const std::string &rel)
    {
        std::string text;
        int fd = open((dir + "/" + rel).c_str(), O_RDONLY);
        // A file that cannot be opened reads as "<missing>", which keeps it apart from an empty
        // file.
        if (fd < 0)
            return "<missing>";
        char buf[256];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    }

    std::string dir;
};

TEST_F(SysfsAttr, WritesExactlyTheGivenBytesIntoAnExistingAttribute)
{
    ASSERT_EQ(mkdir((dir + "/device").c_str(), 0755), 0);
    put("device/enable_device", "0");
    // The file then holds exactly "1", with no newline added.
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), "device/enable_device", "1", 1), 0);
    EXPECT_EQ(get("device/enable_device"), "1");

    // Missing attributes are not created; the error comes back negated.
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), "enable", "1", 1), -ENOENT);
    // Besides the negated return value, errno holds the same code.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(get("enable"), "<missing>");
    ASSERT_EQ(mkdir((dir + "/enable").c_str(), 0755), 0);
    // A directory at the attribute path fails with -EISDIR rather than being written into.
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), "enable", "1", 1), -EISDIR);
}

TEST_F(SysfsAttr, UnusableArgumentsOpenNothing)
{
    put("enable", "0");
    errno = 1234;
    // Null or empty directory, null attribute or value, and a length of zero or less each give
    // -EINVAL.
    EXPECT_EQ(set_sysfs_input_attr(nullptr, "enable", "1", 1), -EINVAL);
    EXPECT_EQ(set_sysfs_input_attr("", "enable", "1", 1), -EINVAL);
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), nullptr, "1", 1), -EINVAL);
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), "enable", nullptr, 1), -EINVAL);
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), "enable", "1", 0), -EINVAL);
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), "enable", "1", -1), -EINVAL);
    // errno keeps the 1234 set above and the file still reads "0", so these arguments are refused
    // without touching errno or the file.
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(get("enable"), "0");
}

TEST_F(SysfsAttr, APathBeyond255CharactersIsNotCutShort)
{
    // dir + "/" + attr would be 256 characters; its first 255 name a file
    // that must stay untouched.
    std::string attr(255 - dir.size() - 1, 'e');
    // The attribute name is sized so that dir + "/" + attr is exactly 255 characters: a
    // 25-character mkdtemp directory gives 229 'e's.
    put(attr, "0");
    // One more character makes the path 256 long, so -ENAMETOOLONG comes back and the
    // 255-character prefix must still read "0".
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), (attr + "x").c_str(), "1", 1), -ENAMETOOLONG);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(get(attr), "0");
    // Exactly 255 characters still fit.
    EXPECT_EQ(set_sysfs_input_attr(dir.c_str(), attr.c_str(), "1", 1), 0);
    EXPECT_EQ(get(attr), "1");
}

} // namespace
