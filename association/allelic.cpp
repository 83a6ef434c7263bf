#include "association/allelic.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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

// Tallies marker j against N masks; without kHom2 its hom2 plane is not read.
template <int N, bool kHom2 = true>
inline void tally_marker(const AllelicBitPlanes& p, int64_t j, const uint64_t* const* masks, PlaneCounts* out) {
  tally_planes(p.hom1(j), p.het(j), p.hom2(j), p.words, masks, N, kHom2, out);
}

// Allele counts from tallies: diploid samples carry two alleles, haploid
// ones (Y, MT, males on X) one, and their heterozygous calls none. With
// `called` >= 0 every sample under the mask is called, so the hom2 tally is
// not needed.
inline void diploid_alleles(const PlaneCounts& t, int32_t called, int32_t& allele1, int32_t& allele2) {
  allele1 = 2 * t.hom1 + t.het;
  allele2 = called >= 0 ? 2 * called - allele1 : 2 * t.hom2 + t.het;
}

// Nibble (haploid << 2 | code) to the allele-1 and allele-2 counts it adds.
constexpr uint8_t kNibbleAllele1[16] = {2, 0, 1, 0, 1, 0, 0, 0};
constexpr uint8_t kNibbleAllele2[16] = {0, 0, 1, 2, 0, 0, 0, 1};

// Genotype code of sample i at marker j in the sample-major copy, with the
// haploid bit that the marker and the sample's own sex give.
inline unsigned sample_nibble(const AllelicBitPlanes& p, uint32_t entry, int64_t j) {
  const int64_t i = entry >> 1;
  const uint8_t v = p.by_sample[static_cast<std::size_t>(i * p.by_sample_bytes + (j / 128) * 32 + j % 32)];
  const unsigned code = (v >> (2 * ((j % 128) / 32))) & 3u;
  const std::vector<uint8_t>& haploid = (entry & 1u) != 0 ? p.haploid_male : p.haploid_female;
  return code | haploid[static_cast<std::size_t>(j)];
}

// Allele counts of the samples whose donor is excluded, from their own
// genotypes, for one marker.
inline void unusable_alleles(const AllelicBitPlanes& p, int64_t j, const std::vector<uint32_t>& unusable,
                             int32_t& allele1, int32_t& allele2) {
  allele1 = allele2 = 0;
  for (const uint32_t entry : unusable) {
    const unsigned nibble = sample_nibble(p, entry, j);
    allele1 += kNibbleAllele1[nibble];
    allele2 += kNibbleAllele2[nibble];
  }
}

// Allele counts of one side from its tallies (X: males, then females).
template <int Kind>
inline void side_alleles(const PlaneCounts* t, int32_t called, int32_t& allele1, int32_t& allele2) {
  if constexpr (Kind == AllelicBitPlanes::kDiploid) {
    diploid_alleles(t[0], called, allele1, allele2);
  } else if constexpr (Kind == AllelicBitPlanes::kHaploid) {
    allele1 = t[0].hom1;
    allele2 = t[0].hom2;
  } else {
    allele1 = t[0].hom1 + 2 * t[1].hom1 + t[1].het;
    allele2 = t[0].hom2 + 2 * t[1].hom2 + t[1].het;
  }
}

