// Whole-program tests of flashpoke; the flash driver is played by the test
// bed's ioctl shim.
#include "testbed.h"

#include <cerrno>

using namespace qbtest;

namespace {

// The message flashpoke is expected to print on stderr whenever the program refuses its arguments.
const std::string usage = err + "Usage: flashpoke FILE\n";
// The request number the tests program into the ioctl shim for each file, so the shim answers
// flashpoke's call.
constexpr unsigned long flash_request = 0x5637;

// With the default empty Env the program runs without the shim, as in UnopenableFileIsReported,
// where open fails before any ioctl.
RunResult flashpoke(const std::vector<std::string> &args, const Env &env = {})
{
    std::vector<std::string> argv = {program("flashpoke")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

} // namespace

TEST(Flashpoke, WrongArgumentCountGivesUsage)
{
    QB_NEED_SANDBOX();
    std::string file = scratch_dir("fp") + "/flash";
    write_file(file, "");
    // Because the request is answered for this file, a usage failure here can come only from the
    // argument count.
    ioctl_result(file, flash_request, 0, 0);
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {file, file}}) {
        RunResult r = flashpoke(args, shim_env());
        EXPECT_EQ(r.exit_code, 255) << args.size() << " arguments";
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Flashpoke, PathOf256CharactersIsRefused)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("fp");
    // Room is what is left of 255 after dir and two slashes, split between a and b; a 41-character
    // dir gives room 212, so a and b have 106 each and 41+1+106+1+106 = 255.
    size_t room = 255 - dir.size() - 2;
    std::string a(room / 2, 'a'), b(room - room / 2, 'b');
    make_dirs(dir + "/" + a);
    std::string longest = dir + "/" + a + "/" + b;
    ASSERT_EQ(longest.size(), 255u);
    // Both paths exist and both get the request answered, so refusing the 256-character one can
    // only come from its length.
    write_file(longest, "");
    write_file(longest + "c", "");
    ioctl_result(longest, flash_request, 0, 0);
    ioctl_result(longest + "c", flash_request, 0, 0);

    RunResult r = flashpoke({longest}, shim_env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");

    r = flashpoke({longest + "c"}, shim_env());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, usage);
}

TEST(Flashpoke, UnopenableFileIsReported)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("fp");
    RunResult r = flashpoke({dir + "/mtd0"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err + "can't open " + dir + "/mtd0(No such file or directory)\n");
    EXPECT_EQ(r.out, "");
    // Requires that flashpoke opens the path without creating it.
    EXPECT_FALSE(exists(dir + "/mtd0")); // opened without create

    r = flashpoke({dir});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err + "can't open " + dir + "(Is a directory)\n");
}

TEST(Flashpoke, RegularFileDoesNotSupportTheRequest)
{
    QB_NEED_SANDBOX();
    std::string file = scratch_dir("fp") + "/plain";
    write_file(file, "data");
    RunResult r = flashpoke({file}, shim_env());
    EXPECT_EQ(r.exit_code, 255);
    // The trailing dots are part of flashpoke's message; on a regular file the ioctl fails and the
    // file is left unchanged.
    EXPECT_EQ(r.err, err + "error in ioctl(Inappropriate ioctl for device)......\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(file), "data");
}

// The driver's answer becomes the exit status; only a failure prints.
TEST(Flashpoke, DriverResultIsTheExitStatus)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("fp");
    struct Case {
        const char *name;
        long result;
        int err;
        int exit_code;
        std::string message;
    };
    // A non-negative driver result is passed through as the exit status (3 exits 3). A -1 result
    // with errno prints the error text and exits 255.
    const Case cases[] = {
        {"ok", 0, 0, 0, ""},
        {"three", 3, 0, 3, ""},
        {"eio", -1, EIO, 255, err + "error in ioctl(Input/output error)......\n"},
        {"ebusy", -1, EBUSY, 255, err + "error in ioctl(Device or resource busy)......\n"},
    };
    for (const auto &c : cases) {
        std::string file = dir + "/" + c.name;
        write_file(file, "");
        ioctl_result(file, flash_request, c.result, c.err);
        RunResult r = flashpoke({file}, shim_env());
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(r.err, c.message) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

// A device node standing in as a pty: a different request number on the
// same node is not the flash request and must not be answered as one.
TEST(Flashpoke, RequestNumberOnADeviceNode)
{
    QB_NEED_SANDBOX();
    Pty pty;
    qbtest::link_node("/dev/mtd3", pty);
    // Only 0x5636 is answered on this node, so flashpoke's call still fails with ENOTTY.
    ioctl_result("/dev/mtd3", 0x5636, 0, 0);
    RunResult r = flashpoke({"/dev/mtd3"}, shim_env());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err + "error in ioctl(Inappropriate ioctl for device)......\n");

    // The same node now answers the flash request, and the run succeeds.
    ioctl_result("/dev/mtd3", flash_request, 0, 0);
    r = flashpoke({"/dev/mtd3"}, shim_env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}
