#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace gwas::testing {
namespace {

const std::vector<std::string> kSuffixes = {".bmap.dat", ".bped.dat", ".ff.dat", ".pm.dat", ".summary.txt"};

struct ImportRun {
  TempDir dir;
  std::string local = dir.make_dir("L");
  std::string shared = dir.make_dir("R");

  CommandResult import(int np, const std::string& ped, const std::string& options) {
    return run_mpi(np, "genoimport",
                   "--map " + test_data_path("import/study.map") + " --ped " + ped + " " + options + " --ldir " + local +
                       " --rdir " + shared);
  }
};

TEST(Genoimport, WritesTheFiveFilesByteExact) {
  // The same run through the long options and through the short ones (and
  // a "-v" that is consumed and ignored).
  for (const char* id_option : {"--id study", "-i study -v ignored"}) {
    SCOPED_TRACE(id_option);
    ImportRun run;
    const CommandResult r = run.import(1, test_data_path("import/study.ped"), id_option);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> expected;
    for (const std::string& sfx : kSuffixes) {
      expected.push_back("study" + sfx);
      EXPECT_TRUE(matches_golden(test_data_path("import/golden/study" + sfx), read_bytes(run.shared + "study" + sfx)))
          << sfx;
    }
    EXPECT_EQ(list_dir(run.shared), expected);
    EXPECT_TRUE(list_dir(run.local).empty());  // staged copies deleted, outputs moved
  }
}

TEST(Genoimport, FailedRunsLeaveNoImportFile) {
  TempDir fixtures;
  // One genotype token short on the last person.
  std::string ped = read_text(test_data_path("import/study.ped"));
  ped = ped.substr(0, ped.size() - 2) + "\n";
  write_text(fixtures.file("short.ped"), ped);

  const struct {
    const char* what;
    int np;
    std::string ped;
    std::string options;
    bool reads_inputs;
  } cases[] = {
      // Refused before the options are parsed: no parser message either.
      {"two processes", 2, test_data_path("import/study.ped"), "--id study --bogus", false},
      {"four counted options", 1, test_data_path("import/study.ped"), "", false},
      {"genotype count off by one", 1, fixtures.file("short.ped"), "--id study", true},
      {"missing PED file", 1, fixtures.file("absent.ped"), "--id study", true},
      // 78 characters fit the id field, but not with the "_0" of the local names.
      {"id without room for the rank", 1, test_data_path("import/study.ped"), "--id " + std::string(78, 'i'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImportRun run;
    const CommandResult r = run.import(c.np, c.ped, c.options);
    EXPECT_EQ(r.exit_code, 255) << r.output;
    EXPECT_TRUE(list_dir(run.shared).empty());
    if (c.np > 1) {
      EXPECT_EQ(r.output.find("unrecognized"), std::string::npos) << r.output;
    }
    if (!c.reads_inputs) {
      EXPECT_TRUE(list_dir(run.local).empty());
    }
  }
}

// An import that fails after it has published some of its files removes
// them again: no ".bmap.dat", ".ff.dat" or ".pm.dat" stands without its
// ".bped.dat".
TEST(Genoimport, FailureAfterPublishingRemovesWhatItPublished) {
  ImportRun run;
  // The genotype matrix is the last file written: a directory under its
  // local name makes that write fail.
  ASSERT_EQ(run_command("mkdir " + run.local + "study_0.bped.dat").exit_code, 0);
  const CommandResult r = run.import(1, test_data_path("import/study.ped"), "--id study");
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_TRUE(list_dir(run.shared).empty());
  EXPECT_EQ(list_dir(run.local), std::vector<std::string>{"study_0.bped.dat"});
}

}  // namespace
}  // namespace gwas::testing
