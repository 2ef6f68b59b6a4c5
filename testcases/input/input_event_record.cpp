#include "input_event_record.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "event records are decoded as little-endian");

namespace {

uint32_t le_bytes(const unsigned char *p, size_t count)
{
    uint32_t v = 0;
    for (size_t i = count; i > 0; i--)
        v = (v << 8) | p[i - 1];
    return v;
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
