/*
 * Checks the two ways a marker's significance is corrected for multiple testing: counting how
 * often permuted statistics reach the observed ones, and turning statistics into Bonferroni, Holm
 * and Benjamini-Hochberg values. Expected numbers are constants, closed forms or, for tiled
 * counting, the result of the one-permutation routine on the same data. The tail functions below
 * the p-values and the odds ratio interval are tested directly. The last tests write adjusted
 * records to disk, compare the bytes, read them back and follow the move from the local to the
 * shared directory.
 */
#include "association/adjust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>

#include "common/files.h"
#include "common/settings.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Statistic whose 1-df chi-square upper tail is p.
double chi_square_for(double p) {
  // Going through complement inverts the upper tail directly, so a small p is not rounded away by
  // forming 1 - p first.
  return boost::math::quantile(boost::math::complement(boost::math::chi_squared(1.0), p));
}

// Without df the records keep the value alloc_adjust_records gave them. A non-empty df must be at
// least as long as statistics, since it is indexed unchecked.
std::vector<AdjustRecord> records_with(const std::vector<double>& statistics, const std::vector<int32_t>& df = {}) {
  auto records = alloc_adjust_records(static_cast<int64_t>(statistics.size()));
  for (std::size_t i = 0; i < statistics.size(); ++i) {
    records[i].statistic = statistics[i];
    if (!df.empty()) records[i].df = df[i];
  }
  return records;
}

TEST(ExceedanceCounts, CountsReachedStatisticsAndTheMaximum) {
  struct Case {
    std::vector<double> observed, permuted;
    std::vector<int32_t> exceed, max_exceed;
  };
  // In the first case the permutation's maximum is 2.0, because infinity is skipped. The observed
  // 5.0 is therefore reached by its own infinite permuted value but not by the maximum, giving 1
  // and 0. The last case shows that a tie counts as reached.
  const std::vector<Case> cases = {
      // NaN permuted never counts, a non-finite observed always does; the
      // maximum skips NaN and infinity.
      {{1.0, kNaN, 0.0, 5.0}, {2.0, 0.5, kNaN, kInf}, {1, 1, 0, 1}, {1, 1, 1, 0}},
      // No finite positive permuted value: the maximum is 0.
      {{0.0, 0.5}, {-3.0, kNaN}, {0, 0}, {1, 0}},
      {{2.0, 2.0}, {2.0, 1.0}, {1, 0}, {1, 1}},
  };
  for (const Case& c : cases) {
    ExceedanceCounts counts(c.observed.size());
    ASSERT_EQ(update_exceedance_counts(c.permuted, c.observed, counts), 1);
    EXPECT_EQ(counts.exceed_count, c.exceed);
    EXPECT_EQ(counts.max_exceed_count, c.max_exceed);
  }
  // Counters sized for 3 markers do not fit 2 statistics, so the call must report failure.
  ExceedanceCounts wrong(3);
  const std::vector<double> two = {1.0, 2.0};
  EXPECT_EQ(update_exceedance_counts(two, two, wrong), 0);
}

