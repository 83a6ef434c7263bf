// Runs the real allelictest under mpirun: compute runs on several process
// counts, merges, a lost rank and its rerun, and the refused inputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "association/run_protocol.h"
#include "common/records.h"
#include "tests/association/allelic_study.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

using testing::file_exists;
using testing::read_bytes;
using testing::read_text;

constexpr int32_t kSamples = kAllelicStudySamples;
constexpr int32_t kMarkers = kAllelicStudyMarkers;

using Flaw = AllelicStudyFlaw;

void write_study(const std::string& rdir, Flaw flaw = Flaw::None) { write_allelic_study(rdir, flaw); }

// The local directory of a merge: one of its own, or the shared directory
// itself spelled another way (relative, or through a symbolic link), so
// that the merge reads the rank files in place.
enum class MergeLocal { Own, SharedRelative, SharedViaLink };

struct StudyRun {
  testing::TempDir dir;
  std::string ldir = dir.make_dir("local");
  std::string rdir = dir.make_dir("shared");
  std::string merge_ldir = ldir;

  void merge_in(MergeLocal local) {
    if (local == MergeLocal::Own) merge_ldir = ldir;
    if (local == MergeLocal::SharedRelative) merge_ldir = "./shared/";
    if (local == MergeLocal::SharedViaLink) {
      merge_ldir = dir.file("link/");
      ASSERT_EQ(::symlink(rdir.c_str(), dir.file("link").c_str()), 0);
    }
  }

  std::string compute_args() const {
    return "--bmap " + rdir + "study.bmap.dat --samples " + rdir + "study.samples.dat --sped " + rdir +
           "study.sped.dat --perm " + rdir + "study.perm.dat --id study --rdir " + rdir + " --ldir " + ldir;
  }
  std::string merge_args() const { return "--merge --id study --rdir " + rdir + " --ldir " + merge_ldir; }
  testing::CommandResult compute(int np, const std::string& extra = "") const {
    return testing::run_mpi(np, "allelictest", compute_args() + " " + extra);
  }
  testing::CommandResult merge(int np = 1, const std::string& extra = "") const {
    return testing::run_mpi_in(dir.path, np, "allelictest", merge_args() + " " + extra);
  }
  std::string table_path() const { return rdir + "study.assoc.csv"; }
};

const std::vector<std::string> kWorkFiles = {"study.adj.dat", "study.bmap.dat", "study.perm.dat", "study.samples.dat",
                                             "study.sped.dat"};

std::string golden_path() { return testing::test_data_path("association/allelic_study.assoc.csv"); }

TEST(AllelicTestProgram, TableDoesNotDependOnTheProcessCount) {
  std::vector<uint8_t> first;
  for (int np : {1, 3, 4}) {
    StudyRun run;
    write_study(run.rdir);
    const auto compute = run.compute(np);
    ASSERT_EQ(compute.exit_code, 0) << compute.output;
    for (int r = 0; r < np; ++r) EXPECT_TRUE(file_exists(run.rdir + "study_" + std::to_string(r) + ".assoc.csv"));
    // 23 permutations on 4 processes: 5, 5, 5 and the last 8.
    if (np == 4) {
      EXPECT_EQ(read_text(run.rdir + "study_3.assoc.csv").substr(0, 4), "4\n8\n");
    }
    const auto merge = run.merge();
    ASSERT_EQ(merge.exit_code, 0) << merge.output;
    // Only the published table is left; the local directory is clean.
    EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"});
    EXPECT_TRUE(testing::list_dir(run.ldir).empty());
    const auto table = read_bytes(run.table_path());
    if (first.empty()) {
      first = table;
      EXPECT_TRUE(testing::matches_golden(golden_path(), table));
    } else {
      EXPECT_EQ(table, first) << np << " processes";
    }
  }
}

// A lost rank fails the merge, which names it and deletes nothing, whether
// it stages the rank files in a local directory or reads them in place; the
// rerun of that rank alone restores the table byte for byte.
TEST(AllelicTestProgram, LostRankIsLoggedAndRedoneAlone) {
  struct Case {
    int rank;
    MergeLocal local;
  };
  const Case cases[] = {{1, MergeLocal::Own},
                        {0, MergeLocal::Own},
                        {2, MergeLocal::SharedRelative},
                        {0, MergeLocal::SharedViaLink}};
  for (const Case& c : cases) {
    const std::string what = "rank " + std::to_string(c.rank) + " local " + std::to_string(static_cast<int>(c.local));
    StudyRun run;
    write_study(run.rdir);
    run.merge_in(c.local);
    ASSERT_EQ(run.compute(3).exit_code, 0) << what;
    const std::string lost = run.rdir + "study_" + std::to_string(c.rank) + ".assoc.csv";
    ASSERT_EQ(std::remove(lost.c_str()), 0) << what;
    // Rank 0's adjustment file goes with it: its rerun writes both again.
    if (c.rank == 0) {
      ASSERT_EQ(std::remove((run.rdir + "study.adj.dat").c_str()), 0) << what;
    }
    std::vector<std::string> expected = testing::list_dir(run.rdir);
    expected.push_back("study.mlog.txt");
    std::sort(expected.begin(), expected.end());

    EXPECT_EQ(run.merge().exit_code, 255) << what;
    const std::string log = read_text(run.rdir + "study.mlog.txt");
    EXPECT_NE(log.find("\nNumprocs=3\nFailed Ranks=" + std::to_string(c.rank) + " \n"), std::string::npos)
        << what << "\n" << log;
    EXPECT_EQ(testing::list_dir(run.rdir), expected) << what;
    EXPECT_TRUE(testing::list_dir(run.ldir).empty()) << what;

    const auto rerun = run.compute(1, "--missed-rank " + std::to_string(c.rank) + " --missed-procs 3");
    ASSERT_EQ(rerun.exit_code, 0) << what << "\n" << rerun.output;
    EXPECT_EQ(read_text(lost).substr(0, 4), c.rank == 2 ? "3\n9\n" : "3\n7\n") << what;
    const auto merge = run.merge();
    ASSERT_EQ(merge.exit_code, 0) << what << "\n" << merge.output;
    EXPECT_EQ(read_bytes(run.table_path()), read_bytes(golden_path())) << what;
    // The log of the failed merge does not stay beside the table.
    EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"}) << what;
    EXPECT_TRUE(testing::list_dir(run.ldir).empty()) << what;
  }
}

