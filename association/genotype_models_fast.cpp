/*
 * Counts genotypes for whole batches of phenotype assignments with bit-plane popcounts and turns
 * the counts into one statistic per marker and assignment. build_model_planes prepares the marker
 * planes, the marker kinds and, when no sample is excluded, the marker totals. build_model_masks
 * then makes one mask set per assignment from those planes. Both statistics entry points end in
 * one template, which walks the batch in chunks of mask sets and blocks of markers, and gets each
 * table from counts_of and each value from model_result.
 */
#include "association/genotype_models_fast.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace gwas::association {

namespace {

// Mask sets counted in one pass over a marker's planes, and markers whose
// statistics are gathered before they are stored per mask set (scattered
// stores M doubles apart would miss the TLB at every one).
constexpr std::size_t kChunk = 64;
constexpr int64_t kBlock = 128;

// The masks each marker kind is tallied against, per mask set: its cases,
// and its controls unless they come from the totals.
struct BatchMasks {
  // Entries run set by set: with per_set 2, set b has its cases at 2b and its controls at 2b + 1;
  // with per_set 1 its cases are at b. The pointers borrow the words of the ModelMasks, which must
  // not be resized meanwhile. The x entries stay unset without X markers, and only a kX marker
  // reads them.
  const uint64_t* autosome[2 * kChunk];
  const uint64_t* x[2 * kChunk];
  int per_set = 2;
};

void point_at(const ModelPlanes& p, std::span<const ModelMasks> batch, BatchMasks& m) {
  const int32_t w = p.planes.words;
  m.per_set = p.all_usable ? 1 : 2;
  for (std::size_t b = 0; b < batch.size(); ++b) {
    for (int k = 0; k < m.per_set; ++k) {
      m.autosome[static_cast<std::size_t>(m.per_set) * b + static_cast<std::size_t>(k)] = batch[b].mask(k, w);
      if (p.has_x) m.x[static_cast<std::size_t>(m.per_set) * b + static_cast<std::size_t>(k)] = batch[b].mask(2 + k, w);
    }
  }
}

// Counts of marker j under the (at most kChunk) mask sets of batch. A
// complete marker's hom2 count is the mask's size less the other two.
inline void counts_of(const ModelPlanes& p, int64_t j, std::span<const ModelMasks> batch, const BatchMasks& m,
                      PlaneCounts* tally, GenotypeCounts* out) {
  const std::size_t ju = static_cast<std::size_t>(j);
  const uint8_t kind = p.kind[ju];
  if (kind == ModelPlanes::kHaploid) {
    std::fill(out, out + batch.size(), GenotypeCounts{});
    return;
  }
  const bool x = kind == ModelPlanes::kX;
  const bool complete = p.planes.complete[ju] != 0;
  const int per_set = m.per_set;
  tally_planes(p.planes.hom1(j), p.planes.het(j), p.planes.hom2(j), p.planes.words, x ? m.x : m.autosome,
               per_set * static_cast<int>(batch.size()), !complete, tally);
  const int side = x ? 2 : 0;
  for (std::size_t b = 0; b < batch.size(); ++b) {
    const PlaneCounts& c = tally[static_cast<std::size_t>(per_set) * b];
    GenotypeCounts& k = out[b];
    k.a0 = c.hom1;
    k.a1 = c.het;
    // In a complete marker every masked sample has a genotype: 50 cases with hom1 10 and het 15
    // leave a2 = 25. On X, side picks the size of the female mask, since males are not in the
    // tally.
    k.a2 = complete ? batch[b].counts[side] - c.hom1 - c.het : c.hom2;
    if (per_set == 2) {
      const PlaneCounts& u = tally[2 * b + 1];
      k.u0 = u.hom1;
      k.u1 = u.het;
      k.u2 = complete ? batch[b].counts[side + 1] - u.hom1 - u.het : u.hom2;
    } else {
      // The totals were counted over the same samples the masks draw from (females on X), so the
      // difference is exactly the controls: totals 30/50/20 with cases 10/25/15 give controls
      // 20/25/5.
      const PlaneCounts& t = p.totals[ju];
      k.u0 = t.hom1 - k.a0;
      k.u1 = t.het - k.a1;
      k.u2 = t.hom2 - k.a2;
    }
  }
}

// Fills statistics[b * m + j - first_marker], m being the length of the requested range. The model
// is a template argument, so its cell rule and its choice of formula are constants inside the
// loops.
template <GenotypeModel kModel>
void statistics_of(const ModelPlanes& p, int32_t min_cell_count, std::span<const ModelMasks> batch,
                   std::span<const double> observed, int64_t first_marker, int64_t end_marker,
                   std::span<double> statistics) {
  const std::size_t m = static_cast<std::size_t>(end_marker - first_marker);
  BatchMasks masks;
  PlaneCounts tally[2 * kChunk];
  GenotypeCounts counts[kChunk];
  // One row of kBlock doubles per mask set: 64 x 128 x 8 bytes = 64 KiB, reused for every block of
  // markers.
  std::vector<double> block(kChunk * kBlock);
  for (std::size_t first = 0; first < batch.size(); first += kChunk) {
    const std::size_t n = std::min(kChunk, batch.size() - first);
    const auto part = batch.subspan(first, n);
    point_at(p, part, masks);
    for (int64_t j0 = first_marker; j0 < end_marker; j0 += kBlock) {
      const int64_t width = std::min<int64_t>(kBlock, end_marker - j0);
      for (int64_t j = j0; j < j0 + width; ++j) {
        const std::size_t jb = static_cast<std::size_t>(j - j0);
        // Haploid markers must be caught before the statistic: their all-zero table would divide 0
        // by 0, and model_result would turn the NaN into -9 instead of 0.0.
        if (p.kind[static_cast<std::size_t>(j)] == ModelPlanes::kHaploid) {
          for (std::size_t k = 0; k < n; ++k) block[k * kBlock + jb] = 0.0;
          continue;
        }
        // observed is indexed by the marker's number in the whole matrix, even when statistics
        // covers only a range.
        const CellRule rule =
            observed.empty() ? CellRule::kOwnCells : permuted_cell_rule(observed[static_cast<std::size_t>(j)]);
        // model_result would give -9 for each of these tables whatever their counts, so the tally
        // is skipped.
        if (has_cell_rule(kModel) && rule == CellRule::kObservedFailed) {
          for (std::size_t k = 0; k < n; ++k) block[k * kBlock + jb] = -9.0;
          continue;
        }
        counts_of(p, j, part, masks, tally, counts);
        for (std::size_t k = 0; k < n; ++k) {
          block[k * kBlock + jb] = model_result(kModel, counts[k], min_cell_count, rule);
        }
      }
      for (std::size_t k = 0; k < n; ++k) {
        // Row first + k of the output, at the block's offset: with m = 1000, first = 64, k = 1 and
        // the second block, the copy starts at 65 * 1000 + 128 = 65128.
        std::memcpy(statistics.data() + (first + k) * m + static_cast<std::size_t>(j0 - first_marker),
                    block.data() + k * kBlock,
                    static_cast<std::size_t>(width) * sizeof(double));
      }
    }
  }
}

}  // namespace

