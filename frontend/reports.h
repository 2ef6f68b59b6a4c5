// The run's reports: JUnit XML and JSON. The run writes each into a stream
// at its end; a ReportFile puts that text in place only then, whole.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "plan.h"
#include "results.h"

namespace quillbench {

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);
void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome);

// This machine's name as the reports give it ("localhost" when it has none).
std::string host_name();

// Version of the JSON report's layout; goes up when a field changes meaning
// or goes away.
constexpr int json_schema_version = 3;

// One report file. prepare() checks the target before the run; the run
// writes into stream(), which is memory; commit() writes the text to a
// temporary file beside the target and renames it over the target. A run
// that never gets to commit() leaves an earlier report as it was, and no
// descriptor of the report is open while the test programs run.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;

    // The target's directory must exist and be writable and the target must
    // not be a directory; otherwise false and why. The directory is held
    // open, so the report lands there even when the run changes its root.
    bool prepare(const std::string &path, std::string &why);
    FILE *stream() const { return memory_; }
    // Puts what the stream holds in place; does nothing when it is empty
    // (the run never got to its reports).
    bool commit(std::string &why);
    const std::string &path() const { return path_; }
    // The same file, by name or (when both exist) by inode.
    bool same_file(const ReportFile &other) const;

private:
    std::string path_, base_, canonical_;
    int dir_fd_ = -1;
    bool exists_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    FILE *memory_ = nullptr;
    char *buffer_ = nullptr;
    size_t size_ = 0;
};

} // namespace quillbench
