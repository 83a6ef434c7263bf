/*
 * Checks the steps a permutation run passes through, from the donor table to the final table. Row
 * blocks are split over ranks, each rank counts exceedances and writes its own file, and the merge
 * sums those files into empirical p-values, or logs the ranks it could not use. The tests work on
 * real files in a temporary local and shared directory. Expected file texts are written out in
 * full, so the text layout that compute and merge share is pinned here. Most counts are small
 * enough to be worked by hand.
 */
#include "association/run_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/settings.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

// A run with the id "study" in two fresh directories. File names are appended to rdir and ldir
// with no separator, so both strings must end in a slash.
struct RunDirs {
  testing::TempDir dir;
  common::RunSettings s{};
  std::string ldir, rdir;
  RunDirs() {
    common::init_run_settings(s);
    ldir = dir.make_dir("local");
    rdir = dir.make_dir("shared");
    // EXPECT and not ASSERT: a fatal gtest assertion returns from its function and cannot be used
    // in a constructor.
    EXPECT_TRUE(common::set_text_field(s.ldir, ldir));
    EXPECT_TRUE(common::set_text_field(s.rdir, rdir));
    EXPECT_TRUE(common::set_text_field(s.id, "study"));
  }
  std::string shared(const std::string& name) const { return rdir + name; }
};

TEST(PermutationBlock, FloorSharesWithTheRemainderOnTheLastRank) {
  struct Case {
    int64_t rows;
    int procs;
    std::vector<std::pair<int64_t, int64_t>> blocks;
  };
  // The share is rows / procs rounded down: 10 rows on 4 ranks give 2 each, and the last rank runs
  // on to row 10. With fewer rows than ranks the share is 0, so the early ranks get empty blocks
  // and the last one takes everything.
  const Case cases[] = {
      {10, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 10}}},
      {3, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 3}}},
      {7, 3, {{0, 2}, {2, 4}, {4, 7}}},
      {5, 1, {{0, 5}}},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < c.procs; ++r) {
      const PermutationBlock b = permutation_block(c.rows, c.procs, r);
      EXPECT_EQ(b.start, c.blocks[static_cast<std::size_t>(r)].first) << c.rows << "/" << c.procs << " rank " << r;
      EXPECT_EQ(b.end, c.blocks[static_cast<std::size_t>(r)].second) << c.rows << "/" << c.procs << " rank " << r;
    }
  }
}

// Builds a table file in memory: rows, columns, then the donors row by row, each a 32-bit integer
// with its lowest byte first. The donor count is not compared with the header, which lets the
// tests build files whose header does not fit their content.
std::vector<uint8_t> table_bytes(int32_t rows, int32_t columns, const std::vector<int32_t>& donors) {
  std::vector<uint8_t> out;
  auto put = [&out](int32_t v) {
    // The cast to unsigned comes before the shift so that negative values give their two's
    // complement bytes: -1 becomes four bytes of 0xFF.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
  };
  put(rows);
  put(columns);
  for (int32_t d : donors) put(d);
  return out;
}

