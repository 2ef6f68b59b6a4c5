/*
 * Collects main keys and their sub keys in memory, then lays them out as one little-endian image
 * in build; place_in_segment copies a built image into a new System V segment. get_word, put_word
 * and the offset helpers let a caller reach single fields of a built image by word offset.
 * dump_image walks an image of any size and turns each header field, main key, sub key and value
 * into a line of text, checking every table and value against the image size before reading it.
 */
#include "script_writer.h"

#include "script_format.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/shm.h>

using namespace script_format;

namespace qbscript {

namespace {

// The 31-character limit means put_name copies at most 31 bytes into the zeroed 32-byte field, so
// the field's last byte always stays NUL.
void check_name(const std::string &name)
{
    if (name.size() > name_compare)
        throw std::invalid_argument("script image name longer than 31 characters: " + name);
}

// The image's words are little-endian whatever the host's order: these two
// are the only places that know.
uint32_t le_word(const uint8_t *p)
{
    // Byte 0 is the lowest: bytes 01 02 03 04 give 0x04030201.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put_le(std::vector<uint8_t> &image, size_t word_offset, uint32_t value)
{
    // No bounds check: the image must already reach word_offset, which build and put_word ensure
    // before calling.
    uint8_t *p = image.data() + word_offset * 4;
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_name(std::vector<uint8_t> &image, size_t word_offset, const std::string &name)
{
    // Relies on the image being zero-filled and on check_name having capped the name at 31 bytes.
    memcpy(image.data() + word_offset * 4, name.data(), name.size()); // rest stays NUL
}

} // namespace

ImageBuilder &ImageBuilder::version(int major, int minor, int patch)
{
    version_[0] = major;
    version_[1] = minor;
    version_[2] = patch;
    return *this;
}

ImageBuilder &ImageBuilder::main_key(const std::string &name)
{
    check_name(name);
    // Duplicate main key names are not refused.
    mains_.push_back({name, {}});
    return *this;
}

void ImageBuilder::add(const std::string &sub_key, uint16_t type, uint16_t word_count, std::vector<uint32_t> words)
{
    check_name(sub_key);
    if (mains_.empty())
        throw std::invalid_argument("script image sub key before any main key: " + sub_key);
    // words is stored as given; word_count goes only into the pattern.
    mains_.back().subs.push_back({sub_key, make_pattern(type, word_count), std::move(words)});
}

ImageBuilder &ImageBuilder::word(const std::string &sub_key, int32_t value)
{
    add(sub_key, type_word, 1, {static_cast<uint32_t>(value)});
    return *this;
}

ImageBuilder &ImageBuilder::text(const std::string &sub_key, const std::string &text)
{
    // One word more than the whole words the text fills: "abc" gives 1 word ending in NUL, and
    // "abcd" gives 2 words whose second is all NUL.
    size_t n = text.size() / 4 + 1;
    // The word count must fit the 16-bit half of the pattern.
    if (n > 0xffff)
        throw std::invalid_argument("script image text longer than 65535 words: " + sub_key);
    std::vector<uint8_t> bytes(n * 4, 0);
    memcpy(bytes.data(), text.data(), text.size());
    std::vector<uint32_t> words(n);
    // Packing through le_word keeps the text bytes in order in the image on any host.
    for (size_t i = 0; i < n; i++)
        words[i] = le_word(&bytes[4 * i]);
    add(sub_key, type_text, static_cast<uint16_t>(n), std::move(words));
    return *this;
}

ImageBuilder &ImageBuilder::raw(const std::string &sub_key, uint16_t type, uint16_t word_count,
                                const std::vector<uint32_t> &words)
{
    // build copies words.size() words, so the pattern's count may claim more or fewer words than
    // are stored.
    add(sub_key, type, word_count, words);
    return *this;
}

// Layout: header, main key table, then each main key's sub key table
// followed by that table's values.
std::vector<uint8_t> ImageBuilder::build() const
{
    // One main key with two word sub keys: 4 header words plus 10 for the main table, 20 for the
    // sub table and 2 values gives 36 words, or 144 bytes.
    size_t total = mainkey_entry(mains_.size());
    for (const Main &m : mains_) {
        total += entry_words * m.subs.size();
        for (const Sub &s : m.subs)
            total += s.words.size();
    }
    std::vector<uint8_t> image(total * 4, 0);
    put_le(image, 0, static_cast<uint32_t>(mains_.size()));
    for (int v = 0; v < 3; v++)
        put_le(image, 1 + v, static_cast<uint32_t>(version_[v]));

    // at is the next free word; sub tables and values start right after the main key table.
    size_t at = mainkey_entry(mains_.size());
    for (size_t i = 0; i < mains_.size(); i++) {
        const Main &m = mains_[i];
        size_t entry = mainkey_entry(i);
        put_name(image, entry + entry_name, m.name);
        put_le(image, entry + mainkey_subcnt, static_cast<uint32_t>(m.subs.size()));
        put_le(image, entry + mainkey_table, static_cast<uint32_t>(at));
        size_t table = at;
        // Advancing at past the whole sub table first makes this key's values follow its table.
        at += entry_words * m.subs.size();
        for (size_t j = 0; j < m.subs.size(); j++) {
            const Sub &s = m.subs[j];
            size_t sub = subkey_entry(table, j);
            put_name(image, sub + entry_name, s.name);
            // Each value is written at at, which moves on by its word count; a sub key with no
            // words points at whatever comes next.
            put_le(image, sub + subkey_offset, static_cast<uint32_t>(at));
            put_le(image, sub + subkey_pattern, s.pattern);
            for (uint32_t w : s.words)
                put_le(image, at++, w);
        }
    }
    return image;
}

int place_in_segment(const std::vector<uint8_t> &image, int mode)
{
    // Each call makes a new segment, and the mode is cut to its permission bits.
    int id = shmget(IPC_PRIVATE, image.size(), IPC_CREAT | (mode & 0777));
    if (id < 0)
        return -1;
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        int err = errno;
        // Removing the segment could overwrite errno, so the shmat error is saved and restored.
        shmctl(id, IPC_RMID, nullptr);
        errno = err;
        return -1;
    }
    memcpy(addr, image.data(), image.size());
    shmdt(addr);
    return id;
}

uint32_t get_word(const std::vector<uint8_t> &image, size_t word_offset)
{
    if (!span_inside(image.size() / 4, word_offset, 1))
        return 0;
    return le_word(image.data() + word_offset * 4);
}

void put_word(std::vector<uint8_t> &image, size_t word_offset, uint32_t value)
{
    // The image grows with zero words: offset 50 on a 144-byte image resizes it to 204 bytes.
    if (image.size() < (word_offset + 1) * 4)
        image.resize((word_offset + 1) * 4, 0);
    put_le(image, word_offset, value);
}

size_t mainkey_entry_offset(size_t index)
{
    return mainkey_entry(index);
}

size_t subkey_entry_offset(const std::vector<uint8_t> &image, size_t main_index, size_t sub_index)
{
    // The table offset is read from the image, so a main key outside it gives a table at 0.
    return subkey_entry(get_word(image, mainkey_entry(main_index) + mainkey_table), sub_index);
}

// ---- dump ------------------------------------------------------------------

namespace {

// words is size / 4; trailing bytes past the last whole word are ignored, and out collects every
// line.
struct Dumper {
    const uint8_t *data;
    size_t size;
    uint64_t words;
    std::string out;

