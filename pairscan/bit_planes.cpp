/*
 * Turns packed genotypes into three bit planes per marker and counts, for two markers, the samples
 * shared by each pair of planes with popcounts of ANDed words. A portable, an AVX2 and an AVX-512
 * routine fill the same nine counts; the CPU is probed on the first request and the chosen routine
 * is handed out as a function pointer. The nine counts overlap, because the present plane also
 * holds the het and hom1 samples. The two closing functions turn them into moment sums or into
 * disjoint genotype cells by arithmetic alone, so no second pass over the samples is needed.
 */
#include "pairscan/bit_planes.h"

#include <algorithm>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace gwas::pairscan {

// Marker m's planes start at m * kPlanes * words. The word index is not checked, so `words` must
// cover all rows: 70 samples need 2 words, and sample 69 lands in word 1, bit 5.
void build_genotype_planes(const common::PackedGenotypeMatrix& genotypes, int markers, int words,
                           std::vector<uint64_t>& planes) {
  const auto wsz = static_cast<std::size_t>(words);
  planes.assign(static_cast<std::size_t>(markers) * kPlanes * wsz, 0);
  for (int s = 0; s < genotypes.rows; ++s) {
    const uint8_t* row = genotypes.row(s);
    const std::size_t w = static_cast<std::size_t>(s) >> 6;
    const uint64_t bit = uint64_t{1} << (s & 63);
    for (int m = 0; m < markers; ++m) {
      const uint8_t v = common::get_packed_genotype(row, m);
      // A missing genotype leaves all three planes clear, which drops the sample from all nine
      // counts of any pair with this marker.
      if (v == common::kPackedMissing) continue;
      uint64_t* pl = planes.data() + static_cast<std::size_t>(m) * kPlanes * wsz;
      // Genotype 0 sets this bit alone. It has no plane of its own and is recovered later by
      // subtraction.
      pl[w] |= bit;
      if (v == common::kPackedHet) pl[wsz + w] |= bit;
      if (v == common::kPackedHom1) pl[2 * wsz + w] |= bit;
    }
  }
}

// Handles one row plane at a time against all three column planes. A sample that is het in the row
// marker and hom1 in the column marker adds to cnt[5] (x = 1, y = 2), and also to cnt[0], cnt[2]
// and cnt[3] through the present planes.
void count_classes_portable(const uint64_t* row, std::size_t row_stride, const uint64_t* pn, const uint64_t* ph,
                            const uint64_t* pd, int words, int64_t (&cnt)[9]) {
  for (int x = 0; x < 3; ++x) {
    const uint64_t* xp = row + static_cast<std::size_t>(x) * row_stride;
    int64_t cn = 0, ch = 0, cd = 0;
    for (int w = 0; w < words; ++w) {
      const uint64_t v = xp[w];
      cn += std::popcount(v & pn[w]);
      ch += std::popcount(v & ph[w]);
      cd += std::popcount(v & pd[w]);
    }
    cnt[3 * x] = cn;
    cnt[3 * x + 1] = ch;
    cnt[3 * x + 2] = cd;
  }
}

namespace {

#if defined(__x86_64__)
// Per-byte popcounts by nibble lookup.
__attribute__((target("avx2"))) inline __m256i popcount_bytes(__m256i v, __m256i lut, __m256i low) {
  const __m256i lo = _mm256_and_si256(v, low);
  // The shift works on 16-bit lanes and drags bits of the neighbouring byte in; the mask removes
  // them and keeps each index in 0..15. For byte 0xB7 the lookups give 3 for 7 and 3 for 0xB, 6 in
  // all.
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  return _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
}

__attribute__((target("avx2"))) inline int64_t lane_sum(__m256i v) {
  alignas(32) int64_t t[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
  return t[0] + t[1] + t[2] + t[3];
}

__attribute__((target("avx2"))) void count_classes_avx2(const uint64_t* row, std::size_t row_stride,
                                                         const uint64_t* pn, const uint64_t* ph, const uint64_t* pd,
                                                         int words, int64_t (&cnt)[9]) {
  // The sixteen nibble counts appear twice because the AVX2 byte shuffle looks up within each
  // 128-bit half separately.
  const __m256i lut =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  // Rounded down to a multiple of four, the words of one 256-bit load. With 10 words, 8 go through
  // the vector loop and 2 through the scalar tail.
  const int vector_words = words & ~3;
  // One row plane at a time keeps the sums in registers.
  for (int x = 0; x < 3; ++x) {
    const uint64_t* xp = row + static_cast<std::size_t>(x) * row_stride;
    __m256i tn = zero, th = zero, td = zero;
    int w = 0;
    while (w < vector_words) {
      // A byte counter gains at most 8 a step: 31 steps fit in a byte.
      const int stop = std::min(vector_words, w + 4 * 31);
      __m256i bn = zero, bh = zero, bd = zero;
      for (; w < stop; w += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + w));
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pn + w));
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ph + w));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pd + w));
        bn = _mm256_add_epi8(bn, popcount_bytes(_mm256_and_si256(v, n), lut, low));
        bh = _mm256_add_epi8(bh, popcount_bytes(_mm256_and_si256(v, h), lut, low));
        bd = _mm256_add_epi8(bd, popcount_bytes(_mm256_and_si256(v, d), lut, low));
      }
      // Summing absolute differences against zero adds each group of eight byte counters into a
      // 64-bit lane. This has to happen before a byte can wrap: 31 steps reach at most 248, while
      // a 32nd could reach 256.
      tn = _mm256_add_epi64(tn, _mm256_sad_epu8(bn, zero));
      th = _mm256_add_epi64(th, _mm256_sad_epu8(bh, zero));
      td = _mm256_add_epi64(td, _mm256_sad_epu8(bd, zero));
    }
    int64_t cn = lane_sum(tn), ch = lane_sum(th), cd = lane_sum(td);
    for (; w < words; ++w) {
      const uint64_t v = xp[w];
      cn += std::popcount(v & pn[w]);
      ch += std::popcount(v & ph[w]);
      cd += std::popcount(v & pd[w]);
    }
    cnt[3 * x] = cn;
    cnt[3 * x + 1] = ch;
    cnt[3 * x + 2] = cd;
  }
}

