#include "pairscan/ratio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__AVX512F__) && defined(__AVX512VPOPCNTDQ__)
// GCC 12's AVX-512 intrinsics pass an undefined vector through, which its
// own -Wuninitialized reports inside the header (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define GWAS_RATIO_AVX512 1
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/packed_planes.h"
#include "pairscan/bit_planes.h"
#include "pairscan/pair_numbering.h"

namespace gwas::pairscan {

namespace {

constexpr int kLaneWords = 8;  // planes padded to whole 512-bit vectors

// L = ln(BB AA / (BA AB)) of one group.
inline double log_odds_ratio(const int64_t (&c)[4]) {
  return std::log(static_cast<double>(c[3] * c[0]) / static_cast<double>(c[1] * c[2]));
}

// The z of cells that are all positive; `recip` gives 1 / k exactly as the
// division does.
inline double contrast_of_positive_cells(const RatioCells& cells, const double* recip) {
  double sum = 0.0;
  for (int k = 0; k < 4; ++k) sum += recip[cells.cases[k]];
  for (int k = 0; k < 4; ++k) sum += recip[cells.controls[k]];
  return std::fabs(log_odds_ratio(cells.cases) - log_odds_ratio(cells.controls)) / std::sqrt(sum);
}

inline bool cells_positive(const RatioCells& c) {
  return c.cases[0] > 0 && c.cases[1] > 0 && c.cases[2] > 0 && c.cases[3] > 0 && c.controls[0] > 0 &&
         c.controls[1] > 0 && c.controls[2] > 0 && c.controls[3] > 0;
}

// Cells of one group from n, sum a1, sum a2 and sum a1 a2 over its
// complete samples.
inline void cells_from_sums(int64_t n, int64_t s1, int64_t s2, int64_t aa, int64_t (&c)[4]) {
  c[0] = aa;
  c[1] = 2 * s2 - aa;
  c[2] = 2 * s1 - aa;
  c[3] = 4 * n - 2 * s1 - 2 * s2 + aa;
}

// Sums of pair (row, column) in both groups: {n, s1, s2, aa} of cases,
// then of controls. `row` holds the row marker's planes within the cases
// mask, then within the controls mask.
inline void pair_sums(const uint64_t* row, const uint64_t* col, int words, int64_t (&out)[8]) {
  const std::size_t wsz = static_cast<std::size_t>(words);
  const uint64_t* cx = col;
  const uint64_t* cd = col + wsz;
  const uint64_t* cp = col + 2 * wsz;
#if defined(GWAS_RATIO_AVX512)
  __m512i acc[8];
  for (auto& a : acc) a = _mm512_setzero_si512();
  for (int w = 0; w < words; w += kLaneWords) {
    const __m512i x = _mm512_loadu_si512(cx + w);
    const __m512i d = _mm512_loadu_si512(cd + w);
    const __m512i p = _mm512_loadu_si512(cp + w);
    for (int g = 0; g < 2; ++g) {
      const uint64_t* r = row + static_cast<std::size_t>(g) * kPlanes * wsz;
      const __m512i rx = _mm512_loadu_si512(r + w);
      const __m512i rd = _mm512_loadu_si512(r + wsz + w);
      const __m512i rp = _mm512_loadu_si512(r + 2 * wsz + w);
      __m512i* a = acc + 4 * g;
      a[0] = _mm512_add_epi64(a[0], _mm512_popcnt_epi64(_mm512_and_si512(rp, p)));
      a[1] = _mm512_add_epi64(a[1], _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(rx, p)),
                                                      _mm512_popcnt_epi64(_mm512_and_si512(rd, p))));
      a[2] = _mm512_add_epi64(a[2], _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(rp, x)),
                                                      _mm512_popcnt_epi64(_mm512_and_si512(rp, d))));
      const __m512i xx = _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(rx, x)),
                                          _mm512_popcnt_epi64(_mm512_and_si512(rx, d)));
      const __m512i dd = _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(rd, x)),
                                          _mm512_popcnt_epi64(_mm512_and_si512(rd, d)));
      a[3] = _mm512_add_epi64(a[3], _mm512_add_epi64(xx, dd));
    }
  }
  // Eight horizontal sums at once: pairwise folds of the accumulators.
  const __m512i s01 = _mm512_add_epi64(_mm512_unpacklo_epi64(acc[0], acc[1]), _mm512_unpackhi_epi64(acc[0], acc[1]));
  const __m512i s23 = _mm512_add_epi64(_mm512_unpacklo_epi64(acc[2], acc[3]), _mm512_unpackhi_epi64(acc[2], acc[3]));
  const __m512i s45 = _mm512_add_epi64(_mm512_unpacklo_epi64(acc[4], acc[5]), _mm512_unpackhi_epi64(acc[4], acc[5]));
  const __m512i s67 = _mm512_add_epi64(_mm512_unpacklo_epi64(acc[6], acc[7]), _mm512_unpackhi_epi64(acc[6], acc[7]));
  // s01 holds per 128-bit block q the partial sums of acc 0 and 1 over
  // that block; fold blocks (0, 1) and (2, 3), then the two halves, so
  // that lane k ends with the total of acc k.
  const __m512i s0123 = _mm512_add_epi64(_mm512_shuffle_i64x2(s01, s23, 0x88), _mm512_shuffle_i64x2(s01, s23, 0xDD));
  const __m512i s4567 = _mm512_add_epi64(_mm512_shuffle_i64x2(s45, s67, 0x88), _mm512_shuffle_i64x2(s45, s67, 0xDD));
  const __m512i all = _mm512_add_epi64(_mm512_shuffle_i64x2(s0123, s4567, 0x88), _mm512_shuffle_i64x2(s0123, s4567, 0xDD));
  _mm512_storeu_si512(out, all);
