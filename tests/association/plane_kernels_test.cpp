#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "association/bit_planes.h"

namespace gwas::association {
namespace {

// The plane tally of whichever kernel this build holds (AVX-512, AVX2 or
// portable, fixed when it is compiled) against a popcount loop, on rows
// long enough to pass the AVX2 kernel's byte-counter fold (every 124
// words) more than once, for every number of masks up to two groups of the
// widest kernel and one more. Full planes under full masks put 8 bits a
// step in every byte counter, so a late fold overflows them; random rows
// with a set last word catch a step or a tail that is left out.
TEST(PlaneTally, EqualsAPopcountLoopOnLongAndFullRows) {
  std::mt19937_64 rng(11);
  for (int32_t words : {8, 16, 120, 128, 248, 264}) {
    for (bool full : {false, true}) {
      const auto wsz = static_cast<std::size_t>(words);
      std::vector<uint64_t> planes(3 * wsz, ~uint64_t{0});
      std::vector<std::vector<uint64_t>> masks(17, std::vector<uint64_t>(wsz, ~uint64_t{0}));
      if (!full) {
        for (auto& v : planes) v = rng() & rng();
        for (auto& m : masks)
          for (auto& v : m) v = rng() | rng();
      }
      std::vector<const uint64_t*> pointers;
      for (const auto& m : masks) pointers.push_back(m.data());
      const uint64_t* hom1 = planes.data();
      const uint64_t* het = hom1 + wsz;
      const uint64_t* hom2 = het + wsz;
      std::vector<PlaneCounts> want(masks.size());
      for (std::size_t q = 0; q < masks.size(); ++q)
        for (std::size_t w = 0; w < wsz; ++w) {
          want[q].hom1 += std::popcount(hom1[w] & masks[q][w]);
          want[q].het += std::popcount(het[w] & masks[q][w]);
          want[q].hom2 += std::popcount(hom2[w] & masks[q][w]);
        }
      for (int n = 1; n <= static_cast<int>(masks.size()); ++n)
        for (bool with_hom2 : {true, false}) {
          std::vector<PlaneCounts> got(static_cast<std::size_t>(n), PlaneCounts{-1, -1, -1});
          tally_planes(hom1, het, hom2, words, pointers.data(), n, with_hom2, got.data());
          for (int q = 0; q < n; ++q) {
            PlaneCounts expected = want[static_cast<std::size_t>(q)];
            if (!with_hom2) expected.hom2 = 0;
            ASSERT_EQ(got[static_cast<std::size_t>(q)], expected)
                << plane_kernel_name() << " words " << words << (full ? " full" : " random") << " masks " << n
                << " mask " << q << (with_hom2 ? "" : " without hom2");
          }
        }
    }
  }
}

}  // namespace
}  // namespace gwas::association
