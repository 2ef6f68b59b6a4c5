// The spool: a folder of reports that wait to be delivered (to the
// results store), each written durably before anything else is done with
// it and taken away only once it has been delivered. A station that dies,
// a store that is down, a power cut: the report is in the spool, and the
// next delivery (or `quillbench store import`) takes it from there.
//
// Entries are files named so that their names sort in the order they were
// written; a temporary file of a write that did not finish starts with a
// dot and is never an entry. Host only: the board hands its reports to
// the station.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillbench::spool {

// What went wrong with the spool's folder or one of its files; what()
// names the path and gives the system's text.
class SpoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The state folder of quillbench on this machine, which holds the spool:
// `option` (--state DIR) when given, else QUILLBENCH_STATE, else
// /var/lib/quillbench for root and $XDG_STATE_HOME/quillbench (by default
// ~/.local/state/quillbench) for anyone else.
std::string state_dir(const std::string &option);

class Spool {
public:
    // The spool in `dir`, made (with the folders above it) when missing;
    // the spool itself is private to its user (0700). Throws SpoolError
    // when it cannot be made or written.
    explicit Spool(std::string dir);

    const std::string &dir() const { return dir_; }

    // Writes `text` as the entry `name` ("NAME.json"; a name that sorts
    // after the entries before it, see entry_name): to a temporary file
    // that is synced, renamed to its name, and the folder synced, so that
    // once this returns the entry survives a power cut. Returns its path.
    // Throws SpoolError.
    std::string put(const std::string &name, const std::string &text) const;
    // The same for a text in parts, written one after the other.
    std::string put(const std::string &name, const std::vector<std::string_view> &parts) const;

    // The entries' paths, oldest first.
    std::vector<std::string> entries() const;

    // Takes a delivered entry away for good (the folder synced). Throws
    // SpoolError, except for an entry that is gone already.
    void remove(const std::string &path) const;

    // Moves an entry that can never be delivered (a report the store
    // refuses) to the folder "rejected" beside the entries, where it is
    // kept for a person to look at. Returns its new path. Throws SpoolError.
    std::string reject(const std::string &path) const;

private:
    std::string dir_;
};

// An entry's name for a run: the time ("20261209T224300.123Z", which sorts
// as time does) and the run's id.
std::string entry_name(const std::string &run_id);

// The whole text of a file; throws SpoolError naming it.
std::string read_entry(const std::string &path);

} // namespace quillbench::spool