#else
  // The nine plane products of each group from the pair scans' class
  // counter, the widest the processor has: c[3 a + b] counts row plane a
  // against column plane b, planes in the order x, d, p.
  static const ClassCounter counter = class_counter();
  for (int g = 0; g < 2; ++g) {
    int64_t c[9];
    counter(row + static_cast<std::size_t>(g) * kPlanes * wsz, wsz, cx, cd, cp, words, c);
    out[4 * g] = c[8];
    out[4 * g + 1] = c[2] + c[5];
    out[4 * g + 2] = c[6] + c[7];
    out[4 * g + 3] = c[0] + c[1] + c[3] + c[4];
  }
#endif
}

inline RatioCells cells_of_sums(const int64_t (&s)[8]) {
  RatioCells c;
  cells_from_sums(s[0], s[1], s[2], s[3], c.cases);
  cells_from_sums(s[4], s[5], s[6], s[7], c.controls);
  return c;
}

const uint64_t* marker_planes(const RatioPairScan& scan, int32_t m) {
  return scan.planes.data() + static_cast<std::size_t>(m) * kPlanes * static_cast<std::size_t>(scan.words);
}

// The row marker's planes within the two group masks.
void mask_row(const RatioPairScan& scan, const RatioMasks& masks, int32_t i, uint64_t* out) {
  const auto wsz = static_cast<std::size_t>(scan.words);
  const uint64_t* src = marker_planes(scan, i);
  for (int g = 0; g < 2; ++g) {
    const uint64_t* mask = g == 0 ? masks.cases.data() : masks.controls.data();
    uint64_t* dst = out + static_cast<std::size_t>(g) * kPlanes * wsz;
    for (int k = 0; k < kPlanes; ++k)
      for (std::size_t w = 0; w < wsz; ++w) dst[k * wsz + w] = src[k * wsz + w] & mask[w];
  }
}

