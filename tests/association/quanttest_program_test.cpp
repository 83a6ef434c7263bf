// Runs the real quanttest under mpirun: the table against a direct
// least-squares fit, compute runs on several process counts, a lost rank,
// and the refused inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "association/run_protocol.h"
#include "common/records.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

using testing::file_exists;
using testing::read_bytes;
using testing::read_text;

constexpr int32_t kSamples = 120;
constexpr int32_t kMarkers = 30;
// With 17 permutations the smallest empirical p the table test accepts is 1/18, so a change here
// must be carried into that bound.
constexpr int32_t kPermutations = 17;
// Every called genotype of this marker is heterozygous, so x is constant and no slope exists. Its
// index is not a multiple of 3, so it adds nothing to the phenotypes either.
constexpr int32_t kMonomorphic = 7;

// Each value other than None puts one input file at odds with the sample or marker count of the
// rest, by a single column, index, person or marker.
enum class Flaw { None, ExtraPermutationColumn, DonorOutOfRange, ExtraGenotypePerson, ExtraMapMarker };

// The data as written to disk, kept so that expected values can be computed without reading the
// files back.
struct Study {
  std::vector<common::SampleRecord> samples;
  common::PackedGenotypeMatrix genotypes;
};

// Normal phenotypes with an effect of the allele-1 count at some markers;
// a few samples carry the missing code -9 with their missing flag set.
Study write_study(const std::string& rdir, Flaw flaw = Flaw::None) {
  // The fixed seed makes every call with the same flaw write the same study. The tests compare
  // tables of separate runs byte for byte and depend on this.
  std::mt19937 rng(24680u);
  std::normal_distribution<double> noise(10.0, 2.0);
  Study st;
  st.samples.resize(kSamples);
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng() % 15 == 0 ? 1 : 0;
    s.male = rng() % 2 == 0 ? 1 : 0;
    // Rounding to 1/64 keeps the phenotypes exact in binary, for example 10.13 becomes 648/64 =
    // 10.125, and the effects of 0.25 added below stay on that grid.
    s.phenotype = s.missing != 0 ? -9.0 : std::round(noise(rng) * 64.0) / 64.0;
    s.stratum = -1;
  }
  const int32_t map_markers = flaw == Flaw::ExtraMapMarker ? kMarkers + 1 : kMarkers;
  std::vector<common::MarkerRecord> markers(static_cast<std::size_t>(map_markers));
  for (int32_t j = 0; j < map_markers; ++j) {
    common::MarkerRecord& m = markers[static_cast<std::size_t>(j)];
    m = {};
    std::snprintf(m.name, sizeof m.name, "rs%d", 500 + j);
    m.position = 2000 * j + 3;
    // Markers 9, 19 and 29 go on 23 and the others cycle through 1 to 22, so map order is not
    // chromosome order: marker 9 is on 23 and marker 10 on 11.
    m.chromosome = static_cast<int16_t>(j % 10 == 9 ? 23 : 1 + j % 22);
    m.flag_a = m.flag_b = 1;
    m.allele1[0] = 'C';
    m.allele2[0] = 'T';
  }
  const int32_t persons = flaw == Flaw::ExtraGenotypePerson ? kSamples + 1 : kSamples;
  st.genotypes = common::make_packed_matrix(kMarkers, persons);
  for (int32_t j = 0; j < kMarkers; ++j) {
    // Allele 1 has a frequency of 15 to 84 percent, drawn once per marker. At 40 percent about 16
    // percent of the persons are allele-1 homozygotes and 48 percent heterozygotes.
    const uint32_t freq = 15 + rng() % 70;
    for (int32_t i = 0; i < persons; ++i) {
      const bool first1 = rng() % 100 < freq, second1 = rng() % 100 < freq;
      uint8_t code = first1 && second1 ? common::kPackedHom1 : first1 || second1 ? common::kPackedHet : common::kPackedHom2;
      // The override comes after the two draws, so it does not shift the random stream, and before
      // the missing calls, so this marker loses some calls like any other.
      if (j == kMonomorphic) code = common::kPackedHet;
      if (rng() % 40 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
      // Every third marker moves the phenotype.
      if (j % 3 == 0 && i < kSamples && st.samples[static_cast<std::size_t>(i)].missing == 0) {
        // A missing call has a negative count, so the test for x > 0 leaves it without effect
        // along with genotypes that carry no allele 1.
        const int x = common::allele1_count(code);
        if (x > 0) st.samples[static_cast<std::size_t>(i)].phenotype += 0.25 * x;
      }
    }
  }
  PermutationTable table;
  table.rows = kPermutations;
  table.columns = flaw == Flaw::ExtraPermutationColumn ? kSamples + 1 : kSamples;
  for (int32_t k = 0; k < kPermutations; ++k) {
    std::vector<int32_t> row(static_cast<std::size_t>(table.columns));
    for (int32_t i = 0; i < table.columns; ++i) row[static_cast<std::size_t>(i)] = i;
    // A Fisher-Yates shuffle: position i swaps with one of 0 to i, itself included, so each row
    // stays a permutation in which every donor occurs once.
    for (int32_t i = table.columns - 1; i > 0; --i) {
      std::swap(row[static_cast<std::size_t>(i)], row[rng() % (static_cast<uint32_t>(i) + 1)]);
    }
    table.donors.insert(table.donors.end(), row.begin(), row.end());
  }
  // Entry 9 lies in the first row. Valid donors are 0 to 119, so 120 is the smallest index out of
  // range.
  if (flaw == Flaw::DonorOutOfRange) table.donors[9] = kSamples;
  // The files are written last because the marker loop above still changes the phenotypes. EXPECT
  // is used since ASSERT cannot return from a function with a result.
  EXPECT_TRUE(common::write_marker_records(rdir + "study.bmap.dat", markers));
  EXPECT_TRUE(common::write_sample_records(rdir + "study.samples.dat", st.samples));
  EXPECT_TRUE(common::write_packed_genotype_file(rdir + "study.sped.dat", st.genotypes));
  EXPECT_TRUE(write_permutation_table(rdir + "study.perm.dat", table));
  return st;
}