TEST(PermutationTableFile, ReadsRowsAndRefusesWhatCouldLeadOutOfTheSamples) {
  testing::TempDir dir;
  const std::string path = dir.file("p.perm.dat");
  // Donor 2 is the largest that three columns allow, so this table touches the upper limit without
  // crossing it.
  testing::write_bytes(path, table_bytes(2, 3, {2, 0, 1, 0, 1, 2}));
  const auto t = read_permutation_table(path);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rows, 2);
  EXPECT_EQ(t->columns, 3);
  // Row 1 begins at the fourth donor, so its element 2 is the sixth value written.
  EXPECT_EQ(t->row(1)[2], 2);
  EXPECT_EQ(t->row(0)[0], 2);

  struct Refused {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> short_file = table_bytes(2, 3, {2, 0, 1, 0, 1, 2});
  // The full file has 8 header bytes and 24 donor bytes. Dropping one leaves the last donor with
  // three of its four bytes.
  short_file.pop_back();
  const Refused refused[] = {
      {"donor equal to the sample count", table_bytes(1, 3, {0, 3, 1})},
      {"negative donor", table_bytes(1, 3, {0, -1, 1})},
      {"one value short", short_file},
      {"no rows", table_bytes(0, 3, {})},
      {"negative columns", table_bytes(2, -3, {})},
      {"a header promising more than the file holds", table_bytes(1000000, 1000, {0})},
      {"no header", {1, 0}},
  };
  for (const Refused& r : refused) {
    // Each case overwrites the same path, so a refusal comes from the content and not from a file
    // that cannot be opened; that case follows the loop.
    testing::write_bytes(path, r.bytes);
    EXPECT_FALSE(read_permutation_table(path).has_value()) << r.what;
  }
  EXPECT_FALSE(read_permutation_table(dir.file("absent")).has_value());
}

// Both vectors must have one entry per marker. The constructor takes its size from the first, and
// the moves then replace both arrays.
ExceedanceCounts counts_of(std::vector<int32_t> exceed, std::vector<int32_t> max_exceed) {
  ExceedanceCounts c(exceed.size());
  c.exceed_count = std::move(exceed);
  c.max_exceed_count = std::move(max_exceed);
  return c;
}

TEST(RankCounts, WriteMovesTheFileAndMergeAddsEveryRank) {
  RunDirs run;
  // The numbers after the suffix are the rank, the process count and the permutations that this
  // rank ran.
  ASSERT_EQ(write_rank_counts(run.s, ".assoc.csv", 0, 3, 2, counts_of({1, 0}, {2, 1})), 1);
  ASSERT_EQ(write_rank_counts(run.s, ".assoc.csv", 1, 3, 2, counts_of({0, 2}, {1, 2})), 1);
  ASSERT_EQ(write_rank_counts(run.s, ".assoc.csv", 2, 3, 4, counts_of({4, 0}, {4, 3})), 1);
  // First the process count, then the rank's permutations, then one line per marker with its own
  // count and its maximum count.
  EXPECT_EQ(testing::read_text(run.shared("study_2.assoc.csv")), "3\n4\n4,4\n0,3\n");
  EXPECT_TRUE(testing::list_dir(run.ldir).empty());

  EXPECT_EQ(discover_process_count(run.s, ".assoc.csv"), 3);
  const auto merged = merge_rank_counts(run.s, ".assoc.csv", 3, 2);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->complete);
  // 2 + 2 + 4 permutations. Marker 0 sums to 1 + 0 + 4 = 5 and 2 + 1 + 4 = 7, marker 1 to 0 + 2 +
  // 0 = 2 and 1 + 2 + 3 = 6.
  EXPECT_EQ(merged->total, 8);
  EXPECT_EQ(merged->counts.exceed_count, (std::vector<int32_t>{5, 2}));
  EXPECT_EQ(merged->counts.max_exceed_count, (std::vector<int32_t>{7, 6}));
  // The local copies are gone, the shared files stay.
  EXPECT_TRUE(testing::list_dir(run.ldir).empty());
  EXPECT_TRUE(testing::file_exists(run.shared("study_0.assoc.csv")));
}