// 1 / k for every possible cell value (at most 4 per sample).
std::vector<double> reciprocals(int samples) {
  std::vector<double> r(static_cast<std::size_t>(4) * static_cast<std::size_t>(samples) + 1, 0.0);
  for (std::size_t k = 1; k < r.size(); ++k) r[k] = 1.0 / static_cast<double>(k);
  return r;
}

// Moves that gather the bits one mask word selects at the low end of the
// word, in order (the compress of Hacker's Delight, its steps worked out
// once for a mask that serves every marker). Not pext: some processors
// run it in microcode at a hundred times the cost.
struct WordGather {
  uint64_t mask = 0;
  uint64_t moves[6] = {};
  int count = 0;
};

WordGather gather_steps(uint64_t m) {
  WordGather g;
  g.mask = m;
  g.count = std::popcount(m);
  uint64_t zeros_right = ~m << 1;
  for (int k = 0; k < 6; ++k) {
    uint64_t prefix = zeros_right ^ (zeros_right << 1);
    for (int s = 2; s < 64; s <<= 1) prefix ^= prefix << s;
    const uint64_t move = prefix & m;
    g.moves[k] = move;
    m = (m ^ move) | (move >> (1 << k));
    zeros_right &= ~prefix;
  }
  return g;
}

inline uint64_t gather_word(uint64_t x, const WordGather& g) {
  x &= g.mask;
  for (int k = 0; k < 6; ++k) {
    const uint64_t t = x & g.moves[k];
    x = (x ^ t) | (t >> (1 << k));
  }
  return x;
}

// The planes of markers from..markers-1 regrouped by the masks into
// scan.grouped (see RatioPairScan).
void group_planes(RatioPairScan& scan, const RatioMasks& masks, int32_t from) {
  const auto wsz = static_cast<std::size_t>(scan.words);
  std::vector<WordGather> steps[2];
  for (int g = 0; g < 2; ++g) {
    const std::vector<uint64_t>& mask = g == 0 ? masks.cases : masks.controls;
    int64_t bits = 0;
    for (std::size_t w = 0; w < wsz; ++w) {
      steps[g].push_back(gather_steps(mask[w]));
      bits += steps[g].back().count;
    }
    const auto used = static_cast<int>((bits + 63) / 64);
    scan.group_words[g] = (used + kLaneWords - 1) / kLaneWords * kLaneWords;
    scan.group_samples[g] = static_cast<int>(bits);
  }
  const std::size_t stride = static_cast<std::size_t>(scan.group_words[0] + scan.group_words[1]);
  scan.grouped.assign(static_cast<std::size_t>(scan.markers) * kPlanes * stride, 0);
  for (int32_t m = from; m < scan.markers; ++m) {
    const uint64_t* src = marker_planes(scan, m);
    uint64_t* dst = scan.grouped.data() + static_cast<std::size_t>(m) * kPlanes * stride;
    for (int k = 0; k < kPlanes; ++k)
      for (int g = 0; g < 2; ++g) {
        uint64_t* out = dst + static_cast<std::size_t>(k) * stride + (g == 0 ? 0 : scan.group_words[0]);
        std::size_t at = 0;  // bits written
        for (std::size_t w = 0; w < wsz; ++w) {
          const WordGather& step = steps[g][w];
          if (step.count == 0) continue;
          const uint64_t x = gather_word(src[k * wsz + w], step);
          const std::size_t bit = at & 63;
          out[at >> 6] |= x << bit;
          if (bit + static_cast<std::size_t>(step.count) > 64) out[(at >> 6) + 1] |= x >> (64 - bit);
          at += static_cast<std::size_t>(step.count);
        }
      }
  }
  // Margins and uncalled words of each marker and group.
  scan.margins.assign(static_cast<std::size_t>(scan.markers), {});
  scan.gaps.clear();
  for (int32_t m = from; m < scan.markers; ++m) {
    const uint64_t* pl = scan.grouped.data() + static_cast<std::size_t>(m) * kPlanes * stride;
    RatioPairScan::GroupMargins& mg = scan.margins[static_cast<std::size_t>(m)];
    mg.gaps[0] = scan.gaps.size();
    for (int g = 0; g < 2; ++g) {
      const std::size_t w0 = g == 0 ? 0 : static_cast<std::size_t>(scan.group_words[0]);
      int64_t left = scan.group_samples[g];
      for (std::size_t w = w0; left > 0; ++w, left -= 64) {
        const uint64_t valid = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
        mg.allele1[g] += std::popcount(pl[w]) + std::popcount(pl[stride + w]);
        const uint64_t uncalled = valid & ~pl[2 * stride + w];
        mg.uncalled[g] += std::popcount(uncalled);
        if (uncalled != 0) scan.gaps.push_back({w, uncalled});
      }
      mg.gaps[g + 1] = scan.gaps.size();
    }
  }
}

