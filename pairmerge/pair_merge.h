#pragma once
// The pair merges pairjoinlinear, pairjoinlogit and pairjoinratio: one main
// routine that joins the per-rank pair files of a cluster pair scan into the
// whole-run pair file ".epi.dat", the best-partner table ".bepi.csv" and the
// best statistics ".d.dat" (plain run), or, with `permuted`, turns those
// into the published tables ".fbepi.csv" and ".fepi.csv" with permutation
// ratios and empirical p-values (permuted run). The three programs differ
// only in the few points of PairMergeKind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/settings.h"

namespace gwas::pairmerge {

using common::RunSettings;

enum class PairMergeKind { Linear, Logistic, Ratio };

// ".epi.dat", little-endian:
//   0  int32  K, records
//   4  K records of 40 bytes:
//        0  int32    first marker index (s1)
//        4  int32    second marker index (s2)
//        8  float64  statistic z
//       16  float64  second value x (pairjoinlinear; 0.0 in the others)
//       24  int32    valid_perm_count (written 0)
//       28  int32    exceed_count (written 0)
//       32  int32    max_exceed_count (written 0)
//       36  4 bytes  reserved, written 0
// The counters are filled in memory by the permuted run only.
struct MergedPairRecord {
  int32_t first = 0;
  int32_t second = 0;
  double z = 0.0;
  double x = 0.0;
  int32_t valid_perm_count = 0;
  int32_t exceed_count = 0;
  int32_t max_exceed_count = 0;
  int32_t reserved = 0;
};
static_assert(sizeof(MergedPairRecord) == 40);
inline constexpr std::size_t kMergedPairRecordBytes = 40;

void encode_merged_pair_record(uint8_t* out, const MergedPairRecord& rec);
MergedPairRecord decode_merged_pair_record(const uint8_t* p);
[[nodiscard]] bool write_merged_pair_file(const std::string& path, const std::vector<MergedPairRecord>& records);
// Nullopt for a missing file, a short count, K <= 0 or fewer than K
// records: the permuted run then has no pair records.
std::optional<std::vector<MergedPairRecord>> read_merged_pair_file(const std::string& path);

// n int32 set to value; empty for n <= 0.
std::vector<int32_t> alloc_filled_ints(int64_t n, int32_t value);

// Writes <ldir><id>.d.dat (int32 M, then M float64) and moves it to
// <rdir><id>.d.dat; 1 only when both succeeded. A short file stays in ldir.
[[nodiscard]] int write_best_statistic_file(const double* best, int32_t count, const RunSettings* settings);

// The two runs; 0 on success, -1 on failure.
[[nodiscard]] int run_plain_pair_merge(RunSettings& settings, PairMergeKind kind);
[[nodiscard]] int run_permuted_pair_merge(RunSettings& settings, PairMergeKind kind);

// The main routine of the three programs: start-up, the four counted
// options id, bmap, rdir and ldir, and `permuted` choosing the run.
int merge_pair_results(int argc, char** argv, PairMergeKind kind);
int merge_pair_results_linear(int argc, char** argv);
int merge_pair_results_logistic(int argc, char** argv);
int merge_pair_results_ratio(int argc, char** argv);

}  // namespace gwas::pairmerge
