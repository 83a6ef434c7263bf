#pragma once
// The allelic odds-ratio contrast of pairscanratio: for a pair of markers
// the 2 x 2 allele co-occurrence table in cases and in controls, the two
// log odds ratios, and their difference in standard errors.
//
// Cells, in this order within each group: AA, BA, AB, BB (first letter the
// allele of the first marker; A allele 1, B allele 2). A complete sample
// adds the product of its allele copies at the two markers to every cell,
// 4 in all. Who counts and in which group is read through the sample's
// phenotype source (its donor while permuting); genotypes stay with the
// sample.
//
// The fast form counts the cells of many pairs from bit planes over the
// samples of the marker-major ".sped.dat" rows: with a = x + d allele-1
// copies (x: at least one copy, d: two), the sums n, sum a1, sum a2 and
// sum a1 a2 over the complete samples of a group are popcounts of ANDed
// planes within the group's mask, and the four cells follow from them.
// Both forms give the same integer cells, so the same z, bit for bit.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/records.h"
#include "pairscan/pair_results.h"

namespace gwas::pairscan {

using common::SampleRecord;

struct RatioCells {
  int64_t cases[4] = {};     // AA, BA, AB, BB
  int64_t controls[4] = {};  // AA, BA, AB, BB
};

// z = |L(cases) - L(controls)| / sqrt(sum 1/n) with L = ln(BB AA / (BA AB))
// (products in 64 bits); -9 with valid 0 when z is not finite, which is
// the case exactly when a cell is 0.
double odds_ratio_contrast_z(const RatioCells& cells, int& valid);

// The per-sample form: cells counted sample by sample from two
// ".sped.dat" rows (genotype k at bits 2k and 2k + 1), then the z above.
double test_odds_ratio_contrast(int32_t first, const uint8_t* row1, int32_t second, const uint8_t* row2,
                                const std::vector<SampleRecord>& samples, int64_t count, int& valid,
                                RatioCells* cells_out = nullptr);

// Group masks of one pass: usable samples (donor not excluded) split by the
// donor's case flag.
struct RatioMasks {
  std::vector<uint64_t> cases;
  std::vector<uint64_t> controls;
};

struct RatioPairScan {
  int samples = 0;
  int markers = 0;
  int words = 0;   // 64-bit words per plane, padded to whole vectors
  // Per marker three planes of `words` words: at least one copy of allele
  // 1, two copies, present.
  std::vector<uint64_t> planes;
  // Per permutation of a batch, per group, the three planes of the row
  // marker within the group's mask.
  std::vector<uint64_t> row_planes;
  // The unpermuted scan's planes with the samples regrouped: per marker and
  // plane the cases' bits, then the controls' bits from word
  // `group_words[0]` on (each part padded to whole vectors), excluded
  // samples dropped; so each group is a run of words and needs no mask.
  std::vector<uint64_t> grouped;
  int group_words[2] = {0, 0};
  int group_samples[2] = {0, 0};
  // Per marker and group: sum of allele-1 copies, uncalled samples, and the
  // range of `gaps` that holds its words with uncalled samples (word of the
  // grouped planes, the uncalled bits), the cases' gaps from gaps[0] to
  // gaps[1], the controls' to gaps[2]. Calls are rarely missing, so a
  // pair's n, sum a1 and sum a2 follow from these and only sum a1 a2 needs
  // a pass over the samples.
  struct GroupMargins {
    int64_t allele1[2] = {0, 0};
    int64_t uncalled[2] = {0, 0};
    std::size_t gaps[3] = {0, 0, 0};
  };
  struct Gap {
    std::size_t word = 0;
    uint64_t bits = 0;
  };
  std::vector<GroupMargins> margins;
  std::vector<Gap> gaps;
};

// Sums of a1 a2 over the samples of the two groups of the regrouped planes:
// aa[g] over words [g == 0 ? 0 : words0, words0 + words1 if g else words0).
using RatioProductKernel = void (*)(const uint64_t* row_x, const uint64_t* row_d, const uint64_t* col_x,
                                    const uint64_t* col_d, int words0, int words1, int64_t (&aa)[2]);
// Every product kernel this build holds that the processor runs, portable
// first, widest last (the one the scan takes by default).
std::vector<RatioProductKernel> ratio_product_kernels();

// Builds the planes from the ".sped.dat" rows (one per marker, `samples`
// genotypes each); 0 on a shape mismatch.
[[nodiscard]] int setup_ratio_pair_scan(RatioPairScan& scan, const common::PackedGenotypeMatrix& sped, int markers,
                                        int samples);

// Masks of the samples as their phenotype sources say (perm == nullptr), or
// of receiver k taking donor perm[k].
void build_ratio_masks(const RatioPairScan& scan, const std::vector<SampleRecord>& samples, const int32_t* perm,
                       RatioMasks& masks);

// Cells of pair (i, j) under the masks (the counting kernel, for tests).
RatioCells count_ratio_cells(const RatioPairScan& scan, const RatioMasks& masks, int32_t i, int32_t j);

// Visits the pairs numbered first..last in numbering order, skipping pairs
// with a marker whose `testable` flag is 0, and hands every valid z to the
// sink (coefficient 0). `kernel` (the widest the processor has when null)
// counts the products; the tests run every one.
void scan_ratio_pairs(RatioPairScan& scan, const RatioMasks& masks, const std::vector<uint8_t>& testable,
                      int64_t first, int64_t last, const PairSink& sink, RatioProductKernel kernel = nullptr);

// Every testable pair under a batch of masks at once: largest[b] is the
// largest valid z of batch entry b (-1000 when none); for the kept pairs
// (sorted by (first, second)) z[k * batch + b] is the pair's z, or -9 when
// it is not valid or not testable.
void permute_ratio_pairs(RatioPairScan& scan, const std::vector<RatioMasks>& batch,
                         const std::vector<uint8_t>& testable, const std::vector<PairResult>& kept,
                         std::vector<double>& largest, std::vector<double>& kept_z);

}  // namespace gwas::pairscan