// A batch counted tile by tile (any width, tiles in any order) gives the
// counts of one permutation at a time: ties with the observed value and with
// a permutation's largest value, NaN, infinities and negative values drawn
// often.
TEST(ExceedanceCounts, TilesOfABatchCountAsPermutationsOneByOne) {
  const std::vector<double> values = {0.0, 1.0, 2.0, 2.5, -1.0, kNaN, kInf, -kInf};
  constexpr std::size_t kMarkers = 11, kRows = 9;
  // A fixed start value makes each run draw the same data. The index comes from the high bits
  // because the low bits of a generator modulo a power of two repeat after a few draws.
  uint32_t state = 12345;
  auto draw = [&] {
    state = state * 1664525u + 1013904223u;
    return values[(state >> 16) % values.size()];
  };
  std::vector<double> observed(kMarkers), permuted(kRows * kMarkers);
  for (double& o : observed) o = draw();
  for (double& x : permuted) x = draw();
  // One counter object takes all rows: each call adds its permutation to what is already there.
  ExceedanceCounts expected(kMarkers);
  for (std::size_t b = 0; b < kRows; ++b) {
    ASSERT_EQ(update_exceedance_counts(std::span<const double>(permuted).subspan(b * kMarkers, kMarkers), observed,
                                       expected),
              1);
  }
  // With 11 markers, width 3 leaves a last tile of 2 and width 4 one of 3, so partial tiles are
  // covered as well as single columns and the whole batch.
  for (const std::size_t width : {std::size_t{1}, std::size_t{3}, std::size_t{4}, kMarkers}) {
    for (const bool backwards : {false, true}) {
      ExceedanceCounts counts(kMarkers);
      // One running maximum per permutation, shared by all tiles of the batch. Starting at 0
      // matches the rule that a permutation without a finite positive value has maximum 0.
      std::vector<double> largest(kRows, 0.0);
      std::vector<std::size_t> firsts;
      for (std::size_t first = 0; first < kMarkers; first += width) firsts.push_back(first);
      if (backwards) std::reverse(firsts.begin(), firsts.end());
      for (const std::size_t first : firsts) {
        const std::size_t w = std::min(width, kMarkers - first);
        std::vector<double> tile(kRows * w);
        for (std::size_t b = 0; b < kRows; ++b) {
          for (std::size_t j = 0; j < w; ++j) tile[b * w + j] = permuted[b * kMarkers + first + j];
        }
        add_tile_exceedances(tile, w, first, observed, counts, largest);
      }
      // Must follow the last tile: a permutation's maximum spans all markers and is not known
      // until then.
      add_largest_exceedances(largest, observed, counts);
      EXPECT_EQ(counts.exceed_count, expected.exceed_count) << width << " " << backwards;
      EXPECT_EQ(counts.max_exceed_count, expected.max_exceed_count) << width << " " << backwards;
    }
  }
}

TEST(AdjustPValues, ChiSquareModeLeavesUnusableRecordsOut) {
  // The -1.0 is left out, while 0.0 has p = 1 and still counts as a test. So m = 2, which is where
  // the factor 2 below comes from.
  auto records = records_with({4.0, -1.0, 0.0});
  ASSERT_EQ(adjust_p_values(records), 1);
  const double p = 0.045500263896358396;  // P(chi2_1 >= 4)
  EXPECT_NEAR(records[0].bonf, 2 * p, 1e-12);
  EXPECT_NEAR(records[0].holm, 2 * p, 1e-12);
  EXPECT_NEAR(records[0].fdr_bh, 2 * p, 1e-12);
  EXPECT_EQ(records[1].bonf, 1.0);
  EXPECT_EQ(records[1].holm, 1.0);
  EXPECT_EQ(records[1].fdr_bh, 1.0);
  EXPECT_EQ(records[2].bonf, 1.0);
  EXPECT_EQ(records[2].holm, 1.0);
  EXPECT_EQ(records[2].fdr_bh, 1.0);
}

TEST(AdjustPValues, HolmAndBenjaminiHochbergAreMonotone) {
  // p = 0.01, 0.04, 0.03, 0.20 (m = 4), worked by hand.
  auto records = records_with({chi_square_for(0.01), chi_square_for(0.04), chi_square_for(0.03), chi_square_for(0.20)});
  ASSERT_EQ(adjust_p_values(records), 1);
  const double bonf[] = {0.04, 0.16, 0.12, 0.80};
  // Sorted p-values 0.01, 0.03, 0.04, 0.20 times 4, 3, 2, 1 give 0.04, 0.09, 0.08, 0.20; the
  // running maximum lifts 0.08 to 0.09.
  const double holm[] = {0.04, 0.09, 0.09, 0.20};
  // Sorted p times 4 / rank gives 0.04, 0.06, 0.0533, 0.20; the running minimum taken from the
  // largest p lowers 0.06 to 0.0533.
  const double fdr[] = {0.04, 0.04 * 4 / 3, 0.04 * 4 / 3, 0.20};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(records[i].bonf, bonf[i], 1e-9) << i;
    EXPECT_NEAR(records[i].holm, holm[i], 1e-9) << i;
    EXPECT_NEAR(records[i].fdr_bh, fdr[i], 1e-9) << i;
  }
}

TEST(AdjustPValues, EqualSmallestPValuesGetEqualValues) {
  // By rank alone the tied records would differ: Holm factors 3 and 2, Benjamini-Hochberg factors
  // 3 and 1.5. Monotonicity has to even them out.
  auto records = records_with({9.0, 1.0, 9.0});
  ASSERT_EQ(adjust_p_values(records), 1);
  EXPECT_EQ(records[0].bonf, records[2].bonf);
  EXPECT_EQ(records[0].holm, records[2].holm);
  EXPECT_EQ(records[0].fdr_bh, records[2].fdr_bh);
}

