// Whole-program tests of fillverify: file contents, argument handling and
// the failures a real medium can produce (full device, bad read-back).
#include "testbed.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace qbtest;

namespace {

const std::string usage = err + "Usage: flashpoke FILE SIZE(MB)\n";
constexpr size_t mib = 1048576;

RunResult fillverify(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {program("fillverify")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Index of the first byte that breaks "byte k holds k mod 256", or npos.
size_t pattern_break(const std::string &data)
{
    for (size_t k = 0; k < data.size(); k++)
        if (static_cast<unsigned char>(data[k]) != k % 256)
            return k;
    return std::string::npos;
}

void expect_clean_success(const RunResult &r)
{
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

} // namespace

TEST(Fillverify, WrongArgumentCountGivesUsageAndCreatesNothing)
{
    QB_NEED_SANDBOX();
    std::string file = scratch_dir("fv") + "/test.bin";
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {file}, {file, "1", "extra"}}) {
        RunResult r = fillverify(args);
        EXPECT_EQ(r.exit_code, 255) << args.size() << " arguments";
        EXPECT_EQ(r.err, usage) << args.size() << " arguments";
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists(file));
}

// Sizes around the 4 MiB chunk: remainder only, exactly one chunk, chunk
// plus a 2 MiB remainder that continues the pattern without a break.
class FillverifySize : public testing::TestWithParam<int> {};

TEST_P(FillverifySize, FileHoldsThePatternAtExactLength)
{
    QB_NEED_SANDBOX();
    std::string file = scratch_dir("fv") + "/test.bin";
    RunResult r = fillverify({file, std::to_string(GetParam())});
    expect_clean_success(r);
    std::string data = read_file(file);
    EXPECT_EQ(data.size(), GetParam() * mib);
    EXPECT_EQ(pattern_break(data), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FillverifySize, testing::Values(0, 1, 4, 6));

TEST(Fillverify, NonNumericAndNegativeSizesLeaveAnEmptyFile)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("fv");
    for (const std::string size : {"abc", "-1", "-3", "-6"}) {
        std::string file = dir + "/test" + size + ".bin";
        write_file(file, std::string(3 * mib, '\xff'));
        RunResult r = fillverify({file, size});
        expect_clean_success(r);
        EXPECT_TRUE(exists(file)) << size;
        EXPECT_EQ(read_file(file).size(), 0u) << size;
    }
}

TEST(Fillverify, ExistingFileIsTruncatedBeforeWriting)
{
    QB_NEED_SANDBOX();
    std::string file = scratch_dir("fv") + "/test.bin";
    write_file(file, std::string(5 * mib, '\x5a'));
    RunResult r = fillverify({file, "1"});
    expect_clean_success(r);
    std::string data = read_file(file);
    EXPECT_EQ(data.size(), mib);
    EXPECT_EQ(pattern_break(data), std::string::npos);
}

TEST(Fillverify, PathLengthIsBoundedBy255Characters)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("fv");
    // dir + "/" + a + "/" + b, exactly 255 characters, each name within NAME_MAX
    size_t room = 255 - dir.size() - 2;
    std::string a(room / 2, 'a'), b(room - room / 2, 'b');
    make_dirs(dir + "/" + a);
    std::string longest = dir + "/" + a + "/" + b;
    ASSERT_EQ(longest.size(), 255u);

    RunResult r = fillverify({longest, "1"});
    expect_clean_success(r);
    EXPECT_EQ(read_file(longest).size(), mib);

    std::string too_long = longest + "c";
    r = fillverify({too_long, "1"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, usage);
    EXPECT_FALSE(exists(too_long));
    // not cut short to the 255-character name either
    EXPECT_EQ(read_file(longest).size(), mib);
}

TEST(Fillverify, UnopenablePathIsReported)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("fv");
    std::string file = dir + "/missing/test.bin";
    RunResult r = fillverify({file, "1"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err + "can't open " + file + "(No such file or directory)\n");
    EXPECT_EQ(r.out, "");

    r = fillverify({dir, "1"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, err + "can't open " + dir + "(Is a directory)\n");
}

// A 2 MiB file system fills up inside a whole chunk (SIZE 4) and inside the
// remainder (SIZE 3); the partly written file stays.
TEST(Fillverify, FullFileSystemIsAWriteError)
{
    QB_NEED_SANDBOX();
    std::string mnt = scratch_dir("small");
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
    for (const std::string size : {"4", "3"}) {
        std::string file = mnt + "/test" + size + ".bin";
        RunResult r = fillverify({file, size});
        EXPECT_EQ(r.exit_code, 255) << size;
        EXPECT_EQ(r.err, err + "error in write(No space left on device)\n") << size;
        EXPECT_TRUE(exists(file)) << size;
        std::string data = read_file(file);
        EXPECT_GT(data.size(), 0u);
        EXPECT_LT(data.size(), 3 * mib);
        EXPECT_EQ(pattern_break(data), std::string::npos);
        remove(file.c_str());
    }
    umount2(mnt.c_str(), MNT_DETACH);
}

// A medium that swallows every write and reads back zeros: the data
// check must fail even though writing and flushing went well.
TEST(Fillverify, ReadBackThatDiffersIsADataError)
{
    QB_NEED_SANDBOX();
    struct stat st;
    if (stat("/dev/zero", &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "no /dev/zero in the private /dev";
    for (const std::string size : {"1", "4"}) {
        RunResult r = fillverify({"/dev/zero", size});
        EXPECT_EQ(r.exit_code, 255) << size;
        EXPECT_EQ(r.err, err + "data error!!!\n") << size;
        EXPECT_EQ(r.out, "");
    }
    // Nothing to write, nothing to compare.
    expect_clean_success(fillverify({"/dev/zero", "0"}));
}
