// The script reader against images from the writer, and against images
// damaged on purpose. Each test case runs in a process of its own, so the
// reader's process-wide state starts out empty in every one.
#include "script.h"
#include "script_writer.h"
#include "testbed.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

using namespace qbscript;

namespace {

using qbtest::dbg;
using qbtest::err;
using qbtest::msg;

// Pre-fill for destinations; any word still holding it was never written by the reader.
constexpr int fill = 0x55555555;

// Each test attaches at most one image at a time; TearDown first detaches it, then removes every
// segment the test placed, including ones already removed or never attached.
class ScriptTest : public testing::Test {
protected:
    void TearDown() override
    {
        deinit_script();
        for (int id : segments)
            shmctl(id, IPC_RMID, nullptr);
    }

    int place(const std::vector<uint8_t> &image)
    {
        // The id is recorded for TearDown before anything else can fail.
        int id = place_in_segment(image);
        EXPECT_GE(id, 0) << strerror(errno);
        segments.push_back(id);
        return id;
    }

    // Places the image and attaches it, console output swallowed.
    void attach(const std::vector<uint8_t> &image)
    {
        int id = place(image);
        testing::internal::CaptureStdout();
        // init_script prints the key count and version to stdout; stdout is flushed before the
        // capture is read so buffered text is not lost.
        int rc = init_script(id);
        fflush(stdout);
        init_out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
    }

    // Writes bytes into the attached mapping just past the end of the
    // segment, in the slack of its last page: a reader that strays outside
    // the segment would find them there.
    void plant_past_end(const std::vector<uint8_t> &bytes)
    {
        ASSERT_NE(script_buf, nullptr);
        // The planted bytes must fit in the slack of the last page: a 136-byte segment with 40
        // planted bytes ends at byte 176, well inside 4096.
        ASSERT_LE(script_size % 4096 + bytes.size(), 4096u) << "no slack left in the last page";
        // Writes through the reader's own mapping, starting at the first byte after the segment.
        memcpy(reinterpret_cast<uint8_t *>(script_buf) + script_size, bytes.data(), bytes.size());
    }

    // script_fetch with a destination pre-filled with `fill`; one extra
    // word past count shows writes beyond the destination.
    int fetch(const char *main_key, const char *sub_key, int count)
    {
        // count + 1 words, so the last word sits just past what script_fetch may write.
        dest.assign(size_t(count) + 1, fill);
        testing::internal::CaptureStdout();
        int rc = script_fetch(main_key, sub_key, dest.data(), count);
        fflush(stdout);
        fetch_out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dest.back(), fill) << "written past the destination";
        // Dropped again so the helpers below see exactly count words.
        dest.pop_back();
        return rc;
    }

    bool dest_all_zero() const
    {
        for (int w : dest)
            if (w != 0)
                return false;
        return true;
    }

    bool dest_untouched() const
    {
        for (int w : dest)
            if (w != fill)
                return false;
        return true;
    }

    // Reads the destination as a C string, so it relies on a NUL inside the delivered words.
    std::string dest_text() const { return std::string(reinterpret_cast<const char *>(dest.data())); }

    std::vector<int> segments;
    std::vector<int> dest;
    std::string init_out;
    std::string fetch_out;
};

// Sub keys of "2g" in order: device_node (index 0), baudrate (1), delay (2); "wifi" holds only
// channel.
std::vector<uint8_t> modem_image()
{
    return ImageBuilder()
        .version(1, 2, 3)
        .main_key("2g")
        .text("device_node", "/dev/ttyUSB2")
        .word("baudrate", 115200)
        .word("delay", -5)
        .main_key("wifi")
        .word("channel", 6)
        .build();
}

// Distinct values 0x1000, 0x1001, and so on, so each delivered word shows where it came from.
std::vector<uint32_t> numbered(size_t n)
{
    std::vector<uint32_t> w(n);
    for (size_t i = 0; i < n; i++)
        w[i] = uint32_t(0x1000 + i);
    return w;
}

} // namespace

// ---- attach and detach -------------------------------------------------------

TEST_F(ScriptTest, InitReportsCountAndVersionAndRecordsTheImage)
{
    attach(modem_image());
    // Debug line for the count, then a message line for the version, each with its prefix.
    EXPECT_EQ(init_out, dbg + "script: main key count #2\n" + msg + "script: V1.2.3\n");
    EXPECT_EQ(script_mainkey_cnt(), 2);
    EXPECT_EQ(mainkey_cnt, 2);
    EXPECT_NE(script_buf, nullptr);
    EXPECT_EQ(script_size, modem_image().size());
}

