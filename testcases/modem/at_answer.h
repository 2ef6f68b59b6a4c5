// What modemcheck looks for in the modem's answers. Each function takes a
// NUL-terminated answer as readline delivered it (echo, carriage returns and
// line feeds included) and never reads past its terminator.
#pragma once

// The text that follows the first "+CSQ:" in answer, or null when there is
// none.
const char *csq_text(const char *answer);

// The signal level in dBm for the text after "+CSQ:": 2 * n - 113, where n
// is the leading number read as atoi reads it (blanks skipped, stops at the
// comma before the second number, no digits give 0). n and the level are
// held to the range of int, so a number of any length gives a defined
// level, never 0.
int csq_level(const char *text);

// 1 when answer holds "OK" anywhere, 0 otherwise.
int answer_has_ok(const char *answer);