TEST(RankCounts, MissingOrInconsistentRanksAreFailedNotAddedInPart) {
  struct Case {
    const char* what;
    std::string rank1;  // text of rank 1's file; empty: no file
  };
  const Case cases[] = {
      {"missing", ""},
      {"lacks the last marker", "2\n3\n1,1\n"},
      {"written by a run of another process count", "4\n3\n1,1\n0,0\n"},
      {"counts of more markers", "2\n3\n1,1\n0,0\n1,1\n"},
      {"a count beyond its permutations", "2\n3\n4,1\n0,0\n"},
      {"not a number", "2\n3\n1,x\n0,0\n"},
  };
  for (const Case& c : cases) {
    RunDirs run;
    // Rank 0 is sound in every case, so the failure flag has to land on rank 1 alone.
    testing::write_text(run.shared("study_0.assoc.csv"), "2\n3\n1,2\n3,3\n");
    if (!c.rank1.empty()) testing::write_text(run.shared("study_1.assoc.csv"), c.rank1);
    const auto merged = merge_rank_counts(run.s, ".assoc.csv", 2, 2);
    // A bad rank does not make the merge return nothing: the result is there, with complete false
    // and one flag per rank, which is what a log of failed ranks needs.
    ASSERT_TRUE(merged.has_value()) << c.what;
    EXPECT_FALSE(merged->complete) << c.what;
    EXPECT_EQ(merged->failed, (std::vector<uint8_t>{0, 1})) << c.what;
    EXPECT_TRUE(testing::list_dir(run.ldir).empty()) << c.what;
  }
  RunDirs fine;
  // Carriage returns and an empty line at the end are tolerated, so a rank file with Windows line
  // ends still counts.
  testing::write_text(fine.shared("study_0.assoc.csv"), "1\n3\r\n1,2\r\n3,3\r\n\n");
  const auto merged = merge_rank_counts(fine.s, ".assoc.csv", 1, 2);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->complete);
  EXPECT_EQ(merged->total, 3);
}

// The shared directory as local directory, however it is written: the rank
// files are read in place and stay.
TEST(RankCounts, SharedDirectoryAsLocalDirectoryKeepsTheFiles) {
  RunDirs run;
  ASSERT_EQ(::symlink(run.rdir.c_str(), run.dir.file("link").c_str()), 0);
  // Four spellings of one directory: the same text, a "./" tail, a detour through "..", and a
  // symbolic link. Comparing the strings would recognise only the first; with the others, removing
  // the "local copy" would delete the shared rank file itself.
  for (const std::string& ldir : {run.rdir, run.rdir + "./", run.dir.path + "local/../shared/", run.dir.file("link/")}) {
    ASSERT_TRUE(common::set_text_field(run.s.ldir, ldir));
    testing::write_text(run.shared("study_0.assoc.csv"), "1\n2\n1,2\n");
    const auto merged = merge_rank_counts(run.s, ".assoc.csv", 1, 1);
    ASSERT_TRUE(merged.has_value()) << ldir;
    EXPECT_TRUE(merged->complete) << ldir;
    EXPECT_EQ(merged->counts.max_exceed_count, std::vector<int32_t>{2}) << ldir;
    EXPECT_EQ(testing::read_text(run.shared("study_0.assoc.csv")), "1\n2\n1,2\n") << ldir;
  }
}