TEST_F(ScriptTest, FailedInitReportsTheErrorAndLeavesNoImage)
{
    int id = place(modem_image());
    // Removing the segment before attaching it makes the attach fail with EINVAL.
    shmctl(id, IPC_RMID, nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_script(id), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              err + "script: attach the share memory segment failed(" + strerror(EINVAL) + ")\n");
    EXPECT_EQ(script_buf, nullptr);
    EXPECT_EQ(script_mainkey_cnt(), 0);
    EXPECT_EQ(fetch("2g", "baudrate", 2), -1);
    // After a failed init the reader behaves as if nothing were attached: lookups fail and leave
    // the destination alone.
    EXPECT_TRUE(dest_untouched());
}

TEST_F(ScriptTest, WithoutAnImageEveryLookupFailsAndTouchesNothing)
{
    EXPECT_EQ(script_mainkey_cnt(), 0);
    EXPECT_EQ(fetch("2g", "baudrate", 4), -1);
    EXPECT_TRUE(dest_untouched());
    char name[32];
    memset(name, 'x', sizeof name);
    EXPECT_EQ(script_mainkey_name(0, name), -1);
    EXPECT_EQ(name[0], 'x');
    deinit_script(); // harmless with nothing attached
    EXPECT_EQ(script_mainkey_cnt(), 0);
}

TEST_F(ScriptTest, DeinitDetachesAndLookupsFailAfterwards)
{
    attach(modem_image());
    deinit_script();
    EXPECT_EQ(script_buf, nullptr);
    EXPECT_EQ(script_mainkey_cnt(), 0);
    EXPECT_EQ(fetch("2g", "baudrate", 1), -1);
    EXPECT_TRUE(dest_untouched());
    deinit_script();
}

TEST_F(ScriptTest, CountIsReadOnceAtAttach)
{
    attach(modem_image());
    // Overwriting the stored count after attach changes neither the reported count nor lookups,
    // which rely on the value read at attach.
    script_buf[0] = 0;
    EXPECT_EQ(script_mainkey_cnt(), 2);
    EXPECT_EQ(fetch("wifi", "channel", 1), 0);
    EXPECT_EQ(dest[0], 6);
}

TEST_F(ScriptTest, ZeroOrNegativeCountFindsNothingAndIsReportedAsStored)
{
    for (int32_t count : {0, -3}) {
        SCOPED_TRACE(count);
        // Detaches the previous iteration's image; its segment stays listed for TearDown.
        deinit_script();
        auto image = modem_image();
        // Word 0 is the main key count; -3 is stored as the unsigned word 0xfffffffd and read back
        // as -3.
        put_word(image, 0, uint32_t(count));
        attach(image);
        EXPECT_EQ(init_out, dbg + "script: main key count #" + std::to_string(count) + "\n" + msg + "script: V1.2.3\n");
        EXPECT_EQ(script_mainkey_cnt(), count);
        EXPECT_EQ(fetch("2g", "baudrate", 2), -1);
        // With an image attached, a failed lookup zeroes the destination, unlike the no-image case
        // above.
        EXPECT_TRUE(dest_all_zero());
        char name[32];
        EXPECT_EQ(script_mainkey_name(0, name), -1);
    }
}

// ---- values --------------------------------------------------------------------

TEST_F(ScriptTest, SingleWordFillsTheFirstWordAndZeroesTheRest)
{
    attach(modem_image());
    EXPECT_EQ(fetch("2g", "baudrate", 4), 0);
    EXPECT_EQ(dest, (std::vector<int>{115200, 0, 0, 0}));
    EXPECT_EQ(fetch("2g", "delay", 1), 0);
    EXPECT_EQ(dest[0], -5);
    // Plain values are delivered without any console output.
    EXPECT_EQ(fetch_out, "");
}

TEST_F(ScriptTest, SingleWordIgnoresItsWordCount)
{
    // Type 1 with a word count of 0 still delivers its first word, 42; the second word, 43, is
    // never read.
    attach(ImageBuilder().main_key("m").raw("w", 1, 0, {42, 43}).build());
    EXPECT_EQ(fetch("m", "w", 3), 0);
    EXPECT_EQ(dest, (std::vector<int>{42, 0, 0}));
}

