/*
 * Packs genotypes into bit planes and counts them under sample masks with AND and popcount.
 * build_bit_planes makes the shared planes; build_allelic_planes adds allele totals and, when a
 * sample is excluded, a table of genotypes by sample. A permutation leaves the planes alone:
 * build_group_masks or build_allelic_masks turns donors into masks, and tally_planes counts the
 * planes under them in groups of up to kMaxGroup. One of three kernels is chosen at compile time.
 * Planes and masks must share one sample order and one row width.
 */
#include "association/bit_planes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__AVX2__) || defined(__AVX512F__) || defined(__BMI2__)
// GCC 12's AVX-512 intrinsics pass an undefined vector through, which its
// own -Wuninitialized reports inside the header (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "association/allelic.h"

namespace gwas::association {

namespace {

// Tallies the planes of one marker against N masks at once (the planes are
// loaded once for all of them). Without kHom2 the hom2 plane is not read.
#if defined(__AVX512VPOPCNTDQ__) && defined(__AVX512F__)
constexpr int kMaxGroup = 8;  // 24 accumulators of the 32 registers
constexpr const char* kKernelName = "avx512-vpopcntdq";

// Lane k of the result: the sum of the eight lanes of v[k].
inline __m512i lane_sums8(const __m512i* v) {
  // Adds neighbouring lanes: the result alternates x0+x1, y0+y1, x2+x3, y2+y3 and so on, so x
  // stays in the even lanes and y in the odd ones.
  auto pair = [](__m512i x, __m512i y) {
    return _mm512_add_epi64(_mm512_unpacklo_epi64(x, y), _mm512_unpackhi_epi64(x, y));
  };
  // 0x88 takes the 128-bit blocks 0 and 2 of x, then of y, and 0xdd takes blocks 1 and 3. Their
  // sum leaves x in the lower half and y in the upper, and two rounds shrink each input to one
  // block.
  auto fold = [](__m512i x, __m512i y) {
    return _mm512_add_epi64(_mm512_shuffle_i64x2(x, y, 0x88), _mm512_shuffle_i64x2(x, y, 0xdd));
  };
  return fold(fold(pair(v[0], v[1]), pair(v[2], v[3])), fold(pair(v[4], v[5]), pair(v[6], v[7])));
}

template <int N, bool kHom2>
inline void tally(const uint64_t* __restrict h1, const uint64_t* __restrict ht, const uint64_t* __restrict h2,
                  const uint64_t* const* masks, int32_t words, PlaneCounts* out) {
  // Eight accumulators per plane, the unused ones zero, so that one
  // transposing sum gives all of a plane's counts.
  __m512i a1[8], ah[8], a2[8];
  for (int q = 0; q < 8; ++q) a1[q] = ah[q] = a2[q] = _mm512_setzero_si512();
  const uint64_t* m[N];
  for (int q = 0; q < N; ++q) m[q] = masks[q];
  // Reads eight words at a time with no tail loop, so words must be a multiple of 8. The padding
  // of the rows provides that, and its zero bits add nothing to a count.
  for (int32_t w = 0; w < words; w += 8) {
    const __m512i p1 = _mm512_loadu_si512(h1 + w);
    const __m512i ph = _mm512_loadu_si512(ht + w);
    __m512i p2 = _mm512_setzero_si512();
    if constexpr (kHom2) p2 = _mm512_loadu_si512(h2 + w);
    for (int q = 0; q < N; ++q) {
      const __m512i x = _mm512_loadu_si512(m[q] + w);
      a1[q] = _mm512_add_epi64(a1[q], _mm512_popcnt_epi64(_mm512_and_si512(p1, x)));
      ah[q] = _mm512_add_epi64(ah[q], _mm512_popcnt_epi64(_mm512_and_si512(ph, x)));
      if constexpr (kHom2) a2[q] = _mm512_add_epi64(a2[q], _mm512_popcnt_epi64(_mm512_and_si512(p2, x)));
    }
  }
  int64_t s1[8], sh[8], s2[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  _mm512_storeu_si512(s1, lane_sums8(a1));
  _mm512_storeu_si512(sh, lane_sums8(ah));
  if constexpr (kHom2) _mm512_storeu_si512(s2, lane_sums8(a2));
  for (int q = 0; q < N; ++q) {
    out[q].hom1 = static_cast<int32_t>(s1[q]);
    out[q].het = static_cast<int32_t>(sh[q]);
    out[q].hom2 = static_cast<int32_t>(s2[q]);
  }
}
#elif defined(__AVX2__)
constexpr int kMaxGroup = 4;
constexpr const char* kKernelName = "avx2-nibble-table";

// Sum of the bytes of v.
inline int32_t byte_sum(__m256i v) {
  // The sum of absolute differences against zero adds the bytes in groups of eight, giving four
  // 64-bit sums. The two halves are then added, and last the two remaining lanes.
  const __m256i lanes = _mm256_sad_epu8(v, _mm256_setzero_si256());
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
  return static_cast<int32_t>(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
}

// Nibble-table popcount per byte (Mula); a byte gains at most 8 per block of
// 256 bits, so byte sums are folded every 31 blocks.
template <int N, bool kHom2>
inline void tally(const uint64_t* __restrict h1, const uint64_t* __restrict ht, const uint64_t* __restrict h2,
                  const uint64_t* const* masks, int32_t words, PlaneCounts* out) {
  // The sixteen entries appear twice because the byte shuffle looks up within each 128-bit lane
  // separately.
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                         2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  auto load = [](const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  auto count_bytes = [&](__m256i x) {
    // The 16-bit shift drags bits of the neighbouring byte into the high nibble, and the mask with
    // low removes them. For byte 0xb3, nibble 3 gives 2 and nibble 11 gives 3, so the count is 5.
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x, low)),
                           _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
  };
  __m256i b1[N], bh[N], b2[N];
  for (int q = 0; q < N; ++q) {
    b1[q] = bh[q] = b2[q] = _mm256_setzero_si256();
    out[q] = PlaneCounts{};
  }
  int pending = 0;
  for (int32_t w = 0; w < words; w += 4) {
    const __m256i p1 = load(h1 + w);
    const __m256i ph = load(ht + w);
    __m256i p2 = _mm256_setzero_si256();
    if constexpr (kHom2) p2 = load(h2 + w);
    for (int q = 0; q < N; ++q) {
      const __m256i m = load(masks[q] + w);
      b1[q] = _mm256_add_epi8(b1[q], count_bytes(_mm256_and_si256(p1, m)));
      bh[q] = _mm256_add_epi8(bh[q], count_bytes(_mm256_and_si256(ph, m)));
      if constexpr (kHom2) b2[q] = _mm256_add_epi8(b2[q], count_bytes(_mm256_and_si256(p2, m)));
    }
    // After 31 blocks a byte holds at most 31 * 8 = 248; one more block could reach 256 and wrap
    // to 0. The second condition folds what is left at the end of the row, which would otherwise
    // be lost.
    if (++pending == 31 || w + 4 >= words) {
      for (int q = 0; q < N; ++q) {
        out[q].hom1 += byte_sum(b1[q]);
        out[q].het += byte_sum(bh[q]);
        if constexpr (kHom2) out[q].hom2 += byte_sum(b2[q]);
        b1[q] = bh[q] = b2[q] = _mm256_setzero_si256();
      }
      pending = 0;
    }
  }
}
#else
constexpr int kMaxGroup = 4;
constexpr const char* kKernelName = "portable-popcount";

template <int N, bool kHom2>
inline void tally(const uint64_t* __restrict h1, const uint64_t* __restrict ht, const uint64_t* __restrict h2,
                  const uint64_t* const* masks, int32_t words, PlaneCounts* out) {
  // The loop below adds straight into out, so old contents must go first. With words = 0 the
  // counts stay 0.
  for (int q = 0; q < N; ++q) out[q] = PlaneCounts{};
  for (int32_t w = 0; w < words; ++w) {
    const uint64_t p1 = h1[w], ph = ht[w];
    // kHom2 is a compile-time constant, so h2 is not dereferenced when it is false.
    const uint64_t p2 = kHom2 ? h2[w] : 0;
    for (int q = 0; q < N; ++q) {
      const uint64_t m = masks[q][w];
      out[q].hom1 += std::popcount(p1 & m);
      out[q].het += std::popcount(ph & m);
      if constexpr (kHom2) out[q].hom2 += std::popcount(p2 & m);
    }
  }
}
#endif

// Turns the run-time group size into a template argument, so that the inner loops over masks have
// a fixed length. Sizes 5 to 8 exist just where kMaxGroup is 8. A size without a case would leave
// out unwritten, so the caller has to keep n within 1..kMaxGroup.
template <bool kHom2>
void tally_group(const uint64_t* h1, const uint64_t* ht, const uint64_t* h2, int32_t words,
                 const uint64_t* const* masks, int n, PlaneCounts* out) {
  switch (n) {
    case 1: tally<1, kHom2>(h1, ht, h2, masks, words, out); return;
    case 2: tally<2, kHom2>(h1, ht, h2, masks, words, out); return;
    case 3: tally<3, kHom2>(h1, ht, h2, masks, words, out); return;
    case 4: tally<4, kHom2>(h1, ht, h2, masks, words, out); return;
#if defined(__AVX512VPOPCNTDQ__) && defined(__AVX512F__)
    case 5: tally<5, kHom2>(h1, ht, h2, masks, words, out); return;
    case 6: tally<6, kHom2>(h1, ht, h2, masks, words, out); return;
    case 7: tally<7, kHom2>(h1, ht, h2, masks, words, out); return;
    case 8: tally<8, kHom2>(h1, ht, h2, masks, words, out); return;
#endif
    default: return;
  }
}

}  // namespace

void tally_planes(const uint64_t* hom1, const uint64_t* het, const uint64_t* hom2, int32_t words,
                  const uint64_t* const* masks, int n, bool with_hom2, PlaneCounts* out) {
  // Ten masks go as 4 + 4 + 2 when kMaxGroup is 4 and as 8 + 2 when it is 8. With n = 0 nothing is
  // read or written.
  for (int q = 0; q < n; q += kMaxGroup) {
    const int group = std::min(kMaxGroup, n - q);
    if (with_hom2) {
      tally_group<true>(hom1, het, hom2, words, masks + q, group, out + q);
    } else {
      tally_group<false>(hom1, het, hom2, words, masks + q, group, out + q);
    }
  }
}

void count_plane_masks(const BitPlanes& planes, int64_t j, const uint64_t* const* masks, int n, PlaneCounts* out) {
  tally_planes(planes.hom1(j), planes.het(j), planes.hom2(j), planes.words, masks, n, true, out);
}

const char* plane_kernel_name() { return kKernelName; }

std::optional<BitPlanes> build_bit_planes(const common::PackedGenotypeMatrix& genotypes,
                                          std::span<const common::SampleRecord> samples) {
  const int64_t s = static_cast<int64_t>(samples.size());
  // The order of the tests matters: s > 0 and row_bytes * 4 >= s together make row_bytes positive
  // before it is used as a divisor. Dividing the data size, instead of multiplying rows by
  // row_bytes, keeps the check free of overflow. The int32 limit lets sample indexes and counts
  // fit their fields.
  if (s <= 0 || s > std::numeric_limits<int32_t>::max() || genotypes.rows <= 0 || genotypes.inner != s ||
      static_cast<int64_t>(genotypes.row_bytes) * 4 < s ||
      genotypes.data.size() / static_cast<uint64_t>(genotypes.row_bytes) < static_cast<uint64_t>(genotypes.rows)) {
    return std::nullopt;
  }
  BitPlanes p;
  p.markers = genotypes.rows;
  p.samples = static_cast<int32_t>(s);
  constexpr int64_t kAlignBits = 64 * kPlaneWordAlign;
  // Rounds up to whole blocks of 512 bits: 1000 samples give (1000 + 511) / 512 = 2 blocks, hence
  // 16 words.
  p.words = static_cast<int32_t>((s + kAlignBits - 1) / kAlignBits * kPlaneWordAlign);
  const std::size_t words = static_cast<std::size_t>(p.words);
  p.planes.assign(static_cast<std::size_t>(p.markers) * 3 * words, 0);
  p.complete.assign(static_cast<std::size_t>(p.markers), 0);
  p.male.assign(words, 0);
  p.valid.assign(words, 0);
  for (int64_t i = 0; i < s; ++i) {
    // Sample i is bit i & 63 of word i >> 6, in planes and masks alike: sample 70 is bit 6 of word
    // 1.
    const uint64_t bit = uint64_t{1} << (i & 63);
    p.valid[static_cast<std::size_t>(i >> 6)] |= bit;
    if (samples[static_cast<std::size_t>(i)].male != 0) p.male[static_cast<std::size_t>(i >> 6)] |= bit;
  }

  for (int64_t j = 0; j < p.markers; ++j) {
    // j is 64-bit, so this offset is computed in 64 bits even for many markers.
    uint64_t* h1 = p.planes.data() + 3 * j * p.words;
    const int32_t called = decode_packed_row(genotypes.row(j), p.samples, p.words, h1, h1 + words, h1 + 2 * words);
    p.complete[static_cast<std::size_t>(j)] = called == p.samples ? 1 : 0;
  }
  return p;
}

bool reorder_bit_planes(BitPlanes& planes, std::span<const int32_t> order) {
  const std::size_t n = static_cast<std::size_t>(planes.samples);
  if (order.size() != n) return false;
  // The whole order is checked before a row is touched, which is how a false return leaves the
  // planes unchanged. The right length, values in range and no repeats together prove a
  // permutation.
  std::vector<uint8_t> seen(n, 0);
  for (int32_t k : order) {
    if (k < 0 || static_cast<std::size_t>(k) >= n || seen[static_cast<std::size_t>(k)] != 0) return false;
    seen[static_cast<std::size_t>(k)] = 1;
  }
  const std::size_t words = static_cast<std::size_t>(planes.words);
  std::vector<uint64_t> moved(words);
  auto reorder_row = [&](uint64_t* row) {
    std::fill(moved.begin(), moved.end(), 0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t from = static_cast<std::size_t>(order[k]);
      // Picks the bit of the old position and sets it at the new one. With order {2, 0, 1}, a row
      // whose only set bit is sample 2 (0b100) becomes 0b001.
      moved[k >> 6] |= ((row[from >> 6] >> (from & 63)) & 1u) << (k & 63);
    }
    std::copy(moved.begin(), moved.end(), row);
  };
  // Three rows per marker. The max avoids a division by zero for planes that were never filled.
  const std::size_t rows = planes.planes.size() / std::max<std::size_t>(words, 1);
  for (std::size_t r = 0; r < rows; ++r) reorder_row(planes.planes.data() + r * words);
  // The sex and valid flags have to move with the genotypes. The sample records are not touched
  // here, so records and donor rows passed to later mask builds must be indexed by the new
  // positions.
  reorder_row(planes.male.data());
  reorder_row(planes.valid.data());
  return true;
}

void missing_plane(const BitPlanes& planes, int64_t j, uint64_t* out) {
  const uint64_t* h1 = planes.hom1(j);
  const uint64_t* ht = planes.het(j);
  const uint64_t* h2 = planes.hom2(j);
  // Padding bits are clear in the three planes as well, so without the valid mask they would show
  // up as missing calls.
  for (int32_t w = 0; w < planes.words; ++w) out[w] = planes.valid[static_cast<std::size_t>(w)] & ~(h1[w] | ht[w] | h2[w]);
}

void build_group_masks(const BitPlanes& planes, std::span<const common::SampleRecord> samples,
                       const int32_t* donors, std::span<const int32_t> group_of, int32_t groups,
                       std::span<uint64_t> masks, std::span<int32_t> counts) {
  const std::size_t words = static_cast<std::size_t>(planes.words);
  const std::size_t g = groups > 0 ? static_cast<std::size_t>(groups) : 0;
  // Too small a buffer is left as it was, and counts too, so a caller has to size masks to groups
  // * words beforehand.
  if (masks.size() < g * words) return;
  std::fill(masks.begin(), masks.begin() + static_cast<std::ptrdiff_t>(g * words), 0);
  // Bounds i so that i >> 6 stays inside a mask even if there are more records than the planes
  // have bits.
  const std::size_t n = std::min(samples.size(), 64 * words);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t from = donors != nullptr ? donors[i] : samples[i].source;
    if (from < 0 || static_cast<std::size_t>(from) >= group_of.size()) continue;
    const int32_t group = group_of[static_cast<std::size_t>(from)];
    if (group < 0 || group >= groups) continue;
    // With 8 words per mask, sample 70 in group 1 sets bit 6 of masks[8 + 1]. The bit belongs to
    // the sample, while the group came from its donor.
    masks[static_cast<std::size_t>(group) * words + (i >> 6)] |= uint64_t{1} << (i & 63);
  }
  if (counts.size() < g) return;
  for (std::size_t k = 0; k < g; ++k) {
    int32_t c = 0;
    for (std::size_t w = 0; w < words; ++w) c += std::popcount(masks[k * words + w]);
    counts[k] = c;
  }
}

std::vector<int32_t> case_control_groups(std::span<const common::SampleRecord> samples) {
  std::vector<int32_t> groups(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Exclusion is tested first, so an excluded record is in neither group whatever its case flag
    // says.
    groups[i] = samples[i].missing != 0 ? -1 : samples[i].is_case != 0 ? 0 : 1;
  }
  return groups;
}

std::vector<int32_t> stratum_case_control_groups(std::span<const common::SampleRecord> samples, int32_t strata) {
  std::vector<int32_t> groups(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const common::SampleRecord& r = samples[i];
    const bool usable = r.missing == 0 && r.stratum >= 0 && r.stratum < strata;
    // Cases take the even and controls the odd numbers: a control of stratum 3 gets 7.
    // build_group_masks therefore needs groups = 2 * strata to keep them all.
    groups[i] = usable ? 2 * r.stratum + (r.is_case != 0 ? 0 : 1) : -1;
  }
  return groups;
}

std::optional<AllelicBitPlanes> build_allelic_planes(const common::PackedGenotypeMatrix& genotypes,
                                                     std::span<const common::SampleRecord> samples,
                                                     std::span<const common::MarkerRecord> markers,
                                                     const common::ChromosomeTable& chromosomes) {
  if (markers.empty() || genotypes.rows <= 0 || static_cast<std::size_t>(genotypes.rows) != markers.size()) {
    return std::nullopt;
  }
  auto shared = build_bit_planes(genotypes, samples);
  if (!shared) return std::nullopt;
  AllelicBitPlanes p;
  static_cast<BitPlanes&>(p) = std::move(*shared);
  const int64_t s = p.samples;
  const std::size_t words = static_cast<std::size_t>(p.words);
  p.kind.assign(static_cast<std::size_t>(p.markers), AllelicBitPlanes::kDiploid);
  p.total1.assign(static_cast<std::size_t>(p.markers), 0);
  p.total2.assign(static_cast<std::size_t>(p.markers), 0);
  std::vector<uint64_t> female(words);
  // Whoever is not flagged male counts as female here; the valid mask keeps the padding out.
  for (std::size_t w = 0; w < words; ++w) female[w] = p.valid[w] & ~p.male[w];

  // Totals over all samples (every sample its own, none excluded).
  const uint64_t* everyone[1] = {p.valid.data()};
  const uint64_t* by_sex[2] = {p.male.data(), female.data()};
  PlaneCounts tallies[2];
  for (int64_t j = 0; j < p.markers; ++j) {
    const std::size_t ju = static_cast<std::size_t>(j);
    const AllelicFlags flags = allelic_flags(chromosomes, markers[ju].chromosome);
    // The X test comes first, so a chromosome with both flags set is handled as X.
    if (flags.x_flag) {
      p.kind[ju] = AllelicBitPlanes::kX;
      p.has_x = true;
      count_plane_masks(p, j, by_sex, 2, tallies);
      // On X a male carries one allele and a female two, and male heterozygous calls are not
      // counted. With 3 male hom1, 4 female hom1 and 2 female het calls, total1 is 3 + 8 + 2 = 13.
      p.total1[ju] = tallies[0].hom1 + 2 * tallies[1].hom1 + tallies[1].het;
      p.total2[ju] = tallies[0].hom2 + 2 * tallies[1].hom2 + tallies[1].het;
    } else if (flags.haploid_flag) {
      p.kind[ju] = AllelicBitPlanes::kHaploid;
      count_plane_masks(p, j, everyone, 1, tallies);
      // One allele per homozygous call; heterozygous calls add to neither total.
      p.total1[ju] = tallies[0].hom1;
      p.total2[ju] = tallies[0].hom2;
    } else {
      count_plane_masks(p, j, everyone, 1, tallies);
      // For 5 hom1, 3 het and 2 hom2 calls the totals are 13 and 7, together two alleles for each
      // of the 10 calls.
      p.total1[ju] = 2 * tallies[0].hom1 + tallies[0].het;
      p.total2[ju] = 2 * tallies[0].hom2 + tallies[0].het;
    }
  }
  const int64_t used_bytes = (s + 3) / 4;
  const bool any_excluded = std::any_of(samples.begin(), samples.end(),
                                        [](const common::SampleRecord& r) { return r.missing != 0; });
  // With nobody excluded no donor can be excluded either, so the table by sample is not needed and
  // stays empty. build_allelic_masks checks for that before it picks the sparse path.
  if (!any_excluded) return p;
  // Haploid bits per marker, padded to whole groups of 128 markers.
  const int64_t groups = (static_cast<int64_t>(p.markers) + 127) / 128;
  p.haploid_female.assign(static_cast<std::size_t>(128 * groups), 0);
  p.haploid_male.assign(static_cast<std::size_t>(128 * groups), 0);
  for (std::size_t j = 0; j < static_cast<std::size_t>(p.markers); ++j) {
    // A haploid marker sets the bit for both sexes, an X marker for males alone, and a diploid
    // marker for neither.
    if (p.kind[j] == AllelicBitPlanes::kHaploid) p.haploid_female[j] = 4;
    if (p.kind[j] != AllelicBitPlanes::kDiploid) p.haploid_male[j] = 4;
  }
  // A block takes 128 markers * 2 bits = 32 bytes per sample.
  p.by_sample_bytes = s * 32;
  p.by_sample.assign(static_cast<std::size_t>(groups * p.by_sample_bytes), 0);
  // A group of 128 markers at a time, assembled four samples (one packed
  // byte) at a time in registers: the group's rows stay in cache and each
  // sample's 32 bytes are stored once. Missing rows of the last group read
  // as zeros.
  const std::vector<uint8_t> zero_row(static_cast<std::size_t>(genotypes.row_bytes), 0);
  for (int64_t g = 0; g < p.markers; g += 128) {
    const int n = static_cast<int>(std::min<int64_t>(128, p.markers - g));
    const uint8_t* rows[128];
    for (int jj = 0; jj < 128; ++jj) rows[jj] = jj < n ? genotypes.row(g + jj) : zero_row.data();
    for (int64_t q = 0; q < used_bytes; ++q) {
      for (int w = 0; w < 4; ++w) {
        uint64_t out[4] = {0, 0, 0, 0};  // one word per sample of the byte
        for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 8
          for (int bb = 0; bb < 8; ++bb) {
            // Marker 75 of the block is 32 * 2 + 8 * 1 + 3, so k = 2, w = 1 and bb = 3. Its code
            // lands at bit 8 * 3 + 2 * 2 = 28 of word 1, which is bits 4 and 5 of byte 11.
            const uint64_t v = rows[32 * k + 8 * w + bb][q];
            const int at = 8 * bb + 2 * k;
            out[0] |= (v & 3u) << at;
            out[1] |= ((v >> 2) & 3u) << at;
            out[2] |= ((v >> 4) & 3u) << at;
            out[3] |= ((v >> 6) & 3u) << at;
          }
        }
        // The last packed byte may hold fewer than four samples. With 10 samples, byte 2 stores
        // samples 8 and 9, and the bound stops the two spare slots from spilling into the next
        // block or past the end.
        for (int t = 0; t < 4 && 4 * q + t < s; ++t) {
          uint8_t* dst = p.by_sample.data() + (g / 128) * p.by_sample_bytes + (4 * q + t) * 32 + 8 * w;
          // Storing byte by byte, lowest first, fixes the layout regardless of the host's byte
          // order.
          for (int k = 0; k < 8; ++k) dst[k] = static_cast<uint8_t>(out[t] >> (8 * k));
        }
      }
    }
  }
  return p;
}