// Marker j's statistic is the phenotype that sample j receives, so the
// counts of a block can be worked by hand from the table rows.
TEST(ComputeProtocol, RunsTheRanksBlockWithDonorPhenotypes) {
  std::vector<common::SampleRecord> samples(3);
  const double phenotypes[] = {1.0, 2.0, 3.0};
  for (int i = 0; i < 3; ++i) samples[static_cast<std::size_t>(i)].phenotype = phenotypes[i];
  set_self_sources(samples);
  PermutationTable table;
  table.rows = 5;
  table.columns = 3;
  table.donors = {2, 1, 0,  // rank 0's rows 0 and 1
                  1, 2, 0,
                  0, 1, 2,  // rank 1 (the last) takes rows 2 to 4
                  2, 0, 1,
                  1, 1, 1};
  // Reads the phenotype through source, so the value follows whichever donor the sample currently
  // has. The adjust record is optional: a null pointer means that only the statistic is wanted.
  auto statistic = [&samples](int32_t j, AdjustRecord* adjust) {
    const double x = samples[static_cast<std::size_t>(samples[static_cast<std::size_t>(j)].source)].phenotype;
    if (adjust != nullptr) adjust->statistic = x;
    return x;
  };
  RunDirs run;
  const MarkerStatistics engine = per_sample_statistics(samples, 3, statistic);
  // Rank 1 of 2 gets rows 2 to 4, since 5 / 2 = 2 and the last rank takes the remainder. A
  // permuted value equal to the observed one counts: marker 1 observes 2 and receives 2, 1 and 2,
  // hence a count of 2.
  ASSERT_TRUE(run_compute_protocol(run.s, ".assoc.csv", 1, 2, table, engine));
  // Rows 2-4 give sample phenotypes (1,2,3), (3,1,2), (2,2,2) against the
  // observed (1,2,3); their maxima are 3, 3 and 2.
  EXPECT_EQ(testing::read_text(run.shared("study_1.assoc.csv")), "2\n3\n3,3\n2,3\n1,2\n");
  // The adjust file belongs to rank 0, as the second half of the test shows; rank 1 must not leave
  // one.
  EXPECT_FALSE(testing::file_exists(run.shared("study.adj.dat")));

  // Rows 0-1 give (3,2,1) and (2,3,1), both with maximum 3.
  set_self_sources(samples);
  ASSERT_TRUE(run_compute_protocol(run.s, ".assoc.csv", 0, 2, table, engine));
  EXPECT_EQ(testing::read_text(run.shared("study_0.assoc.csv")), "2\n2\n2,2\n2,2\n0,2\n");
  EXPECT_TRUE(testing::file_exists(run.shared("study.adj.dat")));
}

// The same study through a tiled engine, in tiles of two markers and
// batches of two rows, gives the same rank files as the per-sample one.
TEST(ComputeProtocol, TiledEngineCountsAsThePerSampleOne) {
  const double phenotypes[] = {1.0, 2.0, 3.0};
  PermutationTable table;
  table.rows = 5;
  table.columns = 3;
  table.donors = {2, 1, 0, 1, 2, 0, 0, 1, 2, 2, 0, 1, 1, 1, 1};
  // What the engine keeps per permutation: here just a pointer into the table's donors, so the
  // table has to outlive the call.
  struct Donors {
    const int32_t* row = nullptr;
  };
  // Three markers in tiles of two leave a last tile of one, and rank 1's three rows in batches of
  // two leave a last batch of one, so both short ends are exercised.
  const MarkerStatistics engine = plane_engine<Donors>(
      3, 2, 2, [](const int32_t* row, Donors& d) { d.row = row; },
      [&](std::span<const Donors> batch, int32_t first, int32_t end, std::span<double> out) {
        const std::size_t width = static_cast<std::size_t>(end - first);
        for (std::size_t b = 0; b < batch.size(); ++b) {
          for (int32_t j = first; j < end; ++j) {
            // A Donors object without a row stands for the observed data: each sample is then its
            // own donor.
            const int32_t donor = batch[b].row != nullptr ? batch[b].row[j] : j;
            // One stretch of tile width per batch entry, with markers counted from the start of
            // the tile. In the tile [2, 3) the width is 1, so entry 1 writes marker 2 to out[1].
            out[b * width + static_cast<std::size_t>(j - first)] = phenotypes[donor];
          }
        }
      },
      record_finite_statistics);
  RunDirs run;
  ASSERT_TRUE(run_compute_protocol(run.s, ".assoc.csv", 1, 2, table, engine));
  EXPECT_EQ(testing::read_text(run.shared("study_1.assoc.csv")), "2\n3\n3,3\n2,3\n1,2\n");
  ASSERT_TRUE(run_compute_protocol(run.s, ".assoc.csv", 0, 2, table, engine));
  EXPECT_EQ(testing::read_text(run.shared("study_0.assoc.csv")), "2\n2\n2,2\n2,2\n0,2\n");
}