TEST_F(ScriptTest, TextIsDeliveredTerminatedWhenShorterThanTheDestination)
{
    attach(modem_image());
    // 12 characters plus the NUL take 13 bytes, so words 0 to 3 hold the text and words 4 to 31
    // must be zero.
    EXPECT_EQ(fetch("2g", "device_node", 32), 0);
    EXPECT_EQ(dest_text(), "/dev/ttyUSB2");
    for (size_t i = 4; i < dest.size(); i++)
        EXPECT_EQ(dest[i], 0) << i;
}

TEST_F(ScriptTest, TextLongerThanTheDestinationDeliversExactlyCountWords)
{
    auto words = numbered(40);
    // 40 words of type 2 fetched into 32: exactly 32 words arrive, with no NUL added.
    attach(ImageBuilder().main_key("m").raw("long", 2, 40, words).build());
    EXPECT_EQ(fetch("m", "long", 32), 0); // fetch() checks the word after the 32
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ(uint32_t(dest[i]), words[i]) << i;
    EXPECT_EQ(fetch_out, "");
}

TEST_F(ScriptTest, TextOfZeroWordsGivesAnEmptyDestination)
{
    // A word count of 0 copies nothing even though a value word follows, and the destination ends
    // all zero.
    attach(ImageBuilder().main_key("m").raw("empty", 2, 0, {0x41414141}).build());
    EXPECT_EQ(fetch("m", "empty", 8), 0);
    EXPECT_TRUE(dest_all_zero());
}

TEST_F(ScriptTest, TypesFourAndUnknownAreFoundButNotDelivered)
{
    attach(ImageBuilder()
               .main_key("m")
               .raw("four", 4, 1, {7})
               .raw("three", 3, 1, {7})
               .raw("big", 0xffff, 2, {7, 8})
               .build());
    // Types 3, 4 and 0xffff all count as found (return 0) but leave the destination zeroed; type 4
    // prints one debug line, and 3 and 0xffff share another.
    EXPECT_EQ(fetch("m", "four", 2), 0);
    EXPECT_TRUE(dest_all_zero());
    EXPECT_EQ(fetch_out, dbg + "script_fetch: L163 fix me\n");
    EXPECT_EQ(fetch("m", "three", 2), 0);
    EXPECT_TRUE(dest_all_zero());
    EXPECT_EQ(fetch_out, dbg + "script_fetch: L167 fix me\n");
    EXPECT_EQ(fetch("m", "big", 2), 0);
    EXPECT_EQ(fetch_out, dbg + "script_fetch: L167 fix me\n");
}

// ---- lookup --------------------------------------------------------------------

TEST_F(ScriptTest, MissingKeysGiveMinusOneAndAZeroDestination)
{
    attach(modem_image());
    EXPECT_EQ(fetch("3g", "baudrate", 3), -1);
    EXPECT_TRUE(dest_all_zero());
    // A sub key is looked up only under the named main key, so channel under "2g" is missing.
    EXPECT_EQ(fetch("2g", "channel", 3), -1); // under the other main key only
    EXPECT_TRUE(dest_all_zero());
    EXPECT_EQ(fetch_out, "");
}

TEST_F(ScriptTest, NullArgumentsAndNoRoomFailWithoutTouchingTheDestination)
{
    attach(modem_image());
    // These failures leave the destination untouched, unlike a missing key, which zeroes it.
    int value[2] = {fill, fill};
    EXPECT_EQ(script_fetch(nullptr, "baudrate", value, 2), -1);
    EXPECT_EQ(script_fetch("2g", nullptr, value, 2), -1);
    EXPECT_EQ(script_fetch("2g", "baudrate", nullptr, 2), -1);
    EXPECT_EQ(script_fetch("2g", "baudrate", value, 0), -1);
    EXPECT_EQ(script_fetch("2g", "baudrate", value, -1), -1);
    EXPECT_EQ(value[0], fill);
    EXPECT_EQ(value[1], fill);
}

TEST_F(ScriptTest, LaterMainKeyOfTheSameNameIsSearchedToo)
{
    attach(ImageBuilder()
               .main_key("2g")
               .word("baudrate", 9600)
               .main_key("2g")
               .word("baudrate", 115200)
               .word("delay", 3)
               .build());
    // delay exists only under the second "2g", so both main keys of that name are searched.
    EXPECT_EQ(fetch("2g", "delay", 1), 0);
    EXPECT_EQ(dest[0], 3);
    EXPECT_EQ(fetch("2g", "baudrate", 1), 0); // the first match wins
    EXPECT_EQ(dest[0], 9600);
}

