#pragma once
// The bit-plane engine of the stratified test: the per-stratum tables of a
// permutation are popcounts of each marker's genotype planes under one
// sample mask per (stratum, case/control) group, and one more per group
// restricted to males for the markers on X. A permutation rebuilds only the
// masks; the tables go to the same statistic as the per-sample engine's, so
// both give the same bits.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "association/bit_planes.h"
#include "association/cmh.h"
#include "common/chromosomes.h"
#include "common/records.h"

namespace gwas::association {

struct CmhPlanes {
  enum Kind : uint8_t { kDiploid = 0, kHaploid = 1, kX = 2 };
  BitPlanes planes;
  std::vector<uint8_t> kind;     // per marker
  std::vector<int32_t> group_of;  // per sample record: 2 * stratum + (0 case, 1 control), -1 none
  int32_t strata = 0;
  bool has_x = false;
};
// The samples as they enter the test (case flags set, the unstratified
// excluded); strata as read (1..100). Rows are markers, one per marker record.
std::optional<CmhPlanes> build_cmh_planes(const common::PackedGenotypeMatrix& genotypes,
                                          std::span<const common::SampleRecord> samples,
                                          std::span<const common::MarkerRecord> markers,
                                          const common::ChromosomeTable& chromosomes, int32_t strata);

// The masks of one phenotype assignment: group g at [g * words], the 2K
// groups and then, with markers on X, the same groups' males.
struct CmhMasks {
  std::vector<uint64_t> masks;
  std::vector<int32_t> sizes;  // samples per mask
};
// donors[i] is the phenotype source of sample i; nullptr: every sample its own.
void build_cmh_masks(const CmhPlanes& planes, std::span<const common::SampleRecord> samples, const int32_t* donors,
                     CmhMasks& masks);

// The first `strata` tables of one marker under one mask set.
void count_cmh_tables_fast(const CmhPlanes& planes, const CmhMasks& masks, int64_t marker, CmhTable* tables);
// statistics[b * markers + j]: CHISQ of marker j under mask set b.
void cmh_statistics_fast(const CmhPlanes& planes, std::span<const CmhMasks> batch, std::span<double> statistics);

}  // namespace gwas::association
