/*
 * Runs the pairscanlinear program under MPI on generated study files and checks the exit codes and
 * what is left in the shared directory. The modes hand data on through that directory: mode 1
 * writes one raw file per rank, mode 2 turns these into pl.adj.dat, and mode 3 makes the table
 * from it. With permutations, mode 4 writes one repi file per rank and mode 5 makes the table
 * instead. Later modes delete their inputs, so a test has to read an intermediate file before it
 * starts the next step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/binary_io.h"
#include "common/records.h"
#include "pairscan/linear_scan.h"
#include "pairscan/pair_numbering.h"
#include "tests/pairscan/pair_fixture.h"
#include "tests/support/test_support.h"

namespace gwas::pairscan {
namespace {

namespace t = gwas::testing;

// A prepared run "pl" in a fresh shared directory: marker map (marker 20
// on X, 21 on MT), samples, ".iped.dat" and seeds.
struct Study {
  t::TempDir tmp;
  std::string shared, local;
  explicit Study(int samples = 400, int drop_samples = 0) {
    shared = tmp.make_dir("shared");
    local = tmp.make_dir("local");
    testing::FixtureShape shape;
    shape.samples = samples;
    // More than 6 markers, so the fixture also plants its degenerate ones. 24 markers give 24 * 23
    // / 2 = 276 pairs.
    shape.markers = 24;
    auto f = testing::make_pair_fixture(shape);
    f.markers[20].chromosome = 23;
    f.markers[21].chromosome = 26;
    // Cuts the sample file alone. The genotype rows stay at the full number, so a nonzero
    // drop_samples makes the two inputs disagree.
    f.samples.resize(f.samples.size() - static_cast<std::size_t>(drop_samples));
    EXPECT_TRUE(common::write_marker_records(shared + "pl.bmap.dat", f.markers));
    EXPECT_TRUE(common::write_sample_records(shared + "pl.samples.dat", f.samples));
    EXPECT_TRUE(common::write_packed_genotype_file(shared + "pl.iped.dat", f.genotypes));
    // Five seeds, one per rank, so mode 4 can serve ranks 0 to 4.
    EXPECT_TRUE(common::write_random_seeds(shared + "pl.rseed.dat", {11, 22, 33, 44, 55}));
  }
  // The extra text goes last because some tests repeat --id, --nperm or --epi_alpha1 there and
  // rely on the later value taking effect.
  std::string args(int mode, const std::string& extra = "") const {
    return "--mode " + std::to_string(mode) + " --id pl --ldir " + local + " --rdir " + shared + " --bmap " + shared +
           "pl.bmap.dat --samples " + shared + "pl.samples.dat --iped " + shared +
           "pl.iped.dat --epi_alpha1 0.05 --nperm 12 " + extra;
  }
  int run(int np, int mode, const std::string& extra = "") const {
    const t::CommandResult r = t::run_mpi(np, "pairscanlinear", args(mode, extra));
    return r.exit_code;
  }
  // Adds no separator: the directory name has to end in one already.
  std::string path(const std::string& name) const { return shared + name; }
};

struct Raw {
  int32_t first, second;
  double z, coef;
  // Compares the doubles exactly, without tolerance, whereas the ordering below looks at the pair
  // alone.
  bool operator==(const Raw&) const = default;
  bool operator<(const Raw& o) const { return first != o.first ? first < o.first : second < o.second; }
};

// Every rank's raw records, in pair order.
std::vector<Raw> raw_records(const Study& s, int procs) {
  std::vector<Raw> out;
  for (int r = 0; r < procs; ++r) {
    const std::string p = s.path("pl_" + std::to_string(r) + ".epi.raw.dat");
    // A missing rank file adds no records and is no failure here, so callers have to check the
    // records they get.
    if (!t::file_exists(p)) continue;
    const auto b = t::read_bytes(p);
    EXPECT_EQ(common::get_i32(b.data()), procs);
    const int32_t n = common::get_i32(b.data() + 4);
    // Two 4-byte counts, then 24 bytes a record (two 4-byte marker indices, two doubles): 3
    // records make 80 bytes.
    EXPECT_EQ(b.size(), 8u + 24u * static_cast<std::size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t* q = b.data() + 8 + 24 * k;
      out.push_back({common::get_i32(q), common::get_i32(q + 4), common::get_f64(q + 8), common::get_f64(q + 16)});
    }
  }
  // Nothing is sorted here: ranks hold consecutive ranges of pair numbers, so joining their files
  // in rank order must already give pair order.
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline yields no empty last line, so the size is the number of text lines.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(PairScanLinear, ScanSelectReportIsTheSameOnOneTwoAndFourProcesses) {
  std::vector<Raw> raw1;
  std::vector<uint8_t> adj1;
  std::string table1;
  // The single process has to come first, as its results are the reference for the other two.
  for (int np : {1, 2, 4}) {
    Study s;
    ASSERT_EQ(s.run(np, 1), 0) << np;
    // Records are compared rather than file bytes, since the files' headers carry the process
    // count. They are read now because mode 2 deletes the files.
    const std::vector<Raw> raw = raw_records(s, np);
    ASSERT_EQ(s.run(1, 2), 0) << np;
    EXPECT_FALSE(t::file_exists(s.path("pl_0.epi.raw.dat")));
    const auto adj = t::read_bytes(s.path("pl.adj.dat"));
    ASSERT_EQ(s.run(1, 3), 0) << np;
    EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"pl.fepi.csv"});
    const std::string table = t::read_text(s.path("pl.fepi.csv"));
    if (np == 1) {
      raw1 = raw;
      adj1 = adj;
      table1 = table;
      // Pairs with the X or MT marker keep their numbers but are not tested.
      for (const Raw& r : raw) EXPECT_TRUE(r.first != 20 && r.first != 21 && r.second != 20 && r.second != 21);
      // 276 pairs less the 45 with marker 20 or 21 leave 231. The degenerate markers cost some
      // more, and 150 leaves room for that.
      EXPECT_GT(raw.size(), 150u);
      continue;
    }
    EXPECT_EQ(raw, raw1) << np;
    EXPECT_EQ(adj, adj1) << np;
    EXPECT_EQ(table, table1) << np;
  }
  const auto lines = lines_of(table1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,B_INT,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
  // The file starts with its number of kept pairs, and each needs one row below the header.
  EXPECT_EQ(lines.size() - 1, static_cast<std::size_t>(common::get_i32(adj1.data())));
  // The planted pair (markers 0 and 1) is kept with a strong interaction;
  // without permutations every row has EMP1 = EMP2 = 1.
  bool planted = false;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    // Marker k is named rs(1000 + k). The commas make the search match whole cells.
    planted = planted || lines[k].find(",rs1000,rs1001,") != std::string::npos;
    std::vector<std::string> cells;
    std::istringstream in(lines[k]);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 14u) << lines[k];
    EXPECT_EQ(cells[9], "1.0000000000000000") << lines[k];
    EXPECT_EQ(cells[10], "1.0000000000000000") << lines[k];
  }
  EXPECT_TRUE(planted);
}

// The scan with the sex column, as the program writes it, against the
// direct model on the same files.
TEST(PairScanLinear, SexEffectRunMatchesDirectModel) {
  Study s;
  ASSERT_EQ(s.run(2, 1, "--sex-effect"), 0);
  const std::vector<Raw> raw = raw_records(s, 2);
  common::RunSettings settings{};
  (void)common::init_run_settings(settings);
  settings.sex_effect = 1;
  const auto markers = common::read_marker_records_file(s.path("pl.bmap.dat"));
  const auto samples = common::read_sample_records_file(s.path("pl.samples.dat"));
  const auto genotypes = common::read_packed_genotype_file(s.path("pl.iped.dat"));
  ASSERT_TRUE(markers && samples && genotypes);
  std::vector<uint8_t> testable(markers->size(), 1);
  // The direct scan is told by this mask what the program has to work out from chromosomes 23 and
  // 26.
  testable[20] = testable[21] = 0;
  LinearModel model;
  init_linear_model(model);
  // Intercept, two markers, their product and sex make five columns. The number is set before the
  // allocation that follows.
  model.design.p = 5;
  ASSERT_EQ(alloc_linear_model(model, static_cast<int>(samples->size())), 1);
  std::vector<Raw> direct;
  // Both ends of the range are included: pair numbers 0 to 275.
  scan_linear_pairs_direct(model, settings, *samples, *genotypes, testable, 0, pair_count(24) - 1,
                           [&](int32_t i, int32_t j, double z, double c) { direct.push_back({i, j, z, c}); });
  ASSERT_EQ(raw.size(), direct.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    EXPECT_EQ(raw[k].first, direct[k].first);
    EXPECT_EQ(raw[k].second, direct[k].second);
    // The tolerance is relative above 1 and absolute below: a statistic of 50 may differ by 5e-8.
    EXPECT_NEAR(raw[k].z, direct[k].z, 1e-9 * std::max(1.0, direct[k].z));
  }
}

TEST(PairScanLinear, PermutedRunRedoesLostRanks) {
  Study s;
  ASSERT_EQ(s.run(3, 1), 0);
  const std::string raw1 = s.path("pl_1.epi.raw.dat");
  const auto lost_scan = t::read_bytes(raw1);
  ASSERT_FALSE(lost_scan.empty());
  std::remove(raw1.c_str());
  // One process stands in for rank 1 of 3. It must reproduce the lost file byte for byte, the
  // process count of 3 in the header included.
  ASSERT_EQ(s.run(1, 1, "--missed-rank 1 --missed-procs 3"), 0);
  EXPECT_EQ(t::read_bytes(raw1), lost_scan);
  ASSERT_EQ(s.run(1, 2), 0);
  const int kept = common::get_i32(t::read_bytes(s.path("pl.adj.dat")).data());

  // A rank without a seed of its own is refused before it permutes.
  EXPECT_EQ(s.run(1, 4, "--missed-rank 0 --missed-procs 6"), 255);
  // Six processes need a sixth seed, and with five processes the highest rank is 4.
  EXPECT_EQ(s.run(1, 4, "--missed-rank 5 --missed-procs 5"), 255);
  EXPECT_FALSE(t::file_exists(s.path("pl_0.repi.dat")));
  EXPECT_FALSE(t::file_exists(s.path("pl_5.repi.dat")));

  ASSERT_EQ(s.run(3, 4), 0);
  const std::string repi2 = s.path("pl_2.repi.dat");
  const std::string lost_perm = t::read_text(repi2);
  std::remove(repi2.c_str());
  // The redone rank must draw the same permutations as before, or its counts would differ from the
  // lost text.
  ASSERT_EQ(s.run(1, 4, "--missed-rank 2 --missed-procs 3"), 0);
  EXPECT_EQ(t::read_text(repi2), lost_perm);
  int perms = 0;
  std::vector<std::array<int, 3>> sums(static_cast<std::size_t>(kept), {0, 0, 0});
  std::vector<std::string> names(static_cast<std::size_t>(kept));
  for (int r = 0; r < 3; ++r) {
    const auto lines = lines_of(t::read_text(s.path("pl_" + std::to_string(r) + ".repi.dat")));
    // Two lines precede the pairs: the process count and the number of permutations this rank did.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kept) + 2);
    EXPECT_EQ(lines[0], "3");
    perms += std::atoi(lines[1].c_str());
    for (int k = 0; k < kept; ++k) {
      int first = 0, second = 0, exceed = 0, max_exceed = 0, valid = 0;
      ASSERT_EQ(std::sscanf(lines[k + 2].c_str(), "%d,%d,%d,%d,%d", &first, &second, &exceed, &max_exceed, &valid), 5);
      EXPECT_LE(exceed, valid);
      EXPECT_LE(max_exceed, valid);
      // 12 permutations over 3 ranks are 4 each, and a rank cannot count more valid ones than it
      // did.
      EXPECT_LE(valid, 4);
      // Adds up by line position, so line k has to name the same pair in every rank's file.
      auto& sum = sums[static_cast<std::size_t>(k)];
      sum = {sum[0] + exceed, sum[1] + max_exceed, sum[2] + valid};
      names[static_cast<std::size_t>(k)] = ",rs" + std::to_string(1000 + first) + ",rs" + std::to_string(1000 + second) + ",";
    }
  }
  EXPECT_EQ(perms, 12);  // 4, 4 and 4

  ASSERT_EQ(s.run(1, 5), 0);
  EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"pl.fepi.csv"});
  const std::string table = t::read_text(s.path("pl.fepi.csv"));
  const auto lines = lines_of(table);
  ASSERT_GE(lines.size(), 2u);
  // Every kept pair with a counted permutation has a row with
  // EMP1 = (exceed + 1) / (N + 1); a pair never counted has none.
  std::size_t counted = 0;
  for (std::size_t k = 0; k < sums.size(); ++k) {
    const std::size_t at = table.find(names[k]);
    if (sums[k][2] == 0) {
      EXPECT_EQ(at, std::string::npos) << names[k];
      continue;
    }
    ++counted;
    ASSERT_NE(at, std::string::npos) << names[k];
    // Cuts out the whole row around the match. The header line ensures that a newline comes before
    // it.
    const std::string row = table.substr(table.rfind('\n', at) + 1, table.find('\n', at) - table.rfind('\n', at) - 1);
    char emp1[32];
    // Printed with 16 decimals like the table: 2 exceedances in 12 valid permutations give 3 / 13,
    // or 0.2307692307692308.
    std::snprintf(emp1, sizeof emp1, ",%1.16f,", (sums[k][0] + 1.0) / (sums[k][2] + 1.0));
    EXPECT_NE(row.find(emp1), std::string::npos) << row;
  }
  // Together with the searches above, this rules out rows for other pairs.
  EXPECT_EQ(lines.size() - 1, counted);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::vector<double> f;
    std::istringstream in(lines[k]);
    for (std::string cell; std::getline(in, cell, ',');) f.push_back(std::atof(cell.c_str()));
    ASSERT_EQ(f.size(), 14u);
    const double emp1 = f[9], emp2 = f[10];
    // The added 1 in the numerator keeps EMP1 above zero even when no permutation exceeds.
    EXPECT_GT(emp1, 0.0);
    EXPECT_LE(emp1, emp2);
    EXPECT_LE(emp2, 1.0);
  }
}

TEST(PairScanLinear, RefusedRunsLeaveNothingShared) {
  struct Case {
    const char* what;
    int np, mode;
    std::string extra;
  };
  const Case cases[] = {
      {"negative nperm", 1, 1, "--nperm -5"},
      {"mode 6", 1, 6, ""},
      {"mode 2 on two processes", 2, 2, ""},
      {"rerun on two processes", 2, 1, "--missed-rank 1 --missed-procs 3"},
      {"run id too long", 1, 1, "--id " + std::string(90, 'x')},
  };
  // One study serves all the cases, which works because a refused run must leave the directory
  // listing as it was.
  Study s;
  const auto before = t::list_dir(s.shared);
  for (const Case& c : cases) {
    EXPECT_EQ(s.run(c.np, c.mode, c.extra), 255) << c.what;
    EXPECT_EQ(t::list_dir(s.shared), before) << c.what;
  }

  Study short_samples(400, 1);  // one sample fewer than ".iped.dat" rows
  EXPECT_EQ(short_samples.run(1, 1), 255);
  EXPECT_FALSE(t::file_exists(short_samples.path("pl_0.epi.raw.dat")));

  // No pair reaches the threshold: mode 2 fails and keeps the raw files.
  ASSERT_EQ(s.run(2, 1), 0);
  // The inputs have to survive this failure, so that mode 2 can be run again with another
  // threshold.
  EXPECT_EQ(s.run(1, 2, "--epi_alpha1 1e-300"), 255);
  EXPECT_TRUE(t::file_exists(s.path("pl_0.epi.raw.dat")));
  EXPECT_FALSE(t::file_exists(s.path("pl.adj.dat")));
}

}  // namespace
}  // namespace gwas::pairscan
