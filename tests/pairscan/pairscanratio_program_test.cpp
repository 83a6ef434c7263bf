/*
 * Runs the pairscanratio program end to end and checks its files against values recomputed in the
 * test with test_odds_ratio_contrast. A Study writes the inputs and also keeps the samples and
 * genotypes in memory, so the tests can repeat the scan and the permutations themselves. The
 * program is run mode by mode, scan, selection, then report or permutation and merge, each reading
 * the files of those before. The tests cover different process counts, pairs with an empty table
 * cell, lost rank files that are redone, and refused runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "common/binary_io.h"
#include "common/distributions.h"
#include "common/random.h"
#include "common/records.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/ratio.h"
#include "tests/pairscan/pair_fixture.h"
#include "tests/support/test_support.h"

namespace gwas::pairscan {
namespace {

namespace t = gwas::testing;

// Also the marker count given to pair_slice and pair_number, so the expected slices hold only
// while the fixture has this many markers.
constexpr int kMarkers = 24;
// Rank r draws its permutations from entry r; the recomputation below depends on that pairing. The
// list must be at least as long as the number of permuting ranks.
const std::vector<uint32_t> kSeeds = {11, 22, 33, 44, 55};

// A prepared run "pr": marker map (marker 20 on X, 21 on MT), case/control
// samples, ".sped.dat" and seeds.
struct Study {
  t::TempDir tmp;
  std::string shared, local;
  std::vector<common::SampleRecord> samples;
  common::PackedGenotypeMatrix sped;
  explicit Study(int sample_count = 300) {
    shared = tmp.make_dir("shared");
    local = tmp.make_dir("local");
    testing::FixtureShape shape;
    shape.samples = sample_count;
    shape.markers = kMarkers;
    shape.excluded_rate = 0.08;
    std::vector<std::vector<int>> g;
    auto f = testing::make_pair_fixture(shape, &g);
    // The case/control recoding changes f and so has to come before samples is copied from it and
    // before the files are written.
    testing::make_case_control(f, g, shape);
    f.markers[20].chromosome = 23;
    f.markers[21].chromosome = 26;
    samples = f.samples;
    // One row per marker and one column per sample, the layout that row(i) relies on in the tests.
    sped = testing::marker_major_genotypes(g);
    EXPECT_TRUE(common::write_marker_records(shared + "pr.bmap.dat", f.markers));
    EXPECT_TRUE(common::write_sample_records(shared + "pr.samples.dat", f.samples));
    EXPECT_TRUE(common::write_packed_genotype_file(shared + "pr.sped.dat", sped));
    EXPECT_TRUE(common::write_random_seeds(shared + "pr.rseed.dat", kSeeds));
    // Applied to the in-memory copy only, after the file is written: direct calls to the contrast
    // need is_case filled in.
    common::set_case_flags(samples);
  }
  std::string args(int mode, const std::string& extra = "") const {
    return "--mode " + std::to_string(mode) + " --id pr --ldir " + local + " --rdir " + shared + " --bmap " + shared +
           "pr.bmap.dat --samples " + shared + "pr.samples.dat --sped " + shared +
           "pr.sped.dat --epi_alpha1 0.3 --nperm 12 " + extra;
  }
  // Keeps the program's printed output as well, for the test that reads its progress messages.
  t::CommandResult run_full(int np, int mode, const std::string& extra = "") const {
    return t::run_mpi(np, "pairscanratio", args(mode, extra));
  }
  int run(int np, int mode, const std::string& extra = "") const { return run_full(np, mode, extra).exit_code; }
  std::string path(const std::string& name) const { return shared + name; }
  std::string raw(int r) const { return path("pr_" + std::to_string(r) + ".epi.raw.dat"); }
  std::string repi(int r) const { return path("pr_" + std::to_string(r) + ".repi.dat"); }
  bool testable(int m) const { return m != 20 && m != 21; }
};

struct Raw {
  int32_t first, second;
  double z;
  bool operator==(const Raw&) const = default;
};

// Rank r's records; each must lie in its slice, in numbering order.
std::vector<Raw> rank_records(const Study& s, int procs, int r) {
  const auto b = t::read_bytes(s.raw(r));
  EXPECT_GE(b.size(), 8u);
  // Without a full header the two reads below would run past the buffer, so the function gives up
  // after recording the failure.
  if (b.size() < 8) return {};
  EXPECT_EQ(common::get_i32(b.data()), procs);
  const int32_t n = common::get_i32(b.data() + 4);
  EXPECT_EQ(b.size(), 8u + 24u * static_cast<std::size_t>(n));
  const WorkSlice slice = pair_slice(kMarkers, procs, r);
  std::vector<Raw> out;
  // Starting one below the slice lets a single strict comparison do two jobs: the first record may
  // not precede slice.first, and later ones must rise, which also rules out duplicates.
  int64_t previous = slice.first - 1;
  for (int32_t k = 0; k < n; ++k) {
    const uint8_t* q = b.data() + 8 + 24 * k;
    const Raw rec{common::get_i32(q), common::get_i32(q + 4), common::get_f64(q + 8)};
    // The record has the same 24 bytes as one with a coefficient, but this scan has none and its
    // last double must be 0.
    EXPECT_EQ(common::get_f64(q + 16), 0.0);
    const int64_t c = pair_number(rec.first, rec.second, kMarkers);
    EXPECT_GT(c, previous);
    EXPECT_LE(c, slice.last);
    previous = c;
    out.push_back(rec);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct Kept {
  int32_t first, second;
  double z;
};
// Reads only the marker indices and z from the 56-byte records. A file too short to hold the count
// gives an empty list.
std::vector<Kept> kept_pairs(const Study& s) {
  const auto b = t::read_bytes(s.path("pr.adj.dat"));
  std::vector<Kept> out;
  if (b.size() < 4) return out;
  const int32_t n = common::get_i32(b.data());
  for (int32_t k = 0; k < n; ++k) {
    const uint8_t* q = b.data() + 4 + 56 * k;
    out.push_back({common::get_i32(q + 32), common::get_i32(q + 36), common::get_f64(q + 40)});
  }
  return out;
}

TEST(PairScanRatio, ScanSelectReportIsTheSameOnOneTwoAndFourProcesses) {
  std::vector<Raw> raw1;
  std::vector<uint8_t> adj1;
  std::string table1;
  // The one-process pass comes first and sets the reference; the passes on 2 and 4 processes
  // compare with it and skip the recomputation.
  for (int np : {1, 2, 4}) {
    Study s;
    ASSERT_EQ(s.run(np, 1), 0) << np;
    std::vector<Raw> raw;
    for (int r = 0; r < np; ++r) {
      const auto part = rank_records(s, np, r);
      raw.insert(raw.end(), part.begin(), part.end());
    }
    ASSERT_EQ(s.run(1, 2), 0) << np;
    // A successful selection removes the raw files, which is why they were read before it.
    EXPECT_FALSE(t::file_exists(s.raw(0)));
    const auto adj = t::read_bytes(s.path("pr.adj.dat"));
    ASSERT_EQ(s.run(1, 3), 0) << np;
    EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"pr.fepi.csv"});
    const std::string table = t::read_text(s.path("pr.fepi.csv"));
    if (np > 1) {
      EXPECT_EQ(raw, raw1) << np;
      EXPECT_EQ(adj, adj1) << np;
      EXPECT_EQ(table, table1) << np;
      continue;
    }
    raw1 = raw;
    adj1 = adj;
    table1 = table;
    // Every testable pair with a valid contrast, and no other, with the z
    // of the per-sample form.
    std::size_t at = 0;
    // i < j in nested order is the order of the raw records, so one index into raw is enough. It
    // advances only on pairs that must be present.
    for (int32_t i = 0; i < kMarkers; ++i)
      for (int32_t j = i + 1; j < kMarkers; ++j) {
        int valid = 0;
        const double z = test_odds_ratio_contrast(i, s.sped.row(i), j, s.sped.row(j), s.samples,
                                                  static_cast<int64_t>(s.samples.size()), valid);
        if (!valid || !s.testable(i) || !s.testable(j)) continue;
        ASSERT_LT(at, raw.size());
        EXPECT_EQ(raw[at], (Raw{i, j, z}));
        ++at;
      }
    // Leftover records would be pairs the scan should not have written.
    EXPECT_EQ(at, raw.size());
    EXPECT_GT(raw.size(), 100u);
  }
  const auto lines = lines_of(table1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
  EXPECT_EQ(lines.size() - 1, static_cast<std::size_t>(common::get_i32(adj1.data())));
  // P = 2 normal_cdf(-z) of the kept pair, and no coefficient column.
  std::vector<std::string> cells;
  std::istringstream in(lines[1]);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 13u);
  // This is EMP1. No permutations were run, and (0 + 1) / (0 + 1) is 1.
  EXPECT_EQ(cells[8], "1.0000000000000000");
  // The table holds z squared, so its root gives |z| back. The tolerance leaves room for the
  // rounding of the printed decimals.
  const double chisq = std::atof(cells[6].c_str());
  EXPECT_NEAR(std::atof(cells[7].c_str()), 2.0 * common::normal_cdf(-std::sqrt(chisq)), 1e-12);
}

// One planted pair per cell of the two 2 x 2 tables, with that cell alone
// empty: in its group each sample carries none of the cell's allele at one
// of the two markers; the other group is heterozygous at both. None of them
// may reach the raw file (an empty cell makes the contrast infinite).
TEST(PairScanRatio, APairWithOneEmptyCellHasNoRecord) {
  Study s;
  struct Plant {
    int32_t first, second;
    bool in_cases;
    int cell;  // AA, BA, AB, BB
  };
  // No marker appears in two pairs, so planting one does not disturb another. Markers 20 and 21
  // are avoided, because their pairs would be absent from the raw file for a different reason.
  const Plant plants[] = {{0, 1, true, 0},    {7, 8, true, 1},    {9, 10, true, 2},   {11, 12, true, 3},
                          {13, 14, false, 0}, {15, 16, false, 1}, {17, 18, false, 2}, {22, 23, false, 3}};
  for (const Plant& p : plants) {
    // Allele-1 copies that hold none of the cell's allele at each marker.
    const int none_first = p.cell == 0 || p.cell == 2 ? 0 : 2;
    const int none_second = p.cell == 0 || p.cell == 1 ? 0 : 2;
    int turn = 0;
    for (std::size_t k = 0; k < s.samples.size(); ++k) {
      const common::SampleRecord& r = s.samples[k];
      int g1 = 1, g2 = 1;
      if (!r.missing && (r.is_case != 0) == p.in_cases) {
        // turn counts members of the chosen group only, so they alternate whatever the order of
        // samples. For cell 0, half of them fill BA and BB and the other half AB and BB: AA alone
        // stays empty. Using one kind of sample would empty a second cell.
        if (turn++ % 2 == 0) {
          g1 = none_first;
        } else {
          g2 = none_second;
        }
      }
      common::set_packed_genotype(s.sped.row(p.first), static_cast<int64_t>(k), testing::packed_of(g1));
      common::set_packed_genotype(s.sped.row(p.second), static_cast<int64_t>(k), testing::packed_of(g2));
    }
    // Starts at neither 0 nor 1, so the check below passes only if the call really sets it to 0.
    int valid = -1;
    RatioCells cells;
    (void)test_odds_ratio_contrast(p.first, s.sped.row(p.first), p.second, s.sped.row(p.second), s.samples,
                                   static_cast<int64_t>(s.samples.size()), valid, &cells);
    EXPECT_EQ(valid, 0);
    const int64_t* group = p.in_cases ? cells.cases : cells.controls;
    const int64_t* other = p.in_cases ? cells.controls : cells.cases;
    for (int c = 0; c < 4; ++c) {
      // Compares two truth values: the cell must be empty exactly when it is the planted one.
      EXPECT_EQ(group[c] == 0, c == p.cell) << p.first << "," << p.second << " cell " << c;
      EXPECT_GT(other[c], 0);
    }
  }
  // Replaces the genotype file written by the constructor; without this the program would scan the
  // unplanted data.
  ASSERT_TRUE(common::write_packed_genotype_file(s.path("pr.sped.dat"), s.sped));
  ASSERT_EQ(s.run(1, 1), 0);
  const std::vector<Raw> raw = rank_records(s, 1, 0);
  for (const Plant& p : plants) {
    const auto is_plant = [&](const Raw& r) { return r.first == p.first && r.second == p.second; };
    EXPECT_EQ(std::count_if(raw.begin(), raw.end(), is_plant), 0) << p.first << "," << p.second;
  }
  for (const Raw& r : raw) EXPECT_TRUE(std::isfinite(r.z)) << r.first << "," << r.second;
  // The other pairs must still be scanned, or the absence of the planted ones would prove nothing.
  EXPECT_GT(raw.size(), 100u);
}

// Deletes one rank's file after the scan and again after the permutations. The collecting mode
// must then fail without using up its inputs, and redoing that rank alone must restore the same
// content.
TEST(PairScanRatio, LostRanksFailTheCollectionUntilRedone) {
  Study s;
  ASSERT_EQ(s.run(3, 1), 0);
  const auto lost_scan = t::read_bytes(s.raw(1));
  std::remove(s.raw(1).c_str());
  // Mode 2 names the lost rank, deletes nothing and publishes nothing.
  const auto before = t::list_dir(s.shared);
  EXPECT_EQ(s.run(1, 2), 255);
  auto after = t::list_dir(s.shared);
  // The log is the one new file allowed after the failure, so it is taken out before the listings
  // are compared.
  after.erase(std::remove(after.begin(), after.end(), "pr.mlog.txt"), after.end());
  EXPECT_EQ(after, before);
  const std::string log = t::read_text(s.path("pr.mlog.txt"));
  EXPECT_NE(log.find("Numprocs=3\nFailed Ranks=1 \n"), std::string::npos) << log;
  // One process stands in for rank 1 of 3, so its slice and the process count in its header must
  // be those of the original run.
  ASSERT_EQ(s.run(1, 1, "--missed-rank 1 --missed-procs 3"), 0);
  EXPECT_EQ(t::read_bytes(s.raw(1)), lost_scan);
  ASSERT_EQ(s.run(1, 2), 0);
  EXPECT_FALSE(t::file_exists(s.path("pr.mlog.txt")));
  // Read before the merge, which removes pr.adj.dat once it succeeds.
  const std::vector<Kept> kept = kept_pairs(s);
  ASSERT_GE(kept.size(), 3u);

  const t::CommandResult perm = s.run_full(3, 4);
  ASSERT_EQ(perm.exit_code, 0);
  // 12 permutations on 3 ranks make 4 each. The carriage return ends the number, so "1" cannot
  // match the start of "12".
  for (int q = 1; q <= 4; ++q)
    EXPECT_NE(perm.output.find("Permutation: " + std::to_string(q) + "\r"), std::string::npos) << q;
  EXPECT_EQ(perm.output.find("Permutation: 5\r"), std::string::npos);  // rank 0's share only
  const std::string lost_perm = t::read_text(s.repi(2));
  std::remove(s.repi(2).c_str());
  EXPECT_EQ(s.run(1, 5), 255);
  EXPECT_NE(t::read_text(s.path("pr.mlog.txt")).find("Failed Ranks=2 \n"), std::string::npos);
  EXPECT_TRUE(t::file_exists(s.path("pr.adj.dat")));
  ASSERT_EQ(s.run(1, 4, "--missed-rank 2 --missed-procs 3"), 0);
  EXPECT_EQ(t::read_text(s.repi(2)), lost_perm);

  // The permutation counts recomputed here from the seeds: each rank's
  // share of the 12 permutations, the per-sample contrast on every pair.
  std::vector<int> exceed(kept.size(), 0), max_exceed(kept.size(), 0), valid_count(kept.size(), 0);
  // Values below this floor, with a two-sided p-value above 0.95, do not count as valid for a kept
  // pair, though they still enter largest.
  const double floor_z = 0.06270677794321385;  // |inverse_normal_cdf(0.475)|
  const auto n = static_cast<int64_t>(s.samples.size());
  std::vector<int32_t> p(static_cast<std::size_t>(n));
  for (int r = 0; r < 3; ++r) {
    // Seeded once per rank, not per permutation. Each shuffle continues the same random stream, so
    // the loop must draw exactly once per permutation and in order.
    common::seed_random_generator(kSeeds[static_cast<std::size_t>(r)]);
    const WorkSlice slice = permutation_slice(12, 3, r);
    for (int64_t q = slice.first; q <= slice.last; ++q) {
      ASSERT_EQ(common::random_permutation(p.data(), n), 1);
      std::vector<common::SampleRecord> permuted = s.samples;
      for (std::size_t k = 0; k < permuted.size(); ++k) permuted[k].source = p[k];
      double largest = -1000.0;
      std::map<std::pair<int, int>, double> z_of;
      // Runs over the testable pairs, not just the kept ones, because max_exceed compares a kept
      // pair with the largest z found anywhere in the permutation.
      for (int32_t i = 0; i < kMarkers; ++i)
        for (int32_t j = i + 1; j < kMarkers; ++j) {
          if (!s.testable(i) || !s.testable(j)) continue;
          int valid = 0;
          const double z = test_odds_ratio_contrast(i, s.sped.row(i), j, s.sped.row(j), permuted, n, valid);
          if (!valid) continue;
          largest = std::max(largest, z);
          z_of[{i, j}] = z;
        }
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const auto it = z_of.find({kept[k].first, kept[k].second});
        if (it == z_of.end() || it->second < floor_z) continue;
        ++valid_count[k];
        // Strictly greater: a permuted z equal to the observed one is not counted.
        if (it->second > kept[k].z) ++exceed[k];
        if (largest > kept[k].z) ++max_exceed[k];
      }
    }
  }
  ASSERT_EQ(s.run(1, 5), 0);
  EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"pr.fepi.csv"});
  const std::string table = t::read_text(s.path("pr.fepi.csv"));
  std::size_t rows = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string names = ",rs" + std::to_string(1000 + kept[k].first) + ",rs" + std::to_string(1000 + kept[k].second) + ",";
    const std::size_t at = table.find(names);
    // A kept pair without a single valid permutation gets no row, so the table can be shorter than
    // the kept list.
    if (valid_count[k] == 0) {
      EXPECT_EQ(at, std::string::npos) << names;
      continue;
    }
    ++rows;
    ASSERT_NE(at, std::string::npos) << names;
    char emp[80];
    // One is added to both counts, so the value is never 0: no exceedance in 12 valid permutations
    // gives 1/13.
    std::snprintf(emp, sizeof emp, ",%1.16f,%1.16f,", (exceed[k] + 1.0) / (valid_count[k] + 1.0),
                  (max_exceed[k] + 1.0) / (valid_count[k] + 1.0));
    const std::string row = table.substr(at, table.find('\n', at) - at);
    EXPECT_NE(row.find(emp), std::string::npos) << row << " " << emp;
  }
  EXPECT_EQ(lines_of(table).size() - 1, rows);
  EXPECT_GT(rows, 0u);
}

TEST(PairScanRatio, RefusedRunsLeaveNothingShared) {
  struct Case {
    const char* what;
    int np, mode;
    std::string extra;
  };
  const Case cases[] = {
      {"mode 6", 1, 6, ""},
      {"mode 2 on two processes", 2, 2, ""},
      {"nperm not a number", 1, 1, "--nperm 5x"},
      {"genotypes of another map", 1, 1, "--bmap " + std::string("/nonexistent.bmap.dat")},
  };
  // One Study serves all the cases, since a refused run must leave the directory as it found it.
  Study s;
  const auto before = t::list_dir(s.shared);
  for (const Case& c : cases) {
    EXPECT_EQ(s.run(c.np, c.mode, c.extra), 255) << c.what;
    EXPECT_EQ(t::list_dir(s.shared), before) << c.what;
  }
  // ".sped.dat" rows are markers: a sample file one record short of its
  // columns is refused.
  Study short_samples;
  auto recs = short_samples.samples;
  // 299 sample records now face 300 genotype columns.
  recs.pop_back();
  ASSERT_TRUE(common::write_sample_records(short_samples.path("pr.samples.dat"), recs));
  EXPECT_EQ(short_samples.run(1, 1), 255);
  EXPECT_FALSE(t::file_exists(short_samples.raw(0)));
}

}  // namespace
}  // namespace gwas::pairscan