// A process count that no run of the suite can have, or that the rank files
// do not agree on, ends the merge at once: no log of millions of ranks, no
// table, nothing deleted.
TEST(AllelicTestProgram, UntrustworthyProcessCountEndsTheMergeAtOnce) {
  struct Case {
    int rank;
    const char* first_line;
  };
  const Case cases[] = {{0, "3000000"}, {0, "-3"}, {2, "4"}, {1, "0"}, {0, "99999999999999999999"}};
  for (const Case& c : cases) {
    StudyRun run;
    write_study(run.rdir);
    ASSERT_EQ(run.compute(3).exit_code, 0);
    const std::string path = run.rdir + "study_" + std::to_string(c.rank) + ".assoc.csv";
    std::string text = read_text(path);
    testing::write_text(path, c.first_line + text.substr(text.find('\n')));
    const std::vector<std::string> before = testing::list_dir(run.rdir);
    EXPECT_EQ(run.merge().exit_code, 255) << c.first_line;
    EXPECT_EQ(testing::list_dir(run.rdir), before) << c.first_line;
    EXPECT_TRUE(testing::list_dir(run.ldir).empty()) << c.first_line;
  }
}

TEST(AllelicTestProgram, ComputeRefusals) {
  struct Case {
    const char* what;
    Flaw flaw;
    int np;
    std::string extra;
  };
  const Case cases[] = {
      {"permutation table with one column too many", Flaw::ExtraPermutationColumn, 2, ""},
      {"donor index equal to the sample count", Flaw::DonorOutOfRange, 2, ""},
      {"genotype file with a person more than the samples", Flaw::ExtraGenotypePerson, 2, ""},
      {"a counted option more", Flaw::None, 1, "--ldir /tmp/"},
  };
  for (const Case& c : cases) {
    StudyRun run;
    write_study(run.rdir, c.flaw);
    const auto result = run.compute(c.np, c.extra);
    EXPECT_EQ(result.exit_code, 255) << c.what << "\n" << result.output;
    EXPECT_FALSE(file_exists(run.rdir + "study_0.assoc.csv")) << c.what;
    EXPECT_FALSE(file_exists(run.rdir + "study.adj.dat")) << c.what;
  }
}

// Keys of the sorted column as the publication reads them: "NA" is 1.
std::vector<double> column_keys(const std::string& table, int column) {
  std::vector<double> keys;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int k = 0; k <= column; ++k) std::getline(fields, field, ',');
    keys.push_back(field == "NA" ? 1.0 : std::atof(field.c_str()));
  }
  return keys;
}

TEST(AllelicTestProgram, MergeRulesAndSortColumn) {
  StudyRun run;
  write_study(run.rdir);
  ASSERT_EQ(run.compute(2).exit_code, 0);
  EXPECT_EQ(run.merge(2).exit_code, 255);
  EXPECT_EQ(run.merge(1, "--bmap " + run.rdir + "study.bmap.dat").exit_code, 255);
  // A sort column that differs in letter case is not found: the table stays
  // local and the work files stay shared. An interval level above 1 is not
  // taken: the columns stay L95 and U95.
  EXPECT_EQ(run.merge(1, "--sort-by chisq --ci 1.5").exit_code, 255);
  const std::string unsorted = read_text(run.ldir + "study.assoc.csv");
  EXPECT_EQ(unsorted.substr(0, unsorted.find('\n')), "CHR,BP,SNP,F_A,F_U,OR,L95,U95,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
  EXPECT_FALSE(file_exists(run.table_path()));
  for (const auto& f : kWorkFiles) EXPECT_TRUE(file_exists(run.rdir + f)) << f;

  ASSERT_EQ(run.merge(1, "--ci 0.57 --sort-by CHISQ").exit_code, 0);
  const std::string table = read_text(run.table_path());
  EXPECT_EQ(table.substr(0, table.find('\n') + 1),
            "CHR,BP,SNP,F_A,F_U,OR,L56,U56,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
  const auto keys = column_keys(table, 8);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kMarkers));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace gwas::association
