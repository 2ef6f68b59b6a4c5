// Terminals: whether one takes colours.
#include "lib.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace quillbench {

bool colour_terminal(FILE *screen)
{
    const char *no_color = getenv("NO_COLOR");
    const char *term = getenv("TERM");
    // Colour needs all three: a terminal, NO_COLOR unset or empty, and TERM set to something other
    // than "dumb"; an unset TERM means no colour.
    return isatty(fileno(screen)) && (no_color == nullptr || *no_color == '\0') && term != nullptr &&
           strcmp(term, "dumb") != 0;
}

} // namespace quillbench
