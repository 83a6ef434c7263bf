#pragma once
// The per-pair interaction regression: one design row per usable sample,
// a least-squares fit by SVD, the coefficient covariance and the checks
// that reject unusable fits. This is the direct n x p implementation; the
// scan uses the tallied form of linear_scan.h and falls back to this one
// for pairs too close to a threshold to decide from the tallies.

#include <cstdint>
#include <vector>

#include "common/records.h"
#include "common/settings.h"
#include "pairscan/matrix.h"

namespace gwas::pairscan {

using common::SampleRecord;

struct ModelMarker {
  uint8_t is_x = 0;
  uint8_t haploid = 0;
  int32_t index = -1;
};

struct InteractionTerm {
  int first_column = 1;
  int second_column = 2;
};

// Design rows of a pair, shared by the linear and the logistic pair models.
struct PairDesign {
  std::vector<uint8_t> mask;  // 1 = sample left out of this pair
  int32_t mask_length = 0;
  int marker_count = 2;
  ModelMarker markers[2];
  InteractionTerm term;
  int term_count = 1;
  Matrix x;  // row capacity x p
  int row_capacity = 0;
  int rows = 0;
  int p = 0;  // 4, or 5 with the sex column
  // Design values of the genotypes (1,1), (0,1), (0,0).
  int32_t genotype_values[3] = {0, 1, 2};
  uint8_t valid = 0;
};

struct LinearModel {
  PairDesign design;
  int n = 0;
  std::vector<double> y;  // phenotypes of the design rows
  std::vector<double> b;  // coefficients
  std::vector<double> weights;
  std::vector<double> w;  // singular values
  std::vector<double> weighted_y;
  Matrix s;  // coefficient covariance, p x p
  Matrix u, v, xt, xtx, xtx_inv;
  std::vector<uint8_t> usable;  // per coefficient
  bool allocated = false;
};

void init_linear_model(LinearModel& model);
// Allocates everything for `samples` samples; p must be set first.
[[nodiscard]] int alloc_linear_model(LinearModel& model, int samples);
void free_linear_model(LinearModel& model);

// mask[s] = 1 when sample s is excluded, or (while permuting) its
// phenotype donor is: an excluded donor has no phenotype to give.
void set_model_missing_mask(std::vector<uint8_t>& mask, int32_t count, const std::vector<SampleRecord>& samples);
void set_model_markers(PairDesign& design, int32_t first, int32_t second);

// Design rows [1, g_i, g_j, (sex), g_i g_j] for the unmasked samples with
// both genotypes present (a missing genotype masks the sample for this
// pair); then the collinearity test sets `valid`.
void build_design_rows(PairDesign& design, const common::PackedGenotypeMatrix& genotypes,
                       const std::vector<SampleRecord>& samples, const common::RunSettings& settings);
// build_design_rows, then the phenotypes of the rows from each sample's
// phenotype source.
void build_design_matrix(LinearModel& model, const common::PackedGenotypeMatrix& genotypes,
                         const std::vector<SampleRecord>& samples, const common::RunSettings& settings);
void fit_linear_model(LinearModel& model);
void validate_linear_model(LinearModel& model);

// Runs the model calls on (first, second); true when the fit is valid, with
// z = |b_k| / sqrt(S_kk) and the coefficient b_k of the interaction column.
bool run_linear_pair(LinearModel& model, int32_t first, int32_t second, const common::PackedGenotypeMatrix& genotypes,
                     const std::vector<SampleRecord>& samples, const common::RunSettings& settings, double& z,
                     double& coefficient);

}  // namespace gwas::pairscan