// sum a1 a2 = |x1 x2| + |x1 d2| + |d1 x2| + |d1 d2| (d within x): per
// sample 1, 2 or 4, whose bits are x1 x2 ^ (x1 d2 | d1 x2), x1 d2 ^ d1 x2
// and d1 d2; so three counts where four would do.
void ratio_products_portable(const uint64_t* rx, const uint64_t* rd, const uint64_t* cx, const uint64_t* cd,
                             int words0, int words1, int64_t (&aa)[2]) {
  int w = 0;
  for (int g = 0; g < 2; ++g) {
    const int stop = w + (g == 0 ? words0 : words1);
    int64_t ones = 0, twos = 0, fours = 0;
    for (; w < stop; ++w) {
      const uint64_t b = rx[w] & cd[w], c = rd[w] & cx[w];
      ones += std::popcount((rx[w] & cx[w]) ^ (b | c));
      twos += std::popcount(b ^ c);
      fours += std::popcount(rd[w] & cd[w]);
    }
    aa[g] = ones + 2 * twos + 4 * fours;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i byte_counts(__m256i v, __m256i lut, __m256i low) {
  const __m256i lo = _mm256_and_si256(v, low);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  return _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
}

__attribute__((target("avx2"))) inline __m256i load(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The portable kernel's sums four words a step, per-byte counts gathered
// over up to seven steps (a sample adds 1, 2 or 4: at most 32 a step).
__attribute__((target("avx2"))) void ratio_products_avx2(const uint64_t* rx, const uint64_t* rd, const uint64_t* cx,
                                                          const uint64_t* cd, int words0, int words1,
                                                          int64_t (&aa)[2]) {
  const __m256i lut =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  int w = 0;
  for (int g = 0; g < 2; ++g) {
    const int end = w + (g == 0 ? words0 : words1);
    const int vector_end = w + ((end - w) & ~3);
    __m256i total = zero;
    while (w < vector_end) {
      const int stop = std::min(vector_end, w + 28);
      __m256i bytes = zero;
      for (; w < stop; w += 4) {
        const __m256i x1 = load(rx + w), d1 = load(rd + w), x2 = load(cx + w), d2 = load(cd + w);
        const __m256i b = _mm256_and_si256(x1, d2), c = _mm256_and_si256(d1, x2);
        const __m256i ones = byte_counts(_mm256_xor_si256(_mm256_and_si256(x1, x2), _mm256_or_si256(b, c)), lut, low);
        const __m256i twos = byte_counts(_mm256_xor_si256(b, c), lut, low);
        const __m256i fours = byte_counts(_mm256_and_si256(d1, d2), lut, low);
        const __m256i f2 = _mm256_add_epi8(fours, fours);
        bytes = _mm256_add_epi8(bytes, _mm256_add_epi8(ones, _mm256_add_epi8(_mm256_add_epi8(twos, twos),
                                                                               _mm256_add_epi8(f2, f2))));
      }
      total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, zero));
    }
    alignas(32) int64_t t[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(t), total);
    int64_t sum = t[0] + t[1] + t[2] + t[3];
    for (; w < end; ++w) {
      const uint64_t b = rx[w] & cd[w], c = rd[w] & cx[w];
      sum += std::popcount((rx[w] & cx[w]) ^ (b | c)) + 2 * std::popcount(b ^ c) + 4 * std::popcount(rd[w] & cd[w]);
    }
    aa[g] = sum;
  }
}
#endif

}  // namespace

