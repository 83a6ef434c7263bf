#pragma once
// Person and marker filters of quality control: exclusion by missingness,
// haploid edits, call rate, founder allele frequency with the flip that
// makes allele 1 the minor allele, and the Hardy-Weinberg filter.

#include <cstdint>
#include <vector>

#include "common/chromosomes.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::qc {

using common::ChromosomeTable;
using common::MarkerRecord;
using common::RunSettings;

enum SnpExclusionCode : uint8_t {
  kSnpKept = 0,
  kSnpNoKeptPerson = 1,
  kSnpCallRate = 2,
  kSnpAlleleFrequency = 4,
  kSnpHardyWeinberg = 8,
};

// One block of consecutive markers, edited in place by the filters.
struct MarkerBlock {
  uint8_t* rows = nullptr;  // count rows of persons * 2 bytes (first, second bit)
  const MarkerRecord* records = nullptr;
  uint8_t* snp_flags = nullptr;  // 1 excluded; enter as 0
  uint8_t* codes = nullptr;      // SnpExclusionCode; enter as 0
  double* values = nullptr;      // enter as -1.0
  int32_t count = 0;
};

// What the filters know of the persons, all n entries long.
struct PersonData {
  int32_t n = 0;
  const uint8_t* person_flags = nullptr;  // 1 excluded
  const uint8_t* male_flags = nullptr;
  const uint8_t* founder_flags = nullptr;
  const double* phenotypes = nullptr;  // only the Hardy-Weinberg filter reads them
};

// Excludes every person whose missing fraction is strictly above mind
// (nothing when mind >= 1).
void apply_missingness_filter(double mind, const double* missing_fraction, int32_t n, uint8_t* person_flags);

// Haploid edits, call rate (code 2), founder allele-1 frequency, the flip of
// homozygous codes when allele 1 is the major allele, and the frequency
// test (code 4, replacing code 2). Markers already flagged are passed over.
// Returns 0 (nothing changed) when an array is absent, count or n is not
// positive, or the table is not built.
[[nodiscard]] int filter_snp_block(MarkerBlock& block, const PersonData& persons, const RunSettings& settings,
                                   const ChromosomeTable& table);

// Hardy-Weinberg filter (code 8) of the markers still kept off Y and MT,
// over kept founders (on X, non-male ones); for a binary trait the controls
// decide when there are any. Same refusals as filter_snp_block, and the
// phenotypes must be present.
[[nodiscard]] int filter_hwe_block(MarkerBlock& block, const PersonData& persons, const RunSettings& settings,
                                   const ChromosomeTable& table);

// Exact test of Wigginton, Cutler and Abecasis (2005): 1.0 for no
// genotypes, -1.0 for a negative count. The work array is reused between
// calls so that a block needs no per-marker allocation.
double hwe_exact_p_value(int64_t het, int64_t hom1, int64_t hom2, std::vector<double>& work);
double hwe_exact_p_value(int64_t het, int64_t hom1, int64_t hom2);
// The 1-df chi-square form; -9 when the statistic is not finite.
double hwe_chi_square_p_value(int64_t het, int64_t hom1, int64_t hom2);

}  // namespace gwas::qc