// The count is believed only when every rank file found among ranks 0..9,
// and then among 0..P-1, states the same count in 1..65536; a file that
// states no number is a damaged rank, left for the merge to name.
TEST(ProcessCount, AgreedByEveryRankFileFoundAndAtMost65536) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> files;  // rank, first line
    // 0 when the probe finds no file, -1 when the counts found are out of range or disagree,
    // otherwise the agreed count.
    int expected;
  };
  const Case cases[] = {
      {"no file", {}, 0},
      {"one file", {{1, "12"}}, 12},
      {"all agree", {{0, "3"}, {1, "3"}, {2, "3\r"}}, 3},
      {"largest count", {{4, "65536"}}, 65536},
      {"above the largest", {{0, "65537"}}, -1},
      {"corrupt count", {{0, "3"}, {1, "3000000"}}, -1},
      {"too long for any count", {{0, "99999999999999999999"}}, -1},
      {"zero", {{0, "0"}, {1, "2"}}, -1},
      {"negative", {{0, "-2"}, {1, "2"}}, -1},
      {"disagree", {{0, "3"}, {2, "4"}}, -1},
      {"a rank beyond the probe disagrees", {{0, "12"}, {11, "13"}}, -1},
      {"a rank beyond the run is not read", {{0, "12"}, {12, "13"}}, 12},
      {"damaged first line", {{0, "abc"}, {1, "2"}}, 2},
      {"empty file", {{0, ""}, {1, "2"}}, 2},
      {"only beyond the probe", {{10, "12"}}, 0},
  };
  for (const Case& c : cases) {
    RunDirs run;
    for (const auto& [rank, line] : c.files) {
      // The text after the first line is a mere filler: finding the process count must not depend
      // on the rest of the file.
      testing::write_text(run.shared("study_" + std::to_string(rank) + ".assoc.csv"),
                          line.empty() ? "" : line + "\n0\n");
    }
    EXPECT_EQ(discover_process_count(run.s, ".assoc.csv"), c.expected) << c.what;
  }
}

TEST(MergeLog, NamesEveryFailedRank) {
  RunDirs run;
  // One flag per rank, so the set positions 2 and 5 are the numbers the log must list.
  const std::vector<uint8_t> failed = {0, 0, 1, 0, 0, 1};
  ASSERT_EQ(write_merge_log(run.s, 6, failed), 1);
  const std::string log = testing::read_text(run.shared("study.mlog.txt"));
  // "Dated=" and the 24 characters of a ctime text ("Thu Dec 31 09:44:52 2026") with its newline.
  ASSERT_GT(log.size(), 31u) << log;
  EXPECT_EQ(log.substr(0, 6), "Dated=") << log;
  // The time itself changes from run to run, so only its fixed layout is tested: the blank after
  // the weekday and the colon after the hour.
  EXPECT_EQ(log[6 + 3], ' ') << log;
  EXPECT_EQ(log[6 + 13], ':') << log;
  EXPECT_EQ(log.substr(6 + 24), "\nNumprocs=6\nFailed Ranks=2 5 \n") << log;
  EXPECT_FALSE(testing::file_exists(run.ldir + "study.mlog.txt"));
}

