/*
 * Computes the stratified statistics for batches of phenotype assignments by intersecting sample
 * masks with genotype bit planes. build_cmh_planes comes first: it sorts the samples by stratum,
 * so that each stratum fills one run of positions, and records each marker's ploidy kind.
 * build_cmh_masks then turns an assignment of donors into masks over that sorted order, so masks
 * fit only the planes they were built from. cmh_statistics_fast counts the batch marker by marker,
 * over a stratum's own words where the assignment allows it, turns the counts into allele tables
 * and passes them to cmh_chi_square_sets.
 */
#include "association/cmh_fast.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "association/allelic.h"

namespace gwas::association {

namespace {

std::size_t group_count(const CmhPlanes& p) { return 2 * static_cast<std::size_t>(p.strata); }

// Masks per mask set: the groups, then their males when some marker is on X.
std::size_t mask_count(const CmhPlanes& p) { return group_count(p) * (p.has_x ? 2 : 1); }

// A complete marker has no hom2 row to read: its hom2 count under a mask is
// what the mask holds beyond hom1 and het.
inline void fill_hom2(PlaneCounts& c, int32_t size, bool complete) {
  // This holds only when no call is missing: a mask of 50 samples with 30 hom1 and 15 het leaves 5
  // hom2.
  if (complete) c.hom2 = size - c.hom1 - c.het;
}

// Tables of one marker from its counts under the masks of one mask set
// (groups at counts[g], their males at counts[2K + g] on X).
inline void tables_from_counts(uint8_t kind, const PlaneCounts* counts, int32_t strata, CmhTable* tables) {
  const std::size_t groups = 2 * static_cast<std::size_t>(strata);
  for (int32_t k = 0; k < strata; ++k) {
    int32_t allele1[2], allele2[2];
    for (int side = 0; side < 2; ++side) {
      const std::size_t g = 2 * static_cast<std::size_t>(k) + static_cast<std::size_t>(side);
      const PlaneCounts& t = counts[g];
      switch (kind) {
        case CmhPlanes::kHaploid:
          // A haploid heterozygous call counts as allele 1.
          allele1[side] = t.hom1 + t.het;
          allele2[side] = t.hom2;
          break;
        case CmhPlanes::kX: {
          // Females carry two alleles, males one: the diploid count less the
          // males' second copy.
          const PlaneCounts& m = counts[groups + g];
          // A male heterozygous call counts as allele 1 only, so it is taken out of allele 2 below
          // and left in here. With 10 hom1 calls, 4 of them male, allele 1 gets 20 - 4 = 16 from
          // them.
          allele1[side] = 2 * t.hom1 + t.het - m.hom1;
          allele2[side] = 2 * t.hom2 + t.het - m.hom2 - m.het;
          break;
        }
        default:
          allele1[side] = 2 * t.hom1 + t.het;
          allele2[side] = 2 * t.hom2 + t.het;
          break;
      }
    }
    tables[k] = {allele1[0], allele2[0], allele1[1], allele2[1]};
  }
}

}  // namespace

std::optional<CmhPlanes> build_cmh_planes(const common::PackedGenotypeMatrix& genotypes,
                                          std::span<const common::SampleRecord> samples,
                                          std::span<const common::MarkerRecord> markers,
                                          const common::ChromosomeTable& chromosomes, int32_t strata) {
  if (strata <= 0 || strata > kMaxStrata || markers.empty() || genotypes.rows <= 0 ||
      static_cast<std::size_t>(genotypes.rows) != markers.size()) {
    return std::nullopt;
  }
  auto planes = build_bit_planes(genotypes, samples);
  if (!planes) return std::nullopt;
  CmhPlanes p;
  p.planes = std::move(*planes);
  p.strata = strata;
  const std::size_t n = samples.size();
  auto stratum = [&](std::size_t i) {
    const int32_t k = samples[i].stratum;
    return k >= 0 && k < strata ? k : -1;
  };
  // Stratum by stratum, samples in no stratum last, each in sample order.
  p.order.resize(n);
  std::iota(p.order.begin(), p.order.end(), 0);
  // Samples in no stratum get a key one past the last stratum and so sort behind the rest. With
  // two strata and samples in 1, -1, 0, 1 the order is 2, 0, 3, 1 and its inverse, position, is 1,
  // 3, 0, 2.
  std::stable_sort(p.order.begin(), p.order.end(), [&](int32_t a, int32_t b) {
    const int32_t ka = stratum(static_cast<std::size_t>(a)), kb = stratum(static_cast<std::size_t>(b));
    return (ka < 0 ? strata : ka) < (kb < 0 ? strata : kb);
  });
  // From here on the planes are indexed by sorted position, so the group, stratum and mask arrays
  // built later must be too.
  if (!reorder_bit_planes(p.planes, p.order)) return std::nullopt;
  p.position.resize(n);
  for (std::size_t k = 0; k < n; ++k) p.position[static_cast<std::size_t>(p.order[k])] = static_cast<int32_t>(k);

  const std::vector<int32_t> groups = stratum_case_control_groups(samples, strata);
  p.group_of.resize(n);
  p.stratum_of.resize(n);
  p.first_word.assign(static_cast<std::size_t>(strata), 0);
  p.end_word.assign(static_cast<std::size_t>(strata), 0);
  std::vector<int64_t> first(static_cast<std::size_t>(strata), -1), last(static_cast<std::size_t>(strata), -1);
  // groups is indexed by sample, so each entry is looked up through order. first and last note the
  // sorted positions where a stratum begins and ends; a stratum without samples keeps -1 and an
  // empty word range.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = static_cast<std::size_t>(p.order[k]);
    p.group_of[k] = groups[i];
    p.stratum_of[k] = stratum(i);
    if (p.stratum_of[k] < 0) continue;
    const std::size_t s = static_cast<std::size_t>(p.stratum_of[k]);
    if (first[s] < 0) first[s] = static_cast<int64_t>(k);
    last[s] = static_cast<int64_t>(k);
  }
  for (std::size_t s = 0; s < static_cast<std::size_t>(strata); ++s) {
    if (first[s] < 0) continue;
    // The start is rounded down and the end up to whole blocks. If a block were 8 words, positions
    // 700 to 1500 (words 10 to 23) would give words 8 to 24, end excluded. Neighbouring strata may
    // share a block; the masks keep their samples apart.
    const int64_t w0 = first[s] / 64 / kPlaneWordAlign * kPlaneWordAlign;
    const int64_t w1 = (last[s] / 64 / kPlaneWordAlign + 1) * kPlaneWordAlign;
    p.first_word[s] = static_cast<int32_t>(w0);
    p.end_word[s] = static_cast<int32_t>(std::min<int64_t>(w1, p.planes.words));
  }

