#include "association/allelic.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "common/distributions.h"

namespace gwas::association {

namespace {

// Kept in one place so both engines (and the vectorised batch loop) run the
// same floating-point operations in the same order.
inline double chi_square_of(double a, double b, double c, double d) {
  const double n = a + b + c + d;
  const double ea = (a + c) * (a + b) / n;
  const double ec = (a + c) * (c + d) / n;
  const double eb = (b + d) * (a + b) / n;
  const double ed = (b + d) * (c + d) / n;
  return (a - ea) * (a - ea) / ea + (c - ec) * (c - ec) / ec + (b - eb) * (b - eb) / eb + (d - ed) * (d - ed) / ed;
}

// Adds one sample's genotype (first, second bits) to its side of the table.
inline void add_alleles(bool haploid, bool first, bool second, int32_t& allele1, int32_t& allele2) {
  if (haploid) {
    if (!first && !second) allele1 += 1;
    else if (first && second) allele2 += 1;
    return;
  }
  if (!first && !second) {
    allele1 += 2;
  } else if (!first && second) {
    allele1 += 1;
    allele2 += 1;
  } else if (first && second) {
    allele2 += 2;
  }
}

template <typename GenotypeBits>
AllelicCounts count_per_sample(bool x_flag, bool haploid_flag, std::span<const common::SampleRecord> samples,
                               GenotypeBits bits) {
  AllelicCounts t;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const common::SampleRecord& source = samples[static_cast<std::size_t>(samples[i].source)];
    if (source.missing != 0) continue;
    const auto [first, second] = bits(i);
    const bool haploid = haploid_flag || (x_flag && samples[i].male != 0);
    if (source.is_case != 0) {
      add_alleles(haploid, first, second, t.a, t.b);
    } else {
      add_alleles(haploid, first, second, t.c, t.d);
    }
  }
  return t;
}

double finish_allelic(const AllelicCounts& counts, const common::MarkerRecord* marker, std::FILE* file, double emp1,
                      double emp2, double z, AdjustRecord* adjust) {
  const double chisq = allelic_chi_square(counts);
  if (file != nullptr) {
    if (marker != nullptr && adjust != nullptr) write_allelic_row(file, *marker, counts, chisq, emp1, emp2, z, *adjust);
  } else if (adjust != nullptr && is_finite(chisq)) {
    adjust->statistic = chisq;
  }
  return chisq;
}

// Per packed byte (four genotypes): nibbles of hom1, het and hom2.
struct ByteSplit {
  std::array<uint8_t, 256> hom1{}, het{}, hom2{};
  constexpr ByteSplit() {
    for (int v = 0; v < 256; ++v) {
      for (int k = 0; k < 4; ++k) {
        const int g = (v >> (2 * k)) & 3;
        if (g == common::kPackedHom1) hom1[v] = static_cast<uint8_t>(hom1[v] | (1 << k));
        if (g == common::kPackedHet) het[v] = static_cast<uint8_t>(het[v] | (1 << k));
        if (g == common::kPackedHom2) hom2[v] = static_cast<uint8_t>(hom2[v] | (1 << k));
      }
    }
  }
};
constexpr ByteSplit kByteSplit{};

struct PlaneTally {
  int32_t hom1 = 0, het = 0, hom2 = 0;
};

inline PlaneTally tally3(const uint64_t* __restrict h1, const uint64_t* __restrict ht, const uint64_t* __restrict h2,
                         const uint64_t* __restrict mask, int32_t words) {
  PlaneTally t;
  for (int32_t w = 0; w < words; ++w) {
    const uint64_t m = mask[w];
    t.hom1 += std::popcount(h1[w] & m);
    t.het += std::popcount(ht[w] & m);
    t.hom2 += std::popcount(h2[w] & m);
  }
  return t;
}

inline PlaneTally tally2(const uint64_t* __restrict h1, const uint64_t* __restrict ht,
                         const uint64_t* __restrict mask, int32_t words) {
  PlaneTally t;
  for (int32_t w = 0; w < words; ++w) {
    const uint64_t m = mask[w];
    t.hom1 += std::popcount(h1[w] & m);
    t.het += std::popcount(ht[w] & m);
  }
  return t;
}

// Allele counts of one side (cases or controls) of a diploid marker.
inline void diploid_side(const AllelicBitPlanes& p, int64_t j, bool complete, const uint64_t* mask, int32_t called,
                         int32_t& allele1, int32_t& allele2) {
  if (complete) {
    const PlaneTally t = tally2(p.hom1(j), p.het(j), mask, p.words);
    allele1 = 2 * t.hom1 + t.het;
    allele2 = 2 * called - allele1;
  } else {
    const PlaneTally t = tally3(p.hom1(j), p.het(j), p.hom2(j), mask, p.words);
    allele1 = 2 * t.hom1 + t.het;
    allele2 = 2 * t.hom2 + t.het;
  }
}

inline void haploid_side(const AllelicBitPlanes& p, int64_t j, const uint64_t* mask, int32_t& allele1,
                         int32_t& allele2) {
  const PlaneTally t = tally3(p.hom1(j), p.het(j), p.hom2(j), mask, p.words);
  allele1 = t.hom1;
  allele2 = t.hom2;
}

inline void x_side(const AllelicBitPlanes& p, int64_t j, const uint64_t* males, const uint64_t* females,
                   int32_t& allele1, int32_t& allele2) {
  const PlaneTally m = tally3(p.hom1(j), p.het(j), p.hom2(j), males, p.words);
  const PlaneTally f = tally3(p.hom1(j), p.het(j), p.hom2(j), females, p.words);
  allele1 = m.hom1 + 2 * f.hom1 + f.het;
  allele2 = m.hom2 + 2 * f.hom2 + f.het;
}

}  // namespace

