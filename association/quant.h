#pragma once
// Least-squares regression of a quantitative phenotype on the allele-1
// count of one SNP: the t statistic of the slope, its p-value and the
// SNP's row of the quantitative results table.

#include <cstdint>
#include <cstdio>

#include "association/adjust.h"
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

}  // namespace gwas::association
