#pragma once
// The fast form of the linear interaction scan. A pair's fit depends on
// the samples only through the genotype-class counts (3 x 3, and x sex)
// and the per-class phenotype sums, so the scan tallies those in one pass
// and fits on the small Gram matrix with the same collinearity test,
// thresholds and validation as the direct model: counts by popcounts of
// ANDed bit planes, sums weighted by the second marker's genotype as one
// matrix product per block of markers, and sums over the samples present
// at both markers by subtracting the few usable samples that miss one. A
// pair whose tallies leave a decision too close to a threshold, or too
// close to singular to trust rounding, is handed to the direct model, so
// both forms accept and reject the same pairs.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/records.h"
#include "common/settings.h"
#include "pairscan/linear_model.h"
#include "pairscan/pair_results.h"

namespace gwas::pairscan {

// Per-pair tallies over the samples usable for the pair.
struct PairTallies {
  double moments[3][3] = {};      // sum of g_i^a g_j^b
  double male_moments[2][2] = {};  // sum of male g_i^a g_j^b
  double sum_y = 0.0;              // sums of the (centred) phenotype y
  double sum_gi_y = 0.0;
  double sum_gj_y = 0.0;
  double sum_gij_y = 0.0;
  double sum_male_y = 0.0;
  double sum_yy = 0.0;
};

enum class TallyFit { Valid, Invalid, Undecided };

// The collinearity test of the direct model on the design columns 1..P-1,
// decided from the exact Gram matrix g = X^T X of [1, g_i, g_j, (sex),
// g_i g_j] (integer moments); Undecided when rounding could tip it. On
// Valid, the column sums, 1 / sqrt of n times the centred column sums of
// squares, and the inverse of the columns' correlation matrix.
template <int P>
struct GramCentring {
  double sums[P - 1] = {};
  double inv_sd[P - 1] = {};
  double rinv[P - 1][P - 1] = {};
};
template <int P>
TallyFit gram_collinearity(const double (&g)[5][5], GramCentring<P>& c);

// Fits the model [1, g_i, g_j, (sex), g_i g_j] from tallies; on Valid sets
// z and the interaction coefficient.
TallyFit fit_from_tallies(const PairTallies& t, bool sex_effect, double& z, double& coefficient);
// The same for up to eight pairs at once, with the same numbers bit for bit.
void fit_from_tallies_batch(const PairTallies* const* t, int count, bool sex_effect, TallyFit* fit, double* z,
                            double* coefficient);

struct LinearPairScan {
  int samples = 0;
  int markers = 0;
  int words = 0;  // 64-bit words per bit plane
  bool sex_effect = false;
  // Per marker three planes of `words` words: present, heterozygous,
  // homozygous for allele 1 (design value 2).
  std::vector<uint64_t> planes;
  std::vector<uint64_t> male;
  // Per pass (phenotype sources change between passes):
  std::vector<uint64_t> usable;  // sample and donor not excluded
  std::vector<double> y;         // centred phenotype, 0 when unusable
  // Markers each usable sample misses (sample s: gap_start[s] up to
  // gap_start[s + 1] in gap_markers, ascending); missing genotypes are
  // sparse, so sums over the samples present at both markers subtract
  // these few.
  std::vector<int64_t> gap_start;
  std::vector<int32_t> gap_markers;
  std::vector<int64_t> gap_cursor;   // per sample: its first gap in the row block
  std::vector<int64_t> gap_row_end;  // and the end of its gaps in the block
  // The same marker by marker: usable samples missing marker m, and the
  // sums of y, y^2 and y male over them.
  std::vector<int64_t> marker_gap_start;
  std::vector<int32_t> marker_gap_samples;
  std::vector<double> marker_gap_sums;  // 3 per marker
  std::vector<const uint8_t*> gap_rows;  // packed rows of one marker's gaps
  std::vector<double> gap_y;             // and their y
  double usable_sums[3] = {};           // the same over all usable samples
  // Per block of row markers:
  std::vector<uint64_t> row_planes;  // planes masked by usable (and male)
  std::vector<double> row_totals;    // sums of y g_i over the usable samples
  Eigen::MatrixXd left;  // y g_i of the block rows, one column per sample
  Eigen::MatrixXd right;  // g_j of the block columns, one column per marker
  Eigen::MatrixXd cross;  // left * right: sums of y g_i g_j
  Eigen::RowVectorXd y_row, column_sums;  // y, and y^T right: sums of y g_j
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> gap_cross;  // sums of y g_j over the samples missing a row marker
  std::vector<std::vector<RawPairResult>> row_results;
  LinearModel reference;  // for undecided pairs
  int64_t fallbacks = 0;  // pairs handed to the direct model
};

// Builds the bit planes and buffers for the samples and the ".iped.dat"
// rows; 0 on a shape mismatch or allocation failure.
[[nodiscard]] int setup_linear_pair_scan(LinearPairScan& scan, const common::RunSettings& settings,
                                         const std::vector<SampleRecord>& samples,
                                         const common::PackedGenotypeMatrix& genotypes, int markers);

// Visits the pairs numbered first..last (inclusive) in numbering order,
// skipping pairs with a marker whose `testable` flag is 0, and hands every
// valid fit to `sink` in numbering order. Phenotype sources are read from
// `samples` at the start of each call.
void scan_linear_pairs(LinearPairScan& scan, const common::RunSettings& settings,
                       const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                       const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink);

// The same walk with the direct n x p model on every pair (the reference).
void scan_linear_pairs_direct(LinearModel& model, const common::RunSettings& settings,
                              const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                              const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink);

}  // namespace gwas::pairscan