double odds_ratio_contrast_z(const RatioCells& cells, int& valid) {
  double sum = 0.0;
  for (int k = 0; k < 4; ++k) sum += 1.0 / static_cast<double>(cells.cases[k]);
  for (int k = 0; k < 4; ++k) sum += 1.0 / static_cast<double>(cells.controls[k]);
  const double z = std::fabs(log_odds_ratio(cells.cases) - log_odds_ratio(cells.controls)) / std::sqrt(sum);
  if (!std::isfinite(z)) {
    valid = 0;
    return -9.0;
  }
  valid = 1;
  return z;
}

double test_odds_ratio_contrast(int32_t first, const uint8_t* row1, int32_t second, const uint8_t* row2,
                                const std::vector<SampleRecord>& samples, int64_t count, int& valid,
                                RatioCells* cells_out) {
  (void)first;
  (void)second;
  RatioCells cells;
  for (int64_t k = 0; k < count; ++k) {
    const SampleRecord& donor = samples[static_cast<std::size_t>(samples[static_cast<std::size_t>(k)].source)];
    if (donor.missing) continue;
    const int a1 = common::allele1_count(common::get_packed_genotype(row1, k));
    const int a2 = common::allele1_count(common::get_packed_genotype(row2, k));
    if (a1 < 0 || a2 < 0) continue;
    int64_t* c = donor.is_case ? cells.cases : cells.controls;
    const int b1 = 2 - a1;
    const int b2 = 2 - a2;
    c[0] += a1 * a2;
    c[1] += b1 * a2;
    c[2] += a1 * b2;
    c[3] += b1 * b2;
  }
  if (cells_out) *cells_out = cells;
  return odds_ratio_contrast_z(cells, valid);
}

int setup_ratio_pair_scan(RatioPairScan& scan, const common::PackedGenotypeMatrix& sped, int markers, int samples) {
  if (markers < 1 || samples < 1 || sped.rows != markers || sped.inner != samples ||
      sped.row_bytes != common::packed_row_bytes(samples) ||
      sped.data.size() < static_cast<std::size_t>(sped.rows) * static_cast<std::size_t>(sped.row_bytes))
    return 0;
  scan.samples = samples;
  scan.markers = markers;
  const int used = (samples + 63) / 64;
  scan.words = (used + kLaneWords - 1) / kLaneWords * kLaneWords;
  const auto wsz = static_cast<std::size_t>(scan.words);
  scan.planes.assign(static_cast<std::size_t>(markers) * kPlanes * wsz, 0);
  std::vector<uint64_t> hom1(wsz), het(wsz), hom2(wsz);
  for (int m = 0; m < markers; ++m) {
    uint64_t* out = scan.planes.data() + static_cast<std::size_t>(m) * kPlanes * wsz;
    (void)common::decode_packed_row(sped.row(m), samples, scan.words, hom1.data(), het.data(), hom2.data());
    for (std::size_t w = 0; w < wsz; ++w) {
      out[w] = hom1[w] | het[w];                      // carries allele 1
      out[wsz + w] = hom1[w];                         // two copies of it
      out[2 * wsz + w] = hom1[w] | het[w] | hom2[w];  // called
    }
  }
  scan.row_planes.clear();
  return 1;
}

