// Whole-program tests of modemcheck against a fake modem on a pty.
#include "sim/modem.h"
#include "script_segment.h"
#include "script_writer.h"
#include "testbed.h"

#include <functional>
#include <memory>

using namespace qbtest;
using namespace modemtest;
using Clock = std::chrono::steady_clock;

namespace {


const std::string csq_answer = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
// What the program reads of it: the line's ICRNL turns "\r" into "\n".
const std::string csq_read = "\n\n+CSQ: 20,99\n\n\n\nOK\n\n";

const std::string four_warnings = warn + "modemcheck:can't fetch device_node,set to /dev/ttyUSB0\n" + msg +
                                  "device_node=/dev/ttyUSB0\n" + warn +
                                  "modemcheck:can't fetch call_number,set to 10086\n" + warn +
                                  "modemcheck:can't fetch setup_delay,set to 5s\n" + warn +
                                  "modemcheck:can't fetch call_time,set to 30s\n";

// One modemcheck run: the fake modem, the image segment, the result pipe
// and the program, started with test identifier 7.
struct ModemRun {
    // The image is made for the modem's node.
    // `node`, when given, is made to stand for the modem before the start.
    explicit ModemRun(const std::function<std::vector<uint8_t>(const std::string &)> &image,
                      const std::string &node = "")
        : segment(std::make_unique<Segment>(image(modem.node())))
    {
        start(segment->id(), node);
    }
    // A run handed a segment identifier as it stands.
    ModemRun(const std::string &segment_id, const std::string &node) { start(segment_id, node); }

    void start(const std::string &segment_id, const std::string &node)
    {
        if (!node.empty())
            qbtest::link_node(node, modem.pty());
        started = Clock::now();
        proc = std::make_unique<Process>(std::vector<std::string>{program("modemcheck"), "1", segment_id, "7"});
    }

    // The opening: once the line is set up, the modem greets, which is
    // what the dump read takes in.
    void greet()
    {
        ASSERT_TRUE(modem.wait_configured());
        modem.say("\r\nRDY\r\n");
    }

    // Plays the signal query with `answer`.
    void query(const std::string &answer)
    {
        greet();
        ASSERT_EQ(modem.command(), "AT+CSQ\r");
        modem.say(answer);
    }

    void finish()
    {
        ASSERT_TRUE(proc->wait(std::chrono::seconds(90)));
        pipe.wait_eof(std::chrono::seconds(5));
    }

    // After finish(): the program has ended, so the line holds everything
    // it ever sent; true when that is no further byte.
    bool sent_nothing_more()
    {
        return modem.command(std::chrono::milliseconds(200)).empty() && modem.pending().empty();
    }

    qbsim::Modem modem{false};
    std::unique_ptr<Segment> segment;
    ResultPipe pipe;
    std::unique_ptr<Process> proc;
    Clock::time_point started;
};

std::vector<uint8_t> fast(const std::string &node)
{
    return fast_image(node);
}

// True when every piece occurs in text, in this order.
testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &pieces)
{
    size_t at = 0;
    for (const auto &piece : pieces) {
        size_t found = text.find(piece, at);
        if (found == std::string::npos)
            return testing::AssertionFailure() << "missing \"" << piece << "\" after offset " << at << " in\n" << text;
        at = found + piece.size();
    }
    return testing::AssertionSuccess();
}

std::vector<uint32_t> words_of(const std::string &text)
{
    std::vector<uint32_t> words((text.size() + 3) / 4, 0);
    for (size_t i = 0; i < text.size(); i++)
        words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * (i % 4));
    return words;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ModemcheckTest : public testing::Test {
protected:
    void SetUp() override { QB_NEED_SANDBOX(); }
};

} // namespace

TEST_F(ModemcheckTest, FullRunReportsTheLevelCallsAndHangsUp)
{
    ModemRun run(fast);
    run.greet();
    // The command and its carriage return, 7 bytes, and nothing else.
    EXPECT_EQ(run.modem.command(), "AT+CSQ\r");
    EXPECT_EQ(run.modem.pty().read(std::chrono::milliseconds(300)), "");
    EXPECT_EQ(run.modem.pending(), "");
    run.modem.say(csq_answer);
    EXPECT_EQ(run.modem.command(), "ATD13800138000;\r");
    run.modem.say("\r\nOK\r\n");
    EXPECT_EQ(run.modem.command(), "AT+CHUP\r");
    run.finish();

    EXPECT_EQ(run.proc->exit_code(), 0);
    EXPECT_EQ(run.pipe.lines(), (std::vector<std::string>{"7 0 single level=-73 dB", "7 0 test done"}));
    EXPECT_EQ(run.proc->err(), "");
    const std::string out = run.proc->out();
    EXPECT_TRUE(in_order(out, {msg + "2g tester\n", msg + "device_node=" + run.modem.node() + "\n",
                               msg + "sleep 0 s to wait for hardware ready\n", msg + "prepare to readline\n",
                               msg + "readline count=7\n", msg + "modemcheck dump readline: \n\nRDY\n\n\n",
                               msg + "prepare to readline\n",
                               msg + "modemcheck AT+CSQ readline: " + csq_read + "\n",
                               msg + "p_cur= 20,99\n\n\n\nOK\n\n\n", msg + "sl=-73\n", msg + "single level=-73\n",
                               msg + "modemcheck ATD readline: \n\nOK\n\n\n"}));
    EXPECT_EQ(count_of(out, "quillbench(warn)"), 0u);
}

