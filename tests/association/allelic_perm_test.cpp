// The binary rank count file ".abc.dat": its bytes, and which rank files
// the merge adds up and which it names failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "association/allelic_perm.h"
#include "common/binary_io.h"
#include "common/settings.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

struct Dirs {
  testing::TempDir dir;
  common::RunSettings s{};
  Dirs() {
    common::init_run_settings(s);
    EXPECT_TRUE(common::set_text_field(s.id, "run"));
    EXPECT_TRUE(common::set_text_field(s.ldir, dir.make_dir("l")));
    EXPECT_TRUE(common::set_text_field(s.rdir, dir.make_dir("r")));
  }
  std::string rank_file(int r) const { return std::string(s.rdir) + "run_" + std::to_string(r) + ".abc.dat"; }
};

std::vector<uint8_t> abc_bytes(int32_t procs, int32_t permutations, const std::vector<int32_t>& pairs) {
  common::Bytes out;
  common::put_i32(out, procs);
  common::put_i32(out, permutations);
  for (int32_t v : pairs) common::put_i32(out, v);
  return out;
}

TEST(AbcFile, WrittenLittleEndianWithInterleavedCountsAndMoved) {
  Dirs d;
  ExceedanceCounts counts(2);
  counts.exceed_count = {3, 0x01020304};
  counts.max_exceed_count = {1, 7};
  ASSERT_EQ(write_rank_counts_binary(d.s, 5, 6, 0x0a0b0c0d, counts), 1);
  const std::vector<uint8_t> expected = {6, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 3, 0, 0, 0, 1, 0, 0, 0,
                                         4, 3, 2, 1,    7,    0,    0,    0};
  EXPECT_EQ(testing::read_bytes(d.rank_file(5)), expected);
  EXPECT_TRUE(testing::list_dir(d.s.ldir).empty());

  EXPECT_EQ(write_rank_counts_binary(d.s, -1, 6, 1, counts), 0);
  EXPECT_EQ(write_rank_counts_binary(d.s, 0, 0, 1, counts), 0);
  EXPECT_EQ(write_rank_counts_binary(d.s, 0, 1, 1, ExceedanceCounts(0)), 0);
}

TEST(AbcFile, MergeAddsTheRunsRanksAndFlagsTheOthers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> rank1;  // empty: no file
    bool counted;
    bool refused = false;  // the process count itself is not believed
    bool all_named = false;  // ranks 0 and 1 tie, so no rank is believed
  };
  // 10 permutations over 3 ranks: blocks of 3, 3 and 4.
  const std::vector<uint8_t> good = abc_bytes(3, 3, {1, 0, 3, 2});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const Case cases[] = {
      {"whole file of the run", good, true},
      {"missing", {}, false},
      {"another process count", abc_bytes(4, 3, {1, 0, 3, 2}), false, true},
      {"a corrupt process count", abc_bytes(2000000000, 3, {1, 0, 3, 2}), false, true},
      {"too short to state a count", {3, 0, 0}, false},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"one byte more", longer, false},
      {"count beyond its permutations", abc_bytes(3, 3, {1, 0, 4, 2}), false},
      {"negative count", abc_bytes(3, 3, {-1, 0, 0, 0}), false},
      {"permutations raised", abc_bytes(3, 5, {1, 0, 3, 2}), false, false, true},
  };
  for (const Case& c : cases) {
    Dirs d;
    testing::write_bytes(d.rank_file(0), abc_bytes(3, 3, {2, 1, 0, 0}));
    if (!c.rank1.empty()) testing::write_bytes(d.rank_file(1), c.rank1);
    testing::write_bytes(d.rank_file(2), abc_bytes(3, 4, {0, 0, 1, 1}));
    const auto merged = merge_rank_counts_binary(d.s, 2, 102);
    EXPECT_EQ(merged.has_value(), !c.refused) << c.what;
    if (!merged) continue;
    EXPECT_EQ(merged->procs, 3) << c.what;
    EXPECT_EQ(merged->complete, c.counted) << c.what;
    const uint8_t others = c.all_named ? 1 : 0;
    EXPECT_EQ(merged->failed, (std::vector<uint8_t>{others, static_cast<uint8_t>(c.counted ? 0 : 1), others}))
        << c.what;
    if (c.counted) {
      EXPECT_EQ(merged->total, 10);
      EXPECT_EQ(merged->counts.exceed_count, (std::vector<int32_t>{3, 4}));
      EXPECT_EQ(merged->counts.max_exceed_count, (std::vector<int32_t>{1, 3}));
    }
  }
}

// Every rank but the last runs floor(nperm / P) permutations, the last
// that and fewer than P more: a count outside that shape names its rank.
TEST(AbcFile, PermutationCountsMustBeTheBlocksOfOneRun) {
  const struct {
    std::vector<int32_t> permutations;  // per rank
    std::vector<uint8_t> failed;
  } cases[] = {
      {{3, 3, 4}, {0, 0, 0}}, {{3, 3, 5}, {0, 0, 0}}, {{0, 0, 2}, {0, 0, 0}},
      {{3, 3, 6}, {0, 0, 1}}, {{3, 3, 2}, {0, 0, 1}}, {{4, 3, 3, 3}, {1, 0, 0, 0}},
      // Without a majority of ranks 0..P-2 every rank that disagrees with
      // another is named, so that redoing the named ranks mends the run.
      {{8, 3}, {1, 1}}, {{3, 8}, {1, 1}}, {{3, 4}, {0, 0}}, {{3, 5, 4}, {1, 1, 1}},
      {{5, 3, 5}, {1, 1, 0}}, {{4, 4, 6, 6, 7}, {1, 1, 1, 1, 0}}, {{4, 4, 6, 6, 5}, {1, 1, 1, 1, 1}},
      {{1000}, {0}},  // one rank: nothing else records its block
  };
  for (const auto& c : cases) {
    Dirs d;
    const int procs = static_cast<int>(c.permutations.size());
    for (int r = 0; r < procs; ++r) {
      testing::write_bytes(d.rank_file(r), abc_bytes(procs, c.permutations[static_cast<std::size_t>(r)], {0, 0}));
    }
    const auto merged = merge_rank_counts_binary(d.s, 1, 102);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->failed, c.failed) << ::testing::PrintToString(c.permutations);
  }
}

TEST(AbcFile, ProcessCountAgreedByTheFilesUpToRank101) {
  Dirs d;
  EXPECT_FALSE(merge_rank_counts_binary(d.s, 1, 102).has_value());
  testing::write_bytes(d.rank_file(101), abc_bytes(102, 1, {0, 0}));
  const auto merged = merge_rank_counts_binary(d.s, 1, 102);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->procs, 102);
  EXPECT_EQ(merged->failed.size(), 102u);
  EXPECT_EQ(merged->failed[0], 1);
  EXPECT_EQ(merged->failed[101], 0);
  // A count beyond the run's seeds is refused before anything is allocated.
  EXPECT_FALSE(merge_rank_counts_binary(d.s, 1, 101).has_value());
  // A file stating no process count disagrees with the others.
  testing::write_bytes(d.rank_file(0), abc_bytes(0, 1, {0, 0}));
  EXPECT_FALSE(merge_rank_counts_binary(d.s, 1, 102).has_value());
  testing::write_bytes(d.rank_file(0), abc_bytes(102, 1, {0, 0}));
  testing::write_bytes(d.rank_file(101), abc_bytes(0x7fffffff, 1, {0, 0}));
  EXPECT_FALSE(merge_rank_counts_binary(d.s, 1, 0x7fffffff).has_value());
}

}  // namespace
}  // namespace gwas::association
