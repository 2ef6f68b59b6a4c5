// `quillbench station`: several boards side by side, one slot of a fixture
// each, with a live page for the line's operators or a table on the
// terminal. The front end's main only hands the command over.
#pragma once

namespace quillbench::station {

// argv[0] is "station". Returns quillbench's exit status: 0 when every
// slot passed (--once), 1 otherwise, 2 for a usage error, a bad station
// file or a station that could not be set up.
int command(int argc, char **argv);

} // namespace quillbench::station
