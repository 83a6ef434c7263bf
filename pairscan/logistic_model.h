#pragma once
// The per-pair logistic interaction model of pairscanlogit: the design rows
// of the linear model with 0/1 case outcomes, fitted by Newton-Raphson
// (iteratively reweighted least squares), and the checks that reject
// unusable fits.

#include <cstdint>
#include <vector>

#include "common/frame.h"
#include "common/records.h"
#include "common/settings.h"
#include "pairscan/driver.h"
#include "pairscan/linear_model.h"
#include "pairscan/matrix.h"

namespace gwas::pairscan {

struct LogisticModel {
  PairDesign design;
  Matrix xtw;     // p x n
  int n = 0;      // outcomes gathered = design rows
  std::vector<double> fitted;
  std::vector<int32_t> y;
  std::vector<double> beta;
  Matrix h, h_inv;        // information matrix inside the iterations
  Matrix cov, cov_partner;  // (X'WX)^-1 and X'WX after the fit
  Matrix a;               // H^-1 X', p x n
  std::vector<double> weights;
  std::vector<double> residuals;
  std::vector<double> delta;
  std::vector<uint8_t> verdicts;
  bool allocated = false;
};

// Allocates everything for `samples` samples; design.p must be set first.
[[nodiscard]] int alloc_logistic_model(LogisticModel& model, int samples);
int free_logistic_model(LogisticModel& model);

// Outcomes of the unmasked samples, in order: the case flag of each
// sample's phenotype source.
[[nodiscard]] int gather_model_case_flags(LogisticModel& model, const std::vector<SampleRecord>& samples, int n);
// Design rows, then the outcomes; 2 when the rows or outcomes cannot be
// formed, else 1.
int build_design_matrix(LogisticModel& model, const common::PackedGenotypeMatrix& genotypes,
                        const std::vector<SampleRecord>& samples, const common::RunSettings& settings);
// 1 on a completed fit (converged or 20 steps), 0 on failure.
[[nodiscard]] int fit_logistic_model(LogisticModel& model);
int validate_logistic_model(LogisticModel& model);

// Runs the model calls on (first, second); true when the fit is valid, with
// z = |b| / sqrt(cov_kk) and b the coefficient of the interaction column.
bool run_logistic_pair(LogisticModel& model, int32_t first, int32_t second,
                       const common::PackedGenotypeMatrix& genotypes, const std::vector<SampleRecord>& samples,
                       const common::RunSettings& settings, double& z, double& coefficient);

inline constexpr const char* kLogisticTableHeader =
    "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,OR_INT,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n";

// The model and table of pairscanlogit.
int run_pair_scan_logit(common::ProgramContext& ctx, const PairScanOptions& options);

}  // namespace gwas::pairscan