// Counts one marker under a batch of mask sets. Controls come from the
// marker's totals minus the cases and the few samples whose donor is
// excluded; only a mask set with many of those is tallied for controls.
// Cases-only sets are tallied several at a time.
template <int Kind, bool kComplete>
void count_kind_batch(const AllelicBitPlanes& p, int64_t j, std::span<const AllelicMasks> batch, AllelicCounts* out,
                      const UnusableAlleles* given) {
  constexpr int kSide = Kind == AllelicBitPlanes::kX ? 2 : 1;  // masks per side
  constexpr bool kHom2 = !(Kind == AllelicBitPlanes::kDiploid && kComplete);
  const std::size_t ju = static_cast<std::size_t>(j);
  auto case_masks = [](const AllelicMasks& m, const uint64_t** dst) {
    if constexpr (kSide == 2) {
      dst[0] = m.male_cases.data();
      dst[1] = m.female_cases.data();
    } else {
      dst[0] = m.cases.data();
    }
  };
  auto from_totals = [&](const AllelicMasks& m, std::size_t k, AllelicCounts& c) {
    int32_t u1 = 0, u2 = 0;
    if (!m.all_usable && given != nullptr) {
      u1 = given->allele1[k * given->stride];
      u2 = given->allele2[k * given->stride];
    } else if (!m.all_usable) {
      unusable_alleles(p, j, m.unusable, u1, u2);
    }
    c.c = p.total1[ju] - c.a - u1;
    c.d = p.total2[ju] - c.b - u2;
  };
  PlaneCounts t[4];
  const uint64_t* masks[4];
  for (std::size_t k = 0; k < batch.size();) {
    const AllelicMasks& m = batch[k];
    if (!m.sparse_unusable) {
      case_masks(m, masks);
      if constexpr (kSide == 2) {
        masks[2] = m.male_controls.data();
        masks[3] = m.female_controls.data();
        tally_marker<4, kHom2>(p, j, masks, t);
      } else {
        masks[1] = m.controls.data();
        tally_marker<2, kHom2>(p, j, masks, t);
      }
      side_alleles<Kind>(t, kComplete ? m.case_count : -1, out[k].a, out[k].b);
      side_alleles<Kind>(t + kSide, kComplete ? m.control_count : -1, out[k].c, out[k].d);
      ++k;
      continue;
    }
    // Up to four masks per tally: four diploid or haploid sets, two X sets.
    constexpr int kGroup = 4 / kSide;
    int n = 1;
    case_masks(m, masks);
    while (n < kGroup && k + static_cast<std::size_t>(n) < batch.size() &&
           batch[k + static_cast<std::size_t>(n)].sparse_unusable) {
      case_masks(batch[k + static_cast<std::size_t>(n)], masks + kSide * n);
      ++n;
    }
    switch (n * kSide) {
      case 4: tally_marker<4, kHom2>(p, j, masks, t); break;
      case 3: tally_marker<3, kHom2>(p, j, masks, t); break;
      case 2: tally_marker<2, kHom2>(p, j, masks, t); break;
      default: tally_marker<1, kHom2>(p, j, masks, t); break;
    }
    for (int q = 0; q < n; ++q) {
      const AllelicMasks& mq = batch[k + static_cast<std::size_t>(q)];
      AllelicCounts& c = out[k + static_cast<std::size_t>(q)];
      side_alleles<Kind>(t + kSide * q, kComplete ? mq.case_count : -1, c.a, c.b);
      from_totals(mq, k + static_cast<std::size_t>(q), c);
    }
    k += static_cast<std::size_t>(n);
  }
}

}  // namespace

void count_allelic_batch(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, int64_t j,
                         AllelicCounts* out, const UnusableAlleles* unusable) {
  const std::size_t ju = static_cast<std::size_t>(j);
  switch (p.kind[ju]) {
    case AllelicBitPlanes::kDiploid:
      if (p.complete[ju] != 0) {
        count_kind_batch<AllelicBitPlanes::kDiploid, true>(p, j, batch, out, unusable);
      } else {
        count_kind_batch<AllelicBitPlanes::kDiploid, false>(p, j, batch, out, unusable);
      }
      return;
    case AllelicBitPlanes::kHaploid:
      count_kind_batch<AllelicBitPlanes::kHaploid, false>(p, j, batch, out, unusable);
      return;
    default:
      count_kind_batch<AllelicBitPlanes::kX, false>(p, j, batch, out, unusable);
      return;
  }
}

namespace {

// Allele counts of a mask set's unusable samples for markers
// [first, first + n), first a multiple of 128; whole groups of 128 are
// written.
void unusable_block(const AllelicBitPlanes& p, const std::vector<uint32_t>& unusable, int64_t first, int64_t n,
                    uint8_t* allele1, uint8_t* allele2) {
  const int64_t groups = (n + 127) / 128;
  std::memset(allele1, 0, static_cast<std::size_t>(128 * groups));
  std::memset(allele2, 0, static_cast<std::size_t>(128 * groups));
  for (const uint32_t entry : unusable) {
    const uint8_t* row = p.by_sample.data() + static_cast<int64_t>(entry >> 1) * p.by_sample_bytes + first / 4;
    const uint8_t* haploid = ((entry & 1u) != 0 ? p.haploid_male : p.haploid_female).data() + first;
    // The same sample's bytes of the next block: rows of random samples
    // defeat the hardware prefetcher.
    __builtin_prefetch(row + 32 * groups);
#if defined(__AVX2__)
    const __m256i t1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbleAllele1)));
    const __m256i t2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbleAllele2)));
    const __m256i three = _mm256_set1_epi8(3);
    auto load = [](const uint8_t* src) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)); };
    auto add = [&](uint8_t* dst, __m256i x) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_add_epi8(load(dst), x));
    };
    for (int64_t g = 0; g < groups; ++g) {
      const __m256i v = load(row + 32 * g);
      const __m256i codes[4] = {_mm256_and_si256(v, three), _mm256_and_si256(_mm256_srli_epi16(v, 2), three),
                                _mm256_and_si256(_mm256_srli_epi16(v, 4), three),
                                _mm256_and_si256(_mm256_srli_epi16(v, 6), three)};
      for (int k = 0; k < 4; ++k) {
        const int64_t at = 128 * g + 32 * k;
        const __m256i nibble = _mm256_or_si256(codes[k], load(haploid + at));
        add(allele1 + at, _mm256_shuffle_epi8(t1, nibble));
        add(allele2 + at, _mm256_shuffle_epi8(t2, nibble));
      }
    }
