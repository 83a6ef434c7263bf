#pragma once
// The process-wide MT19937 generator and small shared helpers.

#include <cstdint>
#include <vector>

namespace gwas::common {

void seed_random_generator(uint32_t seed);
// Next output of the reference MT19937; an unseeded generator is seeded
// with 5489 first.
uint32_t next_random_u32();

// v = identity, then for j = 1..n-1 swaps v[j] with v[k],
// k = trunc(u * 2^-32 * (j+1)) (k = j when that gives j+1). One draw per j.
int random_permutation(int32_t* v, int64_t n);

int compare_int_pairs(const int32_t* a, const int32_t* b);
int compare_doubles(double a, double b);  // NaN compares equal

// Empty vectors for n <= 0.
std::vector<uint8_t> alloc_zeroed_bytes(int64_t n);
std::vector<int32_t> alloc_zeroed_ints(int64_t n);
std::vector<uint8_t> alloc_filled_bytes(int64_t n, uint8_t value);
std::vector<double> alloc_filled_doubles(int64_t n, double value);

}  // namespace gwas::common
