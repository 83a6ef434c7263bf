// The roads of pairscanlinear and pairscanlogit against tables kept from
// before the one-pass selection step, and what a lost or damaged rank file
// does to the collecting modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/binary_io.h"
#include "common/records.h"
#include "tests/pairscan/pair_fixture.h"
#include "tests/support/test_support.h"

namespace gwas::pairscan {
namespace {

namespace t = gwas::testing;

// A prepared run "lr" for one of the two ".iped.dat" scans.
struct Study {
  t::TempDir tmp;
  std::string program, shared, local;
  Study(const std::string& prog, int markers = 30) : program(prog) {
    shared = tmp.make_dir("shared");
    local = tmp.make_dir("local");
    testing::FixtureShape shape;
    shape.samples = 300;
    shape.markers = markers;
    auto f = testing::make_pair_fixture(shape);
    // Index 21 needs at least 22 markers. A smaller map gets only its last marker moved to
    // chromosome 23, which at three markers leaves (0, 1) as the one pair free of it.
    if (markers > 21) {
      f.markers[20].chromosome = 23;
      f.markers[21].chromosome = 26;
    } else {
      f.markers[static_cast<std::size_t>(markers) - 1].chromosome = 23;
    }
    // The logistic scan gets a case-control phenotype cut from the quantitative one: above 51.2
    // becomes 2.0, the rest 1.0. Samples marked missing keep their value.
    if (program == "pairscanlogit")
      for (auto& r : f.samples)
        if (!r.missing) r.phenotype = r.phenotype > 51.2 ? 2.0 : 1.0;
    EXPECT_TRUE(common::write_marker_records(shared + "lr.bmap.dat", f.markers));
    EXPECT_TRUE(common::write_sample_records(shared + "lr.samples.dat", f.samples));
    EXPECT_TRUE(common::write_packed_genotype_file(shared + "lr.iped.dat", f.genotypes));
    EXPECT_TRUE(common::write_random_seeds(shared + "lr.rseed.dat", {11, 22, 33}));
  }
  // Returns the exit code, so refusals can be checked as well as successes. extra comes last,
  // which lets a test pass --epi_alpha1 again after the 0.2 given here.
  int run(int np, int mode, const std::string& extra = "") const {
    const std::string args = "--mode " + std::to_string(mode) + " --id lr --ldir " + local + " --rdir " + shared +
                             " --bmap " + shared + "lr.bmap.dat --samples " + shared + "lr.samples.dat --iped " +
                             shared + "lr.iped.dat --epi_alpha1 0.2 --nperm 12 " + extra;
    return t::run_mpi(np, program, args).exit_code;
  }
  std::string path(const std::string& name) const { return shared + name; }
  // Binary, one per rank of mode 1: an int32 process count, an int32 record count, then the
  // records.
  std::string raw(int r) const { return path("lr_" + std::to_string(r) + ".epi.raw.dat"); }
  std::string repi(int r) const { return path("lr_" + std::to_string(r) + ".repi.dat"); }
  std::vector<uint8_t> table() const { return t::read_bytes(path("lr.fepi.csv")); }
  // The digits of road are the modes run, in order: "123" for 1, 2, 3 and "1245" for 1, 2, 4, 5.
  std::string golden(const std::string& road) const {
    return t::test_data_path("pairscan/" + program + "_" + road + ".fepi.csv");
  }
};

// The log is the one file a refused run may add, so listings are compared without it and anything
// else created or removed shows up.
std::vector<std::string> without_log(std::vector<std::string> names) {
  names.erase(std::remove(names.begin(), names.end(), "lr.mlog.txt"), names.end());
  return names;
}

class LostRanks : public ::testing::TestWithParam<const char*> {};

TEST_P(LostRanks, SelectAndReportRefuseALostRankAndTheRerunRestoresTheTable) {
  {
    Study s(GetParam());
    ASSERT_EQ(s.run(3, 1), 0);
    ASSERT_EQ(s.run(1, 2), 0);
    ASSERT_EQ(s.run(1, 3), 0);
    EXPECT_TRUE(t::matches_golden(s.golden("123"), s.table()));
  }
  Study s(GetParam());
  ASSERT_EQ(s.run(3, 1), 0);
  const auto rank1 = t::read_bytes(s.raw(1));
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;  // empty: removed
  };
  auto truncated = rank1;
  // Five bytes are less than a record, so the file ends inside its last one and no longer fits its
  // own count.
  truncated.resize(truncated.size() - 5);
  auto over = rank1;
  // Byte 4 starts the record count. One more there makes the header promise a record the file does
  // not hold, while the size stays as it was.
  over[4] = static_cast<uint8_t>(over[4] + 1);
  for (const Damage& d : {Damage{"lost", {}}, Damage{"truncated", truncated}, Damage{"over-counted", over}}) {
    if (d.bytes.empty())
      std::remove(s.raw(1).c_str());
    else
      t::write_bytes(s.raw(1), d.bytes);
    const auto before = t::list_dir(s.shared);
    EXPECT_EQ(s.run(1, 2), 255) << d.what;
    EXPECT_EQ(without_log(t::list_dir(s.shared)), without_log(before)) << d.what;
    EXPECT_NE(t::read_text(s.path("lr.mlog.txt")).find("Numprocs=3\nFailed Ranks=1 \n"), std::string::npos)
        << d.what;
  }
  // With every rank lost no file states the process count: the log says so.
  const auto rank0 = t::read_bytes(s.raw(0));
  const auto rank2 = t::read_bytes(s.raw(2));
  for (int r = 0; r < 3; ++r) std::remove(s.raw(r).c_str());
  std::remove(s.path("lr.mlog.txt").c_str());
  const auto bare = t::list_dir(s.shared);
  EXPECT_EQ(s.run(1, 2), 255);
  EXPECT_EQ(without_log(t::list_dir(s.shared)), bare);
  EXPECT_NE(t::read_text(s.path("lr.mlog.txt")).find("Numprocs=unknown\nFailed Ranks=all\n"), std::string::npos);
  t::write_bytes(s.raw(0), rank0);
  t::write_bytes(s.raw(2), rank2);
  // Killed while it moved its file: the piece of copy beside the shared
  // name goes with the redo.
  std::remove(s.raw(1).c_str());
  t::write_bytes(s.raw(1) + ".tmp", truncated);
  // One process does the work of rank 1 of 3. The bytes can only match if it also writes 3, not
  // its own count of 1, into the header.
  ASSERT_EQ(s.run(1, 1, "--missed-rank 1 --missed-procs 3"), 0);
  EXPECT_EQ(t::read_bytes(s.raw(1)), rank1);
  ASSERT_EQ(s.run(1, 2), 0);
  // The log of the last refusal was still present until now; a mode 2 that succeeds has to remove
  // it.
  EXPECT_FALSE(t::file_exists(s.path("lr.mlog.txt")));
  ASSERT_EQ(s.run(1, 3), 0);
  EXPECT_TRUE(t::matches_golden(s.golden("123"), s.table()));
  // The inputs are gone as well, so a Study serves one complete road and the next road needs a new
  // one.
  EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"lr.fepi.csv"});
}

