// Text from the test programs made safe to show and to store, and a digest
// for the reports.
#pragma once

#include <string>

namespace quillbench {

// The text with every byte that is not part of printable UTF-8 written as
// \xNN: invalid or overlong sequences, surrogates, U+FFFE/U+FFFF, C0 and C1
// control characters and DEL. Tab is kept. The result is valid UTF-8 that
// XML 1.0 accepts and that cannot steer a terminal.
std::string visible_text(const std::string &text);

// Code points of a visible text: the columns it takes on a terminal, taking
// every character as one column.
size_t text_columns(const std::string &text);
// The first `columns` characters of a visible text.
std::string first_columns(const std::string &text, size_t columns);

// Seconds as people write them ("%g"): 2, 0.5, 1e+06.
std::string seconds_text(double seconds);

// An option written "--name=value": leaves "--name" in `arg` and the text
// after the first '=' in `value`, and returns true. Any other argument is
// left as it is (false).
bool split_inline_value(std::string &arg, std::string &value);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(const std::string &bytes);

} // namespace quillbench
