// Layout of the script image, shared by the reader and the writer. The image
// is a run of 32-bit words; every position in it is a word offset.
//
//   word 0        main key count (signed)
//   words 1..3    version numbers
//   word 4...     main key table, 10 words per entry:
//                   name (8 words), sub key count, sub key table offset
//   anywhere      sub key tables, 10 words per entry:
//                   name (8 words), value offset, pattern (type << 16 | words)
//   anywhere      values
#pragma once

#include <cstddef>
#include <cstdint>

namespace script_format {

constexpr uint32_t header_words = 4;
constexpr uint32_t entry_words = 10;
constexpr uint32_t name_bytes = 32;
constexpr uint32_t name_compare = 31; // characters that take part in a lookup

constexpr uint32_t entry_name = 0;      // word index inside an entry
constexpr uint32_t mainkey_subcnt = 8;
constexpr uint32_t mainkey_table = 9;
constexpr uint32_t subkey_offset = 8;
constexpr uint32_t subkey_pattern = 9;

constexpr uint16_t type_word = 1;
constexpr uint16_t type_text = 2;
constexpr uint16_t type_fixme = 4;

constexpr uint16_t pattern_type(uint32_t pattern) { return static_cast<uint16_t>(pattern >> 16); }
constexpr uint16_t pattern_words(uint32_t pattern) { return static_cast<uint16_t>(pattern & 0xffff); }
constexpr uint32_t make_pattern(uint16_t type, uint16_t words) { return static_cast<uint32_t>(type) << 16 | words; }

// Word offset of main key entry i.
constexpr uint64_t mainkey_entry(uint64_t i) { return header_words + entry_words * i; }
// Word offset of entry j of the sub key table at word offset table.
constexpr uint64_t subkey_entry(uint64_t table, uint64_t j) { return table + entry_words * j; }

// True when words [offset, offset + count) lie inside an image of
// total_words whole words. Computed in 64 bits, so offsets and counts taken
// from a damaged image cannot wrap around.
constexpr bool span_inside(uint64_t total_words, uint64_t offset, uint64_t count)
{
    return offset <= total_words && count <= total_words - offset;
}

} // namespace script_format