// One study in its own temporary directory. The members initialise in the order declared, so dir
// must stay ahead of the paths made from it, and ldir ahead of merge_ldir.
struct StudyRun {
  testing::TempDir dir;
  std::string ldir = dir.make_dir("local");
  std::string rdir = dir.make_dir("shared");
  // The merge's local directory: its own, or the shared one written
  // relative to dir, so that the rank files are read in place.
  std::string merge_ldir = ldir;

  std::string compute_args() const {
    return "--bmap " + rdir + "study.bmap.dat --samples " + rdir + "study.samples.dat --sped " + rdir +
           "study.sped.dat --perm " + rdir + "study.perm.dat --id study --rdir " + rdir + " --ldir " + ldir;
  }
  testing::CommandResult compute(int np, const std::string& extra = "") const {
    return testing::run_mpi(np, "quanttest", compute_args() + " " + extra);
  }
  // Runs with dir.path as working directory, which is what lets a relative merge_ldir such as
  // ./shared/ reach rdir.
  testing::CommandResult merge(const std::string& extra = "") const {
    return testing::run_mpi_in(dir.path, 1, "quanttest",
                               "--merge --id study --rdir " + rdir + " --ldir " + merge_ldir + " " + extra);
  }
  std::string table_path() const { return rdir + "study.assoc.csv"; }
};

// Empty fields are kept, so "a,,b" gives three and an empty line gives one; the check for 14
// columns therefore counts commas exactly.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Slope of the least-squares line through the used samples, from the
// normal equations.
struct Fit {
  int n = 0;
  double beta = 0.0;
};
// Slope from centred sums: x = 0, 1, 2 with y = 1, 2, 3 gives (8 - 3 * 6 / 3) / (5 - 3 * 3 / 3) =
// 1. The divisor is 0 when all x are equal, so callers must not use beta for kMonomorphic.
Fit direct_fit(const Study& st, int32_t j) {
  long double sx = 0, sy = 0, sxx = 0, sxy = 0;
  Fit f;
  for (int32_t i = 0; i < kSamples; ++i) {
    const auto& s = st.samples[static_cast<std::size_t>(i)];
    const int x = common::allele1_count(common::get_packed_genotype(st.genotypes.row(j), i));
    if (s.missing != 0 || x < 0) continue;
    ++f.n;
    sx += x;
    sy += s.phenotype;
    sxx += static_cast<long double>(x) * x;
    sxy += x * static_cast<long double>(s.phenotype);
  }
  const long double n = f.n;
  f.beta = static_cast<double>((sxy - sx * sy / n) / (sxx - sx * sx / n));
  return f;
}

