#pragma once
// Genotype bit planes and sample masks, shared by every single-marker
// engine (allelic, per-stratum, genotype models).
//
// Each marker has three planes of 64 samples a word: hom1 (0,0), het (0,1)
// and hom2 (1,1); a missing call and every bit past the last sample are in
// none of them. A table of one marker under one group of samples is
// popcount(plane AND mask) per plane. A permutation only rebuilds the masks,
// through the donors: a sample's genotype and sex stay with it, its
// excluded flag, case flag and stratum come from its donor.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/chromosomes.h"
#include "common/packed_planes.h"
#include "common/records.h"

namespace gwas::association {

// Rows are padded with zero words to a multiple of kPlaneWordAlign (512
// bits), the widest width the kernels take at once.
inline constexpr int32_t kPlaneWordAlign = 8;

struct BitPlanes {
  int32_t markers = 0;
  int32_t samples = 0;
  int32_t words = 0;              // per plane row, a multiple of kPlaneWordAlign
  std::vector<uint64_t> planes;   // markers * 3 * words: hom1, het, hom2
  std::vector<uint8_t> complete;  // per marker: no missing genotype
  std::vector<uint64_t> male;     // own male flags
  std::vector<uint64_t> valid;    // bits of existing samples

  const uint64_t* hom1(int64_t j) const { return planes.data() + 3 * j * words; }
  const uint64_t* het(int64_t j) const { return hom1(j) + words; }
  const uint64_t* hom2(int64_t j) const { return hom1(j) + 2 * static_cast<int64_t>(words); }
};

// One streaming pass over the packed rows. nullopt unless the matrix holds
// samples.size() genotypes per row and at least one row.
std::optional<BitPlanes> build_bit_planes(const common::PackedGenotypeMatrix& genotypes,
                                          std::span<const common::SampleRecord> samples);
// The planes of one packed row, for a pass that needs one marker at a time.
using common::decode_packed_row;
// Moves sample order[k] to position k in every plane, the male and the
// valid flags, so that groups of samples can lie in ranges of words. order
// must be a permutation of 0..samples-1; false (planes unchanged) otherwise.
[[nodiscard]] bool reorder_bit_planes(BitPlanes& planes, std::span<const int32_t> order);
// The missing calls of marker j (words words): valid and in no plane.
void missing_plane(const BitPlanes& planes, int64_t j, uint64_t* out);

// Sample i joins mask group_of[d], d its donor (donors[i], or its own
// source when donors is nullptr); a group of -1 or >= groups puts it in no
// mask. masks holds groups * planes.words words (mask g at g * words),
// counts (optional, else empty) groups entries: the samples of each mask.
void build_group_masks(const BitPlanes& planes, std::span<const common::SampleRecord> samples,
                       const int32_t* donors, std::span<const int32_t> group_of, int32_t groups,
                       std::span<uint64_t> masks, std::span<int32_t> counts);
// Groups per sample record: 0 case, 1 control, -1 excluded (missing).
std::vector<int32_t> case_control_groups(std::span<const common::SampleRecord> samples);
// 2 * stratum + (0 case, 1 control); -1 excluded or stratum outside
// [0, strata).
std::vector<int32_t> stratum_case_control_groups(std::span<const common::SampleRecord> samples, int32_t strata);

struct PlaneCounts {
  int32_t hom1 = 0, het = 0, hom2 = 0;
  bool operator==(const PlaneCounts&) const = default;
};
// out[q]: popcount of each plane of marker j AND masks[q], for q < n (any
// n >= 0; the planes are read once per group of masks). Each mask holds
// planes.words words. Missing calls under a mask: its sample count minus
// the three.
void count_plane_masks(const BitPlanes& planes, int64_t j, const uint64_t* const* masks, int n, PlaneCounts* out);
// The same over raw plane rows of `words` words (a multiple of
// kPlaneWordAlign); without hom2 the hom2 row is not read and its counts
// are 0.
void tally_planes(const uint64_t* hom1, const uint64_t* het, const uint64_t* hom2, int32_t words,
                  const uint64_t* const* masks, int n, bool with_hom2, PlaneCounts* out);
// Name of the popcount path the kernels were built with.
const char* plane_kernel_name();

// The allelic engine's planes: the shared ones plus, per marker, its kind
// and allele totals over all samples.
struct AllelicBitPlanes : BitPlanes {
  enum Kind : uint8_t { kDiploid = 0, kHaploid = 1, kX = 2 };
  std::vector<uint8_t> kind;      // per marker
  std::vector<int32_t> total1;    // allele counts over all samples
  std::vector<int32_t> total2;
  bool has_x = false;
  // Only when some sample is excluded: every sample's genotype codes, 2 bits
  // per marker, block of 128 markers after block: in a block, sample i's 32
  // bytes start at 32 * i, and bits 2k and 2k + 1 of its byte b hold marker
  // 32k + b of the block. The lookups of a block, for any samples, stay in
  // one cache-sized region. With them the haploid bit (4) of each marker for
  // female and for male samples.
  std::vector<uint8_t> by_sample;
  std::vector<uint8_t> haploid_female, haploid_male;
  int64_t by_sample_bytes = 0;  // per block of 128 markers: 32 per sample
};
// Rows are markers; the matrix must hold samples.size() genotypes per row
// and one row per marker.
std::optional<AllelicBitPlanes> build_allelic_planes(const common::PackedGenotypeMatrix& genotypes,
                                                     std::span<const common::SampleRecord> samples,
                                                     std::span<const common::MarkerRecord> markers,
                                                     const common::ChromosomeTable& chromosomes);

// Sample masks of one phenotype assignment: which samples count as cases and
// as controls (their donor not excluded), split by own sex for X.
struct AllelicMasks {
  std::vector<uint64_t> cases;
  std::vector<uint64_t> controls;
  std::vector<uint64_t> male_cases, female_cases, male_controls, female_controls;  // only with X markers
  // Samples whose donor is excluded: index << 1 | own male flag.
  std::vector<uint32_t> unusable;
  int32_t case_count = 0;
  int32_t control_count = 0;
  bool all_usable = false;       // no sample's donor excluded
  bool sparse_unusable = false;  // few enough of them: controls = totals - cases - those
  // At most this many: their allele counts fit a byte.
  static constexpr std::size_t kSparseLimit = 127;
};
// donors[i] is the phenotype source of sample i; nullptr: every sample its own.
void build_allelic_masks(const AllelicBitPlanes& planes, std::span<const common::SampleRecord> samples,
                         const int32_t* donors, AllelicMasks& masks);

}  // namespace gwas::association