    // Does no bounds check; every caller first tests the offset against words.
    uint32_t word(uint64_t offset) const { return le_word(data + offset * 4); }

    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf cuts a line longer than 511 characters.
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        out += buf;
        out += '\n';
    }

    // A name field shown as a quoted text of at most 32 bytes, with
    // unprintable bytes escaped.
    std::string name(uint64_t offset) const
    {
        std::string s = "\"";
        // Stops at the first NUL or after 32 bytes, whichever comes first.
        for (size_t k = 0; k < name_bytes; k++) {
            unsigned char c = data[offset * 4 + k];
            if (c == 0)
                break;
            s += quoted_char(c);
        }
        return s + "\"";
    }

    static std::string quoted_char(unsigned char c)
    {
        if (c == '"' || c == '\\')
            return std::string("\\") + char(c);
        // Printable ASCII stays as is; any other byte becomes \x and two hex digits, so 0x0a
        // prints as \x0a.
        if (c >= 0x20 && c < 0x7f)
            return std::string(1, char(c));
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        return buf;
    }

    void value(uint32_t offset, uint32_t pattern)
    {
        uint16_t type = pattern_type(pattern);
        uint16_t count = pattern_words(pattern);
        if (type == type_word) {
            if (!span_inside(words, offset, 1))
                return line("      value @%u outside the image", offset);
            return line("      word %d (0x%08x)", static_cast<int>(word(offset)), word(offset));
        }
        if (type == type_text) {
            if (count == 0)
                return line("      text \"\" (0 words)");
            if (offset >= words)
                return line("      text @%u outside the image", offset);
            // A text running past the end of the image is shortened to the words that remain, and
            // it also ends at its first NUL.
            uint64_t n = count;
            bool cut = n > words - offset;
            if (cut)
                n = words - offset;
            std::string s = "\"";
            for (uint64_t k = 0; k < n * 4; k++) {
                unsigned char c = data[offset * 4 + k];
                if (c == 0)
                    break;
                s += quoted_char(c);
            }
            // s already holds the opening quote; the format adds the closing one.
            return line("      text %s\"%s", s.c_str(), cut ? " (cut at the end of the image)" : "");
        }
        // Other types are described but not read.
        line("      type %u, %u words @%u (not delivered)", type, count, offset);
    }
};

} // namespace

std::string dump_image(const uint8_t *data, size_t size)
{
    Dumper d{data, size, size / 4, {}};
    d.line("size %zu bytes", size);
    // Fewer than 4 whole words leave no header to read.
    if (d.words < header_words) {
        d.line("header cut short");
        return d.out;
    }
    // The count is signed, so a count with the top bit set is negative and the loop does not run.
    int count = static_cast<int>(d.word(0));
    d.line("version %d.%d.%d", static_cast<int>(d.word(1)), static_cast<int>(d.word(2)), static_cast<int>(d.word(3)));
    d.line("main keys %d", count);
    for (int i = 0; i < count; i++) {
        uint64_t entry = mainkey_entry(static_cast<uint64_t>(i));
        // Later main key entries lie even further out, so the walk stops here.
        if (!span_inside(d.words, entry, entry_words)) {
            d.line("main key %d: outside the image", i);
            break;
        }
        int subcnt = static_cast<int>(d.word(entry + mainkey_subcnt));
        uint32_t table = d.word(entry + mainkey_table);
        d.line("[%s] %d sub keys @%u", d.name(entry).c_str(), subcnt, table);
        for (int j = 0; j < subcnt; j++) {
            uint64_t sub = subkey_entry(table, static_cast<uint64_t>(j));
            // The sub key table offset comes from the image, so each entry is checked before it is
            // read.
            if (!span_inside(d.words, sub, entry_words)) {
                d.line("  sub key %d: outside the image", j);
                break;
            }
            uint32_t pattern = d.word(sub + subkey_pattern);
            d.line("  %s type %u words %u @%u", d.name(sub).c_str(), pattern_type(pattern), pattern_words(pattern),
                   d.word(sub + subkey_offset));
            d.value(d.word(sub + subkey_offset), pattern);
        }
    }
    return d.out;
}

} // namespace qbscript
