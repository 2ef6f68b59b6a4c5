// Helpers the store's files share; inside store/ only.
#pragma once

#include <cstdio>
#include <string>

#include "store.h"

namespace quillbench::store {

// The most values in one statement: within SQLite's 32766 and
// PostgreSQL's 65535.
constexpr size_t most_values = 30000;

// A report's time ("2026-12-08T23:10:00.25Z") as the store keeps it, with
// milliseconds ("2026-12-08T23:10:00.250Z"); empty when it is no such time.
std::string normal_report_time(const std::string &text);

// read_report's two readers. The quick one reads a report straight from
// its text; false when it leaves the text to the other, which reads it as
// a JSON document and says what is wrong with it. Both give one StoredRun
// for a text both read.
bool read_report_quickly(const std::string &text, StoredRun &run);
StoredRun read_report_document(const std::string &text);

// Now, as the store keeps times.
std::string now_time();

// The path made absolute, symbolic links resolved; as it is when it
// cannot be resolved.
std::string absolute_path(const std::string &path);

// The p-quantile of Student's t with df degrees of freedom.
double t_quantile(double p, double df);

// "plan board, station line-2, since ..." or "all runs".
std::string filter_text(const StatsFilter &filter);

// The rules that judge the control charts, as the text and the page say it.
std::string rules_chosen_text(const StatsWanted &wanted);

// The figures as `stats --json` writes them.
void write_stats_json(FILE *out, const Stats &stats, const std::string &shown);
// The figures as `stats` shows them on the terminal.
void print_stats(FILE *out, const Stats &stats, const std::string &shown);
// The figures as one self-contained HTML page with SVG charts.
void write_stats_html(FILE *out, const Stats &stats, const std::string &shown);

} // namespace quillbench::store
