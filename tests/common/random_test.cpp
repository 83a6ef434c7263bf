/*
 * Compares the random generator and the permutation built on it with std::mt19937, then checks the
 * comparison and allocation helpers. The generator's state is shared by all calls, so tests seed
 * it before they rely on a draw. Drawing once more after a permutation shows how many draws it
 * used, since any extra or lost draw would shift the next value.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace gc = gwas::common;

TEST(Random, ReferenceMt19937) {
  gc::seed_random_generator(5489u);
  EXPECT_EQ(gc::next_random_u32(), 3499211612u);
  EXPECT_EQ(gc::next_random_u32(), 581869302u);
  // Seeding again must restart the sequence, not continue it.
  gc::seed_random_generator(5489u);
  EXPECT_EQ(gc::next_random_u32(), 3499211612u);
  gc::seed_random_generator(19650218u);
  std::mt19937 ref(19650218u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(gc::next_random_u32(), ref());
}

TEST(Random, PermutationDraws) {
  int32_t one[1] = {9};
  gc::seed_random_generator(1u);
  EXPECT_EQ(gc::random_permutation(one, 1), 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(gc::next_random_u32(), std::mt19937(1u)());  // nothing drawn

  int32_t two[2] = {5, 5};
  gc::seed_random_generator(1u);
  EXPECT_EQ(gc::random_permutation(two, 2), 1);
  std::mt19937 ref(1u);
  const uint32_t u = ref();
  // The draw scaled by 2^-32 lies in [0, 1), so doubling and truncating gives 0 or 1. A 0 swaps
  // {0, 1} into {1, 0}; a 1 leaves it.
  const int expected_k = static_cast<int>(std::trunc(u * std::ldexp(1.0, -32) * 2.0));
  EXPECT_EQ(two[0], expected_k == 0 ? 1 : 0);
  EXPECT_EQ(gc::next_random_u32(), ref());  // exactly one draw

  // A replay of the algorithm with the reference generator.
  gc::seed_random_generator(42u);
  std::vector<int32_t> v(50);
  ASSERT_EQ(gc::random_permutation(v.data(), 50), 1);
  std::mt19937 ref42(42u);
  std::vector<int32_t> w(50);
  for (int i = 0; i < 50; ++i) w[i] = i;
  for (int j = 1; j < 50; ++j) {
    auto k = static_cast<int64_t>(static_cast<double>(ref42()) * std::ldexp(1.0, -32) * (j + 1));
    // With j below 50 the product stays under j + 1, so this clamp does not fire here.
    if (k == j + 1) k = j;
    std::swap(w[j], w[k]);
  }
  EXPECT_EQ(v, w);
  EXPECT_EQ(gc::next_random_u32(), ref42());
  std::sort(v.begin(), v.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(v[i], i);

  EXPECT_EQ(gc::random_permutation(nullptr, 4), 0);
  EXPECT_EQ(gc::random_permutation(one, 0), 0);
}

TEST(Random, Comparisons) {
  const int32_t a[2] = {1, 5}, b[2] = {1, 6}, c[2] = {2, 0};
  EXPECT_EQ(gc::compare_int_pairs(a, b), -1);
  EXPECT_EQ(gc::compare_int_pairs(b, a), 1);
  EXPECT_EQ(gc::compare_int_pairs(b, c), -1);
  EXPECT_EQ(gc::compare_int_pairs(a, a), 0);
  EXPECT_EQ(gc::compare_int_pairs(nullptr, a), 0);
  EXPECT_EQ(gc::compare_doubles(1.0, 2.0), -1);
  EXPECT_EQ(gc::compare_doubles(2.0, 1.0), 1);
  EXPECT_EQ(gc::compare_doubles(2.0, 2.0), 0);
  // NaN is neither less nor greater, so it compares as 0.
  EXPECT_EQ(gc::compare_doubles(std::nan(""), 1.0), 0);
  EXPECT_EQ(gc::compare_doubles(1.0, std::nan("")), 0);
}

TEST(Random, Allocations) {
  EXPECT_TRUE(gc::alloc_zeroed_ints(0).empty());
  EXPECT_TRUE(gc::alloc_zeroed_bytes(-3).empty());
  EXPECT_TRUE(gc::alloc_filled_doubles(0, 1.0).empty());
  EXPECT_EQ(gc::alloc_zeroed_ints(3), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(gc::alloc_filled_bytes(2, 7), (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(gc::alloc_filled_doubles(2, -9.0), (std::vector<double>{-9.0, -9.0}));
}
