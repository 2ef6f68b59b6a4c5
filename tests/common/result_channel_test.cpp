/*
 * Checks the result channel and the console logger. Each result_* call writes one whole line:
 * "<id> 0 <text>" for a report, "<id> 1" or "<id> 1 <reason>" for a failure, and "done". The
 * channel is opened at /tmp/cmd_pipe, which may be a FIFO, a missing path (created as a regular
 * file), an existing file (truncated), a symlink (refused with ELOOP) or a directory (the program
 * exits with 255). The log functions put "quillbench(<level>): " before each message; only errors
 * go to standard error.
 */
#include "console.h"
#include "result_channel.h"
#include "testbed.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

using namespace qbtest;

TEST(ResultChannel, WritesTheFourFormsAsWholeLinesToAFifo)
{
    QB_NEED_SANDBOX();
    // The pipe exists before the channel is opened, so the test can read the channel's lines
    // through it.
    ResultPipe pipe;
    FILE *channel = open_result_channel();
    result_report(channel, 0, "single level=-73 dB");
    // Line buffered: the line is in the pipe before the stream is closed.
    ASSERT_TRUE(pipe.wait_lines(1));
    result_fail(channel, -12);
    // INT_MAX shows that the id is printed at full width and that the reason follows the failure
    // flag.
    result_fail_reason(channel, INT_MAX, "can't make a call!");
    result_done(channel);
    ASSERT_TRUE(pipe.wait_lines(4));
    EXPECT_EQ(pipe.raw(), "0 0 single level=-73 dB\n-12 1\n2147483647 1 can't make a call!\ndone\n");
    fclose(channel);
    // End of file comes only after fclose, so the stream held the write end until then.
    EXPECT_TRUE(pipe.wait_eof());
}

TEST(ResultChannel, CreatesAnOrdinaryFileWhenThePathIsMissing)
{
    QB_NEED_SANDBOX();
    // The path must be absent so that the open has to create it.
    unlink("/tmp/cmd_pipe");
    FILE *channel = open_result_channel_at("/tmp/cmd_pipe");
    ASSERT_NE(channel, nullptr);
    result_fail(channel, 3);
    // This is read before fclose, so the line already left the stream buffer.
    EXPECT_EQ(read_file("/tmp/cmd_pipe"), "3 1\n");
    fclose(channel);
    struct stat st;
    ASSERT_EQ(stat("/tmp/cmd_pipe", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ResultChannel, TruncatesAnExistingFile)
{
    QB_NEED_SANDBOX();
    write_file("/tmp/cmd_pipe", "old contents that must go\n");
    FILE *channel = open_result_channel_at("/tmp/cmd_pipe");
    ASSERT_NE(channel, nullptr);
    result_done(channel);
    fclose(channel);
    EXPECT_EQ(read_file("/tmp/cmd_pipe"), "done\n");
}

TEST(ResultChannel, RefusesAPlantedSymlinkAndLeavesItsTargetAlone)
{
    QB_NEED_SANDBOX();
    std::string dir = scratch_dir("symlink");
    write_file(dir + "/precious", "keep me\n");
    unlink("/tmp/cmd_pipe");
    ASSERT_EQ(symlink((dir + "/precious").c_str(), "/tmp/cmd_pipe"), 0);
    // Clearing errno first proves that the refused open itself set ELOOP.
    errno = 0;
    EXPECT_EQ(open_result_channel_at("/tmp/cmd_pipe"), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_file(dir + "/precious"), "keep me\n");
}

TEST(ResultChannelDeathTest, AnUnopenableChannelStopsTheProgramWithMinusOne)
{
    QB_NEED_SANDBOX();
    unlink("/tmp/cmd_pipe");
    ASSERT_EQ(mkdir("/tmp/cmd_pipe", 0755), 0);
    // The threadsafe style re-executes the test binary for the child that must die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exit(-1) leaves exit status 255; the message carries the strerror text for EISDIR.
    EXPECT_EXIT(open_result_channel(), testing::ExitedWithCode(255),
                "^quillbench\\(error\\): can't open /tmp/cmd_pipe\\(Is a directory\\)\n$");
    rmdir("/tmp/cmd_pipe");
}

TEST(Console, PrefixAndMessageGoToTheStreamOfTheLevel)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_msg("launcher: runing...\n");
    log_warn("w=%d\n", 5);
    log_debug("d=%s\n", "x");
    log_error("e %d\n", -1);
    // Standard output may be buffered, so it is flushed before the capture is taken.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quillbench(msg): launcher: runing...\nquillbench(warn): w=5\nquillbench(debug): d=x\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillbench(error): e -1\n");
}
