#include "association/cmh_fast.h"

#include <algorithm>
#include <bit>

#include "association/allelic.h"

namespace gwas::association {

namespace {

std::size_t group_count(const CmhPlanes& p) { return 2 * static_cast<std::size_t>(p.strata); }

// Masks per mask set: the groups, then their males when some marker is on X.
std::size_t mask_count(const CmhPlanes& p) { return group_count(p) * (p.has_x ? 2 : 1); }

// A complete marker has no hom2 row to read: its hom2 count under a mask is
// what the mask holds beyond hom1 and het.
inline void fill_hom2(PlaneCounts& c, int32_t size, bool complete) {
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
  p.kind.assign(markers.size(), CmhPlanes::kDiploid);
  for (std::size_t j = 0; j < markers.size(); ++j) {
    const AllelicFlags f = allelic_flags(chromosomes, markers[j].chromosome);
    if (f.x_flag) {
      p.kind[j] = CmhPlanes::kX;
      p.has_x = true;
    } else if (f.haploid_flag) {
      p.kind[j] = CmhPlanes::kHaploid;
    }
  }
  p.group_of = stratum_case_control_groups(samples, strata);
  return p;
}

void build_cmh_masks(const CmhPlanes& p, std::span<const common::SampleRecord> samples, const int32_t* donors,
                     CmhMasks& masks) {
  const std::size_t words = static_cast<std::size_t>(p.planes.words);
  const std::size_t groups = group_count(p);
  masks.masks.resize(mask_count(p) * words);
  masks.sizes.resize(mask_count(p));
  build_group_masks(p.planes, samples, donors, p.group_of, static_cast<int32_t>(groups), masks.masks,
                    std::span<int32_t>(masks.sizes.data(), groups));
  if (!p.has_x) return;
  const uint64_t* male = p.planes.male.data();
  for (std::size_t g = 0; g < groups; ++g) {
    const uint64_t* all = masks.masks.data() + g * words;
    uint64_t* males = masks.masks.data() + (groups + g) * words;
    int32_t size = 0;
    for (std::size_t w = 0; w < words; ++w) {
      males[w] = all[w] & male[w];
      size += std::popcount(males[w]);
    }
    masks.sizes[groups + g] = size;
  }
}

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
  const std::size_t per_set = mask_count(p);
  const std::size_t groups = group_count(p);
  const std::size_t words = static_cast<std::size_t>(p.planes.words);
  const std::size_t sets = batch.size();
  const std::size_t markers = static_cast<std::size_t>(p.planes.markers);
  if (sets == 0 || statistics.size() < sets * markers) return;
  // Pointers of every set's group masks one after the other, and of the
  // whole sets (groups and males) for the markers on X.
  std::vector<const uint64_t*> plain(sets * groups), with_males(sets * per_set);
  for (std::size_t b = 0; b < sets; ++b) {
    for (std::size_t q = 0; q < per_set; ++q) {
      const uint64_t* mask = batch[b].masks.data() + q * words;
      with_males[b * per_set + q] = mask;
      if (q < groups) plain[b * groups + q] = mask;
    }
  }
  std::vector<PlaneCounts> counts(sets * per_set);
  CmhTables tables;
  const std::span<const CmhTable> used(tables.data(), static_cast<std::size_t>(p.strata));
  for (std::size_t j = 0; j < markers; ++j) {
    const uint8_t kind = p.kind[j];
    const bool complete = p.planes.complete[j] != 0;
    const int64_t jj = static_cast<int64_t>(j);
    const bool x = kind == CmhPlanes::kX;
    const std::size_t n = x ? per_set : groups;
    tally_planes(p.planes.hom1(jj), p.planes.het(jj), p.planes.hom2(jj), p.planes.words,
                 x ? with_males.data() : plain.data(), static_cast<int>(sets * n), !complete, counts.data());
    for (std::size_t b = 0; b < sets; ++b) {
      PlaneCounts* c = counts.data() + b * n;
      for (std::size_t q = 0; q < n; ++q) fill_hom2(c[q], batch[b].sizes[q], complete);
      tables_from_counts(kind, c, p.strata, tables.data());
      statistics[b * markers + j] = cmh_chi_square(used);
    }
  }
}

}  // namespace gwas::association