TEST_F(ScriptTest, NamesCompareOnTheirFirst31Characters)
{
    const std::string stored(31, 'k');
    attach(ImageBuilder().main_key(stored).word(stored, 1).main_key("device_node").word("device", 2).build());
    const std::string longer = stored + "_and_more";
    // Both names are 40 characters and share the stored 31, so they match.
    EXPECT_EQ(fetch(longer.c_str(), longer.c_str(), 1), 0);
    EXPECT_EQ(dest[0], 1);
    const std::string shorter(30, 'k');
    // A 30-character query does not match a 31-character stored name.
    EXPECT_EQ(fetch(shorter.c_str(), stored.c_str(), 1), -1);
    EXPECT_EQ(fetch("device", "device", 1), -1); // a prefix does not match
    EXPECT_EQ(fetch("device_node", "dev", 1), -1);
    // A query longer than a stored name shorter than 31 characters fails, since the stored name
    // ends first.
    EXPECT_EQ(fetch("device_node_x", "device", 1), -1);
    EXPECT_EQ(fetch("device_node", "device", 1), 0);
}

TEST_F(ScriptTest, StoredNameOfFull32BytesMatchesOnItsFirst31)
{
    auto image = ImageBuilder().main_key("m").word("s", 5).build();
    // a sub key name field with no NUL at all
    size_t sub = subkey_entry_offset(image, 0, 0);
    // Offsets from subkey_entry_offset are in words, hence the factor of 4; all 32 name bytes
    // become 'n'.
    memset(image.data() + sub * 4, 'n', 32);
    attach(image);
    EXPECT_EQ(fetch("m", std::string(31, 'n').c_str(), 1), 0);
    EXPECT_EQ(dest[0], 5);
}

TEST_F(ScriptTest, MainKeyNameIsCopiedLikeStrncpyOf32)
{
    auto image = ImageBuilder().main_key("2g").main_key("wifi").build();
    // All 32 bytes of the second main key's name field become 'w'.
    memset(image.data() + mainkey_entry_offset(1) * 4, 'w', 32); // no NUL in the field
    attach(image);
    char name[33];
    memset(name, 'x', sizeof name);
    EXPECT_EQ(script_mainkey_name(0, name), 0);
    EXPECT_STREQ(name, "2g");
    // Bytes 2 to 31 are NUL padding from the copy; byte 32 keeps its sentinel, so exactly 32 bytes
    // are written.
    for (int i = 2; i < 32; i++)
        EXPECT_EQ(name[i], 0) << i;
    EXPECT_EQ(name[32], 'x');
    EXPECT_EQ(script_mainkey_name(1, name), 0);
    // A name filling all 32 bytes arrives with no NUL, and byte 32 stays 'x'.
    EXPECT_EQ(std::string(name, 33), std::string(32, 'w') + "x");
}

TEST_F(ScriptTest, MainKeyNameIndexOutsideTheTableFails)
{
    attach(modem_image());
    char name[32];
    memset(name, 'x', sizeof name);
    // Index 2 equals the count of 2, so it is outside, as are negative and far-off indexes.
    EXPECT_EQ(script_mainkey_name(2, name), -1);
    EXPECT_EQ(script_mainkey_name(-1, name), -1);
    EXPECT_EQ(script_mainkey_name(1 << 30, name), -1);
    EXPECT_EQ(name[0], 'x');
}

// ---- damaged images --------------------------------------------------------------
//
// Every table, entry or value that lies outside the segment is treated as
// absent, even when the bytes after the segment's end (the slack of its
// last page) hold what would match.

TEST_F(ScriptTest, MainKeyCountBeyondTheSegment)
{
    auto image = ImageBuilder().main_key("2g").word("baudrate", 7).build();
    // The count claims 1000 main keys while the image holds one.
    put_word(image, 0, 1000);
    put_word(image, 33, 0); // pad to 34 words: main key entry 3 would start at the end
    ASSERT_EQ(mainkey_entry_offset(3) * 4, image.size());
    attach(image);
    EXPECT_EQ(script_mainkey_cnt(), 1000);
    // entry 3 planted right after the segment, pointing at the real table
    std::vector<uint8_t> ghost(40, 0);
    memcpy(ghost.data(), "ghost", 5);
    // Byte 32 is the entry's sub key count (1) and byte 36 its sub key table offset in words,
    // pointing at the real table.
    ghost[32] = 1;
    ghost[36] = uint8_t(subkey_entry_offset(image, 0, 0));
    plant_past_end(ghost);
    EXPECT_EQ(fetch("2g", "baudrate", 1), 0);
    EXPECT_EQ(dest[0], 7);
    // The planted entry would match "ghost", but it lies past the segment's end and must stay
    // unseen.
    EXPECT_EQ(fetch("ghost", "baudrate", 1), -1);
    EXPECT_TRUE(dest_all_zero());
    EXPECT_EQ(fetch("3g", "baudrate", 1), -1);
    EXPECT_TRUE(dest_all_zero());
    char name[32];
    memset(name, 'x', sizeof name);
    EXPECT_EQ(script_mainkey_name(3, name), -1);
    EXPECT_EQ(script_mainkey_name(999, name), -1);
    EXPECT_EQ(name[0], 'x');
    // Index 1 is within the count of 1000 and its entry lies inside the segment, so it succeeds.
    // The bytes there begin with the sub key name "baudrate".
    EXPECT_EQ(script_mainkey_name(1, name), 0); // inside the segment, whatever it holds
    EXPECT_STREQ(name, "baudrate");
}