AllelicFlags allelic_flags(const common::ChromosomeTable& table, int chromosome) {
  AllelicFlags f;
  f.x_flag = common::chromosome_is_x(table, chromosome);
  f.haploid_flag = !f.x_flag && common::chromosome_is_haploid(table, chromosome);
  return f;
}

AllelicCounts count_allelic(bool x_flag, bool haploid_flag, const uint8_t* row,
                            std::span<const common::SampleRecord> samples) {
  return count_per_sample(x_flag, haploid_flag, samples, [row](std::size_t i) {
    const uint8_t g = common::get_packed_genotype(row, static_cast<int64_t>(i));
    return std::pair<bool, bool>{(g & 1u) != 0, (g & 2u) != 0};
  });
}

AllelicCounts count_allelic_unpacked(bool x_flag, bool haploid_flag, const uint8_t* row,
                                     std::span<const common::SampleRecord> samples) {
  return count_per_sample(x_flag, haploid_flag, samples, [row](std::size_t i) {
    return std::pair<bool, bool>{row[2 * i] != 0, row[2 * i + 1] != 0};
  });
}

double allelic_chi_square(const AllelicCounts& k) {
  return chi_square_of(static_cast<double>(k.a), static_cast<double>(k.b), static_cast<double>(k.c),
                       static_cast<double>(k.d));
}

void write_allelic_row(std::FILE* file, const common::MarkerRecord& marker, const AllelicCounts& k, double chisq,
                       double emp1, double emp2, double z, const AdjustRecord& adjust) {
  char name[sizeof marker.name + 1];
  std::memcpy(name, marker.name, sizeof marker.name);
  name[sizeof marker.name] = '\0';
  std::fprintf(file, "%i,%i,%s,", static_cast<int>(marker.chromosome), marker.position, name);
  if (k.a > 0 && k.a + k.b > 0) {
    std::fprintf(file, "%f,", static_cast<double>(k.a) / static_cast<double>(k.a + k.b));
  } else {
    std::fputs("NA,", file);
  }
  if (k.c > 0 && k.c + k.d > 0) {
    std::fprintf(file, "%f,", static_cast<double>(k.c) / static_cast<double>(k.c + k.d));
  } else {
    std::fputs("NA,", file);
  }
  double odds = 0.0, lower = 0.0, upper = 0.0;
  if (odds_ratio_ci(k.a, k.b, k.c, k.d, odds, lower, upper, z) != 0) {
    std::fprintf(file, "%f,%f,%f,", odds, lower, upper);
  } else {
    std::fputs("NA,NA,NA,", file);
  }
  const double p = common::chi_square_p_value(chisq, 1.0);
  if (p >= 0.0 && p <= 1.0) {
    std::fprintf(file, "%f,%f,", chisq, p);
  } else {
    std::fputs("NA,NA,", file);
  }
  std::fprintf(file, "%10.16f,%10.16f,%f,%f,%f\n", emp1, emp2, adjust.bonf, adjust.holm, adjust.fdr_bh);
}

double test_allelic(bool x_flag, bool haploid_flag, const uint8_t* row, std::span<const common::SampleRecord> samples,
                    const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2, double z,
                    AdjustRecord* adjust) {
  return finish_allelic(count_allelic(x_flag, haploid_flag, row, samples), marker, file, emp1, emp2, z, adjust);
}