// Two ranks ran 3 and 4 permutations: EMP = (summed count + 1) / (7 + 1).
TEST(MergeProtocol, EmpiricalPValuesFromTheSummedCountsThenPublishAndDelete) {
  RunDirs run;
  // Passed where the merge must stop before it has any counts to write a table from.
  const TableWriter unused = [](std::FILE*, std::span<const double>, std::span<const double>,
                                std::span<const AdjustRecord>) { return true; };
  // No rank file tells the process count: no table, and a log that says so.
  EXPECT_FALSE(run_merge_protocol(run.s, ".assoc.csv", 2, unused));
  EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.mlog.txt"});
  EXPECT_NE(testing::read_text(run.shared("study.mlog.txt")).find("\nNumprocs=unknown\nFailed Ranks=all\n"),
            std::string::npos);
  // Marker 0 sums to 0 + 2 = 2 and 1 + 4 = 5, marker 1 to 3 + 0 = 3 and 3 + 4 = 7. With the added
  // one over 8 this gives 3/8 and 4/8 for EMP1, 6/8 and 8/8 for EMP2.
  testing::write_text(run.shared("study_0.assoc.csv"), "2\n3\n0,1\n3,3\n");
  testing::write_text(run.shared("study_1.assoc.csv"), "2\n4\n2,4\n0,4\n");
  for (const char* f : {"study.bmap.dat", "study.perm.dat", "study.sped.dat", "study.samples.dat"}) {
    // A single letter is enough, because the merge deletes these files at the end without reading
    // them as data.
    testing::write_text(run.shared(f), "x");
  }
  auto records = alloc_adjust_records(2);
  ASSERT_TRUE(common::set_text_field(run.s.adjust_path, run.shared("study.adj.dat")));
  ASSERT_EQ(write_adjust_file(records, run.s), 1);

  std::vector<double> seen1, seen2;
  const TableWriter writer = [&](std::FILE* f, std::span<const double> emp1, std::span<const double> emp2,
                                 std::span<const AdjustRecord> adjust) {
    // Assigned and not appended, because the writer may run in the refused merge as well as in the
    // good one.
    seen1.assign(emp1.begin(), emp1.end());
    seen2.assign(emp2.begin(), emp2.end());
    std::fputs("SNP,EMP1\n", f);
    for (std::size_t j = 0; j < emp1.size(); ++j) std::fprintf(f, "m%zu,%g\n", j, emp1[j]);
    return adjust.size() == 2;
  };
  // A sort column the header lacks publishes nothing and deletes nothing.
  ASSERT_TRUE(common::set_text_field(run.s.sort_by, "P"));
  // The refused merge must leave its inputs in place, since the next call repeats the merge from
  // the same rank files.
  EXPECT_FALSE(run_merge_protocol(run.s, ".assoc.csv", 2, writer));
  EXPECT_TRUE(testing::file_exists(run.shared("study_0.assoc.csv")));
  EXPECT_TRUE(testing::file_exists(run.shared("study.adj.dat")));

  ASSERT_TRUE(common::set_text_field(run.s.sort_by, "EMP1"));
  ASSERT_TRUE(run_merge_protocol(run.s, ".assoc.csv", 2, writer));
  // Exact comparison is sound here because eighths have an exact binary form.
  EXPECT_EQ(seen1, (std::vector<double>{3.0 / 8.0, 4.0 / 8.0}));
  EXPECT_EQ(seen2, (std::vector<double>{6.0 / 8.0, 8.0 / 8.0}));
  EXPECT_EQ(testing::read_text(run.shared("study.assoc.csv")), "SNP,EMP1\nm0,0.375\nm1,0.5\n");
  // The log left by the first failed merge is gone too; only the finished table remains.
  EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"});
}

TEST(RunFiles, DeletionTakesRankFilesTheSevenWorkFilesAndAStaleLog) {
  RunDirs run;
  const std::vector<std::string> gone = {"study_0.assoc.csv", "study_1.assoc.csv", "study.bmap.dat",
                                         "study.perm.dat",    "study.ptd.dat",     "study.sped.dat",
                                         "study.rseed.dat",   "study.samples.dat", "study.adj.dat",
                                         "study.mlog.txt"};
  // Near misses that must survive: another run id, the finished table, a different extension, and
  // rank 2, which lies outside a run of two processes.
  const std::vector<std::string> kept = {"other.bmap.dat", "study.assoc.csv", "study.rseed.txt", "study_2.assoc.csv"};
  for (const auto& f : gone) testing::write_text(run.shared(f), "x");
  for (const auto& f : kept) testing::write_text(run.shared(f), "x");
  EXPECT_EQ(delete_run_files(run.s, ".assoc.csv", 2), 1);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::list_dir(run.rdir), expected);
  // A process count of 0 gives 0, the failure value, in place of 1.
  EXPECT_EQ(delete_run_files(run.s, ".assoc.csv", 0), 0);
}

}  // namespace
}  // namespace gwas::association
