#pragma once
// The genotype-model statistics of whole permutations from bit planes: the
// six counts of a marker are popcounts of its hom1, het and hom2 planes
// ANDed with the permutation's case and control masks (female ones on X),
// and go through the same statistic as the per-sample engine.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "association/bit_planes.h"
#include "association/genotype_models.h"
#include "common/chromosomes.h"
#include "common/records.h"

namespace gwas::association {

struct ModelPlanes {
  enum Kind : uint8_t { kAutosome = 0, kX = 1, kHaploid = 2 };
  BitPlanes planes;
  std::vector<uint8_t> kind;         // per marker
  std::vector<uint64_t> female;      // valid samples not male
  std::vector<int32_t> group_of;     // per sample record: 0 case, 1 control, -1 excluded
  bool has_x = false;
  // No sample record is excluded, so every sample counts under every
  // permutation: controls are the marker's totals less the cases.
  bool all_usable = false;
  std::vector<PlaneCounts> totals;   // per marker, only when all_usable (X: females)
};
// After set_case_flags: the samples' excluded and case flags are taken as
// they stand. nullopt unless the matrix holds one row per marker and
// samples.size() genotypes per row.
std::optional<ModelPlanes> build_model_planes(const common::PackedGenotypeMatrix& genotypes,
                                              std::span<const common::SampleRecord> samples,
                                              std::span<const common::MarkerRecord> markers,
                                              const common::ChromosomeTable& chromosomes);

// Masks of one phenotype assignment, planes.words words each: cases,
// controls, and (with X markers) female cases, female controls.
struct ModelMasks {
  std::vector<uint64_t> words;
  int32_t counts[4] = {0, 0, 0, 0};
  const uint64_t* mask(int k, int32_t width) const { return words.data() + static_cast<std::size_t>(k) * width; }
};
// donors[i] is the phenotype source of sample i; nullptr: every sample's own.
void build_model_masks(const ModelPlanes& planes, std::span<const common::SampleRecord> samples,
                       const int32_t* donors, ModelMasks& masks);

// The counts of marker j under each mask set of a batch (haploid markers:
// all zero, as they are never counted).
void count_model_batch(const ModelPlanes& planes, std::span<const ModelMasks> batch, int64_t j, GenotypeCounts* out);
// statistics[b * markers + j] = model_result of marker j under mask set b;
// 0.0 for Y and MT markers. Without `observed` each table's own cells
// decide the cell rule (the observed pass); with the observed results of
// every marker the mask sets are permutations, each following its marker's
// observed verdict (permuted_cell_rule).
void model_statistics(const ModelPlanes& planes, GenotypeModel model, int32_t min_cell_count,
                      std::span<const ModelMasks> batch, std::span<double> statistics,
                      std::span<const double> observed = {});
// The same for the markers j of [first, end) alone: statistics[b * (end -
// first) + j - first]; observed, when given, still holds every marker.
void model_statistics(const ModelPlanes& planes, GenotypeModel model, int32_t min_cell_count,
                      std::span<const ModelMasks> batch, int32_t first, int32_t end, std::span<double> statistics,
                      std::span<const double> observed = {});

}  // namespace gwas::association
