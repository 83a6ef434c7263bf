#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "common/binary_io.h"
#include "common/distributions.h"
#include "common/settings.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/pair_results.h"
#include "tests/support/test_support.h"

namespace gwas::pairscan {
namespace {

using gwas::testing::TempDir;

struct Dirs {
  TempDir tmp;
  RunSettings settings{};
  std::string ldir, rdir;
  Dirs() {
    (void)common::init_run_settings(settings);
    ldir = tmp.make_dir("local");
    rdir = tmp.make_dir("shared");
    EXPECT_TRUE(common::set_text_field(settings.ldir, ldir));
    EXPECT_TRUE(common::set_text_field(settings.rdir, rdir));
    EXPECT_TRUE(common::set_text_field(settings.id, "run"));
  }
};

PairResult pair(int32_t first, int32_t second, double p = -1.0) {
  PairResult r;
  r.first = first;
  r.second = second;
  r.p = p;
  return r;
}

TEST(PairAdjustment, BonferroniHolmBenjaminiHochberg) {
  // The record without a p-value keeps 1.0 and does not count in m.
  std::vector<PairResult> r = {pair(0, 1, 0.01), pair(0, 2, 0.04), pair(0, 3), pair(1, 2, 0.03)};
  ASSERT_EQ(adjust_pair_pvalues(r), 1);
  const double bonf[] = {0.03, 0.12, 1.0, 0.09};
  const double holm[] = {0.03, 0.06, 1.0, 0.06};
  const double fdr[] = {0.03, 0.04, 1.0, 0.04};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(r[k].bonf, bonf[k], 1e-15) << k;
    EXPECT_NEAR(r[k].holm, holm[k], 1e-15) << k;
    EXPECT_NEAR(r[k].fdr_bh, fdr[k], 1e-15) << k;
  }
  std::vector<PairResult> none = {pair(0, 1)};
  EXPECT_EQ(adjust_pair_pvalues(none), 0);
}

TEST(PairResults, FindInSortedArray) {
  std::vector<PairResult> r = {pair(3, 4), pair(0, 9), pair(0, 2), pair(1, 5)};
  sort_pair_results(r);
  EXPECT_EQ(find_pair_result(r.data(), 4, 0, 2), 0);
  EXPECT_EQ(find_pair_result(r.data(), 4, 0, 9), 1);
  EXPECT_EQ(find_pair_result(r.data(), 4, 3, 4), 3);
  EXPECT_EQ(find_pair_result(r.data(), 4, 2, 3), -1);
  EXPECT_EQ(find_pair_result(r.data(), 0, 0, 2), -1);
}

// A raw file's bytes: process count, record count, records.
common::Bytes raw_bytes(int32_t procs, int32_t count, const std::vector<RawPairResult>& records) {
  common::Bytes out;
  common::put_i32(out, procs);
  common::put_i32(out, count);
  for (const RawPairResult& r : records) {
    common::put_i32(out, r.first);
    common::put_i32(out, r.second);
    common::put_f64(out, r.z);
    common::put_f64(out, r.coefficient);
  }
  return out;
}

TEST(RawPairFiles, LayoutAndRankChecks) {
  // Four markers on three ranks: pairs 0-1 | 2-3 | 4-5, that is
  // (0,1) (0,2) | (0,3) (1,2) | (1,3) (2,3).
  Dirs d;
  ASSERT_EQ(write_raw_pair_file(3, 0, {{0, 1, 2.5, -0.5}}, d.settings), 1);
  ASSERT_EQ(write_raw_pair_file(3, 1, {}, d.settings), 1);  // a rank that found nothing
  ASSERT_EQ(write_raw_pair_file(3, 2, {{1, 3, 1.0, 0.25}, {2, 3, 3.0, 1.5}}, d.settings), 1);
  EXPECT_FALSE(gwas::testing::file_exists(d.ldir + "run_0.epi.raw.dat"));
  EXPECT_EQ(gwas::testing::read_bytes(d.rdir + "run_0.epi.raw.dat"), raw_bytes(3, 1, {{0, 1, 2.5, -0.5}}));
  EXPECT_EQ(gwas::testing::read_bytes(d.rdir + "run_1.epi.raw.dat"), raw_bytes(3, 0, {}));
  auto all = read_all_raw_pair_files(4, d.settings);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->procs, 3);
  ASSERT_EQ(all->records.size(), 3u);
  EXPECT_DOUBLE_EQ(all->records[2].coefficient, 1.5);

