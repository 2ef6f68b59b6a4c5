// The host's small shared library, beneath the run, the reports, the
// store, the station and the command line: text made safe to show, files
// written whole, the program's own folder, HTML text, terminals and the
// one option parser of every command. Grouped by the file that implements
// each part. Host only; the board programs have common/.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillbench {

// Exit statuses of every quillbench program: all passed, a test failed (or
// the run was ended early), a usage or setup error.
constexpr int exit_passed = 0;
constexpr int exit_failed = 1;
constexpr int exit_setup = 2;

// ---- text.cpp: text from the test programs made safe to show and to store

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

// The text with every `mark` in it replaced by `with`.
std::string replaced_all(std::string text, const std::string &mark, const std::string &with);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(const std::string &bytes);

// A number as a person reads it: no exponent, at most a few decimals.
std::string number_text(double v);

// "SIGSEGV", or "signal N" for one without a common name.
std::string signal_name(int sig);

// The run rules that judge a control chart, as a plan and the command line
// name them: Nelson's eight by his numbers, bit N - 1 for rule N; the
// Western Electric four are 1, 2, 5 and 6.
constexpr unsigned nelson_rules = 0xff;
constexpr unsigned western_electric = 0x33;
// The most points a plan may give a control chart's baseline.
constexpr int max_baseline_points = 1000000;
// "nelson", "western-electric", or rule numbers from 1 to 8 ("1,2,5"); 0
// for any other text.
unsigned rules_of_text(const std::string &text);
// "1,2,5,6"
std::string rules_text(unsigned rules);

// ---- files.cpp

// The directory of the running program.
std::string own_dir();

// Writes all of `text` to fd, going on after a short write or EINTR; false
// (errno set) when it cannot.
bool write_all(int fd, const std::string &text);

// What failed with the system's text for `err`, the way every message of
// quillbench gives it: "can't open /dev/mtd0(No such file or directory)".
std::string system_text(const std::string &what, int err);

// ---- report_file.cpp: where a report goes, and writing it there whole
//
//   "-"                        standard output
//   our standard output or     written in place through that descriptor
//   error (/dev/stdout, ...)   (and "-" counts as this too)
//   a device, FIFO or socket   opened and written in place; never replaced,
//                              renamed over or unlinked
//   a regular file, or none    written to a temporary file beside it that
//                              then replaces it: a run that is killed, or
//                              that fails to set up, leaves the earlier
//                              file as it was
//   a symlink to a file        the file it points to is replaced; the link
//                              stays a link. A link the kernel's
//                              protected_symlinks would not follow (another
//                              user's, in a sticky world-writable folder)
//                              is refused, on the way as at the end
//
// The target is looked at before the run, and its directory (or the
// device itself) is held open, so the report lands there even when the
// run changes its root; nothing of it is open in the test programs.

class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;

    // Checks the target; false and why when it cannot be written (its
    // directory is missing or not writable, it is a directory).
    bool prepare(const std::string &path, std::string &why);
    const std::string &path() const { return path_; }
    // It goes to our standard output: the live display must go elsewhere.
    bool to_stdout() const { return kind_ == Kind::descriptor && fd_ == 1; }
    // A file that stays where it is named (not a stream or a device).
    bool is_file() const { return kind_ == Kind::regular; }
    // The same file, by name, by inode, or as the same descriptor.
    bool same_file(const ReportFile &other) const;

    // Writes the report: `writer` fills the stream, which then goes to the
    // target whole. False when it could not; error() says why, with the
    // system's text ("can't write it(No space left on device)").
    bool write(const std::function<void(FILE *)> &writer);
    const std::string &error() const { return error_; }
    bool written() const { return written_; }

    // A descriptor to write to as the run goes, for the programs' console
    // (appended) or the run's events (a regular file is emptied first):
    // standard output for "-", the target itself otherwise (created when
    // missing). -1 and why when it cannot be opened.
    int open_stream(bool append, std::string &why) const;

private:
    enum class Kind { none, descriptor, special, regular };
    bool write_special(const std::function<void(FILE *)> &writer);
    bool write_regular(const std::function<void(FILE *)> &writer);
    int open_special(std::string &why) const;

    Kind kind_ = Kind::none;
    std::string path_, base_, canonical_;
    int dir_fd_ = -1;  // a regular file's directory
    int node_fd_ = -1; // a special file, as an O_PATH descriptor
    int fd_ = -1;      // our descriptor it is (1 or 2)
    bool exists_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string error_;
    bool written_ = false;
};

// ---- html_text.cpp

// The text with &, <, >, " and ' as entities, and control characters other
// than line feed and tab as '?'.
std::string html_escaped(const std::string &text);
// The number with `decimals` decimals ("%.*f").
std::string html_fixed(double v, int decimals = 1);
// A tick step of 1, 2 or 5 times a power of ten, about span / 5.
double tick_step(double span);
// At most 2 * buckets + 2 points with the shape of the series: the first
// and the last sample, and the lowest and the highest of each of `buckets`
// equal time slices, in time order. A short series comes back as it is.
void decimate(const std::vector<double> &at, const std::vector<double> &values, size_t buckets, std::vector<double> &out_at,
              std::vector<double> &out_values);

// ---- terminal.cpp

// True when `screen` is a terminal that takes colours: not "dumb", and
// NO_COLOR unset or empty.
bool colour_terminal(FILE *screen);

// ---- options.cpp: the one option parser of every command

// An option that some command takes.
struct Option {
    const char *name;     // "--json"
    const char *value;    // what its value is ("FILE"); null: a flag, which takes none
    const char *commands; // the commands it applies to ("run demo"); null: every one
    bool repeats = false; // each time it is given counts; else the last one does
};

// A command line that cannot be run: what() says why, as the operator
// reads it ("--json needs a value").
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The options and the other words of one command line.
struct ParsedArgs {
    std::vector<std::string> words;                        // what is not an option, in order
    std::map<std::string, std::vector<std::string>> given; // each option's values in order; "" for a flag
    std::vector<std::string> order;                        // the options as given, by name
    bool help = false;                                     // -h or --help

    bool has(const std::string &name) const { return given.count(name) != 0; }
    // The option's value (its last one), or "" when it was not given.
    std::string value(const std::string &name) const;
    std::vector<std::string> values(const std::string &name) const;
};

// Parses `args` (without the program's name) against `table`: "--name
// VALUE" and "--name=VALUE", flags, -h and --help, and the other words.
// Throws UsageError for an option not in `table`, a value missing or empty,
// or a value given to a flag.
ParsedArgs parse_options(const std::vector<std::string> &args, std::span<const Option> table);

// Throws UsageError ("--only does not apply to demo (only to run)") for an
// option given that does not apply to `command`.
void check_options_apply(const ParsedArgs &args, std::span<const Option> table, const std::string &command);

} // namespace quillbench
