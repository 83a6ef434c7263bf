// Runs the real allelictestperm under mpirun: rank count files against the
// per-sample engine fed with the same draws, repeatable tables, a lost rank
// and its rerun, and the refused runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "association/allelic.h"
#include "association/run_protocol.h"
#include "common/binary_io.h"
#include "common/chromosomes.h"
#include "common/random.h"
#include "common/records.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

using testing::file_exists;
using testing::read_bytes;
using testing::read_text;

// Every sample list has this length. make_study can give the genotype matrix another width, but
// expected_rank_file unpacks with kSamples and so needs a study of the default width.
constexpr int32_t kSamples = 120;
constexpr int32_t kMarkers = 30;
// Indexed by rank in expected_rank_file. A run may not have more processes than seeds, so the
// four-process run below needs all four.
const std::vector<uint32_t> kSeeds = {12345u, 777u, 31337u, 4242u};

// markers and the rows of genotypes share one index j. The columns of genotypes are matched to
// samples by position.
struct Study {
  std::vector<common::SampleRecord> samples;
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
};

// Excluded samples, both sexes, X/Y/MT markers, missing genotypes and a
// monomorphic marker.
Study make_study(int32_t persons = kSamples) {
  // The fixed seed makes every call with the same persons return the same study, which lets tests
  // compare runs made in separate directories. Adding or removing a draw anywhere below changes
  // everything drawn after it.
  std::mt19937 rng(24680u);
  Study st;
  st.samples.resize(kSamples);
  for (auto& s : st.samples) {
    // The reset leaves the case flag unset. Only the phenotype carries case status, and
    // set_case_flags derives the flag from it.
    s = {};
    s.missing = rng() % 20 == 0 ? 1 : 0;
    s.male = rng() % 2 == 0 ? 1 : 0;
    s.phenotype = rng() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
  }
  st.markers.resize(kMarkers);
  // The width is persons, not kSamples, so that a caller can build a genotype file that does not
  // fit its sample list.
  st.genotypes = common::make_packed_matrix(kMarkers, persons);
  for (int32_t j = 0; j < kMarkers; ++j) {
    common::MarkerRecord& m = st.markers[static_cast<std::size_t>(j)];
    m = {};
    std::snprintf(m.name, sizeof m.name, "rs%d", 500 + j);
    m.position = 900 * j + 3;
    // Markers 9, 19 and 29 get 23, marker 13 gets 24 and marker 17 gets 26. The others follow 1 +
    // j % 22, so marker 21 is on 22 and marker 22 is back on 1: the map is not sorted by
    // chromosome.
    m.chromosome = static_cast<int16_t>(j % 10 == 9 ? 23 : j == 13 ? 24 : j == 17 ? 26 : 1 + j % 22);
    m.flag_a = m.flag_b = 1;
    m.allele1[0] = 'C';
    m.allele2[0] = 'T';
    // The chance of allele 1 in percent, from 10 to 89, drawn once per marker and used for both
    // alleles of each person.
    const uint32_t freq = 10 + rng() % 80;
    for (int32_t i = 0; i < persons; ++i) {
      const bool first1 = rng() % 100 < freq, second1 = rng() % 100 < freq;
      uint8_t code = first1 && second1 ? common::kPackedHom1 : first1 || second1 ? common::kPackedHet : common::kPackedHom2;
      // Overwriting the code after the draws keeps the random stream the same for the later
      // markers. The missing draw comes afterwards, so the monomorphic marker still has missing
      // calls.
      if (j == 5) code = common::kPackedHom2;
      if (rng() % 40 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
    }
  }
  return st;
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on and
// fails again at its first run.
void write_study(const std::string& rdir, const Study& st, const std::vector<uint32_t>& seeds = kSeeds) {
  ASSERT_TRUE(common::write_marker_records(rdir + "study.bmap.dat", st.markers));
  ASSERT_TRUE(common::write_sample_records(rdir + "study.samples.dat", st.samples));
  ASSERT_TRUE(common::write_packed_genotype_file(rdir + "study.sped.dat", st.genotypes));
  ASSERT_TRUE(common::write_random_seeds(rdir + "study.rseed.dat", seeds));
}

// The bytes rank r's file must hold, from the per-sample engine on unpacked
// rows and the rank's own draws of the generator.
std::vector<uint8_t> expected_rank_file(const Study& st, int procs, int rank, int64_t start, int64_t end) {
  common::ChromosomeTable table;
  EXPECT_EQ(common::init_human_chromosomes(table), 1);
  auto samples = st.samples;
  common::set_case_flags(samples);
  set_self_sources(samples);
  const auto rows = unpack_genotype_rows(st.genotypes.data, kMarkers, kSamples, st.genotypes.row_bytes);
  EXPECT_TRUE(rows.has_value());
  // The lambda holds samples by reference, so the same call gives the observed statistic now and a
  // permuted one once set_donor_sources has changed the sources.
  const auto statistic = [&](int32_t j) {
    const AllelicFlags f = allelic_flags(table, st.markers[static_cast<std::size_t>(j)].chromosome);
    return test_allelic_unpacked(f.x_flag, f.haploid_flag, rows->row(j), samples, nullptr, nullptr, 0, 0, 0, nullptr);
  };
  std::vector<double> observed(kMarkers), permuted(kMarkers);
  // This must come before the permutation loop, while each sample is still its own source.
  for (int32_t j = 0; j < kMarkers; ++j) observed[static_cast<std::size_t>(j)] = statistic(j);
  ExceedanceCounts counts(kMarkers);
  // The generator is shared state and starts afresh from the rank's own seed. A rank does not skip
  // the draws of earlier blocks: for block 4-6, rank 2 makes the first three draws of its own
  // stream.
  common::seed_random_generator(kSeeds[static_cast<std::size_t>(rank)]);
  std::vector<int32_t> v(kSamples);
  for (int64_t k = start; k < end; ++k) {
    common::random_permutation(v.data(), kSamples);
    set_donor_sources(samples, v.data());
    for (int32_t j = 0; j < kMarkers; ++j) permuted[static_cast<std::size_t>(j)] = statistic(j);
    // Each permutation adds to the same counts, so what is stored is a sum over the block.
    update_exceedance_counts(permuted, observed, counts);
  }
  // The layout is the process count, the number of permutations in this block, then two counts per
  // marker in map order: 2 + 2 * 30 = 62 integers.
  common::Bytes out;
  common::put_i32(out, procs);
  common::put_i32(out, static_cast<int32_t>(end - start));
  for (std::size_t j = 0; j < counts.size(); ++j) {
    common::put_i32(out, counts.exceed_count[j]);
    common::put_i32(out, counts.max_exceed_count[j]);
  }
  return out;
}

// One isolated run with its own directories. dir must stay declared first, because the
// initialisers of ldir and rdir use it. File names are appended straight to rdir, so the path from
// make_dir has to end in a separator.
struct StudyRun {
  testing::TempDir dir;
  std::string ldir = dir.make_dir("local");
  std::string rdir = dir.make_dir("shared");

  std::string compute_args() const {
    return "--bmap " + rdir + "study.bmap.dat --samples " + rdir + "study.samples.dat --sped " + rdir +
           "study.sped.dat --id study --rdir " + rdir + " --ldir " + ldir;
  }
  testing::CommandResult compute(int np, const std::string& extra) const {
    return testing::run_mpi(np, "allelictestperm", compute_args() + " " + extra);
  }
  // The merge gets no marker, sample or genotype path, only the id and the two directories.
  testing::CommandResult merge(int np = 1) const {
    return testing::run_mpi(np, "allelictestperm", "--merge --id study --rdir " + rdir + " --ldir " + ldir);
  }
  std::string rank_file(int r) const { return rdir + "study_" + std::to_string(r) + ".abc.dat"; }
  std::string table_path() const { return rdir + "study.assoc.csv"; }
};

TEST(AllelicTestPermProgram, RankFilesHoldTheCountsOfTheirOwnDraws) {
  const Study st = make_study();
  StudyRun run;
  write_study(run.rdir, st);
  // 7 permutations on 3 processes: blocks 0-1, 2-3 and 4-6.
  const auto compute = run.compute(3, "--nperm 7 --perm ignored.perm.dat");
  ASSERT_EQ(compute.exit_code, 0) << compute.output;
  // Half-open ranges: 7 / 3 = 2 permutations per rank, and the last rank takes the one left over.
  const int64_t blocks[3][2] = {{0, 2}, {2, 4}, {4, 7}};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(read_bytes(run.rank_file(r)), expected_rank_file(st, 3, r, blocks[r][0], blocks[r][1])) << "rank " << r;
  }
  // Process 0 owns two permutations, so its counter stops at 2. Rank 2 owns three, so a 3 in the
  // output would show that another rank also reports.
  EXPECT_NE(compute.output.find("Permutation: 1\rPermutation: 2\r"), std::string::npos) << compute.output;
  EXPECT_EQ(compute.output.find("Permutation: 3"), std::string::npos) << "only process 0 reports";
  EXPECT_TRUE(file_exists(run.rdir + "study.adj.dat"));
}

TEST(AllelicTestPermProgram, SameSeedsAndProcessCountGiveTheSameTable) {
  const Study st = make_study();
  std::vector<uint8_t> tables[2];
  for (auto& table : tables) {
    StudyRun run;
    write_study(run.rdir, st);
    const auto compute = run.compute(3, "--nperm 40");
    ASSERT_EQ(compute.exit_code, 0) << compute.output;
    const auto merge = run.merge();
    ASSERT_EQ(merge.exit_code, 0) << merge.output;
    // A successful merge removes the inputs, the rank files and the adjustment file, leaving the
    // table alone.
    EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"});
    table = read_bytes(run.table_path());
  }
  EXPECT_EQ(tables[0], tables[1]);
  const std::string text(tables[0].begin(), tables[0].end());
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "CHR,BP,SNP,F_A,F_U,OR,L95,U95,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kMarkers + 1);
}

// The merge reads the rank files in the shared directory: a lost one fails
// it, is named and nothing is deleted; its rerun restores the table.
// The merge reads no seed: the process count comes from the rank files.
TEST(AllelicTestPermProgram, MergeNeedsNoSeedFile) {
  StudyRun run;
  write_study(run.rdir, make_study());
  ASSERT_EQ(run.compute(2, "--nperm 10").exit_code, 0);
  ASSERT_EQ(std::remove((run.rdir + "study.rseed.dat").c_str()), 0);
  const auto merge = run.merge();
  ASSERT_EQ(merge.exit_code, 0) << merge.output;
  EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"});
}

TEST(AllelicTestPermProgram, LostRankIsLoggedAndItsRerunRestoresTheTable) {
  const Study st = make_study();
  StudyRun whole;
  write_study(whole.rdir, st);
  ASSERT_EQ(whole.compute(3, "--nperm 25").exit_code, 0);
  ASSERT_EQ(whole.merge().exit_code, 0);

  // Rank 0 is the one that also writes the adjustment file. Rank 2 is the last and has the longer
  // block: 25 permutations split into 8, 8 and 9.
  for (int rank : {0, 2}) {
    StudyRun lost;
    write_study(lost.rdir, st);
    ASSERT_EQ(lost.compute(3, "--nperm 25").exit_code, 0);
    const auto rank_bytes = read_bytes(lost.rank_file(rank));
    ASSERT_EQ(std::remove(lost.rank_file(rank).c_str()), 0);
    // Rank 0's adjustment file goes with it: its rerun writes both again.
    if (rank == 0) {
      ASSERT_EQ(std::remove((lost.rdir + "study.adj.dat").c_str()), 0);
    }
    // The failed merge may add its log and nothing else. The list is sorted again because the
    // comparison is element by element.
    std::vector<std::string> expected = testing::list_dir(lost.rdir);
    expected.push_back("study.mlog.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lost.merge().exit_code, 255) << rank;
    const std::string log = read_text(lost.rdir + "study.mlog.txt");
    EXPECT_NE(log.find("\nNumprocs=3\nFailed Ranks=" + std::to_string(rank) + " \n"), std::string::npos) << log;
    EXPECT_EQ(testing::list_dir(lost.rdir), expected) << rank;

    // --nperm stays the total of the whole run, since the block is worked out from it together
    // with the rank and the old process count. The rebuilt file must also state 3 processes,
    // though only one ran.
    const auto rerun = lost.compute(1, "--nperm 25 --missed-rank " + std::to_string(rank) + " --missed-procs 3");
    ASSERT_EQ(rerun.exit_code, 0) << rerun.output;
    EXPECT_EQ(read_bytes(lost.rank_file(rank)), rank_bytes) << rank;
    ASSERT_EQ(lost.merge().exit_code, 0) << rank;
    EXPECT_EQ(read_bytes(lost.table_path()), read_bytes(whole.table_path())) << rank;
    EXPECT_EQ(testing::list_dir(lost.rdir), std::vector<std::string>{"study.assoc.csv"}) << rank;
  }
}

// Rank files that do not agree on the process count (a rank of an earlier
// run on four processes left beside a run on two), or that state a count no
// run can have, end the merge at once: no table, no log, nothing deleted.
TEST(AllelicTestPermProgram, RankFilesThatDisagreeOnTheProcessCountEndTheMerge) {
  const Study st = make_study();
  StudyRun run;
  write_study(run.rdir, st);
  ASSERT_EQ(run.compute(4, "--nperm 12").exit_code, 0);
  const auto stale = read_bytes(run.rank_file(1));
  // Ranks 2 and 3 are removed by hand because the two-process run overwrites only ranks 0 and 1.
  ASSERT_EQ(std::remove(run.rank_file(2).c_str()), 0);
  ASSERT_EQ(std::remove(run.rank_file(3).c_str()), 0);
  ASSERT_EQ(run.compute(2, "--nperm 12").exit_code, 0);
  const auto good = read_bytes(run.rank_file(1));
  testing::write_bytes(run.rank_file(1), stale);  // rank 1 of the 2-process run lost, 4-process one left
  const std::vector<std::string> before = testing::list_dir(run.rdir);
  EXPECT_EQ(run.merge().exit_code, 255);
  EXPECT_EQ(testing::list_dir(run.rdir), before);

  auto corrupt = good;
  // Least significant byte first this is 0x77359400, written over the first integer of the file,
  // the process count.
  corrupt[0] = 0x00, corrupt[1] = 0x94, corrupt[2] = 0x35, corrupt[3] = 0x77;  // 2,000,000,000
  testing::write_bytes(run.rank_file(1), corrupt);
  EXPECT_EQ(run.merge().exit_code, 255);
  EXPECT_EQ(testing::list_dir(run.rdir), before);

  // Putting the good bytes back is enough for a full merge, which shows that the two failed ones
  // left everything else usable.
  testing::write_bytes(run.rank_file(1), good);
  EXPECT_EQ(run.merge().exit_code, 0);
  EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"});
}

TEST(AllelicTestPermProgram, RefusedRuns) {
  struct Case {
    const char* what;
    int np;
    std::string extra;
    // Columns of the genotype file; the sample list keeps kSamples entries in every case.
    int32_t persons;
    std::vector<uint32_t> seeds;
  };
  const Case cases[] = {
      {"negative nperm", 1, "--nperm -5", kSamples, kSeeds},
      {"nperm beyond int32", 1, "--nperm 99999999999", kSamples, kSeeds},
      {"more processes than seeds", 3, "--nperm 6", kSamples, {1u, 2u}},
      {"genotype file with a person more than the samples", 1, "--nperm 6", kSamples + 1, kSeeds},
  };
  for (const Case& c : cases) {
    StudyRun run;
    write_study(run.rdir, make_study(c.persons), c.seeds);
    const auto result = run.compute(c.np, c.extra);
    EXPECT_EQ(result.exit_code, 255) << c.what << "\n" << result.output;
    // Every rank is checked, since a refusal has to stop all processes before one of them writes.
    for (int r = 0; r < c.np; ++r) EXPECT_FALSE(file_exists(run.rank_file(r))) << c.what;
    EXPECT_FALSE(file_exists(run.rdir + "study.adj.dat")) << c.what;
  }
}

TEST(AllelicTestPermProgram, MergeRefusals) {
  StudyRun run;
  write_study(run.rdir, make_study());
  // No rank file at all: a log that says so.
  EXPECT_EQ(run.merge().exit_code, 255);
  EXPECT_NE(read_text(run.rdir + "study.mlog.txt").find("\nNumprocs=unknown\nFailed Ranks=all\n"),
            std::string::npos);
  // The log of the failed merge is still in the directory and does not hinder the compute run.
  ASSERT_EQ(run.compute(2, "--nperm 4").exit_code, 0);
  // The rank files are complete here, so the second process is the only reason for the refusal,
  // and the files must survive it.
  EXPECT_EQ(run.merge(2).exit_code, 255);
  EXPECT_FALSE(file_exists(run.table_path()));
  EXPECT_TRUE(file_exists(run.rank_file(0)));
  EXPECT_TRUE(file_exists(run.rank_file(1)));
}

}  // namespace
}  // namespace gwas::association