TEST(AdjustPValues, OneTRecordSwitchesEveryRecordToTMode) {
  // In t mode the statistic is the square of t, so 4.0 means t = 2. The record with df 0 is
  // unusable there and drops out, leaving m = 1 and a Bonferroni value equal to the plain p.
  auto records = records_with({4.0, 4.0}, {10, 0});
  ASSERT_EQ(adjust_p_values(records), 1);
  EXPECT_NEAR(records[0].bonf, 0.07338803477074, 1e-10);  // two-sided t = 2, df = 10
  EXPECT_EQ(records[1].bonf, 1.0);
  EXPECT_EQ(records[1].fdr_bh, 1.0);
}

TEST(AdjustPValues, NegativeDfIsAChiSquareWithThatManyDegreesOfFreedom) {
  // P(chi2_2 >= x) = exp(-x / 2): 0.01 and 0.04 for m = 2; a -9 stays out.
  auto records = records_with({-2.0 * std::log(0.01), -2.0 * std::log(0.04), -9.0, 0.0}, {-2, -2, -2, -2});
  // Here m is 3, since the zero statistic counts: Bonferroni gives 3 * 0.01 and 3 * 0.04, Holm 2 *
  // 0.04 for the second.
  ASSERT_EQ(adjust_p_values(records), 1);
  EXPECT_NEAR(records[0].bonf, 0.03, 1e-12);
  EXPECT_NEAR(records[1].bonf, 0.12, 1e-12);
  EXPECT_NEAR(records[0].holm, 0.03, 1e-12);
  EXPECT_NEAR(records[1].holm, 0.08, 1e-12);
  EXPECT_NEAR(records[1].fdr_bh, 0.04 * 3 / 2, 1e-12);
  EXPECT_EQ(records[2].bonf, 1.0);
  EXPECT_EQ(records[3].bonf, 1.0);  // p = 1, counted in m
}

TEST(AdjustPValues, NoUsableRecordFails) {
  auto none = records_with({-1.0, -9.0, kNaN});
  EXPECT_EQ(adjust_p_values(none), 0);
  std::vector<AdjustRecord> empty;
  EXPECT_EQ(adjust_p_values(empty), 0);
}