TEST(QuantTestProgram, TableFollowsTheFitAndNotTheProcessCount) {
  std::vector<uint8_t> first;
  for (int np : {1, 3}) {
    StudyRun run;
    const Study st = write_study(run.rdir);
    const auto compute = run.compute(np);
    ASSERT_EQ(compute.exit_code, 0) << compute.output;
    const auto merge = run.merge("--sort-by CHR");
    ASSERT_EQ(merge.exit_code, 0) << merge.output;
    // After the merge only the table is left in rdir. The input files are gone too, so the checks
    // below work from the study in memory.
    EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"});
    EXPECT_TRUE(testing::list_dir(run.ldir).empty());
    const auto table = read_bytes(run.table_path());
    // Only the first process count is checked row by row; the later one has to match its bytes.
    if (!first.empty()) {
      EXPECT_EQ(table, first) << np << " processes";
      continue;
    }
    first = table;
    std::istringstream in(read_text(run.table_path()));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "CHR,BP,SNP,NMISS,BETA,SE,R2,T,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
    int rows = 0;
    while (std::getline(in, line)) {
      ++rows;
      const auto f = split(line);
      ASSERT_EQ(f.size(), 14u) << line;
      // Rows are sorted by chromosome, so the marker comes from its name and not from its place:
      // rs507 is marker 7.
      const int32_t j = std::atoi(f[2].c_str() + 2) - 500;
      ASSERT_TRUE(j >= 0 && j < kMarkers) << line;
      const Fit fit = direct_fit(st, j);
      EXPECT_EQ(std::atoi(f[3].c_str()), fit.n) << line;
      if (j == kMonomorphic) {
        // The match starts at BETA, the first NA column, and runs to the end of the line: five NA
        // for the fit, then 1 for both empirical and all three adjusted values.
        EXPECT_EQ(line.substr(line.find(",NA,")),
                  ",NA,NA,NA,NA,NA,1.000000,1.000000,1.000000,1.000000,1.000000");
        continue;
      }
      EXPECT_NEAR(std::atof(f[4].c_str()), fit.beta, 1e-6) << line;
      // The row's P and the one behind the Bonferroni value come from the
      // same t distribution (29 markers take part).
      const double p = std::atof(f[8].c_str()), bonf = std::atof(f[11].c_str());
      // P is printed with six decimals, and 29 times its rounding error reaches the Bonferroni
      // value, hence the scaled tolerance. A P of 0.01 gives 0.29, and 0.05 is capped at 1.
      EXPECT_NEAR(bonf, std::min(1.0, 29.0 * p), 29.0 * 1e-6) << line;
      const double emp1 = std::atof(f[9].c_str());
      // The bounds fit a p of (r + 1) / (17 + 1), where r permutations reach the observed
      // statistic: r = 0 gives 0.055556 and r = 17 gives 1.
      EXPECT_GE(emp1, 1.0 / 18.0 - 1e-6) << line;
      EXPECT_LE(emp1, 1.0 + 1e-9) << line;
    }
    EXPECT_EQ(rows, kMarkers);
  }
}

