/*
 * Reads and writes the fields of an event record one byte at a time, least significant byte first,
 * at the offsets a layout gives. The same code therefore serves both the board's 16-byte records
 * and this platform's own struct input_event.
 */
#include "input_event_record.h"

#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "event records are decoded as little-endian");

namespace {

// Bytes are combined from the highest address down, so p[0] ends as the low byte: bytes 0x34 0x12
// with count 2 give 0x1234.
uint32_t le_bytes(const unsigned char *p, size_t count)
{
    uint32_t v = 0;
    for (size_t i = count; i > 0; i--)
        v = (v << 8) | p[i - 1];
    return v;
}

void put_le(unsigned char *p, uint64_t v, size_t count)
{
    for (size_t i = 0; i < count; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

bool decode_input_event(const unsigned char *bytes, size_t length, const input_event_layout &layout,
                        input_event_fields *out)
{
    if (bytes == nullptr || length < layout.size)
        return false;
    out->type = static_cast<uint16_t>(le_bytes(bytes + layout.type_offset, 2));
    out->code = static_cast<uint16_t>(le_bytes(bytes + layout.code_offset, 2));
    out->value = static_cast<int32_t>(le_bytes(bytes + layout.value_offset, 4));
    return true;
}

void encode_input_event(const input_event_fields &fields, uint64_t sec, uint64_t usec,
                        const input_event_layout &layout, unsigned char *bytes)
{
    // Each time word is half the bytes before the type: type offset 8 gives two 4-byte words, and
    // type offset 16 gives two 8-byte words.
    size_t time_word = layout.type_offset / 2;
    // Zeroing first clears any padding bytes between or after the fields.
    memset(bytes, 0, layout.size);
    put_le(bytes, sec, time_word);
    put_le(bytes + time_word, usec, time_word);
    put_le(bytes + layout.type_offset, fields.type, 2);
    put_le(bytes + layout.code_offset, fields.code, 2);
    put_le(bytes + layout.value_offset, static_cast<uint32_t>(fields.value), 4);
}
