/*
 * Turns raw text from the test programs into printable UTF-8 and measures it, formats numbers,
 * seconds, signals and run-rule sets for people, and computes SHA-256 digests without outside
 * libraries. visible_text walks its input with printable_sequence, which accepts one well-formed
 * printable UTF-8 character at a time; every byte it rejects is written as \xNN, and the walk
 * resumes at the next byte. text_columns and first_columns count characters by skipping UTF-8
 * continuation bytes, so they count right only on valid UTF-8 such as visible_text's output.
 * rules_of_text and rules_text convert between rule numbers and a mask in which rule N is bit N -
 * 1.
 */
#include "lib.h"

#include <cmath>
#include <csignal>

#include <cstdint>
#include <cstdio>

namespace quillbench {

namespace {

// Length of the well-formed, printable UTF-8 sequence at s[i], or 0.
size_t printable_sequence(const std::string &s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // Printable ASCII is a single byte; other C0 bytes, DEL, stray continuation bytes and leads
    // from 0xf5 up fall through to the else below and give 0.
    if (c >= 0x20 && c < 0x7f)
        return 1;
    size_t n;
    uint32_t cp;
    // Leads 0xc0 and 0xc1 are left out because they could only begin overlong two-byte forms.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected: its lead byte is escaped, then each
    // continuation byte after it is escaped on its own.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (byte(i + k) & 0x3f);
    }
    // Two-byte overlong forms were already excluded by the lead byte; three- and four-byte ones
    // are caught by value, e.g. E0 80 80 decodes to 0, below 0x800.
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    bool bad = overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff ||
               (cp >= 0x80 && cp <= 0x9f);
    return bad ? 0 : n;
}

} // namespace

std::string visible_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // Tab is the only control character let through.
        size_t n = text[i] == '\t' ? 1 : printable_sequence(text, i);
        if (n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            char hex[5];
            // Only the first byte is escaped and i moves on by one, so the bytes after it are
            // tested afresh: C3 41 gives "\xc3" followed by "A".
            snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += hex;
            i++;
        }
    }
    return out;
}

size_t text_columns(const std::string &text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xc0) != 0x80 ? 1 : 0;
    return n;
}

std::string first_columns(const std::string &text, size_t columns)
{
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); i++) {
        // seen++ == columns fires at the lead byte of character columns + 1, so the cut falls
        // before it and no character is split: "aéb" with columns 2 cuts at index 3, giving "aé".
        // With fewer characters the whole text comes back.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && seen++ == columns)
            return text.substr(0, i);
    }
    return text;
}

std::string sha256_hex(const std::string &bytes)
{
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The copy is padded with a 0x80 byte, zeros up to 56 mod 64, then the bit length as eight
    // big-endian bytes, giving whole 64-byte blocks: 55 input bytes make one block, 56 make two.
    std::string data = bytes;
    uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    data += static_cast<char>(0x80);
    while (data.size() % 64 != 56)
        data += '\0';
    for (int shift = 56; shift >= 0; shift -= 8)
        data += static_cast<char>(bits >> shift & 0xff);
    auto rotr = [](uint32_t x, int n) { return x >> n | x << (32 - n); };
    for (size_t block = 0; block < data.size(); block += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            const auto *p = reinterpret_cast<const unsigned char *>(data.data() + block + 4 * i);
            // Message words are read big-endian, as SHA-256 defines them.
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3;
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10;
            // Unsigned 32-bit sums wrap, which gives the modulo 2^32 addition the algorithm needs.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        uint32_t add[8] = {a, b, c, d, e, f, g, hh};
        for (int i = 0; i < 8; i++)
            h[i] += add[i];
    }
    char hex[65];
    for (int i = 0; i < 8; i++)
        snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return std::string(hex, 64);
}

std::string seconds_text(double seconds)
{
    char text[32];
    // %g keeps six significant digits, so 1234567 prints as 1.23457e+06.
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string replaced_all(std::string text, const std::string &mark, const std::string &with)
{
    // The next search starts after the inserted text, so a replacement that contains the mark is
    // not replaced again: replacing "a" with "aa" in "aa" gives "aaaa".
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

std::string number_text(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    if (v == 0)
        return "0";
    double a = std::fabs(v);
    char buf[64];
    // Whole numbers, and any magnitude from 1e15 up, print with no decimals.
    if (a >= 1e15 || v == std::round(v)) {
        snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    // Below 1, three significant digits.
    int decimals = a >= 1000 ? 0 : a >= 100 ? 1 : a >= 1 ? 2 : std::min(6, 2 - static_cast<int>(std::floor(std::log10(a))));
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string text = buf;
    // Trailing zeros are trimmed only after a point, because with 0 decimals, e.g. 1000.4 printing
    // as "1000", they belong to the integer part.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    // A tiny negative value can round away entirely: -0.0000001 prints "-0.000000", which trims to
    // "-0" and is returned as "0".
    return text == "-0" ? "0" : text;
}

std::string signal_name(int sig)
{
    static const struct {
        int number;
        const char *name;
    } names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
                 {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
                 {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
                 {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
                 {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"}};
    // A linear scan of the table; any number not in it, real-time signals included, gets "signal
    // N".
    for (const auto &entry : names) {
        if (entry.number == sig)
            return entry.name;
    }
    return "signal " + std::to_string(sig);
}

unsigned rules_of_text(const std::string &text)
{
    if (text == "nelson")
        return nelson_rules;
    if (text == "western-electric")
        return western_electric;
    unsigned rules = 0;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(',', start);
        // Every comma-separated part must be one digit from 1 to 8; an empty text, an empty part
        // as in "1,,2", or a trailing comma makes the whole result 0.
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.size() != 1 || part[0] < '1' || part[0] > '8')
            return 0;
        // Rule N sets bit N - 1, and a repeated rule sets the same bit again, so "1,1" equals "1".
        rules |= 1u << (part[0] - '1');
        if (end == std::string::npos)
            return rules;
        start = end + 1;
    }
}

std::string rules_text(unsigned rules)
{
    std::string out;
    // Rules come out in ascending order whatever order they were set in, bits above the eighth are
    // ignored and 0 gives "", so western_electric gives "1,2,5,6".
    for (int rule = 1; rule <= 8; rule++)
        if (rules & (1u << (rule - 1)))
            out += (out.empty() ? "" : ",") + std::to_string(rule);
    return out;
}

} // namespace quillbench