  p.kind.assign(markers.size(), CmhPlanes::kDiploid);
  for (std::size_t j = 0; j < markers.size(); ++j) {
    const AllelicFlags f = allelic_flags(chromosomes, markers[j].chromosome);
    // X is tested first, because there the ploidy depends on the sample's sex. A single X marker
    // sets has_x, which doubles the masks of each mask set built from these planes.
    if (f.x_flag) {
      p.kind[j] = CmhPlanes::kX;
      p.has_x = true;
    } else if (f.haploid_flag) {
      p.kind[j] = CmhPlanes::kHaploid;
    }
  }
  return p;
}

void build_cmh_masks(const CmhPlanes& p, std::span<const common::SampleRecord> samples, const int32_t* donors,
                     CmhMasks& masks) {
  const std::size_t words = static_cast<std::size_t>(p.planes.words);
  const std::size_t groups = group_count(p);
  const std::size_t n = std::min(samples.size(), p.order.size());
  masks.masks.resize(mask_count(p) * words);
  masks.sizes.resize(mask_count(p));
  masks.donors.resize(n);
  masks.strata_kept = true;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = static_cast<std::size_t>(p.order[k]);
    const int64_t from = donors != nullptr ? donors[i] : samples[i].source;
    const int32_t d = p.position[static_cast<std::size_t>(from)];
    masks.donors[k] = d;
    // One donor from another stratum is enough to give up the per-stratum ranges: the sample's bit
    // then belongs to the donor's mask and may lie outside that stratum's words. A sample in no
    // stratum whose donor is in one clears the flag too.
    if (p.stratum_of[static_cast<std::size_t>(d)] != p.stratum_of[k]) masks.strata_kept = false;
  }
  build_group_masks(p.planes, samples, masks.donors.data(), p.group_of, static_cast<int32_t>(groups), masks.masks,
                    std::span<int32_t>(masks.sizes.data(), groups));
  if (!p.has_x) return;
  const uint64_t* male = p.planes.male.data();
  for (std::size_t g = 0; g < groups; ++g) {
    const uint64_t* all = masks.masks.data() + g * words;
    uint64_t* males = masks.masks.data() + (groups + g) * words;
    int32_t size = 0;
    for (std::size_t w = 0; w < words; ++w) {
      // The male bits are those of the sample whose genotype is counted, not of its donor, which
      // matches count_cmh_tables.
      males[w] = all[w] & male[w];
      size += std::popcount(males[w]);
    }
    masks.sizes[groups + g] = size;
  }
}