TEST(IncompleteBeta, FullPrecisionEverywhere) {
  struct Case {
    double a, b, x, expected;
  };
  // An x outside [0, 1] gives 0 on both sides, so 1.5 does not saturate to 1. A zero shape
  // parameter or a NaN x gives NaN instead.
  const Case cases[] = {
      {2.0, 3.0, 0.5, 0.6875},  // 6/16 + 4/16 + 1/16
      {2.0, 3.0, 0.0, 0.0},
      {2.0, 3.0, 1.0, 1.0},
      {2.0, 3.0, -0.1, 0.0},
      {2.0, 3.0, 1.5, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(incomplete_beta(c.a, c.b, c.x), c.expected, 1e-15);
  EXPECT_TRUE(std::isnan(incomplete_beta(0.0, 0.5, 0.3)));
  EXPECT_TRUE(std::isnan(incomplete_beta(1.0, 0.5, kNaN)));
}

TEST(IncompleteBeta, TailsWhereAShortContinuedFractionGivesUp) {
  // Huge df: the t tail is the normal one, far from the 1e-20 clamp.
  EXPECT_NEAR(t_p_value(1.0, 1000000), 0.3173105078629141, 1e-5);
  // This tail is about 1.2e-15, so the ratio is tested; an absolute tolerance would accept 0 as
  // well.
  const double normal_tail = std::erfc(8.0 / std::sqrt(2.0));
  EXPECT_NEAR(t_p_value(8.0, 1000000) / normal_tail, 1.0, 1e-2);
  // The true tail is near 2e-29, below the floor, so exactly 1e-20 comes back.
  EXPECT_EQ(t_p_value(1e6, 5), 1e-20);
  EXPECT_EQ(t_p_value(0.0, 5), 1.0);
}

TEST(OddsRatio, IntervalAndZeroCounts) {
  double odds = -1, lower = -1, upper = -1;
  // The odds are 10 * 40 / (20 * 30). The limits are exp(ln(odds) -/+ z * sqrt(1/10 + 1/20 + 1/30
  // + 1/40)).
  ASSERT_EQ(odds_ratio_ci(10, 20, 30, 40, odds, lower, upper, 1.959963984540054), 1);
  EXPECT_NEAR(odds, 0.6666666666666666, 1e-15);
  EXPECT_NEAR(lower, 0.2725148475430258, 1e-12);
  EXPECT_NEAR(upper, 1.6308999250922414, 1e-12);
  // On the first pass the outputs still hold the interval computed above, so the zeros show that a
  // failing call overwrites them.
  for (int zero = 0; zero < 4; ++zero) {
    int32_t k[4] = {10, 20, 30, 40};
    k[zero] = 0;
    EXPECT_EQ(odds_ratio_ci(k[0], k[1], k[2], k[3], odds, lower, upper, 1.96), 0);
    EXPECT_EQ(odds, 0.0);
    EXPECT_EQ(lower, 0.0);
    EXPECT_EQ(upper, 0.0);
  }
}

// Copies the in-memory bytes, so the doubles match the file layout only on a host with the same
// byte order.
void append(std::vector<uint8_t>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

TEST(AdjustFile, LayoutAndRoundTrip) {
  testing::TempDir dir;
  common::RunSettings s{};
  common::init_run_settings(s);
  ASSERT_TRUE(common::set_text_field(s.adjust_path, dir.file("x.adj.dat")));
  auto records = alloc_adjust_records(2);
  records[0] = {0.25, 0.5, 0.75, 3.5, 0, {0, 0, 0, 0}};
  records[1] = {1.0, 1.0, 1.0, -1.0, 7, {1, 2, 3, 4}};
  ASSERT_EQ(write_adjust_file(records, s), 1);

  // The file is an int32 count, then 40 bytes per record: four doubles, the int32 df and four
  // single bytes. Two records make 84 bytes.
  std::vector<uint8_t> expected = {2, 0, 0, 0};
  const double r0[] = {0.25, 0.5, 0.75, 3.5};
  append(expected, r0, sizeof r0);
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  const double r1[] = {1.0, 1.0, 1.0, -1.0};
  append(expected, r1, sizeof r1);
  expected.insert(expected.end(), {7, 0, 0, 0, 1, 2, 3, 4});
  ASSERT_EQ(testing::read_bytes(s.adjust_path), expected);

  const auto back = read_adjust_file(s);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(std::memcmp(back->data(), records.data(), 2 * sizeof(AdjustRecord)), 0);

  // A count the file cannot hold, or no positive count, reads nothing.
  expected[0] = 3;
  // Byte 0 is the low byte of the count. Three records would need 124 bytes, and the file has 84.
  testing::write_bytes(s.adjust_path, expected);
  EXPECT_FALSE(read_adjust_file(s).has_value());
  expected[0] = 0;
  testing::write_bytes(s.adjust_path, expected);
  EXPECT_FALSE(read_adjust_file(s).has_value());
}

TEST(AdjustFile, PublishAdjustsWritesLocallyAndMoves) {
  testing::TempDir dir;
  common::RunSettings s{};
  common::init_run_settings(s);
  ASSERT_TRUE(common::set_text_field(s.ldir, dir.make_dir("local")));
  ASSERT_TRUE(common::set_text_field(s.rdir, dir.make_dir("shared")));
  ASSERT_TRUE(common::set_text_field(s.id, "study"));
  auto records = records_with({4.0, -1.0, 0.0});
  // The records go in unadjusted; publishing computes the corrected values itself, as the
  // Bonferroni check below shows.
  ASSERT_EQ(publish_adjust_file(records, s, 0), 1);
  EXPECT_EQ(std::string(s.adjust_path), dir.path + "local/study_0.adj.dat");
  EXPECT_FALSE(testing::file_exists(s.adjust_path));
  EXPECT_EQ(std::string(s.id), "study");
  // Publishing leaves adjust_path at the local name, which is gone after the move, so it must be
  // pointed at the shared file before reading.
  ASSERT_TRUE(common::set_text_field(s.adjust_path, dir.path + "shared/study.adj.dat"));
  const auto back = read_adjust_file(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_NEAR((*back)[0].bonf, 2 * 0.045500263896358396, 1e-12);
  EXPECT_EQ((*back)[1].statistic, -1.0);

  // With no usable statistic the adjustment fails, and publishing reports that failure.
  auto unusable = records_with({-1.0});
  EXPECT_EQ(publish_adjust_file(unusable, s, 0), 0);
}

}  // namespace
}  // namespace gwas::association