// Eight words a step; the tail by a masked load, so any sample count runs
// in vector steps.
__attribute__((target("avx512f,avx512vpopcntdq"))) void count_classes_avx512(const uint64_t* row,
                                                                              std::size_t row_stride,
                                                                              const uint64_t* pn, const uint64_t* ph,
                                                                              const uint64_t* pd, int words,
                                                                              int64_t (&cnt)[9]) {
  const uint64_t* r0 = row;
  const uint64_t* r1 = row + row_stride;
  const uint64_t* r2 = row + 2 * row_stride;
  __m512i acc[9];
  for (__m512i& a : acc) a = _mm512_setzero_si512();
  for (int w = 0; w < words; w += 8) {
    const int left = words - w;
    // Lanes outside the mask are zeroed and their memory is not read, so the last step cannot run
    // past the planes. With 10 words the second step has 2 left and the mask is 0b11.
    const __mmask8 m = left >= 8 ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << left) - 1u);
    const __m512i n = _mm512_maskz_loadu_epi64(m, pn + w);
    const __m512i h = _mm512_maskz_loadu_epi64(m, ph + w);
    const __m512i d = _mm512_maskz_loadu_epi64(m, pd + w);
    const __m512i x0 = _mm512_maskz_loadu_epi64(m, r0 + w);
    const __m512i x1 = _mm512_maskz_loadu_epi64(m, r1 + w);
    const __m512i x2 = _mm512_maskz_loadu_epi64(m, r2 + w);
    // The accumulators follow the order of cnt, three column planes for each row plane, so acc[k]
    // ends up as cnt[k].
    acc[0] = _mm512_add_epi64(acc[0], _mm512_popcnt_epi64(_mm512_and_si512(x0, n)));
    acc[1] = _mm512_add_epi64(acc[1], _mm512_popcnt_epi64(_mm512_and_si512(x0, h)));
    acc[2] = _mm512_add_epi64(acc[2], _mm512_popcnt_epi64(_mm512_and_si512(x0, d)));
    acc[3] = _mm512_add_epi64(acc[3], _mm512_popcnt_epi64(_mm512_and_si512(x1, n)));
    acc[4] = _mm512_add_epi64(acc[4], _mm512_popcnt_epi64(_mm512_and_si512(x1, h)));
    acc[5] = _mm512_add_epi64(acc[5], _mm512_popcnt_epi64(_mm512_and_si512(x1, d)));
    acc[6] = _mm512_add_epi64(acc[6], _mm512_popcnt_epi64(_mm512_and_si512(x2, n)));
    acc[7] = _mm512_add_epi64(acc[7], _mm512_popcnt_epi64(_mm512_and_si512(x2, h)));
    acc[8] = _mm512_add_epi64(acc[8], _mm512_popcnt_epi64(_mm512_and_si512(x2, d)));
  }
  // Three counts of a row plane share one 64-bit lane sum in 21-bit fields
  // while no count can reach 2^21.
  if (words < (1 << 21) / 64) {
    using Words = unsigned long long __attribute__((vector_size(64)));
    for (int x = 0; x < 3; ++x) {
      // The bound allows at most 32767 words, or 2097088 samples, just under 2^21 = 2097152. Even
      // the full sum over the eight lanes therefore cannot carry from one field into the next.
      const Words packed = reinterpret_cast<Words>(acc[3 * x]) + (reinterpret_cast<Words>(acc[3 * x + 1]) << 21) +
                           (reinterpret_cast<Words>(acc[3 * x + 2]) << 42);
      const uint64_t t = packed[0] + packed[1] + packed[2] + packed[3] + packed[4] + packed[5] + packed[6] + packed[7];
      constexpr uint64_t field = (uint64_t{1} << 21) - 1;
      cnt[3 * x] = static_cast<int64_t>(t & field);
      cnt[3 * x + 1] = static_cast<int64_t>((t >> 21) & field);
      // The top field needs no mask, as nothing lies above it.
      cnt[3 * x + 2] = static_cast<int64_t>(t >> 42);
    }
    return;
  }
  // Larger inputs could overflow the 21-bit fields, so each accumulator is summed by itself.
  for (int k = 0; k < 9; ++k) {
    alignas(64) int64_t lanes[8];
    _mm512_store_si512(lanes, acc[k]);
    cnt[k] = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
  }
}
#endif