std::optional<ModelPlanes> build_model_planes(const common::PackedGenotypeMatrix& genotypes,
                                              std::span<const common::SampleRecord> samples,
                                              std::span<const common::MarkerRecord> markers,
                                              const common::ChromosomeTable& chromosomes) {
  if (markers.empty() || static_cast<std::size_t>(genotypes.rows) != markers.size()) return std::nullopt;
  auto planes = build_bit_planes(genotypes, samples);
  if (!planes) return std::nullopt;
  ModelPlanes p;
  p.planes = std::move(*planes);
  const std::size_t words = static_cast<std::size_t>(p.planes.words);
  p.female.resize(words);
  // The complement also sets bits that stand for no valid sample; the AND with valid clears them.
  for (std::size_t w = 0; w < words; ++w) p.female[w] = p.planes.valid[w] & ~p.planes.male[w];
  p.kind.resize(markers.size());
  for (std::size_t j = 0; j < markers.size(); ++j) {
    const int code = markers[j].chromosome;
    // X is asked first, so it gets its own kind whatever the haploid query says of it.
    if (common::chromosome_is_x(chromosomes, code)) {
      p.kind[j] = ModelPlanes::kX;
      p.has_x = true;
    } else {
      p.kind[j] = common::chromosome_is_haploid(chromosomes, code) ? ModelPlanes::kHaploid : ModelPlanes::kAutosome;
    }
  }
  p.group_of = case_control_groups(samples);
  // One excluded record is enough to turn the totals shortcut off: a sample drops out when its
  // donor is excluded, so the set of counted samples would change from permutation to permutation.
  p.all_usable = std::none_of(samples.begin(), samples.end(),
                              [](const common::SampleRecord& r) { return r.missing != 0; });
  if (p.all_usable) {
    p.totals.resize(markers.size());
    for (std::size_t j = 0; j < markers.size(); ++j) {
      const uint64_t* mask[1] = {p.kind[j] == ModelPlanes::kX ? p.female.data() : p.planes.valid.data()};
      count_plane_masks(p.planes, static_cast<int64_t>(j), mask, 1, &p.totals[j]);
    }
  }
  return p;
}

