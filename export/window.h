#pragma once
// windowexport: a window of markers around one SNP of an import, written as
// ".tped", ".tfam", ".gphe.dat" and ".smap.txt" in the local directory.

#include <cstdint>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::exporting {

using common::MarkerRecord;
using common::RunSettings;

// Window [start, end) of marker indices around the target index.
struct MarkerWindow {
  int32_t start = 0;
  int32_t end = 0;
  int32_t target = 0;
};

// Target and every marker of its chromosome within kb kilobases: lower
// bound inclusive, upper exclusive. 1 with the window set, else 0.
int find_window_by_distance(const std::vector<MarkerRecord>& records, const std::string& snp, int64_t kb,
                            MarkerWindow& window);
// Target with up to c markers of its chromosome on each side.
int find_window_by_count(const std::vector<MarkerRecord>& records, const std::string& snp, int64_t c,
                         MarkerWindow& window);

// rows: the window's genotype rows, persons * 2 bytes each.
int write_tped_file(const RunSettings& settings, const std::vector<uint8_t>& rows,
                    const std::vector<MarkerRecord>& records, int32_t start, int32_t end, int32_t persons);
int write_tfam_file(const RunSettings& settings, const uint8_t* male_flags, int32_t persons);
int write_gphe_file(const RunSettings& settings, const uint8_t* male_flags, int32_t persons);
int write_smap_file(const RunSettings& settings, const std::vector<MarkerRecord>& records, int32_t start, int32_t end,
                    int32_t target);

struct WindowOptions {
  std::string snp;
  bool by_count = false;
};

// The program's option table, its option handler and its steps.
std::vector<common::ProgramOption> window_option_table();
bool apply_window_option(common::ProgramContext& ctx, WindowOptions& options, int letter, const char* arg);
inline constexpr int kWindowCountedOptions = 7;
int run_ld_window_export(common::ProgramContext& ctx, const WindowOptions& options);

}  // namespace gwas::exporting
