/*
 * Checks the file formats and helper functions of the pair merge directly, without starting a
 * program. Records and statistics are compared with byte lists written out by hand, so a change of
 * layout fails here even when writer and reader still agree with one another. The file tests build
 * settings or bytes in a temporary directory, call one function and look at its result and at what
 * is left on disk. The conversion test takes the C library as its reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/settings.h"
#include "pairmerge/merge_steps.h"
#include "pairmerge/pair_merge.h"
#include "tests/support/test_support.h"

namespace gwas::pairmerge {
namespace {

namespace t = gwas::testing;

TEST(MergedPairRecord, FortyLittleEndianBytesWithTheCountersAfterTheValues) {
  MergedPairRecord r;
  r.first = 3;
  r.second = -2;
  r.z = 1.5;
  r.x = -0.25;
  r.valid_perm_count = 7;
  // Four different bytes make the order visible: the low byte 4 has to come first in the encoded
  // record.
  r.exceed_count = 0x01020304;
  r.max_exceed_count = 9;
  // The want list ends in four zero bytes, so the encoder has to write zeros here and not the 55,
  // or whatever the 40-byte buffer held.
  r.reserved = 55;  // never written
  uint8_t got[40];
  encode_merged_pair_record(got, r);
  const std::vector<uint8_t> want = {3,    0,    0,    0,    0xfe, 0xff, 0xff, 0xff,  // s1, s2
                                     0,    0,    0,    0,    0,    0,    0xf8, 0x3f,  // z 1.5
                                     0,    0,    0,    0,    0,    0,    0xd0, 0xbf,  // x -0.25
                                     7,    0,    0,    0,    4,    3,    2,    1,     // valid, exceed
                                     9,    0,    0,    0,    0,    0,    0,    0};    // max exceed, reserved
  EXPECT_EQ(std::vector<uint8_t>(got, got + 40), want);
  const MergedPairRecord back = decode_merged_pair_record(want.data());
  EXPECT_EQ(back.first, 3);
  EXPECT_EQ(back.second, -2);
  EXPECT_EQ(back.z, 1.5);
  EXPECT_EQ(back.x, -0.25);
  EXPECT_EQ(back.exceed_count, 0x01020304);
  EXPECT_EQ(back.max_exceed_count, 9);
}

TEST(MergedPairFile, ReaderRefusesWhatHoldsNoRecords) {
  t::TempDir tmp;
  std::vector<MergedPairRecord> two(2);
  two[1].first = 4;
  ASSERT_TRUE(write_merged_pair_file(tmp.file("two.epi.dat"), two));
  const auto bytes = t::read_bytes(tmp.file("two.epi.dat"));
  // A 4-byte count and two records of 40 bytes: 4 + 2 * 40 = 84.
  ASSERT_EQ(bytes.size(), 84u);
  auto read = read_merged_pair_file(tmp.file("two.epi.dat"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].first, 4);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto count = [](int32_t k) {
    common::Bytes b;
    common::put_i32(b, k);
    return b;
  };
  std::vector<uint8_t> short_one = bytes;
  short_one.pop_back();
  // The count claims 2147483647 records while only 80 bytes follow it, so the reader has to hold
  // the count against the file size before it relies on it.
  std::vector<uint8_t> huge = count(0x7fffffff);
  huge.insert(huge.end(), bytes.begin() + 4, bytes.end());
  const std::vector<Case> cases = {
      {"empty file", {}},   {"short count", {1, 0}}, {"K = 0", count(0)}, {"K < 0", count(-1)},
      {"a record short", short_one}, {"a count the file cannot hold", huge},
  };
  for (const Case& c : cases) {
    t::write_bytes(tmp.file("bad.epi.dat"), c.bytes);
    EXPECT_FALSE(read_merged_pair_file(tmp.file("bad.epi.dat"))) << c.what;
  }
  EXPECT_FALSE(read_merged_pair_file(tmp.file("missing.epi.dat")));
}

TEST(BestStatisticFile, WritesCountAndValuesThenMovesThem) {
  t::TempDir tmp;
  common::RunSettings s{};
  (void)common::init_run_settings(s);
  ASSERT_TRUE(common::set_text_field(s.ldir, tmp.make_dir("l")));
  ASSERT_TRUE(common::set_text_field(s.rdir, tmp.make_dir("r")));
  ASSERT_TRUE(common::set_text_field(s.id, "b"));
  const double best[] = {2.5, 0.0};
  // Three calls that write nothing and return 0: no values, no settings, and an empty id. Only the
  // complete call further down returns 1.
  EXPECT_EQ(write_best_statistic_file(best, 0, &s), 0);
  EXPECT_EQ(write_best_statistic_file(best, 2, nullptr), 0);
  common::RunSettings no_id = s;
  no_id.id[0] = '\0';
  EXPECT_EQ(write_best_statistic_file(best, 2, &no_id), 0);
  ASSERT_EQ(write_best_statistic_file(best, 2, &s), 1);
  // Twenty bytes: the count 2 as four bytes, then two 8-byte doubles. 2.5 is 0x4004000000000000,
  // which in little-endian order ends in 4, 0x40.
  EXPECT_EQ(t::read_bytes(tmp.file("r/b.d.dat")),
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(t::file_exists(tmp.file("l/b.d.dat")));
}

TEST(ProcessCount, BelievedOnlyWhenPositiveBoundedAndAgreed) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> files;  // rank, first line
    int want;
  };
  // A zero or unreadable first line counts as no answer and the search goes on, but two different
  // positive counts give 0. The limit is inclusive: 65536 is accepted and 65537 is not. Rank 10
  // holds a usable 3 and still yields 0, because only lower ranks are asked.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"ranks 0 and 1 missing", {{2, "4"}}, 4},
      {"a zero first then a count", {{0, "0"}, {3, "5"}}, 5},
      {"text that is no number", {{0, "abc"}}, 0},
      {"above 65536", {{0, "65537"}}, 0},
      {"65536", {{0, "65536"}}, 65536},
      {"two counts", {{0, "2"}, {5, "3"}}, 0},
      {"an empty file beside a count", {{0, ""}, {1, "2"}}, 2},
      {"rank 10 is not asked", {{10, "3"}}, 0},
  };
  for (const Case& c : cases) {
    t::TempDir tmp;
    common::RunSettings s{};
    (void)common::init_run_settings(s);
    ASSERT_TRUE(common::set_text_field(s.rdir, tmp.path));
    ASSERT_TRUE(common::set_text_field(s.id, "p"));
    // A data line follows the count, so the function must stop at the first line end. With an
    // empty text the file begins with a bare line end.
    for (const auto& [r, first] : c.files) t::write_text(tmp.file("p_" + std::to_string(r) + "_epi.dat"), first + "\n1,2,3\n");
    EXPECT_EQ(discover_rank_count(s, "_epi.dat"), c.want) << c.what;
  }
}

// The fast conversions must read every text exactly as atoi and atof do.
TEST(FieldConversions, SameResultsAsTheCConversions) {
  const char* const texts[] = {"12",   "-7",        "+5",          "  42",         "\t3,9",       "0x1A",   "1e3",
                               "abc",  "",          "2147483648",  "-2147483649",  "99999999999999999999",
                               "3.5,7", "7\r\n",    "nan",         "-nan",         "-inf",        "INF",    "Infinity",
                               "1e400", "-1e400",   "1e-400",      "4.9e-324",     "0x1p3",       ".5",     "-.5",
                               "5.",    "+.5",      "1e",          "1e+",          "-",           ".",      "1,2",
                               "0.1000000000000000055511151231257827", "2.5000000000000004", "00012", "- 3"};
  for (const char* text : texts) {
    EXPECT_EQ(c_atoi(text), std::atoi(text)) << text;
    const double want = std::atof(text);
    const double got = c_atof(text);
    // The bits are compared, not the values: NaN is unequal to itself, and 0.0 equals -0.0, so
    // EXPECT_EQ on doubles would fail on the first and miss a lost sign on the second.
    uint64_t wb = 0, gb = 0;
    std::memcpy(&wb, &want, 8);
    std::memcpy(&gb, &got, 8);
    EXPECT_EQ(gb, wb) << text;
  }
}

TEST(FilledInts, EmptyForNoCount) {
  EXPECT_TRUE(alloc_filled_ints(0, 1).empty());
  EXPECT_EQ(alloc_filled_ints(3, -1), (std::vector<int32_t>{-1, -1, -1}));
}

}  // namespace
}  // namespace gwas::pairmerge