TEST_F(ScriptTest, HugeMainKeyCountDoesNotWrapTheOffset)
{
    auto image = modem_image();
    // The largest positive count, so index 0x7ffffffe passes the count check and only the bounds
    // check on its entry position can reject it.
    put_word(image, 0, 0x7fffffff);
    attach(image);
    EXPECT_EQ(fetch("nowhere", "x", 1), -1);
    char name[32];
    EXPECT_EQ(script_mainkey_name(0x7ffffffe, name), -1);
}

TEST_F(ScriptTest, SubKeyTableOutsideTheSegment)
{
    // Multiplied by 4 in 32 bits, 0x40000000 wraps to 0 and 0xfffffffc wraps to 0xfffffff0, so
    // each would land back inside the image if the byte offset wrapped.
    for (uint32_t table : {0x40000000u, 0xffffffffu, 0xfffffffcu}) {
        SCOPED_TRACE(table);
        deinit_script();
        auto image = modem_image();
        // Word 9 of a main key entry is its sub key table offset in words.
        put_word(image, mainkey_entry_offset(0) + 9, table);
        attach(image);
        EXPECT_EQ(fetch("2g", "baudrate", 2), -1);
        EXPECT_TRUE(dest_all_zero());
        EXPECT_EQ(fetch("wifi", "channel", 1), 0); // the intact main key still works
        EXPECT_EQ(dest[0], 6);
    }
}

TEST_F(ScriptTest, SubKeyCountRunningPastTheSegment)
{
    auto image = ImageBuilder().main_key("m").word("real", 1).build();
    // Word 8 of a main key entry is its sub key count: 5000 against one real entry. The real entry
    // is still found and the absent one fails.
    put_word(image, mainkey_entry_offset(0) + 8, 5000);
    attach(image);
    // a sub key entry planted after the segment: the table's 3rd entry
    // would lie there if the table went on (value offset 0: word 0)
    EXPECT_EQ(fetch("m", "real", 1), 0);
    EXPECT_EQ(fetch("m", "ghost", 1), -1);
    EXPECT_TRUE(dest_all_zero());
}

TEST_F(ScriptTest, SubKeyEntryPlantedAfterTheSegmentIsNotSeen)
{
    // one sub key entry in the image, the count says two; the table is the
    // last thing in the image when it has no values, so entry 1 would
    // start exactly at the segment's end
    auto image = ImageBuilder().main_key("m").raw("real", 4, 0, {}).build();
    // Word 8 of a main key entry is its sub key count.
    put_word(image, mainkey_entry_offset(0) + 8, 2);
    ASSERT_EQ(subkey_entry_offset(image, 0, 1) * 4, image.size());
    attach(image);
    std::vector<uint8_t> ghost(40, 0);
    memcpy(ghost.data(), "ghost", 5);
    // Byte 38 is the low byte of the upper half of word 9, where the type sits above a 16-bit word
    // count.
    ghost[36 + 2] = 1; // type 1, value at word 0 (the main key count)
    plant_past_end(ghost);
    EXPECT_EQ(fetch("m", "ghost", 1), -1);
    EXPECT_TRUE(dest_all_zero());
}

TEST_F(ScriptTest, SingleWordValueOutsideTheSegment)
{
    auto image = modem_image();
    size_t sub = subkey_entry_offset(image, 0, 1); // "baudrate"
    // Word 8 of a sub key entry is its value offset in words; image.size() / 4 is the first word
    // past the end.
    put_word(image, sub + 8, uint32_t(image.size() / 4));
    attach(image);
    plant_past_end({1, 2, 3, 4});
    // A single word outside the segment fails with -1 even though the planted bytes lie in the
    // mapping.
    EXPECT_EQ(fetch("2g", "baudrate", 2), -1);
    EXPECT_TRUE(dest_all_zero());
    EXPECT_EQ(fetch("2g", "delay", 1), 0);
    EXPECT_EQ(dest[0], -5);
}

