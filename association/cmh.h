#pragma once
// The stratified case/control test: per stratum a 2x2 table of allele
// counts (cases/controls by allele 1/allele 2), the Cochran-Mantel-Haenszel
// chi-square over the strata, the Mantel-Haenszel common odds ratio with its
// Robins-Breslow-Greenland interval and the Breslow-Day test of homogeneity.
//
// The per-sample engine (`test_cmh`) is the reference; the bit-plane engine
// (association/cmh_fast.h) counts the same tables and hands them to the same
// statistics, so both give the same bits.

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "association/adjust.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::association {

// The tables are kept for strata 0..kMaxStrata-1.
inline constexpr int32_t kMaxStrata = 100;
// Stratum of a sample in no stratum (the value on disk); excluded from the test.
inline constexpr int32_t kNoStratum = -1;

// Strata file (settings.sol, normally ".sol.dat"): line i (blank lines
// skipped) belongs to sample i; its third field (fields are runs of
// characters other than blank, tab, comma, CR, LF) is the stratum, read as a
// number and truncated. `missing_value` (-9) leaves the sample's stratum as
// it is. Sets settings.strata_count := max(0, largest stratum) + 1.
// Returns 0 (and changes no sample) when there are no samples, no path, the
// file holds fewer than S usable lines, or a stratum lies outside 0..99
// other than -1 and the missing value: the tables hold 100 strata.
[[nodiscard]] int read_strata(common::RunSettings& settings, std::vector<common::SampleRecord>& samples,
                              int32_t missing_value);

// Marks every sample in no stratum (-1) excluded: such a sample leaves the
// test, and in a permutation takes every sample it donates to with it.
void exclude_unstratified(std::vector<common::SampleRecord>& samples);

// Allele counts of one stratum: a, b cases' allele 1 and 2; c, d controls'.
struct CmhTable {
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  int32_t d = 0;
  bool operator==(const CmhTable&) const = default;
};
using CmhTables = std::array<CmhTable, kMaxStrata>;

// Per-sample counting of a packed ".sped.dat" row into the first
// strata_count tables: the donor (phenotype source) gives exclusion, case
// flag and stratum, the sample's own male flag the ploidy. Haploid samples
// (Y, MT, males on X) add their (0,0) and (0,1) calls to allele 1.
void count_cmh_tables(bool x_flag, bool haploid_flag, const uint8_t* row,
                      std::span<const common::SampleRecord> samples, int32_t strata_count, CmhTables& tables);

// What the tables give: CHISQ, OR with [lower, upper], and Breslow-Day
// (only when asked for). Values that cannot be formed are NaN or infinite.
struct CmhResult {
  double chisq = 0.0;
  double odds_ratio = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double bd_chisq = 0.0;
  int32_t bd_df = 0;
  int32_t used_strata = 0;  // strata with N >= 2
};
// CHISQ alone: one function so that every engine forms it in the same order.
double cmh_chi_square(std::span<const CmhTable> tables);
CmhResult cmh_statistics(std::span<const CmhTable> tables, double z, bool breslow_day);
// CHISQ of `sets` sets of tables at once, as cmh_chi_square forms it for
// each set (the same operations in the same order, so the same bits): the
// counts of stratum k of set s at [k * sets + s] of a, b, c and d.
void cmh_chi_square_sets(const double* a, const double* b, const double* c, const double* d, int32_t strata,
                         std::size_t sets, double* out);

// One row of ".cmh.csv" (CHR,BP,SNP,CHISQ,P,OR,L,U[,CHISQ_BD,P_BD],EMP1,
// EMP2,BONF,HOLM,FDR_BH).
void write_cmh_row(std::FILE* file, const common::MarkerRecord& marker, const CmhResult& result, bool breslow_day,
                   double emp1, double emp2, const AdjustRecord& adjust);

// Statistic only (marker, file and adjust absent); observed pass (adjust
// only: a finite CHISQ is stored in it); results row (marker, file and
// adjust). Returns CHISQ.
double test_cmh(double z, int32_t strata_count, bool x_flag, bool haploid_flag, const uint8_t* row,
                std::span<const common::SampleRecord> samples, const common::MarkerRecord* marker, std::FILE* file,
                double emp1, double emp2, bool breslow_day, AdjustRecord* adjust);

}  // namespace gwas::association
