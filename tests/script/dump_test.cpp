// quillscript, the operator's dump of an image.
#include "script_writer.h"
#include "testbed.h"

#include <regex>
#include <sys/ipc.h>
#include <sys/shm.h>

using namespace qbscript;
using namespace qbtest;

namespace {

// The image the dump tests start from: version 2.0.7 and one main key "2g" holding a text, a word
// and a raw value of type 4 with three words. DumpsASegment builds it several times and expects
// each build to give the same bytes.
std::vector<uint8_t> sample()
{
    return ImageBuilder()
        .version(2, 0, 7)
        .main_key("2g")
        .text("device_node", "/dev/ttyS1")
        .word("baudrate", 115200)
        .raw("odd", 4, 3, {1, 2, 3})
        .build();
}

} // namespace

TEST(Quillscript, DumpsASegment)
{
    int id = place_in_segment(sample());
    ASSERT_GE(id, 0);
    RunResult r = run({program("quillscript"), "dump", std::to_string(id)});
    // The segment is marked for removal as soon as the dump has run, before any expectation, so it
    // does not outlive the test.
    shmctl(id, IPC_RMID, nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The command's output must equal the in-process dump of the same bytes; the searches below
    // then pin a few lines of that shared format.
    EXPECT_EQ(r.out, dump_image(sample().data(), sample().size()));
    EXPECT_NE(r.out.find("version 2.0.7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[\"2g\"] 3 sub keys"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("text \"/dev/ttyS1\"\n"), std::string::npos) << r.out;
    // 115200 is 0x1c200, printed padded to eight hex digits.
    EXPECT_NE(r.out.find("word 115200 (0x0001c200)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("type 4, 3 words"), std::string::npos) << r.out;
}

TEST(Quillscript, DumpsADamagedFileWithoutReadingPastIt)
{
    QB_NEED_SANDBOX(); // the file goes into the private /tmp
    auto image = sample();
    put_word(image, 0, 50);                                   // more main keys than there are
    put_word(image, subkey_entry_offset(image, 0, 0) + 9, 2u << 16 | 999); // text past the end
    put_word(image, subkey_entry_offset(image, 0, 1) + 8, 0xfffffff0u);   // word outside
    std::string path = scratch_dir("dump") + "/image.bin";
    write_file(path, std::string(image.begin(), image.end()));
    RunResult r = run({program("quillscript"), "dump-file", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("cut at the end of the image"), std::string::npos) << r.out;
    // The third write's 0xfffffff0, printed in decimal as 4294967280.
    EXPECT_NE(r.out.find("value @4294967280 outside the image"), std::string::npos) << r.out;
    // Word 0 claims 50 main keys while the image holds one, so the dump must end on a line
    // reporting a main key entry outside the image.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nmain key [0-9]+: outside the image\n$"))) << r.out;
}

TEST(Quillscript, BadArgumentsAndMissingSegments)
{
    // Usage errors (no command, an id that is not a whole number) exit with 2; a well-formed id
    // with no segment behind it exits with 1 and names the segment on stderr.
    EXPECT_EQ(run({program("quillscript")}).exit_code, 2);
    EXPECT_EQ(run({program("quillscript"), "dump", "12x"}).exit_code, 2);
    RunResult r = run({program("quillscript"), "dump", "2147483647"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("quillscript: segment 2147483647: "), std::string::npos) << r.err;
    EXPECT_EQ(run({program("quillscript"), "dump-file", "/nonexistent/image"}).exit_code, 1);
}

TEST(Quillscript, DumpOfAnImageShorterThanItsHeader)
{
    // Six bytes hold a main key count of 1 and half a version word, too few for the header, so
    // only the size and the cut are reported.
    uint8_t bytes[6] = {1, 0, 0, 0, 0, 0};
    EXPECT_EQ(dump_image(bytes, sizeof bytes), "size 6 bytes\nheader cut short\n");
}