TEST_F(ScriptTest, SingleWordCutByASegmentSizeNotAMultipleOfFour)
{
    auto image = ImageBuilder().main_key("m").word("w", 0x01020304).build();
    // The value is the last word in the image, so trimming 2 bytes leaves only 2 of its 4 bytes in
    // the segment.
    image.resize(image.size() - 2); // the value word is only half inside
    attach(image);
    EXPECT_EQ(fetch("m", "w", 1), -1);
}

TEST_F(ScriptTest, TextRunningPastTheEndDeliversOnlyTheWordsInside)
{
    auto image = ImageBuilder().main_key("m").text("t", "abcdefg").build(); // 2 words, the last in the image
    size_t sub = subkey_entry_offset(image, 0, 0);
    // Type 2 with a claimed count of 100 words, where "abcdefg" plus its NUL fills 2.
    put_word(image, sub + 9, 2u << 16 | 100);
    attach(image);
    plant_past_end({'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'});
    // A text cut at the segment's end still returns 0, unlike a single word outside, which returns
    // -1.
    EXPECT_EQ(fetch("m", "t", 64), 0);
    EXPECT_EQ(dest_text(), "abcdefg");
    for (size_t i = 2; i < dest.size(); i++)
        EXPECT_EQ(dest[i], 0) << i;
}

TEST_F(ScriptTest, TextStartingOutsideTheSegment)
{
    auto image = ImageBuilder().main_key("m").text("t", "abc").build();
    size_t sub = subkey_entry_offset(image, 0, 0);
    for (uint32_t offset : {uint32_t(image.size() / 4), 0xffffffffu}) {
        SCOPED_TRACE(offset);
        deinit_script();
        // The same image is modified in each iteration; the previous value offset is simply
        // overwritten.
        put_word(image, sub + 8, offset);
        attach(image);
        EXPECT_EQ(fetch("m", "t", 4), -1);
        EXPECT_TRUE(dest_all_zero());
    }
}

TEST_F(ScriptTest, SegmentSmallerThanTheHeader)
{
    // Six bytes: a count of 2 and half a version word, so the version is reported as 0.0.0 and the
    // entries lie outside.
    attach({2, 0, 0, 0, 9, 0}); // the count and half a version word
    EXPECT_EQ(init_out, dbg + "script: main key count #2\n" + msg + "script: V0.0.0\n");
    EXPECT_EQ(fetch("2g", "baudrate", 1), -1);
    char name[32];
    EXPECT_EQ(script_mainkey_name(0, name), -1);
}

// ---- the writer ------------------------------------------------------------------

TEST(ScriptWriter, RefusesNamesTheReaderCouldNotMatch)
{
    ImageBuilder b;
    // 32 characters would leave no NUL in the name field, and the reader compares only the first
    // 31.
    EXPECT_THROW(b.main_key(std::string(32, 'a')), std::invalid_argument);
    EXPECT_NO_THROW(b.main_key(std::string(31, 'a')));
    EXPECT_THROW(b.word(std::string(32, 'a'), 1), std::invalid_argument);
    // A sub key needs a main key before it.
    EXPECT_THROW(ImageBuilder().word("orphan", 1), std::invalid_argument);
    // 262140 characters plus the NUL need 65536 words, one more than a 16-bit word count holds.
    EXPECT_THROW(b.text("huge", std::string(4 * 65535, 'x')), std::invalid_argument);
}

TEST(ScriptWriter, TextsAlwaysCarryANul)
{
    auto image = ImageBuilder().main_key("m").text("four", "abcd").text("none", "").build();
    size_t four = subkey_entry_offset(image, 0, 0);
    // "abcd" plus its NUL is 5 bytes, so it takes 2 words; the second is all NUL.
    EXPECT_EQ(get_word(image, four + 9), 2u << 16 | 2);
    // Word 8 is the value offset; the value's second word must be zero.
    EXPECT_EQ(get_word(image, get_word(image, four + 8) + 1), 0u);
    size_t none = subkey_entry_offset(image, 0, 1);
    // The empty text still takes one word for its NUL.
    EXPECT_EQ(get_word(image, none + 9), 2u << 16 | 1);
}