TEST_P(LostRanks, MergeRefusesALostRankAndTheRerunRestoresTheTable) {
  {
    Study s(GetParam());
    ASSERT_EQ(s.run(2, 1), 0);
    ASSERT_EQ(s.run(1, 2), 0);
    ASSERT_EQ(s.run(3, 4), 0);
    ASSERT_EQ(s.run(1, 5), 0);
    EXPECT_TRUE(t::matches_golden(s.golden("1245"), s.table()));
  }
  Study s(GetParam());
  ASSERT_EQ(s.run(2, 1), 0);
  ASSERT_EQ(s.run(1, 2), 0);
  // Mode 4 takes three processes where mode 1 took two, so the Numprocs=3 expected in the log
  // below is the count of mode 4.
  ASSERT_EQ(s.run(3, 4), 0);
  const std::string rank2 = t::read_text(s.repi(2));
  std::remove(s.repi(2).c_str());
  const auto before = t::list_dir(s.shared);
  EXPECT_EQ(s.run(1, 5), 255);
  EXPECT_EQ(without_log(t::list_dir(s.shared)), before);
  EXPECT_NE(t::read_text(s.path("lr.mlog.txt")).find("Numprocs=3\nFailed Ranks=2 \n"), std::string::npos);
  // A first line of two billion is not believed as a process count.
  const std::string rank0 = t::read_text(s.repi(0));
  // Only the first line changes, since the kept part begins at its newline. 2000000000 is below
  // the int32 maximum of 2147483647, so the number itself is still readable.
  t::write_text(s.repi(0), "2000000000" + rank0.substr(rank0.find('\n')));
  std::remove(s.path("lr.mlog.txt").c_str());
  EXPECT_EQ(s.run(1, 5), 255);
  EXPECT_FALSE(t::file_exists(s.path("lr.mlog.txt")));
  t::write_text(s.repi(0), rank0);
  // With every rank lost no file states the process count: the log says so.
  const std::string rank1 = t::read_text(s.repi(1));
  std::remove(s.repi(0).c_str());
  std::remove(s.repi(1).c_str());
  EXPECT_EQ(s.run(1, 5), 255);
  EXPECT_NE(t::read_text(s.path("lr.mlog.txt")).find("Numprocs=unknown\nFailed Ranks=all\n"), std::string::npos);
  t::write_text(s.repi(0), rank0);
  t::write_text(s.repi(1), rank1);
  ASSERT_EQ(s.run(1, 4, "--missed-rank 2 --missed-procs 3"), 0);
  // Equal text needs the same permutations, so the redo has to draw from the seed of rank 2, not
  // from that of rank 0, which is its own MPI rank.
  EXPECT_EQ(t::read_text(s.repi(2)), rank2);
  ASSERT_EQ(s.run(1, 5), 0);
  EXPECT_EQ(t::list_dir(s.shared), std::vector<std::string>{"lr.fepi.csv"});
  EXPECT_TRUE(t::matches_golden(s.golden("1245"), s.table()));
}