#else
    for (int64_t g = 0; g < groups; ++g) {
      for (int b = 0; b < 32; ++b) {
        const uint8_t v = row[32 * g + b];
        for (int k = 0; k < 4; ++k) {
          const int64_t at = 128 * g + 32 * k + b;
          const unsigned nibble = ((v >> (2 * k)) & 3u) | haploid[at];
          allele1[at] = static_cast<uint8_t>(allele1[at] + kNibbleAllele1[nibble]);
          allele2[at] = static_cast<uint8_t>(allele2[at] + kNibbleAllele2[nibble]);
        }
      }
    }
#endif
  }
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

AllelicCounts count_allelic_fast(const AllelicBitPlanes& p, const AllelicMasks& m, int64_t j) {
  AllelicCounts t;
  count_allelic_batch(p, std::span<const AllelicMasks>(&m, 1), j, &t);
  return t;
}

void allelic_statistics(const AllelicBitPlanes& p, std::span<const AllelicMasks> batch, std::span<double> statistics) {
  constexpr std::size_t kChunk = 64;
  constexpr int64_t kBlock = 128;  // markers whose unusable counts are made at once
  const std::size_t m = static_cast<std::size_t>(p.markers);
  if (statistics.size() < batch.size() * m) return;
  AllelicCounts counts[kChunk];
  double x[kChunk];
  // Rounded up to whole groups of 64, which unusable_block writes.
  std::vector<uint8_t> allele1(kChunk * kBlock), allele2(kChunk * kBlock);
  // Statistics of a block, written out per mask set in one run: scattered
  // stores M doubles apart would miss the TLB at every one.
  std::vector<double> block_statistics(kChunk * kBlock);
  for (std::size_t first = 0; first < batch.size(); first += kChunk) {
    const std::size_t n = std::min(kChunk, batch.size() - first);
    const auto part = batch.subspan(first, n);
    const bool lookup = !p.by_sample.empty() && std::any_of(part.begin(), part.end(), [](const AllelicMasks& mk) {
      return !mk.all_usable && mk.sparse_unusable;
    });
    for (int64_t j0 = 0; j0 < p.markers; j0 += kBlock) {
      const int64_t block = std::min<int64_t>(kBlock, p.markers - j0);
      if (lookup) {
        for (std::size_t k = 0; k < n; ++k) {
          if (part[k].all_usable || !part[k].sparse_unusable) continue;
          unusable_block(p, part[k].unusable, j0, block, allele1.data() + k * kBlock, allele2.data() + k * kBlock);
        }
      }
      for (int64_t j = j0; j < j0 + block; ++j) {
        const UnusableAlleles given{allele1.data() + (j - j0), allele2.data() + (j - j0), kBlock};
        count_allelic_batch(p, part, j, counts, lookup ? &given : nullptr);
        for (std::size_t k = 0; k < n; ++k) {
          x[k] = chi_square_of(static_cast<double>(counts[k].a), static_cast<double>(counts[k].b),
                               static_cast<double>(counts[k].c), static_cast<double>(counts[k].d));
        }
        const std::size_t jb = static_cast<std::size_t>(j - j0);
        for (std::size_t k = 0; k < n; ++k) block_statistics[k * kBlock + jb] = x[k];
      }
      for (std::size_t k = 0; k < n; ++k) {
        std::memcpy(statistics.data() + (first + k) * m + static_cast<std::size_t>(j0), block_statistics.data() + k * kBlock,
                    static_cast<std::size_t>(block) * sizeof(double));
      }
    }
  }
}

}  // namespace gwas::association
