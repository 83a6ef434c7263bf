#include <gtest/gtest.h>

#include <cstring>

#include "common/binary_io.h"
#include "common/settings.h"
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

TEST(RawPairFiles, LayoutMissingRanksAndForeignFiles) {
  Dirs d;
  ASSERT_EQ(write_raw_pair_file(3, 0, {{0, 1, 2.5, -0.5}}, d.settings), 1);
  ASSERT_EQ(write_raw_pair_file(3, 2, {{1, 3, 1.0, 0.25}, {2, 3, 3.0, 1.5}}, d.settings), 1);
  EXPECT_FALSE(gwas::testing::file_exists(d.ldir + "run_0.epi.raw.dat"));
  common::Bytes expected;
  common::put_i32(expected, 3);
  common::put_i32(expected, 1);
  common::put_i32(expected, 0);
  common::put_i32(expected, 1);
  common::put_f64(expected, 2.5);
  common::put_f64(expected, -0.5);
  EXPECT_EQ(gwas::testing::read_bytes(d.rdir + "run_0.epi.raw.dat"), expected);

  auto all = read_raw_pair_files(4, d.settings);  // rank 1 is missing
  ASSERT_TRUE(all);
  EXPECT_EQ(all->procs, 3);
  ASSERT_EQ(all->records.size(), 3u);
  EXPECT_EQ(all->records[2].second, 3);
  EXPECT_DOUBLE_EQ(all->records[2].coefficient, 1.5);

  // Marker 3 is outside a 3-marker map: the files are another run's.
  EXPECT_FALSE(read_raw_pair_files(3, d.settings));
  // A rank file of a scan on another process count.
  ASSERT_EQ(write_raw_pair_file(2, 1, {{0, 2, 1.0, 1.0}}, d.settings), 1);
  EXPECT_FALSE(read_raw_pair_files(4, d.settings));
  EXPECT_EQ(write_raw_pair_file(3, 0, {}, d.settings), 0);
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
  ASSERT_EQ(write_repi_file(d.settings, 3, 0, 3, kept, c, 0), 1);
  EXPECT_EQ(gwas::testing::read_text(d.rdir + "run_0.repi.dat"), "3\n3\n0,1,1,0,4\n0,3,2,1,5\n2,3,3,2,6\n");
  // Rank 1 missing; rank 2 names a pair that is not kept.
  gwas::testing::write_text(d.rdir + "run_2.repi.dat", "3\n4\n0,2,9,9,9\r\n2,3,1,1,4\r\n");
  std::vector<PairResult> records = {pair(2, 3), pair(0, 1), pair(0, 3)};
  PairPermCounts sum;
  int procs = 0;
  ASSERT_EQ(merge_repi_files(d.settings, records, sum, procs), 1);
  EXPECT_EQ(procs, 3);
  EXPECT_EQ(records[0].first, 0);  // sorted by the merge
  EXPECT_EQ(sum.exceed_count, (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(sum.max_exceed_count, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(sum.valid_perm_count, (std::vector<int32_t>{4, 5, 10}));
  EXPECT_TRUE(gwas::testing::list_dir(d.ldir).empty());

  // A count file of a run on another process count is refused.
  gwas::testing::write_text(d.rdir + "run_1.repi.dat", "2\n4\n0,1,1,1,1\n");
  EXPECT_EQ(merge_repi_files(d.settings, records, sum, procs), 0);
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
