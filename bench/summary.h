// The rows of the summary table that `make bench` prints at its end: each
// work, its figure, the ceiling measured in the same run, their ratio and the
// goal. A benchmark program adds its rows once its benchmarks have run; they
// are printed and, when QUORK_BENCH_SUMMARY names a file, appended to it as
// tab-separated lines (scripts/run-bench prints that file as one table).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quork::bench {

struct SummaryRow {
  std::string work;
  std::string figure;
  std::string ceiling;
  double ratio = 0;  // figure over ceiling, in the sense of the goal; < 0: not measured
  std::string goal;
  bool met = false;
};

// "0.83", or "-" when the ratio was not measured.
inline std::string RatioText(double ratio) { return ratio < 0 ? "-" : fmt::format("{:.2f}", ratio); }

inline void PublishSummary(const std::vector<SummaryRow>& rows) {
  std::string table = "\nSummary\n";
  for (const SummaryRow& r : rows) {
    table += fmt::format("  {:<44} {:>22} {:>34} {:>6} {:>12} {}\n", r.work, r.figure, r.ceiling, RatioText(r.ratio),
                         r.goal, r.ratio < 0 ? "not measured" : r.met ? "met" : "MISSED");
  }
  std::fputs(table.c_str(), stdout);
  std::fflush(stdout);
  const char* file = std::getenv("QUORK_BENCH_SUMMARY");
  if (file == nullptr || *file == '\0') return;
  std::ofstream out(file, std::ios::app);
  for (const SummaryRow& r : rows) {
    out << r.work << '\t' << r.figure << '\t' << r.ceiling << '\t' << RatioText(r.ratio) << '\t' << r.goal << '\t'
        << (r.ratio < 0 ? "not measured" : r.met ? "met" : "MISSED") << '\n';
  }
}

}  // namespace quork::bench
