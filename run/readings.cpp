// What each test program's result lines give: its measurements, and its
// value reports read into numbers.
#include "readings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quillbench {

namespace {

// Each entry gives name, unit and the series flag; its index is the slot that slot_of reports.
const std::vector<MeasurementInfo> modem_measurements = {{"signal_level", "dBm", false}};

// The first six names follow the order in which read_reading fills values: gyro x, y, z, then
// accel x, y, z.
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

// fill and flash have one entry each but report no axes, so axes_of gives 0 and is_stream is false
// for them.
const std::vector<MeasurementInfo> fill_measurements = {{"throughput", "MiB/s", false}};
const std::vector<MeasurementInfo> flash_measurements = {{"result", "", false}};
// Empty, and returned for unknown programs so that callers still get a reference that outlives the
// call.
const std::vector<MeasurementInfo> no_measurements;





// An integer as the programs print it ("%d", "%lld"): optional minus, digits.
bool take_integer(const char *&p, long long &out)
{
    // The sign and first digit are checked here because strtoll alone would accept leading spaces
    // or '+'; " 5" and "+5" are refused. Overflow sets ERANGE and is refused.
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

// Exact prefix match; p advances only when the whole text matches.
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
    // No spaces are allowed inside: "(1,-2,3)" parses, but "(1, 2,3)" fails because take_int finds
    // a space after the comma.
    if (!take(p, "("))
        return false;
    for (int i = 0; i < count; i++) {
        if ((i > 0 && !take(p, ",")) || !take_int(p, out[i]))
            return false;
    }
    return take(p, ")");
}


// With no '/', npos + 1 wraps to 0 and the whole string is returned.
std::string basename_of(const std::string &program)
{
    return program.substr(program.rfind('/') + 1);
}

} // namespace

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
// Linear search by name; slot_of(imu, "accel_norm") is 6, after the six axes.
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
    // These counts equal the out.count that read_reading sets for the same kinds, so a report's
    // values and its first table entries line up.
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
double norm3(const double *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The last path component must match exactly, so "modemcheck2" is unknown and has no measurements.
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

// The pointer points into a static table, so it stays valid for the life of the program.
const MeasurementInfo *find_measurement(const std::string &program, const std::string &name)
{
    for (const auto &info : measurements_of(program))
        if (name == info.name)
            return &info;
    return nullptr;
}

bool read_reading(ProgramKind kind, const char *text, Reading &out)
{
    // Each call starts from an empty Reading, so nothing from an earlier line carries over.
    out = Reading();
    const char *p = text;
    switch (kind) {
    case ProgramKind::modem:
        // "single level=-71 dB" gives values[0] = -71 with count 1.
        if (!take(p, "single level=") || !take_int(p, out.values[0]) || !take(p, " dB"))
            return false;
        out.count = 1;
        break;
    case ProgramKind::imu: {
        // "Gyro (1,2,3),Accel (4,5,6),timestamp : 123" gives values 1 to 6 and timestamp 123.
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
    // These kinds have no value reports, so every text is rejected.
    case ProgramKind::unknown: return false;
    }
    // The whole text must be consumed: "single level=-71 dBm" is rejected because "m" remains.
    return *p == '\0';
}

} // namespace quillbench
