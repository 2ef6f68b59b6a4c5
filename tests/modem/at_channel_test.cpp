// The AT channel and the answer parsing, in process, on a pty.
#include "at_answer.h"
#include "at_channel.h"
#include "testbed.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace qbtest;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {


// Empty on purpose: installed without SA_RESTART, it lets SIGUSR1 break the reader's blocking read
// with EINTR instead of the default action, which ends the process.
void on_signal(int) {}

// Each test gets a fresh pty, a cleared s_ATBuffer and no open device, so whatever one test leaves
// in the channel's state cannot decide the next.
class AtChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        QB_NEED_SANDBOX();
        // Should the slave become our controlling terminal, its hang-up
        // must not end the test.
        signal(SIGHUP, SIG_IGN);
        // device_fd and s_ATBuffer are not fixture members; they are the channel's own state,
        // reset here by hand.
        device_fd = -1;
        memset(s_ATBuffer, 0, sizeof s_ATBuffer);
        pty = std::make_unique<Pty>(false);
    }

    void TearDown() override
    {
        if (device_fd >= 0)
            close(device_fd);
        device_fd = -1;
    }

    // Opening must succeed and print nothing on stderr; any complaint makes the captured text
    // non-empty and fails the test.
    void open_channel()
    {
        CaptureStderr();
        ASSERT_EQ(open_at_channel(pty->slave_path().c_str()), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
    }

    std::unique_ptr<Pty> pty;
};

// True once thread `tid` of this process sleeps in a system call.
bool wait_sleeping(pid_t tid)
{
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int waited = 0; waited < 10000; waited += 5) {
        std::string text = read_file(stat);
        size_t end = text.rfind(')');
        // The state letter sits two characters past the last ')', since the command name in
        // parentheses may itself hold ')' or spaces; 'S' is an interruptible sleep, as in a
        // blocking read. Polling every 5 ms, the loop gives up after about 10 s.
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S')
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

} // namespace

TEST_F(AtChannelTest, OpeningDropsLocalModesAndPendingInputAndKeepsTheTiming)
{
    int slave = open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Unusual VMIN and VTIME values, so the checks below can show that opening keeps them instead
    // of resetting them.
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 7;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    pty->write("stale\n");
    int pending = 0;
    // Waits until the stale line is really queued on the slave; otherwise the flush would pass
    // with nothing to drop.
    for (int waited = 0; pending == 0 && waited < 10000; waited += 5) {
        ASSERT_EQ(ioctl(slave, FIONREAD, &pending), 0);
        if (pending == 0)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pending, 0); // the stale line waits on the slave

    open_channel();
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(slave);
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B115200));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 7);

    // Without a newline: with local modes off the read does not wait for a line end, and getting
    // only "fresh" proves "stale" was flushed.
    pty->write("fresh");
    // readline prints its progress on stdout; it is captured and thrown away.
    CaptureStdout();
    ASSERT_NE(readline(), nullptr);
    GetCapturedStdout();
    EXPECT_STREQ(s_ATBuffer, "fresh");
}