  struct Case {
    const char* what;
    int rank;
    common::Bytes bytes;  // empty: the file is removed
    int procs;            // believed count, 0 for none
    std::vector<uint8_t> failed;
  };
  const std::vector<Case> cases = {
      {"lost rank", 1, {}, 3, {0, 1, 0}},
      {"lost rank 0", 0, {}, 3, {1, 0, 0}},
      {"truncated", 2, raw_bytes(3, 2, {{1, 3, 1.0, 0.25}}), 3, {0, 0, 1}},
      {"over-long", 0, raw_bytes(3, 1, {{0, 1, 2.5, 0}, {0, 2, 2.5, 0}}), 3, {1, 0, 0}},
      {"short header", 1, {3, 0, 0, 0, 0}, 3, {0, 1, 0}},
      {"negative count", 1, raw_bytes(3, -1, {}), 3, {0, 1, 0}},
      {"pair of another rank", 0, raw_bytes(3, 1, {{0, 3, 2.5, 0}}), 3, {1, 0, 0}},
      {"pairs out of order", 2, raw_bytes(3, 2, {{2, 3, 1.0, 0}, {1, 3, 3.0, 0}}), 3, {0, 0, 1}},
      {"pair twice", 2, raw_bytes(3, 2, {{1, 3, 1.0, 0}, {1, 3, 3.0, 0}}), 3, {0, 0, 1}},
      {"marker outside the map", 2, raw_bytes(3, 1, {{1, 4, 1.0, 0}}), 3, {0, 0, 1}},
      {"another process count", 2, raw_bytes(2, 0, {}), 0, {}},
      {"absurd process count", 0, raw_bytes(2000000000, 0, {}), 0, {}},
      {"process count 0", 0, raw_bytes(0, 0, {}), 0, {}},
  };
  for (const Case& c : cases) {
    const std::string path = d.rdir + "run_" + std::to_string(c.rank) + ".epi.raw.dat";
    const common::Bytes kept = gwas::testing::read_bytes(path);
    if (c.bytes.empty())
      std::remove(path.c_str());
    else
      gwas::testing::write_bytes(path, c.bytes);
    std::size_t seen = 0;
    const RankFilesRead r =
        read_raw_pair_files(4, d.settings, [&](const RawPairResult*, std::size_t n) { seen += n; });
    EXPECT_EQ(r.procs, c.procs) << c.what;
    EXPECT_EQ(r.failed, c.failed) << c.what;
    EXPECT_FALSE(r.complete()) << c.what;
    EXPECT_FALSE(read_all_raw_pair_files(4, d.settings)) << c.what;
    gwas::testing::write_bytes(path, kept);
  }
  EXPECT_EQ(write_raw_pair_file(0, 0, {}, d.settings), 0);
}

// A rank file several times the writer's buffer: the records cross its
// flushes whole and the count is filled in at the end.
TEST(RawPairFiles, LargerThanTheWriteBuffer) {
  Dirs d;
  std::vector<RawPairResult> records;
  PairIndex at{0, 1};
  for (int k = 0; k < 150000; ++k) {
    records.push_back({at.first, at.second, k + 0.5, -k * 0.25});
    if (++at.second >= 2000) {
      ++at.first;
      at.second = at.first + 1;
    }
  }
  ASSERT_EQ(write_raw_pair_file(1, 0, records, d.settings), 1);
  EXPECT_EQ(gwas::testing::read_bytes(d.rdir + "run_0.epi.raw.dat"),
            raw_bytes(1, static_cast<int32_t>(records.size()), records));
  int64_t expected = -1;
  std::size_t seen = 0;
  const RankFilesRead r = read_raw_pair_files(
      2000, d.settings, [&](const RawPairResult*, std::size_t n) { seen += n; },
      [&](int64_t n) { expected = n; });
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(expected, 150000);
  EXPECT_EQ(seen, records.size());
}

