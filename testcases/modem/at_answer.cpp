#include "at_answer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

const char *csq_text(const char *answer)
{
    const char *p = strstr(answer, "+CSQ:");
    return p != nullptr ? p + 5 : nullptr;
}

int csq_level(const char *text)
{
    // atoi on the board is strtol held to 32 bits; hold it the same way on
    // hosts whose long is wider, and keep 2 * n - 113 from overflowing.
    long n = strtol(text, nullptr, 10);
    if (n > INT_MAX)
        n = INT_MAX;
    if (n < INT_MIN)
        n = INT_MIN;
    long long level = 2LL * n - 113;
    if (level > INT_MAX)
        level = INT_MAX;
    if (level < INT_MIN)
        level = INT_MIN;
    return static_cast<int>(level);
}

int answer_has_ok(const char *answer)
{
    return strstr(answer, "OK") != nullptr ? 1 : 0;
}
