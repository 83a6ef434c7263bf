#pragma once
// Permutation counts, multiple-testing adjustment and the adjustment file
// ".adj.dat" shared by the single-marker programs, with the t-distribution
// p-value and the odds-ratio interval.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/settings.h"

namespace gwas::association {

// Per marker: how often a permuted statistic reached the observed one
// (EMP1 numerator - 1) and how often the largest permuted statistic of a
// permutation did (EMP2 numerator - 1).
struct ExceedanceCounts {
  std::vector<int32_t> exceed_count;
  std::vector<int32_t> max_exceed_count;

  explicit ExceedanceCounts(std::size_t markers = 0) : exceed_count(markers, 0), max_exceed_count(markers, 0) {}
  std::size_t size() const { return exceed_count.size(); }
};

bool is_finite(double x);

// Adds one permutation to the counts. A non-finite observed statistic
// counts every time; a NaN permuted one never does. 0 when the sizes
// disagree or there is no marker.
int update_exceedance_counts(std::span<const double> permuted, std::span<const double> observed,
                             ExceedanceCounts& counts);
// The same split for a tile of markers and a batch of permutations: the
// exceed counts of markers [first, first + width) from permuted[b * width +
// j - first] of every permutation b, each permutation's largest finite
// statistic carried in largest[b] (start 0.0) from tile to tile...
void add_tile_exceedances(std::span<const double> permuted, std::size_t width, std::size_t first,
                          std::span<const double> observed, ExceedanceCounts& counts, std::span<double> largest);
// ...and, once every tile is counted, the max-exceed counts from those
// largest values (reordered on the way).
void add_largest_exceedances(std::span<double> largest, std::span<const double> observed, ExceedanceCounts& counts);

// df 0: statistic is a 1-df chi-square; df > 0: a squared t with df degrees
// of freedom; df < 0: a chi-square with -df degrees of freedom (adjusted
// from the same p-value its results row shows). statistic -1 means none
// stored.
struct AdjustRecord {
  double fdr_bh = 1.0;
  double bonf = 1.0;
  double holm = 1.0;
  double statistic = -1.0;
  int32_t df = 0;
  uint8_t reserved[4] = {0, 0, 0, 0};
};
static_assert(sizeof(AdjustRecord) == 40);
inline constexpr std::size_t kAdjustRecordBytes = 40;

// n records {1, 1, 1, -1, 0}; empty for n <= 0.
std::vector<AdjustRecord> alloc_adjust_records(int64_t n);

// Bonferroni, Holm and Benjamini-Hochberg over the records with a usable
// p-value. Returns 1 when at least one record took part.
[[nodiscard]] int adjust_p_values(std::span<AdjustRecord> records);

// ".adj.dat", little-endian:
//   0        int32   n
//   4 + 40i  f64     FDR_BH
//  12 + 40i  f64     BONF
//  20 + 40i  f64     HOLM
//  28 + 40i  f64     statistic
//  36 + 40i  int32   df
//  40 + 40i  4 bytes reserved, kept as they are
[[nodiscard]] int write_adjust_file(std::span<const AdjustRecord> records, const common::RunSettings& settings);
// Reads settings.adjust_path; nullopt when it is empty, does not open, has
// a count <= 0 or is not exactly its count of records long.
std::optional<std::vector<AdjustRecord>> read_adjust_file(const common::RunSettings& settings);

// Adjusts the records, writes <ldir><id>_<rank>.adj.dat (left in
// settings.adjust_path) and moves it to <rdir><id>.adj.dat.
[[nodiscard]] int publish_adjust_file(std::span<AdjustRecord> records, common::RunSettings& settings, int rank);

// Regularized incomplete beta I_x(a, b) to full precision: 0 for x outside
// [0, 1], NaN for a or b not positive or a NaN argument.
double incomplete_beta(double a, double b, double x);
// Two-sided p-value of a t statistic with df degrees of freedom,
// I_{df/(t^2+df)}(df/2, 1/2), clamped to [1e-20, 1] (NaN stays NaN).
double t_p_value(double t, int32_t df);

// Odds ratio a*d / (b*c) with its interval exp(ln OR -/+ z * se). 0 (and
// all three outputs 0) when a count is 0.
int odds_ratio_ci(int32_t a, int32_t b, int32_t c, int32_t d, double& odds_ratio, double& lower,
                  double& upper, double z);

}  // namespace gwas::association
