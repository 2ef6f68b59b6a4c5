/*
 * Finds the board's serial number, checks it against a narrow alphabet, and makes run ids.
 * find_board_serial tries the plan's serial_file, then the device tree, then cpuinfo, and stops at
 * the first one giving a value that is neither blank nor all zeros. found records that source and
 * checks the value with serial_error, so a bad serial stops the search instead of falling through
 * to the next source. new_run_id does not depend on any of this.
 */
#include "board_identity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/random.h>
#include <ctime>
#include <cstdint>
#include <unistd.h>

#include "lib/lib.h"

namespace quillbench {

namespace {

// A serial as a file holds it, without the white space and NULs around it
// (the device tree ends its strings with a NUL, sysfs files with a line
// feed); empty when it is only zeros.
std::string serial_of(const std::string &raw)
{
    const char *blank = " \t\r\n\v\f";
    std::string text = raw;
    // Everything after the first NUL is dropped before trimming, so a device-tree "ABC\0" becomes
    // "ABC".
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos)
        return "";
    text = text.substr(first, text.find_last_not_of(blank) - first + 1);
    // An all-zero serial such as "0000" counts as none, so the search goes on to the next source.
    if (text.find_first_not_of('0') == std::string::npos)
        return "";
    return text;
}

bool read_whole(const std::string &path, std::string &out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    out = text.str();
    return true;
}

// The value of the "Serial : ..." line of /proc/cpuinfo (ARM boards).
std::string cpuinfo_serial(const std::string &cpuinfo)
{
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Serial", 0) != 0)
            continue;
        size_t colon = line.find(':');
        // The key must be "Serial", then only blanks, then the colon. "Serial\t: 1234" matches,
        // but "SerialNo : x" does not, because position 6 holds 'N' and not the colon.
        if (colon != std::string::npos && line.find_first_not_of(" \t", 6) == colon)
            return serial_of(line.substr(colon + 1));
    }
    return "";
}

// The serial found, checked; false (and said) when it is not one.
bool found(BoardIdentity &board, const char *from, const std::string &where)
{
    board.serial_from = from;
    std::string why = serial_error(board.serial);
    if (why.empty())
        return true;
    fprintf(stderr, "quillbench: the board's serial in %s is not usable: %s; nothing was run\n", where.c_str(), why.c_str());
    return false;
}

} // namespace

bool find_board_serial(const Plan &plan, BoardIdentity &board)
{
    std::string text;
    // An unreadable serial_file is reported but is not fatal. Like a blank or all-zero one, it
    // lets the search continue with the kernel's sources.
    if (!plan.serial_file.empty()) {
        if (!read_whole(plan.serial_file, text))
            fprintf(stderr, "quillbench: can't read the board's serial_file %s(%s)\n", plan.serial_file.c_str(), strerror(errno));
        else if (!(board.serial = serial_of(text)).empty())
            return found(board, "serial_file", plan.serial_file);
    }
    if (read_whole("/proc/device-tree/serial-number", text) && !(board.serial = serial_of(text)).empty())
        return found(board, "device-tree", "/proc/device-tree/serial-number");
    if (read_whole("/proc/cpuinfo", text) && !(board.serial = cpuinfo_serial(text)).empty())
        return found(board, "cpuinfo", "/proc/cpuinfo");
    // No source gave a serial: whatever the caller left in board.serial is cleared, and the run
    // goes on without one (true).
    board.serial.clear();
    return true;
}

std::string serial_error(const std::string &serial)
{
    // shown quotes the serial as visible_text and first_columns with 80 make it. It adds "..."
    // inside the quotes when the serial itself has more than 80 bytes.
    auto shown = [&] { return "\"" + first_columns(visible_text(serial), 80) + (serial.size() > 80 ? "...\"" : "\""); };
    if (serial.empty())
        return "a serial is 1 to 64 letters, digits and . _ - : / +; this one is empty";
    // Characters are checked before length, so a 70-character serial with a space at position 3 is
    // reported for the space. Positions count from 1.
    for (size_t i = 0; i < serial.size(); i++) {
        unsigned char c = static_cast<unsigned char>(serial[i]);
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        // Not strchr: it would find a NUL byte in the list's own end.
        if (letter || digit || c == '.' || c == '_' || c == '-' || c == ':' || c == '/' || c == '+')
            continue;
        // A printable character is quoted as itself, as in "';' at position 2". Any other goes
        // through visible_text, and a space is named "a space".
        std::string what = c > ' ' && c < 0x7f ? "'" + std::string(1, static_cast<char>(c)) + "'"
                                                : visible_text(std::string(1, static_cast<char>(c)));
        if (c == ' ')
            what = "a space";
        return "the serial " + shown() + " has " + what + " at position " + std::to_string(i + 1) +
               "; a serial is 1 to 64 letters, digits and . _ - : / +";
    }
    if (serial.size() > max_serial_length)
        return "the serial " + shown() + " has " + std::to_string(serial.size()) +
               " characters; a serial is 1 to 64 letters, digits and . _ - : / +";
    // A leading '-' is checked last, after the alphabet and the length: "-abc" is refused because
    // it starts with '-'.
    if (serial[0] == '-')
        return "the serial " + shown() + " starts with '-'; a serial is 1 to 64 letters, digits and . _ - : / +, not starting with '-'";
    return "";
}

std::string new_run_id()
{
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop asks again for the rest. EINTR
    // retries; any other error, or a return of zero, ends the loop.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Any shortfall throws away the partial random bytes, and all 16 bytes are refilled from the
    // clock-seeded generator.
    if (got < sizeof bytes) {
        // No entropy to be had (a kernel without getrandom): the clock and
        // the pid, spread over the bytes, still keep two runs apart.
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // The seed is the nanoseconds since the epoch, with the pid shifted into the top bits; the
        // product wraps modulo 2^64.
        uint64_t state = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
        state ^= static_cast<uint64_t>(getpid()) << 40;
        for (size_t i = 0; i < sizeof bytes; i++) {
            state += 0x9e3779b97f4a7c15u; // splitmix64
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
            bytes[i] = static_cast<unsigned char>(z ^ (z >> 31));
        }
    }
    // The version nibble and variant bits are forced to give the UUID version 4 form. A byte 6 of
    // 0xff becomes 0x4f, and a byte 8 of 0xff becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // the RFC 4122 variant
    // 32 hex digits, 4 hyphens and the NUL fill exactly 37 bytes.
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
             bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
             bytes[13], bytes[14], bytes[15]);
    return text;
}

} // namespace quillbench
