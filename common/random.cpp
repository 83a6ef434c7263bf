/*
 * Keeps one generator for the whole process and builds the permutation on it, beside comparison
 * and allocation helpers that draw nothing. Seeding, single draws and permutations share its
 * state, so an added or dropped draw shifts all later ones.
 */
#include "common/random.h"

#include <random>

namespace gwas::common {

namespace {
// Default-constructed std::mt19937 is the reference generator seeded with 5489.
std::mt19937& generator() {
  // Built on the first call and kept until the program ends.
  static std::mt19937 gen;
  return gen;
}
}  // namespace

void seed_random_generator(uint32_t seed) { generator().seed(seed); }

uint32_t next_random_u32() { return static_cast<uint32_t>(generator()()); }

int random_permutation(int32_t* v, int64_t n) {
  if (v == nullptr || n <= 0) return 0;
  for (int64_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>(i);
  for (int64_t j = 1; j < n; ++j) {
    const uint32_t u = next_random_u32();
    // The factor is 2^-32: u = 3000000000 with j = 3 gives 0.698 * 4 = 2.79, so k = 2.
    auto k = static_cast<int64_t>(static_cast<double>(u) * 2.3283064365386963e-10 * static_cast<double>(j + 1));
    // Holds k to 0..j; j + 1 would be v[n] on the last pass.
    if (k == j + 1) k = j;
    std::swap(v[j], v[k]);
  }
  return 1;
}

int compare_int_pairs(const int32_t* a, const int32_t* b) {
  if (a == nullptr || b == nullptr) return 0;
  // The first number decides and the second breaks ties: (3, 9) sorts before (4, 1).
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
  return 0;
}

int compare_doubles(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

std::vector<uint8_t> alloc_zeroed_bytes(int64_t n) {
  // A negative n cast to size_t would ask for an enormous vector.
  if (n <= 0) return {};
  return std::vector<uint8_t>(static_cast<std::size_t>(n), 0);
}
std::vector<int32_t> alloc_zeroed_ints(int64_t n) {
  if (n <= 0) return {};
  return std::vector<int32_t>(static_cast<std::size_t>(n), 0);
}
std::vector<uint8_t> alloc_filled_bytes(int64_t n, uint8_t value) {
  if (n <= 0) return {};
  return std::vector<uint8_t>(static_cast<std::size_t>(n), value);
}
std::vector<double> alloc_filled_doubles(int64_t n, double value) {
  if (n <= 0) return {};
  return std::vector<double>(static_cast<std::size_t>(n), value);
}

}  // namespace gwas::common