// A lost rank fails the merge, which names it and deletes nothing, also
// when it reads the rank files in place; the rerun of that rank restores
// the undisturbed run's table byte for byte.
TEST(QuantTestProgram, LostRankIsLoggedAndRedoneAlone) {
  StudyRun whole;
  write_study(whole.rdir);
  ASSERT_EQ(whole.compute(3).exit_code, 0);
  ASSERT_EQ(whole.merge().exit_code, 0);
  const auto table = read_bytes(whole.table_path());

  // Rank 2 loses just its own table part. Rank 0 also loses study.adj.dat and is merged in place,
  // so its rerun has to bring back both files.
  for (int rank : {2, 0}) {
    StudyRun run;
    write_study(run.rdir);
    if (rank == 0) run.merge_ldir = "./shared/";
    ASSERT_EQ(run.compute(3).exit_code, 0);
    ASSERT_EQ(std::remove((run.rdir + "study_" + std::to_string(rank) + ".assoc.csv").c_str()), 0);
    if (rank == 0) {
      ASSERT_EQ(std::remove((run.rdir + "study.adj.dat").c_str()), 0);
    }
    // Taken after the removal and before the merge, so the later comparison shows that the failed
    // merge added its log and deleted nothing.
    std::vector<std::string> expected = testing::list_dir(run.rdir);
    expected.push_back("study.mlog.txt");
    // The log's name belongs before study_1.assoc.csv, since '.' sorts ahead of '_', and not at
    // the end where it was appended.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run.merge().exit_code, 255);
    const std::string log = read_text(run.rdir + "study.mlog.txt");
    EXPECT_NE(log.find("\nNumprocs=3\nFailed Ranks=" + std::to_string(rank) + " \n"), std::string::npos) << log;
    EXPECT_EQ(testing::list_dir(run.rdir), expected) << rank;
    EXPECT_TRUE(testing::list_dir(run.ldir).empty()) << rank;

    // A single process redoes the share that the lost rank had among three, so both the rank and
    // the old process count must be passed.
    const auto rerun = run.compute(1, "--missed-rank " + std::to_string(rank) + " --missed-procs 3");
    ASSERT_EQ(rerun.exit_code, 0) << rerun.output;
    ASSERT_EQ(run.merge().exit_code, 0) << rank;
    EXPECT_EQ(read_bytes(run.table_path()), table) << rank;
    // The successful merge also clears away the log that the failed one left.
    EXPECT_EQ(testing::list_dir(run.rdir), std::vector<std::string>{"study.assoc.csv"}) << rank;
  }
}

TEST(QuantTestProgram, RefusedInputs) {
  struct Case {
    const char* what;
    Flaw flaw;
    int compute_exit;
  };
  const Case cases[] = {
      {"permutation table with one column too many", Flaw::ExtraPermutationColumn, 255},
      {"donor index equal to the sample count", Flaw::DonorOutOfRange, 255},
      {"genotype file with a person more than the samples", Flaw::ExtraGenotypePerson, 255},
      {"marker map longer than the genotype file (another preparation's)", Flaw::ExtraMapMarker, 255},
  };
  // Refused runs are started without mpirun, as singletons: mpirun takes
  // seconds to wind down a failed job.
  for (const Case& c : cases) {
    StudyRun run;
    write_study(run.rdir, c.flaw);
    const auto result = testing::run_serial("quanttest", run.compute_args());
    EXPECT_EQ(result.exit_code, c.compute_exit) << c.what << "\n" << result.output;
    // A refused run must leave no output behind. A singleton is rank 0, hence the name study_0.
    EXPECT_EQ(file_exists(run.rdir + "study_0.assoc.csv"), c.compute_exit == 0) << c.what;
    EXPECT_EQ(file_exists(run.rdir + "study.adj.dat"), c.compute_exit == 0) << c.what;
    if (c.compute_exit == 0) {
      EXPECT_EQ(testing::run_serial("quanttest", "--merge --id study --rdir " + run.rdir + " --ldir " + run.ldir).exit_code,
                255);
      EXPECT_FALSE(file_exists(run.table_path()));
    }
  }
  // The files of this study are valid, so the refusals below can only come from the arguments.
  StudyRun run;
  write_study(run.rdir);
  EXPECT_EQ(testing::run_serial("quanttest", "").exit_code, 255);
  // rdir is cleared before parsing, so a compute run without it is refused.
  const std::string without_rdir = "--bmap " + run.rdir + "study.bmap.dat --samples " + run.rdir +
                                   "study.samples.dat --sped " + run.rdir + "study.sped.dat --perm " + run.rdir +
                                   "study.perm.dat --id study --ldir " + run.ldir;
  EXPECT_EQ(testing::run_serial("quanttest", without_rdir).exit_code, 255);
  // The second --ldir repeats the same value, so it is the repetition itself that is refused.
  EXPECT_EQ(testing::run_serial("quanttest", run.compute_args() + " --ldir " + run.ldir).exit_code, 255);
}

}  // namespace
}  // namespace gwas::association
