// modemcheck: the 2G modem test case. Reads its settings under main key
// "2g", asks the modem for the signal level, places a voice call, holds it
// and hangs up, reporting into the result channel.
#include "at_answer.h"
#include "at_channel.h"
#include "console.h"
#include "result_channel.h"
#include "script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char main_key[] = "2g";

// Seconds from the image; a negative count would sleep for ever.
void sleep_seconds(int seconds)
{
    if (seconds > 0)
        sleep(static_cast<unsigned>(seconds));
}

// Sends a command formed in a buffer of its own; a buffer that cannot be
// had counts as a failed send.
int send_formatted(const char *format, const char *arg)
{
    int len = snprintf(nullptr, 0, format, arg);
    if (len < 0)
        return -1;
    char *cmd = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (cmd == nullptr)
        return -1;
    snprintf(cmd, static_cast<size_t>(len) + 1, format, arg);
    int ret = writeline(cmd);
    free(cmd);
    return ret;
}

// Fetches a text setting into `words` (count words); a text that fills the
// whole destination is cut to end inside it.
int fetch_text(const char *sub_key, int *words, int count)
{
    int ret = script_fetch(main_key, sub_key, words, count);
    reinterpret_cast<char *>(words)[count * 4 - 1] = '\0';
    return ret;
}

} // namespace

int setup_2g_device(const char *path, int delay)
{
    if (open_at_channel(path) != 0)
        return 0;

    log_msg("sleep %d s to wait for hardware ready\n", delay);
    sleep_seconds(delay);

    readline();
    log_msg("modemcheck dump readline: %s\n", s_ATBuffer);

    if (writeline("AT+CSQ") != 0)
        return 0;
    sleep(1);

    if (readline() == nullptr) {
        log_error("modemcheck:no correct response for the AT+CSQ\n");
        return 0;
    }
    log_msg("modemcheck AT+CSQ readline: %s\n", s_ATBuffer);

    const char *p_cur = csq_text(s_ATBuffer);
    if (p_cur == nullptr)
        return 0;
    log_msg("p_cur=%s\n", p_cur);
    int level = csq_level(p_cur);
    log_msg("sl=%d\n", level);
    return level;
}

int call_number_2g_device(char *number)
{
    if (send_formatted("ATD%s;", number) != 0)
        return -1;
    sleep(1);

    bool answered = false;
    for (int tries = 0; tries < 3 && !answered; tries++) {
        if (readline() != nullptr)
            answered = true;
        else
            sleep(2);
    }
    log_msg("modemcheck ATD readline: %s\n", s_ATBuffer);
    if (!answered) {
        log_error("modemcheck:no correct response for the ATD\n");
        return -1;
    }
    return answer_has_ok(s_ATBuffer) ? 0 : -1;
}

int hangup_2g_device()
{
    return send_formatted("%s", "AT+CHUP") == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc <= 3) {
        log_error("%s: invalid parameter, #%d\n", argv[0], argc);
        return -1;
    }

    FILE *cmd_pipe = open_result_channel();
    int test_id = atoi(argv[3]);
    init_script(atoi(argv[2]));

    log_msg("2g tester\n");

    int device_node[64];
    if (fetch_text("device_node", device_node, 64) != 0) {
        log_warn("modemcheck:can't fetch device_node,set to /dev/ttyUSB0\n");
        strcpy(reinterpret_cast<char *>(device_node), "/dev/ttyUSB0");
    }
    const char *node = reinterpret_cast<const char *>(device_node);
    log_msg("device_node=%s\n", node);

    int call_number[32];
    if (fetch_text("call_number", call_number, 32) != 0) {
        log_warn("modemcheck:can't fetch call_number,set to 10086\n");
        strcpy(reinterpret_cast<char *>(call_number), "10086");
    }
    int setup_delay = 0;
    if (script_fetch(main_key, "setup_delay", &setup_delay, 1) != 0) {
        log_warn("modemcheck:can't fetch setup_delay,set to 5s\n");
        setup_delay = 5;
    }
    int call_time = 0;
    if (script_fetch(main_key, "call_time", &call_time, 1) != 0) {
        log_warn("modemcheck:can't fetch call_time,set to 30s\n");
        call_time = 30;
    }

    int level = setup_2g_device(node, setup_delay);
    if (level == 0) {
        result_fail_reason(cmd_pipe, test_id, "can't get single level");
        return -1;
    }
    log_msg("single level=%d\n", level);
    char text[64];
    snprintf(text, sizeof text, "single level=%d dB", level);
    result_report(cmd_pipe, test_id, text);

    if (call_number_2g_device(reinterpret_cast<char *>(call_number)) != 0) {
        result_fail_reason(cmd_pipe, test_id, "can't make a call!");
        return -1;
    }

    sleep_seconds(call_time);
    hangup_2g_device();
    result_report(cmd_pipe, test_id, "test done");
    return 0;
}
