#include <gtest/gtest.h>

#include "common/random.h"

// Runs in its own process: the generator must not have been touched before.
TEST(RandomUnseeded, StartsFromTheReferenceSeed) {
  EXPECT_EQ(gwas::common::next_random_u32(), 3499211612u);
  EXPECT_EQ(gwas::common::next_random_u32(), 581869302u);
}
