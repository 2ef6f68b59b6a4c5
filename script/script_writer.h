// Builds script images (for front ends and tests) and prints them as text
// (for operators). Together with the reader this is the only code that
// knows the image layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qbscript {

class ImageBuilder {
public:
    ImageBuilder &version(int major, int minor, int patch);
    // Starts a main key; the sub keys that follow go under it.
    ImageBuilder &main_key(const std::string &name);
    // A single-word value (type 1).
    ImageBuilder &word(const std::string &sub_key, int32_t value);
    // A text value (type 2), NUL-padded to whole words, always with at
    // least one NUL.
    ImageBuilder &text(const std::string &sub_key, const std::string &text);
    // Any type and word count with the given words, for tests; word_count
    // need not match words.size().
    ImageBuilder &raw(const std::string &sub_key, uint16_t type, uint16_t word_count,
                      const std::vector<uint32_t> &words);
    // The whole image, little-endian words.
    std::vector<uint8_t> build() const;

    // Names longer than 31 characters, sub keys before any main key and
    // texts of more than 65535 words are refused with std::invalid_argument.

private:
    struct Sub {
        std::string name;
        uint32_t pattern;
        std::vector<uint32_t> words;
    };
    struct Main {
        std::string name;
        std::vector<Sub> subs;
    };
    void add(const std::string &sub_key, uint16_t type, uint16_t word_count, std::vector<uint32_t> words);

    int version_[3] = {0, 0, 0};
    std::vector<Main> mains_;
};

// Places an image in a new private segment (mode 0600 by default); returns
// the shmid or -1 (errno set).
int place_in_segment(const std::vector<uint8_t> &image, int mode = 0600);

// Word access to an image in bytes, for tests that damage an image on
// purpose; get_word gives 0 past the end, put_word grows the image.
uint32_t get_word(const std::vector<uint8_t> &image, size_t word_offset);
void put_word(std::vector<uint8_t> &image, size_t word_offset, uint32_t value);
// Word offsets of the fields a test may want to damage.
size_t mainkey_entry_offset(size_t index);
size_t subkey_entry_offset(const std::vector<uint8_t> &image, size_t main_index, size_t sub_index);

// The image as text, one line per header field, main key and sub key.
// Tables and values outside the size are reported, never read.
std::string dump_image(const uint8_t *data, size_t size);

} // namespace qbscript