// Counts one marker under all masks without using the per-stratum word ranges, so donors may cross
// strata. The caller's tables need room for p.strata entries.
void count_cmh_tables_fast(const CmhPlanes& p, const CmhMasks& masks, int64_t marker, CmhTable* tables) {
  const std::size_t n = mask_count(p);
  const std::size_t words = static_cast<std::size_t>(p.planes.words);
  std::vector<const uint64_t*> pointers(n);
  for (std::size_t q = 0; q < n; ++q) pointers[q] = masks.masks.data() + q * words;
  std::vector<PlaneCounts> counts(n);
  count_plane_masks(p.planes, marker, pointers.data(), static_cast<int>(n), counts.data());
  tables_from_counts(p.kind[static_cast<std::size_t>(marker)], counts.data(), p.strata, tables);
}

void cmh_statistics_fast(const CmhPlanes& p, std::span<const CmhMasks> batch, std::span<double> statistics) {
  cmh_statistics_fast(p, batch, 0, p.planes.markers, statistics);
}

void cmh_statistics_fast(const CmhPlanes& p, std::span<const CmhMasks> batch, int32_t first_marker,
                         int32_t end_marker, std::span<double> statistics) {
  const std::size_t groups = group_count(p);
  const std::size_t per_set = mask_count(p);
  const std::size_t strata = static_cast<std::size_t>(p.strata);
  const std::size_t words = static_cast<std::size_t>(p.planes.words);
  const std::size_t sets = batch.size();
  const std::size_t j_first = static_cast<std::size_t>(std::max<int32_t>(first_marker, 0));
  const std::size_t j_end = static_cast<std::size_t>(std::clamp<int32_t>(end_marker, 0, p.planes.markers));
  // Marker bounds outside the planes are clamped. An empty batch or range, or a statistics span
  // shorter than sets * markers, returns with nothing written.
  if (sets == 0 || j_end <= j_first) return;
  const std::size_t markers = j_end - j_first;
  if (statistics.size() < sets * markers) return;

  // Sets that keep the strata are counted stratum by stratum over the
  // stratum's words: per stratum, for each such set, its case and control
  // masks (and their males, for X) from the stratum's first word. The other
  // sets are counted over all words. Each list carries the sizes beside it
  // and where its counts land in the per-set layout (set * per_set + mask).
  struct MaskList {
    std::vector<const uint64_t*> plain, with_males;
    std::vector<int32_t> plain_sizes, male_sizes;
    std::vector<std::size_t> plain_slots, male_slots;
    int32_t first = 0, length = 0;
  };
  // with_males takes every mask and plain only the group masks, so a marker off X does not pay for
  // counting males.
  auto add = [](MaskList& list, const uint64_t* mask, int32_t size, std::size_t slot, bool male) {
    list.with_males.push_back(mask);
    list.male_sizes.push_back(size);
    list.male_slots.push_back(slot);
    if (male) return;
    list.plain.push_back(mask);
    list.plain_sizes.push_back(size);
    list.plain_slots.push_back(slot);
  };
  std::vector<MaskList> lists(strata + 1);
  for (std::size_t k = 0; k < strata; ++k) {
    lists[k].first = p.first_word[k];
    lists[k].length = p.end_word[k] - p.first_word[k];
  }
  MaskList& whole = lists[strata];
  whole.length = p.planes.words;
  for (std::size_t b = 0; b < sets; ++b) {
    const CmhMasks& set = batch[b];
    for (std::size_t q = 0; q < per_set; ++q) {
      // A male mask belongs to the same stratum as its group. With 3 strata there are 6 groups: q
      // = 9 gives g = 3, the controls of stratum 1, restricted to males.
      const std::size_t g = q % groups;
      MaskList& list = set.strata_kept ? lists[g / 2] : whole;
      // The pointer starts at the list's first word, and the planes below are shifted by the same
      // amount. The size still covers the whole mask, which fits because a set that keeps its
      // strata has no bits outside the range.
      add(list, set.masks.data() + q * words + static_cast<std::size_t>(list.first), set.sizes[q], b * per_set + q,
          q >= groups);
    }
  }
  // layout holds counts by set and mask, while counts is scratch in the order of one list. On
  // markers off X the male slots may hold values of an earlier marker, which tables_from_counts
  // does not read for those kinds.
  std::vector<PlaneCounts> layout(sets * per_set);
  std::vector<PlaneCounts> counts(sets * per_set);
  CmhTables tables;
  std::vector<double> columns[4];
  for (auto& column : columns) column.resize(strata * sets);
  std::vector<double> chisq(sets);
  for (std::size_t j = j_first; j < j_end; ++j) {
    const uint8_t kind = p.kind[j];
    const bool complete = p.planes.complete[j] != 0;
    const int64_t jj = static_cast<int64_t>(j);
    const bool x = kind == CmhPlanes::kX;
    for (const MaskList& list : lists) {
      const std::vector<const uint64_t*>& pointers = x ? list.with_males : list.plain;
      if (pointers.empty()) continue;
      const std::vector<int32_t>& sizes = x ? list.male_sizes : list.plain_sizes;
      const std::vector<std::size_t>& slots = x ? list.male_slots : list.plain_slots;
      const std::size_t w0 = static_cast<std::size_t>(list.first);
      if (list.length > 0) {
        tally_planes(p.planes.hom1(jj) + w0, p.planes.het(jj) + w0, p.planes.hom2(jj) + w0, list.length,
                     pointers.data(), static_cast<int>(pointers.size()), !complete, counts.data());
      } else {
        // No words means no samples in the stratum: the mask sizes are zero, so a hom2 count
        // derived below is zero as well.
        std::fill_n(counts.begin(), pointers.size(), PlaneCounts{});
      }
      for (std::size_t q = 0; q < pointers.size(); ++q) {
        fill_hom2(counts[q], sizes[q], complete);
        layout[slots[q]] = counts[q];
      }
    }
    for (std::size_t b = 0; b < sets; ++b) {
      tables_from_counts(kind, layout.data() + b * per_set, p.strata, tables.data());
      // The tables are turned from per set to per stratum, the layout cmh_chi_square_sets reads. A
      // double holds any 32-bit count exactly.
      for (std::size_t k = 0; k < strata; ++k) {
        columns[0][k * sets + b] = tables[k].a;
        columns[1][k * sets + b] = tables[k].b;
        columns[2][k * sets + b] = tables[k].c;
        columns[3][k * sets + b] = tables[k].d;
      }
    }
    cmh_chi_square_sets(columns[0].data(), columns[1].data(), columns[2].data(), columns[3].data(), p.strata, sets,
                        chisq.data());
    for (std::size_t b = 0; b < sets; ++b) statistics[b * markers + j - j_first] = chisq[b];
  }
}

}  // namespace gwas::association
