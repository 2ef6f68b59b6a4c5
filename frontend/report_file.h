// Where a report (or the programs' console) goes, as the operator named
// it, and writing it there whole.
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
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>

namespace quillbench {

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

} // namespace quillbench
