// Fuzzes the store's quick reader of a JSON report against the JSON
// document reader: every text the quick reader takes, the document reader
// takes too, and both give the same run, to the bit. A report comes from a
// board or a station's disk, so anything may be in it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/internal.h"

namespace {

namespace qs = quillbench::store;

std::string number(const std::optional<double> &v)
{
    if (!v)
        return "-,";
    char buf[32];
    snprintf(buf, sizeof buf, "%a,", *v);
    return buf;
}

// Every field the store keeps, in one text.
std::string kept(const qs::StoredRun &r)
{
    std::string out = r.run_id + "|" + r.plan + "|" + r.plan_sha256 + "|" + r.serial + "|" + r.station + "|" + r.operator_name + "|" +
                      r.started + "|" + number(r.duration) + r.ended + "|" + r.outcome + "|" + r.reason + "|" + std::to_string(r.marginal) +
                      r.tool_version + "|";
    if (r.received)
        out += r.received->at + "|" + r.received->station + "|" + r.received->slot;
    for (const auto &t : r.tests) {
        out += "\n" + std::to_string(t.id) + "|" + t.name + "|" + t.program + "|" + t.outcome + "|" + t.reason + "|" + number(t.duration) +
               (t.attempts ? std::to_string(*t.attempts) : "-");
        for (const auto &m : t.measurements)
            out += "\n  " + m.name + "|" + m.unit + "|" + number(m.value) + number(m.min) + number(m.mean) + number(m.max) +
                   number(m.stddev) + (m.count ? std::to_string(*m.count) : "-") + "|" + m.limits + "|" +
                   (m.passed ? std::to_string(*m.passed) : "-") + std::to_string(m.marginal);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    qs::StoredRun quick;
    if (!qs::read_report_quickly(text, quick))
        return 0;
    qs::StoredRun document;
    try {
        document = qs::read_report_document(text);
    } catch (const std::exception &error) {
        fprintf(stderr, "the quick reader took a text the document reader refuses: %s\n", error.what());
        abort();
    }
    if (kept(quick) != kept(document)) {
        fprintf(stderr, "the readers differ:\n%s\n-- against --\n%s\n", kept(quick).c_str(), kept(document).c_str());
        abort();
    }
    return 0;
}