TEST_F(ModemcheckTest, LevelsAtTheEndsOfTheScaleAreReportedAndTheCallGoesOn)
{
    const std::pair<std::string, std::string> cases[] = {{"0,0", "-113"}, {"99,99", "85"}};
    for (const auto &[numbers, level] : cases) {
        ModemRun run(fast);
        run.query("\r\n+CSQ: " + numbers + "\r\n\r\nOK\r\n");
        EXPECT_EQ(run.modem.command(), "ATD13800138000;\r") << numbers;
        run.modem.say("\r\nOK\r\n");
        run.finish();
        EXPECT_EQ(run.proc->exit_code(), 0) << numbers;
        EXPECT_EQ(run.pipe.lines(),
                  (std::vector<std::string>{"7 0 single level=" + level + " dB", "7 0 test done"}));
        EXPECT_NE(run.proc->out().find(msg + "sl=" + level + "\n"), std::string::npos) << numbers;
    }
}

TEST_F(ModemcheckTest, AnswersWithoutASignalNumberGiveNoLevel)
{
    // ERROR has no "+CSQ:" at all; the failure shows only as the printed answer.
    ModemRun run(fast);
    run.query("\r\nERROR\r\n");
    run.finish();
    EXPECT_TRUE(run.sent_nothing_more()); // no dial
    EXPECT_EQ(run.proc->exit_code(), 255);
    EXPECT_EQ(run.pipe.lines(), std::vector<std::string>{"7 1 can't get single level"});
    EXPECT_EQ(run.proc->err(), "");
    EXPECT_NE(run.proc->out().find(msg + "modemcheck AT+CSQ readline: \n\nERROR\n\n\n"), std::string::npos);
    EXPECT_EQ(count_of(run.proc->out(), "p_cur="), 0u);
}

TEST_F(ModemcheckTest, NoCarrierAfterTheDialMeansNoCall)
{
    ModemRun run(fast);
    run.query(csq_answer);
    EXPECT_EQ(run.modem.command(), "ATD13800138000;\r");
    run.modem.say("\r\nNO CARRIER\r\n");
    run.finish();
    EXPECT_TRUE(run.sent_nothing_more()); // no hang-up
    EXPECT_EQ(run.proc->exit_code(), 255);
    EXPECT_EQ(run.pipe.lines(), (std::vector<std::string>{"7 0 single level=-73 dB", "7 1 can't make a call!"}));
    EXPECT_EQ(run.proc->err(), "");
    EXPECT_NE(run.proc->out().find(msg + "modemcheck ATD readline: \n\nNO CARRIER\n\n\n"), std::string::npos);
}

TEST_F(ModemcheckTest, ALineThatEndsAfterTheDialIsReadThreeTimesWithPauses)
{
    ModemRun run(fast);
    run.query(csq_answer);
    EXPECT_EQ(run.modem.command(), "ATD13800138000;\r");
    auto dialled = Clock::now();
    run.modem.hang_up();
    run.finish();
    // 1 s before the first read, 2 s after each of the three.
    EXPECT_GE(seconds_since(dialled), 6.5);
    EXPECT_EQ(run.proc->exit_code(), 255);
    EXPECT_EQ(run.pipe.lines(), (std::vector<std::string>{"7 0 single level=-73 dB", "7 1 can't make a call!"}));
    EXPECT_EQ(run.proc->err(), err + "ATchannel: EOF reached\n" + err + "ATchannel: EOF reached\n" + err +
                                   "ATchannel: EOF reached\n" + err + "modemcheck:no correct response for the ATD\n");
    const std::string out = run.proc->out();
    EXPECT_EQ(count_of(out, "readline count=0\n"), 3u);
    // The previous response is what the buffer still holds.
    EXPECT_NE(out.find(msg + "modemcheck ATD readline: " + csq_read + "\n"), std::string::npos);
}

TEST_F(ModemcheckTest, WithoutMainKey2gEverySettingFallsBackWithAWarning)
{
    // Settings under another main key are not taken; /dev/ttyUSB0 does not exist here.
    ModemRun run([](const std::string &node) {
        return qbscript::ImageBuilder()
            .main_key("3g")
            .text("device_node", node)
            .text("call_number", "555")
            .word("setup_delay", 0)
            .word("call_time", 0)
            .build();
    });
    run.finish();
    EXPECT_EQ(run.proc->exit_code(), 255);
    EXPECT_TRUE(in_order(run.proc->out(), {msg + "2g tester\n" + four_warnings}));
    EXPECT_EQ(run.proc->err(), err + "modemcheck:open device error\n" + err + "set tty attr fail\n");
    EXPECT_EQ(run.pipe.lines(), std::vector<std::string>{"7 1 can't get single level"});
}

