// One input event record as the event node delivers it. The size, the
// decoding and the encoding of a record live here and nowhere else: the
// testers' loop reads exactly input_event_size bytes and hands them to
// decode_input_event; the simulated board and the tests make their records
// with encode_input_event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/input.h>

// Where the fields we use sit inside a record of `size` bytes. The time
// stamp comes first: two words of equal size (seconds, microseconds) that
// fill the bytes before the type.
struct input_event_layout {
    size_t size;
    size_t type_offset;  // 2 bytes, unsigned
    size_t code_offset;  // 2 bytes, unsigned
    size_t value_offset; // 4 bytes, signed
};

struct input_event_fields {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// The 32-bit ARM board: two 4-byte time stamp words, then type, code, value.
constexpr input_event_layout arm32_event_layout = {16, 8, 10, 12};

// This platform's struct input_event (24 bytes on a 64-bit host, where the
// kernel refuses reads smaller than that).
constexpr input_event_layout native_event_layout = {sizeof(struct input_event), offsetof(struct input_event, type),
                                                    offsetof(struct input_event, code),
                                                    offsetof(struct input_event, value)};

constexpr size_t input_event_size = native_event_layout.size;

#if defined(__arm__)
static_assert(sizeof(struct input_event) == 16, "the board delivers 16-byte event records");
static_assert(native_event_layout.type_offset == arm32_event_layout.type_offset &&
                  native_event_layout.code_offset == arm32_event_layout.code_offset &&
                  native_event_layout.value_offset == arm32_event_layout.value_offset,
              "event record fields where the board puts them");
#endif

// Decodes the little-endian fields of one record. Returns false, leaving
// `out` alone, when fewer than layout.size bytes are given.
bool decode_input_event(const unsigned char *bytes, size_t length, const input_event_layout &layout,
                        input_event_fields *out);

// Encodes the time stamp and the fields of one record, little-endian, into
// layout.size bytes at `bytes`.
void encode_input_event(const input_event_fields &fields, uint64_t sec, uint64_t usec,
                        const input_event_layout &layout, unsigned char *bytes);