void build_allelic_masks(const AllelicBitPlanes& planes, std::span<const common::SampleRecord> samples,
                         const int32_t* donors, AllelicMasks& masks) {
  const std::size_t words = static_cast<std::size_t>(planes.words);
  masks.cases.assign(words, 0);
  masks.controls.assign(words, 0);
  masks.unusable.clear();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The donor index goes straight into samples, so it must lie in 0..samples.size() - 1; there
    // is no skipping of outside values as in build_group_masks.
    const std::size_t from = donors != nullptr ? static_cast<std::size_t>(donors[i])
                                               : static_cast<std::size_t>(samples[i].source);
    const common::SampleRecord& source = samples[from];
    if (source.missing != 0) {
      // Exclusion comes from the donor but sex from the sample itself: male sample 5 is stored as
      // 5 * 2 + 1 = 11. Such a sample enters neither mask.
      masks.unusable.push_back(static_cast<uint32_t>(i << 1) | (samples[i].male != 0 ? 1u : 0u));
      continue;
    }
    const uint64_t bit = uint64_t{1} << (i & 63);
    if (source.is_case != 0) {
      masks.cases[i >> 6] |= bit;
    } else {
      masks.controls[i >> 6] |= bit;
    }
  }
  masks.all_usable = masks.unusable.empty();
  // Looking up a few genotypes costs less than tallying the controls.
  masks.sparse_unusable = masks.all_usable || (masks.unusable.size() <= AllelicMasks::kSparseLimit &&
                                               !planes.by_sample.empty());
  masks.case_count = 0;
  masks.control_count = 0;
  for (std::size_t w = 0; w < words; ++w) {
    masks.case_count += std::popcount(masks.cases[w]);
    masks.control_count += std::popcount(masks.controls[w]);
  }
  // Without X markers the masks by sex are not refreshed, so they must not be read then.
  if (!planes.has_x) return;
  // Resizing is enough, as the loop below overwrites each word. The case and control masks hold no
  // padding bits, so negating male cannot bring any in.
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


}  // namespace gwas::association
