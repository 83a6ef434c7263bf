#pragma once
// The bit-plane engine of the stratified test: the per-stratum tables of a
// permutation are popcounts of each marker's genotype planes under one
// sample mask per (stratum, case/control) group, and one more per group
// restricted to males for the markers on X. A permutation rebuilds only the
// masks; the tables go to the same statistic as the per-sample engine's, so
// both give the same bits.
//
// The planes hold the samples sorted by stratum. A permutation that keeps
// every sample's donor in the sample's own stratum (as stratabuild's tables
// do) leaves each stratum's masks inside the stratum's own range of words,
// and only that range is counted.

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
  BitPlanes planes;                 // samples in sorted order
  std::vector<uint8_t> kind;        // per marker
  std::vector<int32_t> order;       // sorted position -> sample index
  std::vector<int32_t> position;    // sample index -> sorted position
  // Per sorted position: 2 * stratum + (0 case, 1 control), -1 none; and
  // the stratum alone (-1 none), whatever the exclusion.
  std::vector<int32_t> group_of;
  std::vector<int32_t> stratum_of;
  // Per stratum: the words [first, end) that hold its samples, widened to
  // whole kernel blocks.
  std::vector<int32_t> first_word, end_word;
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
  std::vector<int32_t> sizes;    // samples per mask
  std::vector<int32_t> donors;   // per sorted position, the donor's sorted position
  bool strata_kept = false;      // every donor in its sample's stratum
};
// donors[i] is the phenotype source of sample i; nullptr: every sample's
// own source.
void build_cmh_masks(const CmhPlanes& planes, std::span<const common::SampleRecord> samples, const int32_t* donors,
                     CmhMasks& masks);

// The first `strata` tables of one marker under one mask set.
void count_cmh_tables_fast(const CmhPlanes& planes, const CmhMasks& masks, int64_t marker, CmhTable* tables);
// statistics[b * markers + j]: CHISQ of marker j under mask set b.
void cmh_statistics_fast(const CmhPlanes& planes, std::span<const CmhMasks> batch, std::span<double> statistics);
// statistics[b * (end - first) + j - first] for the markers j of [first, end).
void cmh_statistics_fast(const CmhPlanes& planes, std::span<const CmhMasks> batch, int32_t first, int32_t end,
                         std::span<double> statistics);

}  // namespace gwas::association