void build_model_masks(const ModelPlanes& p, std::span<const common::SampleRecord> samples, const int32_t* donors,
                       ModelMasks& masks) {
  const std::size_t w = static_cast<std::size_t>(p.planes.words);
  // Four blocks of w words: cases, controls, female cases, female controls. Without X markers the
  // last two are not filled and their counts are 0; point_at does not hand them out then.
  masks.words.resize(4 * w);
  build_group_masks(p.planes, samples, donors, p.group_of, 2, std::span<uint64_t>(masks.words.data(), 2 * w),
                    std::span<int32_t>(masks.counts, 2));
  masks.counts[2] = masks.counts[3] = 0;
  if (!p.has_x) return;
  for (std::size_t k = 0; k < 2; ++k) {
    const uint64_t* all = masks.words.data() + k * w;
    uint64_t* female = masks.words.data() + (2 + k) * w;
    int32_t count = 0;
    for (std::size_t i = 0; i < w; ++i) {
      female[i] = all[i] & p.female[i];
      count += std::popcount(female[i]);
    }
    // counts_of derives hom2 of a complete X marker from this size, so it must be the popcount
    // after the males are dropped.
    masks.counts[2 + k] = count;
  }
}

// out needs room for batch.size() tables, and j must be a valid marker. A batch of 150 mask sets
// is counted as 64, 64 and 22.
void count_model_batch(const ModelPlanes& p, std::span<const ModelMasks> batch, int64_t j, GenotypeCounts* out) {
  BatchMasks masks;
  PlaneCounts tally[2 * kChunk];
  for (std::size_t first = 0; first < batch.size(); first += kChunk) {
    const auto part = batch.subspan(first, std::min(kChunk, batch.size() - first));
    point_at(p, part, masks);
    counts_of(p, j, part, masks, tally, out + first);
  }
}

void model_statistics(const ModelPlanes& p, GenotypeModel model, int32_t min_cell_count,
                      std::span<const ModelMasks> batch, std::span<double> statistics,
                      std::span<const double> observed) {
  model_statistics(p, model, min_cell_count, batch, 0, p.planes.markers, statistics, observed);
}

void model_statistics(const ModelPlanes& p, GenotypeModel model, int32_t min_cell_count,
                      std::span<const ModelMasks> batch, int32_t first, int32_t end, std::span<double> statistics,
                      std::span<const double> observed) {
  // The range is clamped to the matrix, and the output rows have the clamped length: first = -5,
  // end = 10 writes rows of 10.
  const int64_t j0 = std::max<int32_t>(first, 0), j1 = std::min<int32_t>(end, p.planes.markers);
  // An empty range, an output that is too short or an observed span of the wrong length returns
  // with statistics untouched. Eight mask sets over 100 markers need 800 doubles.
  if (j1 <= j0 || statistics.size() < batch.size() * static_cast<std::size_t>(j1 - j0)) return;
  if (!observed.empty() && observed.size() != static_cast<std::size_t>(p.planes.markers)) return;
  // The model is chosen once per call here, not once per table.
  switch (model) {
    case GenotypeModel::Trend:
      statistics_of<GenotypeModel::Trend>(p, min_cell_count, batch, observed, j0, j1, statistics);
      return;
    case GenotypeModel::Allelic:
      statistics_of<GenotypeModel::Allelic>(p, min_cell_count, batch, observed, j0, j1, statistics);
      return;
    case GenotypeModel::Genotypic:
      statistics_of<GenotypeModel::Genotypic>(p, min_cell_count, batch, observed, j0, j1, statistics);
      return;
    case GenotypeModel::Dominant:
      statistics_of<GenotypeModel::Dominant>(p, min_cell_count, batch, observed, j0, j1, statistics);
      return;
    case GenotypeModel::Recessive:
      statistics_of<GenotypeModel::Recessive>(p, min_cell_count, batch, observed, j0, j1, statistics);
      return;
  }
}

}  // namespace gwas::association