TEST(AdjFile, PublishesOnlyKeptPairsAndReadsThemSorted) {
  Dirs d;
  std::vector<PairResult> r = {pair(2, 3, 0.5), pair(0, 1, 0.25), pair(1, 2, 0.75)};
  r[0].z = 1.25;
  EXPECT_EQ(write_adj_file(r, {0, 0, 0}, d.settings, 0), 0);
  ASSERT_EQ(write_adj_file(r, {1, 1, 0}, d.settings, 0), 1);
  EXPECT_FALSE(gwas::testing::file_exists(d.ldir + "run.adj.dat_0"));
  const auto bytes = gwas::testing::read_bytes(d.rdir + "run.adj.dat");
  ASSERT_EQ(bytes.size(), 4u + 2 * 56);
  common::Bytes first;
  for (double v : {1.0, 1.0, 1.0, 0.5}) common::put_f64(first, v);
  common::put_i32(first, 2);
  common::put_i32(first, 3);
  common::put_f64(first, 1.25);
  common::put_f64(first, -1.0);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + 4));
  auto back = read_adj_file(d.settings);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].first, 0);
  EXPECT_EQ((*back)[1].first, 2);
  EXPECT_DOUBLE_EQ((*back)[1].z, 1.25);

  // A count larger than the file holds is refused.
  auto cut = bytes;
  cut.resize(4 + 56 + 10);
  gwas::testing::write_bytes(d.rdir + "run.adj.dat", cut);
  EXPECT_FALSE(read_adj_file(d.settings));
}