TEST_P(LostRanks, ARankWithoutPairsWritesAnEmptyFile) {
  // Three markers, the last on X: ranks 1 and 2 hold only its pairs.
  Study s(GetParam(), 3);
  ASSERT_EQ(s.run(3, 1), 0);
  for (int r = 1; r < 3; ++r) {
    const auto b = t::read_bytes(s.raw(r));
    ASSERT_EQ(b.size(), 8u) << r;
    EXPECT_EQ(common::get_i32(b.data()), 3);
    EXPECT_EQ(common::get_i32(b.data() + 4), 0);
  }
  // A process count of two billion in rank 0's file fails at once.
  auto rank0 = t::read_bytes(s.raw(0));
  auto absurd = rank0;
  common::Bytes head;
  common::put_i32(head, 2000000000);
  std::copy(head.begin(), head.end(), absurd.begin());
  t::write_bytes(s.raw(0), absurd);
  EXPECT_EQ(s.run(1, 2, "--epi_alpha1 1"), 255);
  EXPECT_FALSE(t::file_exists(s.path("lr.mlog.txt")));
  t::write_bytes(s.raw(0), rank0);
  // With alpha 1 the two-sided threshold is |z| = 0, so the one testable pair is not dropped for a
  // small statistic.
  EXPECT_EQ(s.run(1, 2, "--epi_alpha1 1"), 0);
}

INSTANTIATE_TEST_SUITE_P(Scans, LostRanks, ::testing::Values("pairscanlinear", "pairscanlogit"));

}  // namespace
}  // namespace gwas::pairscan
