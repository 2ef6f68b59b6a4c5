/*
 * Builds the text that LineReader::finish appends to a line that was cut.
 */
#include "line_reader.h"

namespace quillbench {

std::string cut_mark(size_t dropped)
{
    return " [... " + std::to_string(dropped) + " bytes dropped]";
}

} // namespace quillbench