void build_ratio_masks(const RatioPairScan& scan, const std::vector<SampleRecord>& samples, const int32_t* perm,
                       RatioMasks& masks) {
  const auto wsz = static_cast<std::size_t>(scan.words);
  masks.cases.assign(wsz, 0);
  masks.controls.assign(wsz, 0);
  for (int k = 0; k < scan.samples; ++k) {
    const auto own = static_cast<std::size_t>(k);
    const auto donor = static_cast<std::size_t>(perm ? perm[k] : samples[own].source);
    const SampleRecord& d = samples[donor];
    if (d.missing) continue;
    const uint64_t bit = uint64_t{1} << (k & 63);
    (d.is_case ? masks.cases : masks.controls)[own >> 6] |= bit;
  }
}

RatioCells count_ratio_cells(const RatioPairScan& scan, const RatioMasks& masks, int32_t i, int32_t j) {
  std::vector<uint64_t> row(static_cast<std::size_t>(2) * kPlanes * static_cast<std::size_t>(scan.words));
  mask_row(scan, masks, i, row.data());
  int64_t sums[8];
  pair_sums(row.data(), marker_planes(scan, j), scan.words, sums);
  return cells_of_sums(sums);
}

std::vector<RatioProductKernel> ratio_product_kernels() {
  std::vector<RatioProductKernel> out{ratio_products_portable};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(ratio_products_avx2);
#endif
  return out;
}

void scan_ratio_pairs(RatioPairScan& scan, const RatioMasks& masks, const std::vector<uint8_t>& testable,
                      int64_t first, int64_t last, const PairSink& sink, RatioProductKernel kernel) {
  const int64_t m = scan.markers;
  const auto range = numbered_pairs(m, first, last);
  if (!range) return;
  static const RatioProductKernel widest = ratio_product_kernels().back();
  const RatioProductKernel products = kernel ? kernel : widest;
  const std::vector<double> recip = reciprocals(scan.samples);
  const PairIndex begin = range->begin, end = range->end;
  // With the samples regrouped, a pair costs one pass over the samples
  // in place of one pass per group.
  group_planes(scan, masks, begin.first);
  const std::size_t stride = static_cast<std::size_t>(scan.group_words[0] + scan.group_words[1]);
  const auto planes_of = [&](int32_t k) { return scan.grouped.data() + static_cast<std::size_t>(k) * kPlanes * stride; };
  const RatioPairScan::Gap* gaps = scan.gaps.data();
  // A row's cells are counted first and its statistics formed after, so
  // that the logarithms of many pairs overlap.
  std::vector<RatioCells> cells(static_cast<std::size_t>(m));
  std::vector<int32_t> columns(static_cast<std::size_t>(m));
  std::vector<double> z(static_cast<std::size_t>(m));
  for (int32_t i = begin.first; i <= end.first; ++i) {
    if (!testable[static_cast<std::size_t>(i)]) continue;
    const uint64_t* row = planes_of(i);
    const RatioPairScan::GroupMargins& mi = scan.margins[static_cast<std::size_t>(i)];
    const int32_t j0 = i == begin.first ? begin.second : i + 1;
    const int32_t j1 = i == end.first ? end.second : static_cast<int32_t>(m) - 1;
    std::size_t n = 0;
    for (int32_t j = j0; j <= j1; ++j) {
      if (!testable[static_cast<std::size_t>(j)]) continue;
      const uint64_t* col = planes_of(j);
      const RatioPairScan::GroupMargins& mj = scan.margins[static_cast<std::size_t>(j)];
      int64_t aa[2];
      products(row, row + stride, col, col + stride, scan.group_words[0], scan.group_words[1], aa);
      // What the uncalled samples of one marker take from the other's
      // sums, and the samples uncalled at both.
      int64_t sums[8];
      for (int g = 0; g < 2; ++g) {
        int64_t lost1 = 0, lost2 = 0, both = 0;
        for (std::size_t k = mj.gaps[g]; k < mj.gaps[g + 1]; ++k) {
          const std::size_t w = gaps[k].word;
          const uint64_t bits = gaps[k].bits;
          lost1 += std::popcount(row[w] & bits) + std::popcount(row[stride + w] & bits);
          both += std::popcount(bits & ~row[2 * stride + w]);
        }
        for (std::size_t k = mi.gaps[g]; k < mi.gaps[g + 1]; ++k) {
          const std::size_t w = gaps[k].word;
          const uint64_t bits = gaps[k].bits;
          lost2 += std::popcount(col[w] & bits) + std::popcount(col[stride + w] & bits);
        }
        sums[4 * g] = scan.group_samples[g] - mi.uncalled[g] - mj.uncalled[g] + both;
        sums[4 * g + 1] = mi.allele1[g] - lost1;
        sums[4 * g + 2] = mj.allele1[g] - lost2;
        sums[4 * g + 3] = aa[g];
      }
      cells[n] = cells_of_sums(sums);
      columns[n] = j;
      n += cells_positive(cells[n]) ? 1 : 0;
    }
    for (std::size_t k = 0; k < n; ++k) z[k] = contrast_of_positive_cells(cells[k], recip.data());
    for (std::size_t k = 0; k < n; ++k) sink(i, columns[k], z[k], 0.0);
  }
}

