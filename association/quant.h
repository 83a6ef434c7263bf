#pragma once
// Least-squares regression of a quantitative phenotype on the allele-1
// count of one SNP: the t statistic of the slope, its p-value and the
// SNP's row of the quantitative results table.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "association/adjust.h"
#include "association/run_protocol.h"
#include "common/records.h"

namespace gwas::association {

inline constexpr const char* kQuantHeader = "CHR,BP,SNP,NMISS,BETA,SE,R2,T,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n";

// Returns T^2 (not finite when T is not). A sample is used when its
// genotype is not missing and its phenotype source is not flagged missing;
// y is the source's phenotype.
//   file and adjust absent: statistic only;
//   adjust given, file absent: stores T^2 and df = n - 2 when T is finite;
//   both given: writes the row for `marker` (with adjust's BONF, HOLM and
//   FDR_BH), stores nothing.
double test_quantitative_regression(const uint8_t* row, const common::SampleRecord* samples, int64_t sample_count,
                                    const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2,
                                    AdjustRecord* adjust);

// The regression values from the centred sums of n used samples.
struct Regression {
  int32_t df = 0;
  double beta = 0.0, se = 0.0, t = 0.0, r2 = 0.0;
};
Regression regression_from_sums(int64_t n, double sxx, double syy, double sxy);

// A marker's regression over its n used samples.
struct QuantFit {
  int64_t n = 0;
  Regression r;
};
// The row of the results table (with adjust's BONF, HOLM and FDR_BH).
void write_quantitative_row(std::FILE* file, const common::MarkerRecord& marker, const QuantFit& fit, double emp1,
                            double emp2, const AdjustRecord& adjust);
// T^2 and df = n - 2 into the adjustment record when T is finite.
void store_quantitative_statistic(const QuantFit& fit, AdjustRecord& adjust);

// The regressions of up to kQuantSide markers at once (rows[0..count)), each
// to the bit as test_quantitative_regression forms it: the same additions
// in the same order, the markers side by side.
inline constexpr int kQuantSide = 4;
void quantitative_regressions(const uint8_t* const* rows, int count, const common::SampleRecord* samples,
                              int64_t sample_count, QuantFit* out);

// Permutations counted together.
inline constexpr int kQuantBatch = 128;

// The engine of the compute run over the first `snps` rows of `genotypes`.
// Per marker and permutation it forms the one-pass sums of the regression:
// sum(x*y) from per-permutation tables of the 3^5 sums a group of five
// samples can give (a marker's allele-1 counts in the group index them),
// the counts from those of the marker and of the receivers whose donor is
// missing. The counts it feeds compare statistics as one order of
// additions, the sample order, forms them: wherever the tables' order could
// fall on the other side of a comparison (the observed statistic, the
// permutation's largest, a perfect fit), the statistic is formed again in
// sample order, so the counts are the same on every instruction set. Its
// T^2 agrees with test_quantitative_regression's to about 1e-13 relative;
// the observed statistics are formed in sample order (a permutation that
// hands every receiver its own phenotype ties with them to the last bit),
// and the observed pass stores the per-sample values into the adjustment
// records when given.
// `samples` must outlive the engine and hold one record per genotype column.
MarkerStatistics quantitative_statistics(const common::PackedGenotypeMatrix& genotypes,
                                         std::vector<common::SampleRecord>& samples, int32_t snps);

}  // namespace gwas::association