// The member defaults are the fallback, and the constructor replaces them with the widest
// supported routine. Counter and name are set together, so the reported name matches the routine
// in use.
struct CounterChoice {
  ClassCounter counter = count_classes_portable;
  const char* name = "portable";
  CounterChoice() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Both features are required, since the AVX-512 routine is compiled for both; a CPU with
    // avx512f alone goes on to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq")) {
      counter = count_classes_avx512;
      name = "avx512 vpopcntdq";
    } else if (__builtin_cpu_supports("avx2")) {
      counter = count_classes_avx2;
      name = "avx2";
    }
#endif
  }
};

// The local static is built on the first call, and C++ makes that initialisation thread-safe.
const CounterChoice& counter_choice() {
  static const CounterChoice choice;
  return choice;
}

}  // namespace

ClassCounter class_counter() { return counter_choice().counter; }
const char* class_counter_name() { return counter_choice().name; }

std::vector<ClassCounter> available_class_counters() {
  // The portable routine comes first and is present on any platform. The others are added only
  // after a CPU check, since calling one on a processor without its instructions would stop the
  // program.
  std::vector<ClassCounter> out{count_classes_portable};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(count_classes_avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq"))
    out.push_back(count_classes_avx512);
#endif
  return out;
}

// All nine sums run over samples typed at both markers, because each count was taken against a
// present plane or a subset of one. A sample with g_i = 2 and g_j = 1 adds 2 to mo[1][1], 4 to
// mo[2][1], 2 to mo[1][2] and 4 to mo[2][2].
void moments_from_counts(const int64_t (&cnt)[9], double (&mo)[3][3]) {
  const double nn = double(cnt[0]), nh = double(cnt[1]), nd = double(cnt[2]);
  const double hn = double(cnt[3]), hh = double(cnt[4]), hd = double(cnt[5]);
  const double dn = double(cnt[6]), dh = double(cnt[7]), dd = double(cnt[8]);
  mo[0][0] = nn;
  mo[1][0] = hn + 2 * dn;
  mo[2][0] = hn + 4 * dn;
  mo[0][1] = nh + 2 * nd;
  mo[0][2] = nh + 4 * nd;
  mo[1][1] = hh + 2 * hd + 2 * dh + 4 * dd;
  mo[2][1] = hh + 2 * hd + 4 * dh + 8 * dd;
  mo[1][2] = hh + 4 * hd + 2 * dh + 8 * dd;
  mo[2][2] = hh + 4 * hd + 4 * dh + 16 * dd;
}

void cells_from_counts(const int64_t (&cnt)[9], int64_t (&cells)[3][3]) {
  // Rows and columns: present, het, hom1; genotype 0 is present less the
  // other two.
  const int64_t pp = cnt[0], ph = cnt[1], pd = cnt[2];
  const int64_t hp = cnt[3], hh = cnt[4], hd = cnt[5];
  const int64_t dp = cnt[6], dh = cnt[7], dd = cnt[8];
  cells[1][1] = hh;
  cells[1][2] = hd;
  cells[2][1] = dh;
  cells[2][2] = dd;
  cells[1][0] = hp - hh - hd;
  cells[2][0] = dp - dh - dd;
  cells[0][1] = ph - hh - dh;
  cells[0][2] = pd - hd - dd;
  // Inclusion and exclusion: a sample non-zero at both markers was subtracted once by row and once
  // by column, so it is added back. With pp = 10, ph = 3, pd = 2, hp = 4, dp = 1, hh = 1, hd = 1
  // and dh = dd = 0 the result is 10 - 10 + 2 = 2.
  cells[0][0] = pp - ph - pd - hp - dp + hh + hd + dh + dd;
}

}  // namespace gwas::pairscan