double test_allelic_unpacked(bool x_flag, bool haploid_flag, const uint8_t* row,
                             std::span<const common::SampleRecord> samples, const common::MarkerRecord* marker,
                             std::FILE* file, double emp1, double emp2, double z, AdjustRecord* adjust) {
  return finish_allelic(count_allelic_unpacked(x_flag, haploid_flag, row, samples), marker, file, emp1, emp2, z,
                        adjust);
}

std::optional<UnpackedGenotypes> unpack_genotype_rows(std::span<const uint8_t> packed, int32_t snps, int32_t persons,
                                                      int32_t row_bytes) {
  if (snps <= 0 || persons <= 0 || row_bytes <= 0) return std::nullopt;
  if (static_cast<int64_t>(row_bytes) * 4 < persons) return std::nullopt;
  if (packed.size() / static_cast<uint64_t>(row_bytes) < static_cast<uint64_t>(snps)) return std::nullopt;
  UnpackedGenotypes u;
  u.snps = snps;
  u.persons = persons;
  u.bytes.resize(2 * static_cast<std::size_t>(snps) * static_cast<std::size_t>(persons));
  uint8_t* out = u.bytes.data();
  for (int64_t s = 0; s < snps; ++s) {
    const uint8_t* row = packed.data() + s * row_bytes;
    for (int64_t j = 0; j < persons; ++j) {
      const uint8_t g = common::get_packed_genotype(row, j);
      *out++ = g & 1u;
      *out++ = (g >> 1) & 1u;
    }
  }
  return u;
}

std::optional<AllelicBitPlanes> build_allelic_planes(const common::PackedGenotypeMatrix& genotypes,
                                                     std::span<const common::SampleRecord> samples,
                                                     std::span<const common::MarkerRecord> markers,
                                                     const common::ChromosomeTable& chromosomes) {
  const int64_t s = static_cast<int64_t>(samples.size());
  if (s <= 0 || s > std::numeric_limits<int32_t>::max() || markers.empty() || genotypes.rows <= 0 ||
      static_cast<std::size_t>(genotypes.rows) != markers.size() || genotypes.inner != s ||
      static_cast<int64_t>(genotypes.row_bytes) * 4 < s ||
      genotypes.data.size() / static_cast<uint64_t>(genotypes.row_bytes) < static_cast<uint64_t>(genotypes.rows)) {
    return std::nullopt;
  }
  AllelicBitPlanes p;
  p.markers = genotypes.rows;
  p.samples = static_cast<int32_t>(s);
  p.words = static_cast<int32_t>((s + 63) / 64);
  const std::size_t words = static_cast<std::size_t>(p.words);
  p.planes.assign(static_cast<std::size_t>(p.markers) * 3 * words, 0);
  p.kind.assign(static_cast<std::size_t>(p.markers), AllelicBitPlanes::kDiploid);
  p.complete.assign(static_cast<std::size_t>(p.markers), 0);
  p.total1.assign(static_cast<std::size_t>(p.markers), 0);
  p.total2.assign(static_cast<std::size_t>(p.markers), 0);
  p.male.assign(words, 0);
  p.valid.assign(words, 0);
  for (int64_t i = 0; i < s; ++i) {
    const uint64_t bit = uint64_t{1} << (i & 63);
    p.valid[static_cast<std::size_t>(i >> 6)] |= bit;
    if (samples[static_cast<std::size_t>(i)].male != 0) p.male[static_cast<std::size_t>(i >> 6)] |= bit;
  }
  std::vector<uint64_t> female(words);
  for (std::size_t w = 0; w < words; ++w) female[w] = p.valid[w] & ~p.male[w];

  const int64_t used_bytes = (s + 3) / 4;
  for (int64_t j = 0; j < p.markers; ++j) {
    const uint8_t* row = genotypes.row(j);
    uint64_t* h1 = p.planes.data() + 3 * j * p.words;
    uint64_t* ht = h1 + words;
    uint64_t* h2 = ht + words;
    for (int64_t q = 0; q < used_bytes; ++q) {
      const uint8_t v = row[q];
      const std::size_t w = static_cast<std::size_t>(q >> 4);
      const int shift = static_cast<int>(4 * (q & 15));
      h1[w] |= static_cast<uint64_t>(kByteSplit.hom1[v]) << shift;
      ht[w] |= static_cast<uint64_t>(kByteSplit.het[v]) << shift;
      h2[w] |= static_cast<uint64_t>(kByteSplit.hom2[v]) << shift;
    }
    int32_t called = 0;
    for (std::size_t w = 0; w < words; ++w) {
      h1[w] &= p.valid[w];
      ht[w] &= p.valid[w];
      h2[w] &= p.valid[w];
      called += std::popcount(h1[w] | ht[w] | h2[w]);
    }
    const std::size_t ju = static_cast<std::size_t>(j);
    p.complete[ju] = called == p.samples ? 1 : 0;
    const AllelicFlags flags = allelic_flags(chromosomes, markers[ju].chromosome);
    if (flags.x_flag) {
      p.kind[ju] = AllelicBitPlanes::kX;
      p.has_x = true;
      x_side(p, j, p.male.data(), female.data(), p.total1[ju], p.total2[ju]);
    } else if (flags.haploid_flag) {
      p.kind[ju] = AllelicBitPlanes::kHaploid;
      haploid_side(p, j, p.valid.data(), p.total1[ju], p.total2[ju]);
    } else {
      diploid_side(p, j, false, p.valid.data(), 0, p.total1[ju], p.total2[ju]);
    }
  }
  return p;
}