void permute_ratio_pairs(RatioPairScan& scan, const std::vector<RatioMasks>& batch,
                         const std::vector<uint8_t>& testable, const std::vector<PairResult>& kept,
                         std::vector<double>& largest, std::vector<double>& kept_z) {
  const std::size_t nb = batch.size();
  const int32_t m = scan.markers;
  largest.assign(nb, -1000.0);
  kept_z.assign(kept.size() * nb, -9.0);
  if (nb == 0) return;
  const std::vector<double> recip = reciprocals(scan.samples);
  const std::size_t row_words = static_cast<std::size_t>(2) * kPlanes * static_cast<std::size_t>(scan.words);
  scan.row_planes.assign(row_words * nb, 0);
  struct Slot {
    int64_t kept;  // index of the kept pair, or -1
    int32_t entry;
  };
  const std::size_t room = static_cast<std::size_t>(m) * nb;
  std::vector<RatioCells> cells(room);
  std::vector<Slot> slots(room);
  std::vector<double> z(room);
  std::size_t cursor = 0;  // next kept pair, in pair order
  for (int32_t i = 0; i + 1 < m; ++i) {
    while (cursor < kept.size() && kept[cursor].first < i) ++cursor;
    if (!testable[static_cast<std::size_t>(i)]) continue;
    for (std::size_t b = 0; b < nb; ++b) mask_row(scan, batch[b], i, scan.row_planes.data() + b * row_words);
    // Cells of the whole row for every entry first, then the statistics,
    // so that the logarithms of many pairs overlap.
    std::size_t n = 0;
    for (int32_t j = i + 1; j < m; ++j) {
      if (!testable[static_cast<std::size_t>(j)]) continue;
      while (cursor < kept.size() && kept[cursor].first == i && kept[cursor].second < j) ++cursor;
      const bool is_kept = cursor < kept.size() && kept[cursor].first == i && kept[cursor].second == j;
      const uint64_t* col = marker_planes(scan, j);
      for (std::size_t b = 0; b < nb; ++b) {
        int64_t sums[8];
        pair_sums(scan.row_planes.data() + b * row_words, col, scan.words, sums);
        cells[n] = cells_of_sums(sums);
        slots[n] = {is_kept ? static_cast<int64_t>(cursor) : -1, static_cast<int32_t>(b)};
        n += cells_positive(cells[n]) ? 1 : 0;
      }
    }
    for (std::size_t k = 0; k < n; ++k) z[k] = contrast_of_positive_cells(cells[k], recip.data());
    for (std::size_t k = 0; k < n; ++k) {
      const auto b = static_cast<std::size_t>(slots[k].entry);
      if (z[k] > largest[b]) largest[b] = z[k];
      if (slots[k].kept >= 0) kept_z[static_cast<std::size_t>(slots[k].kept) * nb + b] = z[k];
    }
  }
}

}  // namespace gwas::pairscan
