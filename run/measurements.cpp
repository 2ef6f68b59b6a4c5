#include "measurements.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "limit_check.h"
#include "results.h"
#include "lib/lib.h"

namespace quillbench {

namespace {

const std::vector<MeasurementInfo> modem_measurements = {{"signal_level", "dBm", false}};

const std::vector<MeasurementInfo> imu_measurements = {
    {"gyro_x", "counts", true},  {"gyro_y", "counts", true},  {"gyro_z", "counts", true},
    {"accel_x", "counts", true}, {"accel_y", "counts", true}, {"accel_z", "counts", true},
    {"accel_norm", "counts", true}, {"rate", "Hz", true},     {"gaps", "", false},
    {"values", "", false},       {"report_interval", "s", true}};

const std::vector<MeasurementInfo> mag_measurements = {{"mag_x", "counts", true},      {"mag_y", "counts", true},
                                                       {"mag_z", "counts", true},      {"field_norm", "counts", true},
                                                       {"values", "", false},          {"report_interval", "s", true}};

const std::vector<MeasurementInfo> triple_measurements = {{"x", "counts", true},
                                                          {"y", "counts", true},
                                                          {"z", "counts", true},
                                                          {"values", "", false},
                                                          {"report_interval", "s", true}};

const std::vector<MeasurementInfo> single_measurements = {
    {"value", "counts", true}, {"values", "", false}, {"report_interval", "s", true}};

const std::vector<MeasurementInfo> fill_measurements = {{"throughput", "MiB/s", false}};
const std::vector<MeasurementInfo> flash_measurements = {{"result", "", false}};
const std::vector<MeasurementInfo> no_measurements;

const std::vector<MeasurementInfo> &table_of(ProgramKind kind)
{
    switch (kind) {
    case ProgramKind::modem: return modem_measurements;
    case ProgramKind::imu: return imu_measurements;
    case ProgramKind::mag: return mag_measurements;
    case ProgramKind::triple: return triple_measurements;
    case ProgramKind::single: return single_measurements;
    case ProgramKind::fill: return fill_measurements;
    case ProgramKind::flash: return flash_measurements;
    case ProgramKind::unknown: break;
    }
    return no_measurements;
}

int slot_of(ProgramKind kind, const char *name)
{
    const auto &table = table_of(kind);
    for (size_t i = 0; i < table.size(); i++)
        if (strcmp(table[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

// The axes a report gives, before its norm.
int axes_of(ProgramKind kind)
{
    switch (kind) {
    case ProgramKind::imu: return 6;
    case ProgramKind::mag:
    case ProgramKind::triple: return 3;
    case ProgramKind::single: return 1;
    default: return 0;
    }
}

bool is_stream(ProgramKind kind)
{
    return axes_of(kind) > 0;
}

// An integer as the programs print it ("%d", "%lld"): optional minus, digits.
bool take_integer(const char *&p, long long &out)
{
    const char *start = p;
    if (*p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    char *end;
    long long v = strtoll(start, &end, 10);
    if (errno != 0)
        return false;
    p = end;
    out = v;
    return true;
}

bool take_int(const char *&p, double &out)
{
    long long v;
    if (!take_integer(p, v))
        return false;
    out = static_cast<double>(v);
    return true;
}

bool take(const char *&p, const char *text)
{
    size_t n = strlen(text);
    if (strncmp(p, text, n) != 0)
        return false;
    p += n;
    return true;
}

// "(a,b,...)" with `count` numbers.
bool take_tuple(const char *&p, int count, double *out)
{
    if (!take(p, "("))
        return false;
    for (int i = 0; i < count; i++) {
        if ((i > 0 && !take(p, ",")) || !take_int(p, out[i]))
            return false;
    }
    return take(p, ")");
}

double norm3(const double *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

std::string basename_of(const std::string &program)
{
    return program.substr(program.rfind('/') + 1);
}

} // namespace

// ---- statistics -----------------------------------------------------------

void RunningStats::add(double x)
{
    count_++;
    last_ = x;
    if (count_ == 1) {
        min_ = max_ = mean_ = x;
        m2_ = 0;
        return;
    }
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    double delta = x - mean_;
    mean_ += delta / count_;
    m2_ += delta * (x - mean_);
}

double RunningStats::stddev() const
{
    return count_ > 0 ? std::sqrt(std::max(0.0, m2_ / count_)) : 0;
}


// ---- programs and their report texts ---------------------------------------

ProgramKind program_kind(const std::string &program)
{
    std::string name = basename_of(program);
    if (name == "modemcheck")
        return ProgramKind::modem;
    if (name == "imustreamcheck")
        return ProgramKind::imu;
    if (name == "magstreamcheck")
        return ProgramKind::mag;
    if (name == "spincheck" || name == "tiltcheck" || name == "headingcheck")
        return ProgramKind::triple;
    if (name == "nearcheck" || name == "lumcheck")
        return ProgramKind::single;
    if (name == "fillverify")
        return ProgramKind::fill;
    if (name == "flashpoke")
        return ProgramKind::flash;
    return ProgramKind::unknown;
}

const std::vector<MeasurementInfo> &measurements_of(const std::string &program)
{
    return table_of(program_kind(program));
}

const MeasurementInfo *find_measurement(const std::string &program, const std::string &name)
{
    for (const auto &info : measurements_of(program))
        if (name == info.name)
            return &info;
    return nullptr;
}

bool read_report(ProgramKind kind, const char *text, Reading &out)
{
    out = Reading();
    const char *p = text;
    switch (kind) {
    case ProgramKind::modem:
        if (!take(p, "single level=") || !take_int(p, out.values[0]) || !take(p, " dB"))
            return false;
        out.count = 1;
        break;
    case ProgramKind::imu: {
        if (!take(p, "Gyro ") || !take_tuple(p, 3, out.values) || !take(p, ",Accel ") ||
            !take_tuple(p, 3, out.values + 3) || !take(p, ",timestamp : "))
            return false;
        long long stamp;
        if (!take_integer(p, stamp))
            return false;
        out.count = 6;
        out.has_timestamp = true;
        out.timestamp = stamp;
        break;
    }
    case ProgramKind::mag:
    case ProgramKind::triple:
        if (!take_tuple(p, 3, out.values))
            return false;
        out.count = 3;
        break;
    case ProgramKind::single:
        if (!take_tuple(p, 1, out.values))
            return false;
        out.count = 1;
        break;
    case ProgramKind::flash:
        // The exit status as a result line: "exit status N".
        if (!take(p, "exit status ") || !take_int(p, out.values[0]))
            return false;
        out.count = 1;
        break;
    case ProgramKind::fill:
    case ProgramKind::unknown: return false;
    }
    return *p == '\0';
}

// ---- the tally ---------------------------------------------------------------

void Tally::update(const TestState &t)
{
    if (!started_) {
        started_ = true;
        kind_ = t.planned != nullptr ? program_kind(t.planned->program) : ProgramKind::unknown;
        series_.assign(table_of(kind_).size(), RunningStats());
    }
    for (; fed_ < t.lines.size(); fed_++)
        add(t.lines[fed_]);
}

void Tally::add(const KeptLine &r)
{
    Reading reading;
    if (kind_ == ProgramKind::flash) {
        // Its exit status, a failing one included.
        if (read_report(kind_, r.text, reading)) {
            have_result_ = true;
            result_ = static_cast<int>(reading.values[0]);
        }
        return;
    }
    if (r.status != 0)
        return;
    values_++;
    if (!read_report(kind_, r.text, reading))
        return;
    if (kind_ == ProgramKind::modem) {
        have_level_ = true;
        level_ = reading.values[0];
        return;
    }
    int axes = axes_of(kind_);
    for (int i = 0; i < axes; i++)
        series_[static_cast<size_t>(i)].add(reading.values[i]);
    if (kind_ == ProgramKind::imu)
        series_[6].add(norm3(reading.values + 3));
    else if (kind_ == ProgramKind::mag)
        series_[3].add(norm3(reading.values));
    if (have_at_)
        series_[static_cast<size_t>(slot_of(kind_, "report_interval"))].add(r.at - last_at_);
    have_at_ = true;
    last_at_ = r.at;
    if (reading.has_timestamp) {
        // Each report is ten records after the one before.
        if (have_timestamp_ && reading.timestamp > last_timestamp_) {
            double seconds = static_cast<double>(reading.timestamp - last_timestamp_) / 1e9;
            series_[static_cast<size_t>(slot_of(kind_, "rate"))].add(10 / seconds);
            stamp_intervals_.push_back(seconds);
        }
        have_timestamp_ = true;
        last_timestamp_ = reading.timestamp;
    }
}

std::vector<Measurement> Tally::measurements(const TestState &t, bool all) const
{
    std::vector<Measurement> out;
    const auto &table = table_of(kind_);
    for (size_t i = 0; i < table.size(); i++) {
        Measurement m;
        m.name = table[i].name;
        m.unit = table[i].unit;
        m.series = table[i].series;
        if (m.series) {
            const RunningStats &s = series_[i];
            m.measured = s.count() > 0;
            m.count = s.count();
            m.min = s.min();
            m.max = s.max();
            m.mean = m.value = s.mean();
            m.stddev = s.stddev();
            m.last = s.last();
        } else if (m.name == "values") {
            m.measured = true;
            m.value = values_;
        } else if (m.name == "gaps") {
            // Report intervals longer than 1.8 times the median one.
            m.measured = all && !stamp_intervals_.empty();
            if (m.measured) {
                std::vector<double> sorted = stamp_intervals_;
                std::sort(sorted.begin(), sorted.end());
                size_t n = sorted.size();
                double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
                m.value = static_cast<double>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), 1.8 * median));
            }
        } else if (m.name == "signal_level") {
            m.measured = have_level_;
            m.value = level_;
        } else if (m.name == "result") {
            // The tool's exit status: as its case runner saw it, or as its
            // result line carried it.
            if (t.program.ended && t.program.exited) {
                m.measured = true;
                m.value = t.program.code;
            } else if (have_result_) {
                m.measured = true;
                m.value = result_;
            }
        } else if (m.name == "throughput") {
            // The size written and read back over the tool's run time.
            const TestSpec &test = *t.planned;
            bool ok = t.program.ended ? t.program.exited && t.program.code == 0 : t.last() && t.last()->status == 0;
            if (ok && test.args.size() >= 2 && t.program.duration > 0) {
                m.measured = true;
                m.value = atoi(test.args[1].c_str()) / t.program.duration;
            }
        }
        if (!m.series)
            m.last = m.value;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Measurement> measure(const TestState &t)
{
    t.tally.update(t);
    std::vector<Measurement> out = t.tally.measurements(t);
    check_limits(out, *t.planned);
    return out;
}

std::string live_value(const TestState &t, bool breaches)
{
    if (t.planned == nullptr)
        return "";
    // What is cheap to keep up to date: the live table redraws often.
    t.tally.update(t);
    std::vector<Measurement> ms = t.tally.measurements(t, false);
    check_limits(ms, *t.planned);
    auto get = [&](const char *name) -> const Measurement * {
        for (const auto &m : ms)
            if (m.name == name && m.measured)
                return &m;
        return nullptr;
    };
    std::string text;
    ProgramKind kind = program_kind(t.planned->program);
    if (kind == ProgramKind::modem) {
        if (const Measurement *m = get("signal_level"))
            text = value_text(m->value, m->unit);
    } else if (kind == ProgramKind::fill) {
        if (const Measurement *m = get("throughput"))
            text = value_text(m->value, m->unit);
    } else if (kind == ProgramKind::flash) {
        if (const Measurement *m = get("result"))
            text = "result " + number_text(m->value);
    } else if (is_stream(kind)) {
        // The latest report's numbers; the text is the program's own.
        Reading reading;
        for (size_t i = t.lines.size(); i-- > 0;) {
            KeptLine line = t.lines[i];
            if (line.status == 0 && read_report(kind, line.text, reading)) {
                text = "(";
                for (int i = 0; i < reading.count; i++)
                    text += (i == 0 ? "" : i == 3 && kind == ProgramKind::imu ? ") (" : ",") + number_text(reading.values[i]);
                text += ") counts";
                break;
            }
        }
        if (const Measurement *rate = get("rate"))
            text += ", " + value_text(rate->value, rate->unit);
    }
    for (const auto &m : ms)
        if (breaches && !m.breaches.empty() && m.measured) {
            text += (text.empty() ? "" : " ") + std::string("LIMIT ") + m.breaches.front();
            break;
        }
    return text;
}

// ---- plots -----------------------------------------------------------------------

std::vector<Series> series_of(const TestState &t)
{
    std::vector<Series> out;
    if (t.planned == nullptr)
        return out;
    ProgramKind kind = program_kind(t.planned->program);
    int axes = axes_of(kind);
    if (axes == 0)
        return out;
    const auto &table = table_of(kind);
    bool norm = kind == ProgramKind::imu || kind == ProgramKind::mag;
    for (int i = 0; i < axes + (norm ? 1 : 0); i++)
        out.push_back({table[static_cast<size_t>(i)].name, table[static_cast<size_t>(i)].unit, {}, {}});
    Reading reading;
    for (KeptLine r : t.lines) {
        if (r.status != 0 || !read_report(kind, r.text, reading))
            continue;
        for (int i = 0; i < axes; i++) {
            out[static_cast<size_t>(i)].at.push_back(r.at);
            out[static_cast<size_t>(i)].values.push_back(reading.values[i]);
        }
        if (norm) {
            out.back().at.push_back(r.at);
            out.back().values.push_back(norm3(reading.values + (kind == ProgramKind::imu ? 3 : 0)));
        }
    }
    return out;
}

} // namespace quillbench
