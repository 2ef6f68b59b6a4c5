/*
 * Turns a run's plan, its test states and its outcome into a JUnit XML report and a JSON report,
 * and buffers a report in memory until it is committed to disk. Both writers print to a FILE*.
 * Each piece of text first passes visible_text and, for XML, entity escaping, while test_span and
 * timeline supply the times and ordered lines that both formats share. ReportFile here resolves
 * the target's directory and holds it open, checks the name, and opens a memory stream in prepare.
 * commit then copies the filled buffer into a synced temporary file beside the target and renames
 * it over the name, so commit must follow prepare and the writing.
 */
#include "reports.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "limit_check.h"
#include "text.h"
#include "verdict.h"

namespace quillbench {

namespace {

// Special characters as entities; tab and line feed too, so that an
// attribute keeps them. The text is visible_text() already.
std::string xml_escaped(const std::string &text, bool attribute)
{
    // Every other character, including other control characters, is copied unchanged.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // A double quote needs an entity only inside an attribute value.
        case '"': out += attribute ? "&quot;" : "\""; break;
        // Raw tabs and line feeds in attributes become spaces when the XML is parsed, so numeric
        // references keep them.
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::string xml_text(const std::string &raw) { return xml_escaped(visible_text(raw), false); }
std::string xml_attr(const std::string &raw) { return xml_escaped(visible_text(raw), true); }

// "2026-12-08T23:10:00" (UTC) and, with a zone, "...00.250Z".
std::string iso_time(time_t base, double offset, bool zone)
{
    // Offset 12.25 gives whole 12 and suffix ".250Z"; offset -0.5 floors to -1, and its fraction
    // is 0.5.
    double whole = std::floor(offset);
    time_t t = base + static_cast<time_t>(whole);
    tm utc;
    gmtime_r(&t, &utc);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = buf;
    if (zone) {
        // The cap keeps a fraction just below 1 from printing as 1000.
        snprintf(buf, sizeof buf, ".%03dZ", std::min(999, static_cast<int>((offset - whole) * 1000)));
        out += buf;
    }
    return out;
}

// The board's model as its device tree names it; empty when there is none.
std::string board_model()
{
    // The model string ends in a NUL, so getline stops there; a missing file leaves it empty.
    std::ifstream file("/proc/device-tree/model", std::ios::binary);
    std::string model;
    std::getline(file, model, '\0');
    return visible_text(model);
}

// A result line as the pipe carried it: "3 0 text", "3 1".
std::string line_text(const ResultLine &r)
{
    // Id 3, status 0 and text "ok" give "3 0 ok"; with no text, "3 0".
    return std::to_string(r.id) + " " + std::to_string(r.status) + (r.has_text ? " " + r.text : "");
}

// Where the test's program started and how long it took, seconds since the
// run started; without a known start, the span of its result lines.
bool test_span(const TestState &t, double &started, double &duration)
{
    // The program's own start and duration come first; the result lines are the fallback.
    if (t.program.started) {
        started = t.program.started_at;
        duration = t.program.duration;
        return true;
    }
    // When this returns false, started and duration are left untouched.
    if (t.lines.empty())
        return false;
    started = t.lines.front().at;
    // One result line gives duration 0.
    duration = t.lines.back().at - started;
    return true;
}

// Result lines and console lines of a test in the order they came.
std::vector<std::string> timeline(const TestState &t)
{
    std::vector<std::pair<double, std::string>> items;
    for (const auto &r : t.lines)
        items.emplace_back(r.at, line_text(r.line));
    for (const auto &c : t.console)
        items.emplace_back(c.at, c.text);
    // stable_sort keeps each list's own order and puts result lines before console lines that
    // share a time.
    std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto &item : items)
        out.push_back(std::move(item.second));
    return out;
}

int count_of(const std::vector<TestState> &tests, Outcome outcome)
{
    int n = 0;
    for (const auto &t : tests)
        n += t.outcome == outcome ? 1 : 0;
    return n;
}

// Null for what is not known, so that a reader never takes "" for a value.
nlohmann::json text_or_null(const std::string &text)
{
    return text.empty() ? nlohmann::json() : nlohmann::json(visible_text(text));
}

// How the program ended, null when that is not known.
nlohmann::json program_end(const ProgramEnd &p)
{
    // An ended program that failed to run has only "failure"; otherwise it has an exit status or a
    // signal name, plus its times and flags.
    if (!p.ended)
        return nullptr;
    nlohmann::json end;
    if (!p.failure.empty()) {
        end["failure"] = visible_text(p.failure);
        return end;
    }
    if (p.exited)
        end["exit_status"] = p.code;
    else
        end["signal"] = signal_name(p.signal);
    end["seconds"] = p.duration;
    end["timed_out"] = p.timed_out;
    end["stopped"] = p.stopped;
    return end;
}

// The measurements of every test as properties of the suite, named after
// the test: the schema CI servers validate with has no properties on a
// test case.
void measurement_properties(FILE *file, const std::vector<TestState> &tests)
{
    // Each measurement name is prefixed with e.g. "boot (4): ", so names stay apart between tests.
    for (const auto &t : tests)
        junit_properties(file, xml_attr(t.planned->name) + " (" + std::to_string(t.planned->id) + "): ", t.measurements);
}

// The lines of a failure's text: the test's last ones.
constexpr size_t failure_lines = 10;

} // namespace

std::string host_name()
{
    // The zeroed buffer and the length one short of it keep the name NUL-terminated even when
    // gethostname truncates it.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

void write_junit(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    int failures = count_of(tests, Outcome::fail);
    // A run that did not complete is an error of its own, so that the report
    // fails whenever quillbench's exit status does.
    int run_errors = outcome.end != RunEnd::complete ? 1 : 0;
    int errors = count_of(tests, Outcome::error) + run_errors;
    // Three tests in a run that was stopped count as 4: the extra "run" testcase below.
    size_t count = tests.size() + static_cast<size_t>(run_errors);
    fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(file, "<testsuites name=\"quillbench\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n", count,
            failures, errors, outcome.elapsed);
    fprintf(file,
            "  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"0\" time=\"%.3f\" "
            "timestamp=\"%s\" hostname=\"%s\">\n",
            xml_attr(plan.source).c_str(), count, failures, errors, outcome.elapsed,
            iso_time(outcome.started, 0, false).c_str(), xml_attr(host_name()).c_str());
    fprintf(file, "    <properties>\n");
    fprintf(file, "      <property name=\"quillbench.version\" value=\"%s\"/>\n", xml_attr(QB_VERSION).c_str());
    fprintf(file, "      <property name=\"run.id\" value=\"%s\"/>\n", xml_attr(outcome.run_id).c_str());
    fprintf(file, "      <property name=\"run.ended\" value=\"%s\"/>\n", run_end_text(outcome.end));
    const BoardIdentity &board = outcome.board;
    const std::pair<const char *, const std::string *> identity[] = {
        {"board.serial", &board.serial}, {"board.station", &board.station}, {"board.operator", &board.operator_name}};
    // Identity fields that are empty are left out rather than written as empty values.
    for (const auto &[name, value] : identity)
        if (!value->empty())
            fprintf(file, "      <property name=\"%s\" value=\"%s\"/>\n", name, xml_attr(*value).c_str());
    measurement_properties(file, tests);
    fprintf(file, "    </properties>\n");
    if (run_errors > 0)
        fprintf(file,
                "    <testcase classname=\"quillbench\" name=\"run\" time=\"%.3f\">\n      <error message=\"run %s\" "
                "type=\"run\"/>\n    </testcase>\n",
                outcome.elapsed, run_end_text(outcome.end));
    for (const auto &t : tests) {
        double started = 0, duration = 0;
        // When test_span knows nothing, the zeros stand and the time prints as 0.000.
        test_span(t, started, duration);
        fprintf(file, "    <testcase classname=\"quillbench.%s\" name=\"%s (%d)\" time=\"%.3f\">\n",
                xml_attr(t.planned->program).c_str(), xml_attr(t.planned->name).c_str(), t.planned->id, duration);
        std::vector<std::string> lines = timeline(t);
        if (!t.passed) {
            // An error: the test could not judge the board.
            const char *element = t.outcome == Outcome::error ? "error" : "failure";
            fprintf(file, "      <%s message=\"%s\" type=\"%s\">", element, xml_attr(t.reason).c_str(),
                    t.cut_short ? xml_attr(t.cut_reason).c_str() : t.outcome == Outcome::error ? "error" : "failed");
            // With 14 lines, from is 4, so the failure body holds the last 10; with 6 lines, all
            // of them.
            size_t from = lines.size() > failure_lines ? lines.size() - failure_lines : 0;
            for (size_t i = from; i < lines.size(); i++)
                fprintf(file, "%s\n", xml_text(lines[i]).c_str());
            fprintf(file, "</%s>\n", element);
        }
        // system-out holds the whole timeline, including the lines already shown in the failure.
        fprintf(file, "      <system-out>");
        for (const auto &line : lines)
            fprintf(file, "%s\n", xml_text(line).c_str());
        fprintf(file, "</system-out>\n    </testcase>\n");
    }
    fprintf(file, "  </testsuite>\n</testsuites>\n");
}

void write_json(FILE *file, const Plan &plan, const std::vector<TestState> &tests, const RunOutcome &outcome)
{
    nlohmann::json report;
    report["schema_version"] = json_schema_version;
    report["run_id"] = outcome.run_id;
    report["tool"] = {{"name", "quillbench"}, {"version", QB_VERSION}};
    report["started"] = iso_time(outcome.started, 0, true);
    report["host"] = host_name();
    const BoardIdentity &board = outcome.board;
    report["board"] = {{"model", text_or_null(board_model())},
                       {"serial", text_or_null(board.serial)},
                       {"serial_from", text_or_null(board.serial_from)},
                       {"station", text_or_null(board.station)},
                       {"operator", text_or_null(board.operator_name)}};
    report["plan"] = visible_text(plan.source);
    // A missing hash becomes null, like the other unknown values.
    report["plan_sha256"] = plan.text_sha256.empty() ? nlohmann::json() : nlohmann::json(plan.text_sha256);
    report["elapsed_seconds"] = outcome.elapsed;
    report["ended"] = run_end_text(outcome.end);
    report["outcome"] = outcome_text(run_outcome(tests, outcome));
    nlohmann::json list = nlohmann::json::array();
    for (const auto &t : tests) {
        nlohmann::json lines = nlohmann::json::array();
        for (const auto &r : t.lines) {
            nlohmann::json item = {{"status", r.line.status}};
            if (r.line.has_text)
                item["text"] = visible_text(r.line.text);
            lines.push_back(item);
        }
        nlohmann::json console = nlohmann::json::array();
        for (const auto &c : t.console)
            console.push_back(visible_text(c.text));
        nlohmann::json item = {{"name", visible_text(t.planned->name)},
                               {"id", t.planned->id},
                               {"program", visible_text(t.planned->program)},
                               {"background", t.planned->background},
                               {"pass_rule", t.planned->pass == PassRule::values ? "values" : "status"},
                               {"passed", t.passed},
                               {"outcome", outcome_text(t.outcome)},
                               {"reason", visible_text(t.reason)},
                               {"values", t.values()}};
        double started = 0, duration = 0;
        // Unknown times are written as null, not zero.
        if (test_span(t, started, duration)) {
            item["started"] = iso_time(outcome.started, started, true);
            item["duration_seconds"] = duration;
        } else {
            item["started"] = nullptr;
            item["duration_seconds"] = nullptr;
        }
        item["program_end"] = program_end(t.program);
        item["measurements"] = json_measurements(t.measurements);
        item["console"] = console;
        item["lines"] = lines;
        list.push_back(item);
    }
    int passed = count_of(tests, Outcome::pass);
    report["tests"] = list;
    report["passed"] = passed;
    // Every test not passed counts here, errors included, so "errors" is part of "failed".
    report["failed"] = static_cast<int>(tests.size()) - passed;
    report["errors"] = count_of(tests, Outcome::error);
    // Indented by two spaces.
    fprintf(file, "%s\n", report.dump(2).c_str());
}

// ---- report files -----------------------------------------------------------

ReportFile::~ReportFile()
{
    // The stream is closed before the buffer is freed, because closing it can still update
    // buffer_.
    if (memory_ != nullptr)
        fclose(memory_);
    free(buffer_);
    if (dir_fd_ >= 0)
        close(dir_fd_);
}

bool ReportFile::prepare(const std::string &path, std::string &why)
{
    path_ = path;
    size_t slash = path.rfind('/');
    // The path is split as written, without following symlinks; "r.xml" uses ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..") {
        why = "names a directory, not a file";
        return false;
    }
    dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        why = "can't open its directory " + dir + "(" + strerror(errno) + ")";
        return false;
    }
    if (faccessat(dir_fd_, ".", W_OK, 0) != 0) {
        why = "can't write in " + dir + "(" + strerror(errno) + ")";
        return false;
    }
    struct stat st;
    // fstatat follows a symlink, so the inode recorded is that of the file it points at.
    if (fstatat(dir_fd_, base_.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) {
            why = "is a directory";
            return false;
        }
        exists_ = true;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    char real[PATH_MAX];
    // When realpath fails the directory is used as written; same_file compares this name.
    canonical_ = (realpath(dir.c_str(), real) ? std::string(real) : dir) + "/" + base_;
    // The stream grows buffer_ and size_ as text is written; fflush brings both up to date.
    memory_ = open_memstream(&buffer_, &size_);
    if (memory_ == nullptr) {
        why = std::string("can't hold it in memory(") + strerror(errno) + ")";
        return false;
    }
    return true;
}

bool ReportFile::same_file(const ReportFile &other) const
{
    return canonical_ == other.canonical_ || (exists_ && other.exists_ && dev_ == other.dev_ && ino_ == other.ino_);
}

bool ReportFile::commit(std::string &why)
{
    // Without a memory stream (prepare failed or never ran) there is nothing to write, which
    // counts as success.
    if (memory_ == nullptr)
        return true;
    if (fflush(memory_) != 0 || ferror(memory_)) {
        why = std::string("can't hold the report in memory(") + strerror(errno) + ")";
        return false;
    }
    if (size_ == 0)
        return true; // nothing was written: an earlier report stays as it is
    std::string temp;
    int fd = -1;
    // Hidden name beside the target, such as ".r.xml.tmp1234-0"; on EEXIST the next suffix is
    // tried, up to 100.
    for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
        temp = "." + base_ + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        why = std::string("can't create a temporary file beside it(") + strerror(errno) + ")";
        return false;
    }
    size_t done = 0;
    bool ok = true;
    // A short write resumes from done, a write interrupted by a signal is retried, and a return of
    // 0 counts as failure.
    while (ok && done < size_) {
        ssize_t n = write(fd, buffer_ + done, size_ - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // On the board a power cut may follow the run: the text is on disk
    // before the name points at it.
    if (ok && fsync(fd) != 0)
        ok = false;
    // Kept because close may change errno.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // The rename within one directory replaces the old report in one step.
    if (ok && renameat(dir_fd_, temp.c_str(), dir_fd_, base_.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // On failure the temporary file is removed and the earlier report stays.
        unlinkat(dir_fd_, temp.c_str(), 0);
        why = std::string("can't write it(") + strerror(saved) + ")";
        return false;
    }
    return true;
}

} // namespace quillbench