TEST_F(AtChannelTest, AMissingNodeLeavesTheChannelUnconfiguredAndUnwritable)
{
    CaptureStderr();
    EXPECT_EQ(open_at_channel("/dev/ttyUSB0"), -1);
    // Both messages appear: a failed open is followed by the attribute step failing as well.
    EXPECT_EQ(GetCapturedStderr(), err + "modemcheck:open device error\n" + err + "set tty attr fail\n");
    EXPECT_LT(device_fd, 0);
    CaptureStderr();
    EXPECT_EQ(writeline("AT+CSQ"), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(AtChannelTest, AFloodArrivesInPiecesOfAtMostOneByteLessThanTheBuffer)
{
    open_channel();
    std::string flood;
    for (int i = 0; i < 5000; i++)
        flood += static_cast<char>('a' + i % 26);
    // The writer runs on its own thread so that readline can drain the line while the flood is
    // still being written.
    std::thread writer([&] { pty->write(flood); });

    std::string got;
    CaptureStdout();
    // With at most 20 reads for 5000 bytes, the pieces must average at least 250 bytes; equality
    // of the joined pieces shows no byte is lost or repeated.
    for (int reads = 0; got.size() < flood.size() && reads < 20; reads++) {
        char *text = readline();
        ASSERT_EQ(text, s_ATBuffer);
        size_t len = strlen(text);
        EXPECT_GT(len, 0u);
        EXPECT_LE(len, sizeof s_ATBuffer - 1);
        got += text;
    }
    GetCapturedStdout();
    writer.join();
    EXPECT_EQ(got, flood);
}

TEST_F(AtChannelTest, AnInterruptedWaitReadsAgainWithoutAnotherPrompt)
{
    open_channel();
    struct sigaction sa = {};
    sa.sa_handler = on_signal; // no SA_RESTART
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    pthread_t reader = pthread_self();
    // The kernel thread id names the /proc task; pthread_self is what pthread_kill needs.
    pid_t reader_tid = gettid();
    std::thread modem([&] {
        // The signal must find the reader waiting for the line.
        EXPECT_TRUE(wait_sleeping(reader_tid));
        pthread_kill(reader, SIGUSR1);
        // The pause lets the interrupted read start waiting again with nothing queued, so the one
        // "prepare to readline" shows the retry needs no new prompt.
        std::this_thread::sleep_for(300ms);
        pty->write("\r\nOK\r\n");
    });
    CaptureStdout();
    char *text = readline();
    std::string out = GetCapturedStdout();
    modem.join();
    sigaction(SIGUSR1, &old, nullptr);

    ASSERT_NE(text, nullptr);
    // Each "\r" arrives as "\n" because the input flags, left as they were, translate carriage
    // returns.
    EXPECT_STREQ(text, "\n\nOK\n\n");
    EXPECT_EQ(out, msg + "prepare to readline\n" + msg + "readline count=-1\n" + msg + "readline count=6\n");
}

TEST_F(AtChannelTest, AFailedReadKeepsThePreviousResponse)
{
    open_channel();
    pty->write("+CSQ: 1,1");
    CaptureStdout();
    ASSERT_NE(readline(), nullptr);
    pty->close_master();
    CaptureStderr();
    EXPECT_EQ(readline(), nullptr);
    std::string error = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(error, err + "ATchannel: EOF reached\n");
    // find rather than equality, since stdout also holds the first, successful read's lines.
    EXPECT_NE(out.find(msg + "readline count=0\n"), std::string::npos);
    EXPECT_STREQ(s_ATBuffer, "+CSQ: 1,1");
}

TEST(AtAnswer, SignalLevelFromTheFirstNumber)
{
    const struct {
        const char *answer;
        int level;
    } cases[] = {
        {"AT+CSQ\n\n+CSQ: 20,99\n\nOK\n", -73},
        {"+CSQ:0,0", -113},
        {"+CSQ: 99,99", 85},
        {"+CSQ:\t 31", -51},
        {"+CSQ: -5,0", -123},
        {"+CSQ: ,99", -113}, // no digits: 0
        {"+CSQ: 20,99 +CSQ: 5,0", -73},
        {"+CSQ: 1073741880", INT_MAX},   // 2 * n - 113 past INT_MAX
        {"+CSQ: 99999999999999999999", INT_MAX},
        {"+CSQ: -99999999999999999999", INT_MIN},
    };
    for (const auto &c : cases) {
        const char *text = csq_text(c.answer);
        ASSERT_NE(text, nullptr) << c.answer;
        EXPECT_EQ(csq_level(text), c.level) << c.answer;
    }
    // The returned text starts just after the colon; without the colon there is no match.
    EXPECT_STREQ(csq_text("x+CSQ: 7"), " 7");
    EXPECT_EQ(csq_text("\n\nERROR\n"), nullptr);
    EXPECT_EQ(csq_text("+CSQ 20,99"), nullptr);
    EXPECT_EQ(csq_text(""), nullptr);
}

TEST(AtAnswer, CallAcceptedWhenOkAppearsAnywhere)
{
    EXPECT_EQ(answer_has_ok("\n\nOK\n\n"), 1);
    EXPECT_EQ(answer_has_ok("ATD10086;\nOK"), 1);
    EXPECT_EQ(answer_has_ok("\nNO CARRIER\n"), 0);
    // The match is case-sensitive and needs "OK" as two adjacent characters.
    EXPECT_EQ(answer_has_ok("Ok\nO K"), 0);
    EXPECT_EQ(answer_has_ok(""), 0);
}
