#include "common/packed_planes.h"

#include <bit>
#include <cstring>

// AMD's first two Zen generations run pext in microcode, dozens of cycles
// for these masks: the shifts are several times faster there.
#if defined(__BMI2__) && !defined(__znver1__) && !defined(__znver2__)
#define GWAS_PEXT_DECODE 1
#include <immintrin.h>
#endif

namespace gwas::common {

namespace {

#if !defined(GWAS_PEXT_DECODE)
// The even bits of x (bits 0, 2, ..., 62) packed into the low 32 bits.
constexpr uint64_t even_bits(uint64_t x) {
  x &= 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0f0f0f0f0f0f0f0full;
  x = (x | (x >> 4)) & 0x00ff00ff00ff00ffull;
  x = (x | (x >> 8)) & 0x0000ffff0000ffffull;
  return (x | (x >> 16)) & 0x00000000ffffffffull;
}
#endif

}  // namespace

int32_t decode_packed_row(const uint8_t* row, int32_t samples, int32_t words, uint64_t* hom1, uint64_t* het,
                          uint64_t* hom2) {
  const int64_t used_bytes = (static_cast<int64_t>(samples) + 3) / 4;
  const int64_t full = samples / 64;  // words of 64 samples each
  int32_t called = 0;
  int64_t w = 0;
  auto store = [&](int64_t at, uint64_t lo, uint64_t hi, uint64_t valid) {
    // Genotype i: bit 2i (first) and 2i + 1 (second) of the 128 bits.
#if defined(GWAS_PEXT_DECODE)
    const uint64_t first = _pext_u64(lo, 0x5555555555555555ull) | _pext_u64(hi, 0x5555555555555555ull) << 32;
    const uint64_t second = _pext_u64(lo, 0xaaaaaaaaaaaaaaaaull) | _pext_u64(hi, 0xaaaaaaaaaaaaaaaaull) << 32;
#else
    const uint64_t first = even_bits(lo) | even_bits(hi) << 32;
    const uint64_t second = even_bits(lo >> 1) | even_bits(hi >> 1) << 32;
#endif
    hom1[at] = ~first & ~second & valid;
    het[at] = ~first & second & valid;
    hom2[at] = first & second & valid;
    called += std::popcount(hom1[at] | het[at] | hom2[at]);
  };
  auto little_endian = [](const uint8_t* b) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | b[k];
    return v;
  };
  for (; w < full; ++w) store(w, little_endian(row + 16 * w), little_endian(row + 16 * w + 8), ~uint64_t{0});
  if (16 * w < used_bytes) {
    uint8_t bytes[16] = {};
    std::memcpy(bytes, row + 16 * w, static_cast<std::size_t>(used_bytes - 16 * w));
    const int rest = static_cast<int>(samples - 64 * w);
    store(w, little_endian(bytes), little_endian(bytes + 8), (uint64_t{1} << rest) - 1);
    ++w;
  }
  for (; w < words; ++w) hom1[w] = het[w] = hom2[w] = 0;
  return called;
}

}  // namespace gwas::common
