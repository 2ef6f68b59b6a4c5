// Fuzzes modemcheck's handling of the modem's answers: the "+CSQ:" search,
// the signal level computed from the text after it, and the "OK" search,
// over arbitrary bytes as one read leaves them in the AT buffer (at most
// 4095 bytes and a terminator; a NUL sent by the modem ends the text early).
// The answer sits in a block of exactly its size, so a search that reads past
// the terminator is caught by the address sanitizer.
#include "at_answer.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The plain reading of "holds needle": a scan of every position.
bool holds(const char *text, size_t length, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= length; i++)
        if (memcmp(text + i, needle, n) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t buffer_size = 4096;
    if (size > buffer_size - 1)
        size = buffer_size - 1;
    auto *answer = static_cast<char *>(malloc(size + 1));
    if (answer == nullptr)
        return 0;
    memcpy(answer, data, size);
    answer[size] = '\0';
    size_t length = strlen(answer);

    const char *text = csq_text(answer);
    if ((text != nullptr) != holds(answer, length, "+CSQ:"))
        abort();
    if (text != nullptr) {
        // Right after the first "+CSQ:", inside the answer.
        if (text < answer + 5 || text > answer + length || memcmp(text - 5, "+CSQ:", 5) != 0)
            abort();
        if (holds(answer, static_cast<size_t>(text - answer) - 1, "+CSQ:"))
            abort(); // not the first one
        int level = csq_level(text);
        // 2 * n - 113 is odd for every n; only the held ends of the range
        // may be even, and 0 (no level) never comes out.
        if (level == 0 || (level % 2 == 0 && level != INT_MIN))
            abort();
        long n = strtol(text, nullptr, 10);
        if (n >= -1000000 && n <= 1000000 && level != 2 * static_cast<int>(n) - 113)
            abort();
    }

    if (answer_has_ok(answer) != (holds(answer, length, "OK") ? 1 : 0))
        abort();
    free(answer);
    return 0;
}