TEST(RepiFiles, LayoutAndMerge) {
  Dirs d;
  std::vector<PairResult> kept = {pair(0, 1), pair(0, 3), pair(2, 3)};
  PairPermCounts c;
  c.exceed_count = {1, 2, 3};
  c.max_exceed_count = {0, 1, 2};
  c.valid_perm_count = {4, 5, 6};
  ASSERT_EQ(write_repi_file(d.settings, 3, 0, 6, kept, c, 0), 1);
  EXPECT_EQ(gwas::testing::read_text(d.rdir + "run_0.repi.dat"), "3\n6\n0,1,1,0,4\n0,3,2,1,5\n2,3,3,2,6\n");
  gwas::testing::write_text(d.rdir + "run_1.repi.dat", "3\n0\n0,1,0,0,0\n0,3,0,0,0\n2,3,0,0,0\n");
  // Rank 2 names a pair that is not kept (skipped), with CR LF ends.
  const std::string rank2 = "3\n4\n0,2,4,4,4\r\n2,3,1,1,4\r\n0,1,0,0,0\r\n0,3,0,0,0\r\n";
  gwas::testing::write_text(d.rdir + "run_2.repi.dat", rank2);
  std::vector<PairResult> records = {pair(2, 3), pair(0, 1), pair(0, 3)};
  PairPermCounts sum;
  RankFilesRead ranks;
  ASSERT_EQ(merge_repi_files(d.settings, records, sum, ranks), 1);
  EXPECT_EQ(ranks.procs, 3);
  EXPECT_EQ(records[0].first, 0);  // sorted by the merge
  EXPECT_EQ(sum.exceed_count, (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(sum.max_exceed_count, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(sum.valid_perm_count, (std::vector<int32_t>{4, 5, 10}));
  EXPECT_TRUE(gwas::testing::list_dir(d.ldir).empty());

  struct Case {
    const char* what;
    const char* text;  // nullptr: the file is removed
    int procs;
    std::vector<uint8_t> failed;
  };
  const Case cases[] = {
      {"lost rank", nullptr, 3, {0, 0, 1}},
      {"truncated", "3\n4\n0,2,4,4,4\r\n2,3,1,1,4\r\n", 3, {0, 0, 1}},
      {"pair twice", "3\n4\n2,3,1,1,4\n2,3,1,1,4\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"count not a number", "3\nx\n2,3,1,1,4\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"negative count", "3\n4\n2,3,-1,1,4\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"not a finite number", "3\n4\n2,3,1,nan,4\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"exceedances above the valid permutations", "3\n4\n2,3,3,1,2\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"maximum exceedances above the valid ones", "3\n4\n2,3,1,3,2\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"valid permutations above the rank's", "3\n4\n2,3,1,1,5\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"a skipped pair above the rank's", "3\n4\n0,2,9,9,9\n2,3,1,1,4\n0,1,0,0,0\n0,3,0,0,0\n", 3, {0, 0, 1}},
      {"another process count", "2\n4\n2,3,1,1,4\n0,1,0,0,0\n0,3,0,0,0\n", 0, {}},
  };
  for (const Case& k : cases) {
    const std::string path = d.rdir + "run_2.repi.dat";
    if (k.text == nullptr)
      std::remove(path.c_str());
    else
      gwas::testing::write_text(path, k.text);
    EXPECT_EQ(merge_repi_files(d.settings, records, sum, ranks), 0) << k.what;
    EXPECT_EQ(ranks.procs, k.procs) << k.what;
    EXPECT_EQ(ranks.failed, k.failed) << k.what;
    EXPECT_TRUE(gwas::testing::file_exists(d.rdir + "run_0.repi.dat")) << k.what;
    EXPECT_TRUE(gwas::testing::list_dir(d.ldir).empty()) << k.what;
  }
  // An absurd process count is not believed: nothing is probed or copied.
  gwas::testing::write_text(d.rdir + "run_0.repi.dat", "2000000000\n3\n0,1,1,0,4\n0,3,2,1,5\n2,3,3,2,6\n");
  EXPECT_EQ(merge_repi_files(d.settings, records, sum, ranks), 0);
  EXPECT_EQ(ranks.procs, 0);
}

// Kept pairs (z >= zcrit) whose P, BONF, HOLM or FDR_BH from the kept
// pairs' adjustment differ from the adjustment over all records by a bit,
// both with the least kept statistic as threshold and with zcrit, the
// statistics handed over one by one as mode 2 does; -1 when an adjustment
// fails.
int64_t kept_pairs_adjusted_otherwise(std::vector<double> z, double zcrit, const PValueRule& rule) {
  std::vector<PairResult> every(z.size());
  std::vector<PairResult> kept;
  for (std::size_t k = 0; k < z.size(); ++k) {
    PairResult& r = every[k];
    r.first = static_cast<int32_t>(k);
    r.second = static_cast<int32_t>(k) + 1;
    r.z = z[k];
    r.p = rule.exact(r.z);
    if (r.z >= zcrit) kept.push_back(r);
  }
  for (PairResult& r : kept) r.p = -1.0;
  std::vector<PairResult> streamed = kept;
  PairStatistics statistics;
  init_pair_statistics(statistics, zcrit, rule, static_cast<int64_t>(z.size()));
  for (const double v : z) add_pair_statistic(statistics, v);
  // Handed over again in pieces of 1000, those above the threshold too.
  auto again = [&z](const StatisticPieces& take) {
    for (std::size_t at = 0; at < z.size(); at += 1000) take(z.data() + at, std::min<std::size_t>(1000, z.size() - at));
    return true;
  };
  if (adjust_pair_pvalues(every) != 1 || adjust_kept_pair_pvalues(z, kept, rule) != 1 ||
      adjust_kept_pairs(statistics, again, streamed) != 1)
    return -1;
  int64_t differ = 0;
  for (const std::vector<PairResult>* got : {&kept, &streamed})
    for (const PairResult& r : *got) {
      const PairResult& want = every[static_cast<std::size_t>(r.first)];
      if (r.p != want.p || r.bonf != want.bonf || r.holm != want.holm || r.fdr_bh != want.fdr_bh) ++differ;
    }
  return differ;
}

// The kept pairs' values of the one-pass adjustment against the adjustment
// over all records, bit for bit: ties, near-ties, a p-value on the clamp
// and kept pairs from none to all.
TEST(PairAdjustment, KeptPairsAsOverAllRecords) {
  std::mt19937 rng(3);
  for (const PValueRule& rule : {chi_square_rule(), normal_tail_rule()}) {
    for (int trial = 0; trial < 40; ++trial) {
      const int n = 1 + static_cast<int>(rng() % 400);
      std::vector<double> z(static_cast<std::size_t>(n));
      for (double& v : z) {
        const double u = (rng() + 0.5) / 4294967296.0;
        v = trial % 3 == 0 ? 4.0 * u : -std::log(u);
      }
      // Duplicated and nearly equal statistics.
      for (int k = 0; k + 1 < n; k += 7) z[static_cast<std::size_t>(k) + 1] = z[static_cast<std::size_t>(k)];
      for (int k = 2; k + 1 < n; k += 11)
        z[static_cast<std::size_t>(k) + 1] = std::nextafter(z[static_cast<std::size_t>(k)], 10.0);
      if (trial % 5 == 0) z[0] = 0.0;
      const double zcrit = trial % 4 == 0 ? 0.0 : trial % 4 == 1 ? 1e9 : 0.5 + (trial % 7) * 0.3;
      EXPECT_EQ(kept_pairs_adjusted_otherwise(z, zcrit, rule), 0) << trial;
    }
    std::vector<double> none;
    std::vector<PairResult> kept;
    EXPECT_EQ(adjust_kept_pair_pvalues(none, kept, rule), 0);
  }
  // The least kept statistic's cluster runs on below the threshold: the
  // statistics below must come back as they were counted, or the
  // adjustment fails.
  for (const bool served : {true, false}) {
    PairStatistics lost;
    init_pair_statistics(lost, 2.0, chi_square_rule(), 4);
    for (const double v : {2.0, std::nextafter(2.0, 0.0), 1.0, 0.5}) add_pair_statistic(lost, v);
    std::vector<PairResult> one = {pair(0, 1)};
    one[0].z = 2.0;
    EXPECT_EQ(adjust_kept_pairs(lost, [served](const StatisticPieces&) { return served; }, one), 0) << served;
  }
}

// The same at a size where the statistics below the least kept one fill
// hundreds of buckets, most of them ruled out by their bounds: statistics
// with no signal, with signal throughout (the least Benjamini-Hochberg term
// deep in the tail), heavy ties, a cluster of near-equal values that runs
// on below the least kept one, and p-values too small for relative bounds.
// The statistic of the k-th of 120000 p-values 0.998 (k + 1) / 120000,
// lowered by `depth` (relative) around k = 70000 over about `width`.
double flat_terms(int k, double depth, double width) {
  const double d = (k - 70000) / width;
  const double p = 0.998 * (k + 1) / 120000.0 * (1.0 - depth * std::exp(-d * d));
  return std::fabs(gwas::common::inverse_normal_cdf(0.5 * p));
}

TEST(PairAdjustment, KeptPairsAsOverAllRecordsAtScale) {
  struct Case {
    const char* what;
    double zcrit;
    std::function<double(std::mt19937_64&, int)> draw;
  };
  std::normal_distribution<double> normal;
  const std::vector<Case> cases = {
      {"no signal", 2.5758293035489004, [&](std::mt19937_64& g, int) { return std::fabs(normal(g)); }},
      {"signal throughout", 2.5758293035489004,
       [&](std::mt19937_64& g, int k) { return std::fabs(normal(g)) * (k % 3 == 0 ? 1.6 : 1.0); }},
      {"ties", 1.96, [&](std::mt19937_64& g, int) { return std::round(std::fabs(normal(g)) * 50.0) / 50.0; }},
      {"cluster below the least kept", 2.0,
       [&](std::mt19937_64& g, int k) {
         if (k == 1) return 2.0;  // the least kept
         return k % 4 == 0 ? std::nextafter(2.0, 0.0) - (k % 1000) * 4e-16 : std::fabs(normal(g));
       }},
      {"tiny p-values", 39.0,
       [&](std::mt19937_64& g, int k) { return k % 5 == 0 ? 38.7 + 0.6 * std::fabs(normal(g)) / 4.0 : std::fabs(normal(g)); }},
      {"all kept", 0.0, [&](std::mt19937_64& g, int) { return std::fabs(normal(g)); }},
      // Benjamini-Hochberg terms flat just below 1 at every rank, so that
      // every bucket is a candidate for the least one; then with a shallow
      // dip deep in the tail, wide or narrower than a bucket, so that most
      // candidates are ruled out only by finer bounds within their buckets.
      {"flat terms", 2.5758293035489004, [&](std::mt19937_64&, int k) { return flat_terms(k, 0.0, 1.0); }},
      {"flat terms with a wide dip", 2.5758293035489004,
       [&](std::mt19937_64&, int k) { return flat_terms(k, 1e-2, 3000.0); }},
      {"flat terms with a narrow dip", 2.5758293035489004,
       [&](std::mt19937_64&, int k) { return flat_terms(k, 1e-2, 40.0); }},
  };
  for (const PValueRule& rule : {chi_square_rule(), normal_tail_rule()}) {
    for (const Case& c : cases) {
      std::mt19937_64 rng(11);
      const int n = 120000;
      std::vector<double> z(static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) z[static_cast<std::size_t>(k)] = c.draw(rng, k);
      EXPECT_EQ(kept_pairs_adjusted_otherwise(z, c.zcrit, rule), 0) << c.what;
    }
  }
  std::vector<double> negative = {1.0, -0.5};
  std::vector<PairResult> kept = {pair(0, 1)};
  kept[0].z = 1.0;
  EXPECT_EQ(adjust_kept_pair_pvalues(negative, kept, chi_square_rule()), 0);
}

// The fast p-value of the selection step against the published one.
TEST(PairAdjustment, FastPValuesAgreeWithTheExactOnes) {
  for (const PValueRule& rule : {chi_square_rule(), normal_tail_rule()}) {
    double worst = 0.0;
    for (double z = 0.0; z < 37.0; z += 0.000731) {
      const double e = rule.exact(z);
      const double f = rule.fast(z);
      ASSERT_GE(e, 0.0);
      worst = std::max(worst, std::fabs(f - e) / e);
    }
    EXPECT_LE(worst, 1e-13);
  }
  // Below admits_below every statistic is admitted without the call.
  for (const PValueRule& rule : {chi_square_rule(), normal_tail_rule()})
    for (const double z : {0.0, 1.0, 1e100, std::nextafter(std::min(rule.admits_below, 1e308), 0.0)})
      EXPECT_TRUE(rule.admits(z) && rule.fast(z) >= 0.0) << z;
  EXPECT_FALSE(chi_square_rule().admits(1e160));
  EXPECT_EQ(chi_square_rule().fast(std::numeric_limits<double>::infinity()), -9.0);
  EXPECT_EQ(chi_square_rule().exact(std::numeric_limits<double>::infinity()), -9.0);
}

TEST(PairTable, RowTextAndWorkFileDeletion) {
  Dirs d;
  common::MarkerRecord a{}, b{};
  std::strcpy(a.name, "rs1");
  std::strcpy(b.name, "rsX");
  a.chromosome = 1;
  b.chromosome = 23;
  a.position = 100;
  b.position = 2000;
  PairResult r = pair(0, 1, 0.125);
  r.z = 2.0;
  r.coefficient = -0.5;
  r.bonf = 0.25;
  r.holm = 0.5;
  r.fdr_bh = 0.75;
  const std::string path = d.ldir + "row.csv";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  write_pair_csv_row(f, a, b, r, 0.5, 1.0);
  std::fclose(f);
  EXPECT_EQ(gwas::testing::read_text(path),
            "1,23,100,2000,rs1,rsX,-0.5000000000000000,4.0000000000000000,0.1250000000000000,0.5000000000000000,"
            "1.0000000000000000,0.2500000000000000,0.5000000000000000,0.7500000000000000\n");

  for (const char* name : {"run_0.epi.raw.dat", "run_1.epi.raw.dat", "run_2.epi.raw.dat", "run_0.repi.dat",
                           "run.iped.dat", "run.sped.dat", "run.bmap.dat", "run.samples.dat", "run.adj.dat",
                           "run.rseed.dat", "run.fepi.csv", "other.bmap.dat"})
    gwas::testing::write_text(d.rdir + name, "x");
  delete_work_files(d.settings, 2, 2, false);
  EXPECT_FALSE(gwas::testing::file_exists(d.rdir + "run_1.epi.raw.dat"));
  EXPECT_TRUE(gwas::testing::file_exists(d.rdir + "run_2.epi.raw.dat"));
  delete_work_files(d.settings, 3, 1, false);
  EXPECT_EQ(gwas::testing::list_dir(d.rdir),
            (std::vector<std::string>{"other.bmap.dat", "run.fepi.csv", "run.sped.dat", "run_2.epi.raw.dat"}));
}

}  // namespace
}  // namespace gwas::pairscan