void build_allelic_masks(const AllelicBitPlanes& planes, std::span<const common::SampleRecord> samples,
                         const int32_t* donors, AllelicMasks& masks) {
  const std::size_t words = static_cast<std::size_t>(planes.words);
  masks.cases.assign(words, 0);
  masks.controls.assign(words, 0);
  int32_t usable = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t from = donors != nullptr ? static_cast<std::size_t>(donors[i])
                                               : static_cast<std::size_t>(samples[i].source);
    const common::SampleRecord& source = samples[from];
    if (source.missing != 0) continue;
    ++usable;
    const uint64_t bit = uint64_t{1} << (i & 63);
    if (source.is_case != 0) {
      masks.cases[i >> 6] |= bit;
    } else {
      masks.controls[i >> 6] |= bit;
    }
  }
  masks.all_usable = usable == planes.samples;
  masks.case_count = 0;
  masks.control_count = 0;
  for (std::size_t w = 0; w < words; ++w) {
    masks.case_count += std::popcount(masks.cases[w]);
    masks.control_count += std::popcount(masks.controls[w]);
  }
  if (!planes.has_x) return;
  masks.male_cases.resize(words);
  masks.female_cases.resize(words);
  masks.male_controls.resize(words);
  masks.female_controls.resize(words);
  for (std::size_t w = 0; w < words; ++w) {
    masks.male_cases[w] = masks.cases[w] & planes.male[w];
    masks.female_cases[w] = masks.cases[w] & ~planes.male[w];
    masks.male_controls[w] = masks.controls[w] & planes.male[w];
    masks.female_controls[w] = masks.controls[w] & ~planes.male[w];
  }
}

AllelicCounts count_allelic_fast(const AllelicBitPlanes& p, const AllelicMasks& m, int64_t j) {
  AllelicCounts t;
  const std::size_t ju = static_cast<std::size_t>(j);
  switch (p.kind[ju]) {
    case AllelicBitPlanes::kDiploid: {
      const bool complete = p.complete[ju] != 0;
      diploid_side(p, j, complete, m.cases.data(), m.case_count, t.a, t.b);
      if (!m.all_usable) diploid_side(p, j, complete, m.controls.data(), m.control_count, t.c, t.d);
      break;
    }
    case AllelicBitPlanes::kHaploid:
      haploid_side(p, j, m.cases.data(), t.a, t.b);
      if (!m.all_usable) haploid_side(p, j, m.controls.data(), t.c, t.d);
      break;
    default:
      x_side(p, j, m.male_cases.data(), m.female_cases.data(), t.a, t.b);
      if (!m.all_usable) x_side(p, j, m.male_controls.data(), m.female_controls.data(), t.c, t.d);
      break;
  }
  if (m.all_usable) {
    t.c = p.total1[ju] - t.a;
    t.d = p.total2[ju] - t.b;
  }
  return t;
}

void allelic_statistics(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, std::span<double> statistics) {
  constexpr std::size_t kChunk = 64;
  const std::size_t m = static_cast<std::size_t>(p.markers);
  if (statistics.size() < batch.size() * m) return;
  double a[kChunk], b[kChunk], c[kChunk], d[kChunk], x[kChunk];
  for (std::size_t first = 0; first < batch.size(); first += kChunk) {
    const std::size_t n = std::min(kChunk, batch.size() - first);
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        const AllelicCounts t = count_allelic_fast(p, batch[first + k], static_cast<int64_t>(j));
        a[k] = t.a;
        b[k] = t.b;
        c[k] = t.c;
        d[k] = t.d;
      }
      for (std::size_t k = 0; k < n; ++k) x[k] = chi_square_of(a[k], b[k], c[k], d[k]);
      for (std::size_t k = 0; k < n; ++k) statistics[(first + k) * m + j] = x[k];
    }
  }
}

}  // namespace gwas::association