TEST_F(ModemcheckTest, AnUnattachableImageRunsOnTheDefaults)
{
    // The one slow case: the default 5 s set-up delay and 30 s call, on the
    // default node.
    ModemRun run("2147483000", "/dev/ttyUSB0");
    run.greet();
    auto configured = Clock::now();
    ASSERT_EQ(run.modem.command(), "AT+CSQ\r");
    EXPECT_GE(seconds_since(configured), 4.5);
    run.modem.say(csq_answer);
    EXPECT_EQ(run.modem.command(), "ATD10086;\r");
    run.modem.say("\r\nOK\r\n");
    auto answered = Clock::now();
    EXPECT_EQ(run.modem.command(std::chrono::seconds(45)), "AT+CHUP\r");
    EXPECT_GE(seconds_since(answered), 29.0);
    run.finish();
    EXPECT_EQ(run.proc->exit_code(), 0);
    EXPECT_EQ(run.pipe.lines(), (std::vector<std::string>{"7 0 single level=-73 dB", "7 0 test done"}));
    EXPECT_EQ(run.proc->err(), err + "script: attach the share memory segment failed(Invalid argument)\n");
    EXPECT_TRUE(in_order(run.proc->out(), {four_warnings, msg + "sleep 5 s to wait for hardware ready\n"}));
}

TEST_F(ModemcheckTest, ASetupDelayOfAnUndeliveredTypeIsZeroWithoutAWarning)
{
    ModemRun run([](const std::string &node) {
        return qbscript::ImageBuilder()
            .main_key("2g")
            .text("device_node", node)
            .text("call_number", "112")
            .raw("setup_delay", 3, 1, {7})
            .word("call_time", 0)
            .build();
    });
    run.greet();
    auto configured = Clock::now();
    ASSERT_EQ(run.modem.command(), "AT+CSQ\r");
    EXPECT_LT(seconds_since(configured), 6.0); // well short of the 7 s the word would give
    run.modem.say(csq_answer);
    EXPECT_EQ(run.modem.command(), "ATD112;\r");
    run.modem.say("OK\r\n");
    run.finish();
    EXPECT_EQ(run.proc->exit_code(), 0);
    const std::string out = run.proc->out();
    EXPECT_EQ(count_of(out, "quillbench(warn)"), 0u);
    EXPECT_TRUE(in_order(out, {"quillbench(debug): script_fetch: L167 fix me\n",
                               msg + "sleep 0 s to wait for hardware ready\n"}));
}

TEST_F(ModemcheckTest, TextsThatFillTheirDestinationEndInsideIt)
{
    // 256 characters of node path and 128 digits, with no NUL among the words.
    const std::string dir = "/tmp/" + std::string(200, 'd');
    const std::string node_text = dir + "/" + std::string(50, 'n');
    const std::string number_text(128, '9');
    // The program opens the first 255 characters.
    ModemRun run([&](const std::string &) {
        return qbscript::ImageBuilder()
            .main_key("2g")
            .raw("device_node", 2, 64, words_of(node_text))
            .raw("call_number", 2, 32, words_of(number_text))
            .word("setup_delay", 0)
            .word("call_time", 0)
            .build();
    }, node_text.substr(0, 255));
    run.query(csq_answer);
    EXPECT_EQ(run.modem.command(), "ATD" + std::string(127, '9') + ";\r");
    run.modem.say("\r\nOK\r\n");
    run.finish();
    EXPECT_EQ(run.proc->exit_code(), 0);
    EXPECT_NE(run.proc->out().find(msg + "device_node=" + node_text.substr(0, 255) + "\n"), std::string::npos);
}

TEST_F(ModemcheckTest, ASilentModemEndsTheRunAfterTwoBoundedReads)
{
    ModemRun run(fast);
    ASSERT_TRUE(run.modem.wait_configured());
    // The dump read gives up after 10 s; the command still goes out.
    EXPECT_EQ(run.modem.command(std::chrono::seconds(20)), "AT+CSQ\r");
    run.finish();
    double took = seconds_since(run.started);
    EXPECT_GE(took, 20.0);
    EXPECT_LT(took, 40.0);
    EXPECT_EQ(run.proc->exit_code(), 255);
    EXPECT_EQ(run.pipe.lines(), std::vector<std::string>{"7 1 can't get single level"});
    const std::string timed_out = err + "ATchannel: read error Connection timed out\n";
    EXPECT_EQ(run.proc->err(),
              timed_out + timed_out + err + "modemcheck:no correct response for the AT+CSQ\n");
    EXPECT_EQ(count_of(run.proc->out(), "readline count=-1\n"), 2u);
}

TEST_F(ModemcheckTest, ThreeArgumentsOrFewerStopBeforeTheChannelIsOpened)
{
    for (auto argv : {std::vector<std::string>{program("modemcheck"), "1", "2"},
                      std::vector<std::string>{program("modemcheck")}}) {
        RunResult r = run(argv);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err, err + program("modemcheck") + ": invalid parameter, #" + std::to_string(argv.size()) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists("/tmp/cmd_pipe"));
    }
}
