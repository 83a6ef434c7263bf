// The road of a stratified study with the built programs: import, quality
// control (mode 1 on three processes, mode 2), stratabuild on the study's
// site column, then stratatest compute runs on 1, 3 and 4 processes and
// their merges; a lost rank and its rerun; the refused inputs. The
// empirical p-values are recounted here from the run's own permutation
// table with a plain per-sample statistic.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "association/run_protocol.h"
#include "common/records.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

using testing::CommandResult;
using testing::file_exists;
using testing::read_bytes;
using testing::read_text;
using testing::TempDir;

// An exit status keeps only eight bits, so a program that ends with -1 is seen as 255.
constexpr int kRefused = 255;
constexpr int kPersons = 240;
constexpr int kMarkers = 300;
// Divisible by neither 3 nor 4, so the last rank's block is longer: 13, 13 and 15 rows on three
// processes.
constexpr int kPermutations = 41;

// Single quotes keep the shell from splitting or expanding a path; the path itself must hold no
// single quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// The work files of the run id "cc" that stratatest reads, kept aside once
// so that every run starts from the same bytes.
const std::vector<std::string> kWorkFiles = {"cc.bmap.dat", "cc.samples.dat", "cc.sped.dat", "cc.perm.dat",
                                             "cc.sol.dat",  "cc.ptd.dat",     "cc.rseed.dat"};

// Runs the costly preparation once for the whole suite and keeps its results in dir_. The members
// are static because gtest builds a new fixture object for each test. Tests must treat dir_ as
// read-only and work on a StudyRun copy.
class StratifiedRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    failure_ = new std::string();
    const std::string study = dir_->file("study");
    const std::string ldir = dir_->make_dir("prep/local");
    const std::string rdir = dir_->make_dir("prep/shared");
    const std::string dirs = " --ldir " + quote(ldir) + " --rdir " + quote(rdir);
    // Keeps the first failure only and tells whether to go on. The command is an argument and has
    // already run when step is entered, so it is the early return after each call that stops the
    // later stages.
    auto step = [&](const std::string& what, const CommandResult& r) {
      if (failure_->empty() && r.exit_code != 0) *failure_ = what + " exited " + std::to_string(r.exit_code) + "\n" + r.output;
      return failure_->empty();
    };
    // The fixed seed gives every run of the suite the same study.
    const CommandResult made = testing::run_command(std::string(MAKE_STUDY_PATH) + " --persons " +
                                                    std::to_string(kPersons) + " --markers " + std::to_string(kMarkers) +
                                                    " --seed 11 --out " + quote(study));
    if (!step("make_study", made)) return;
    if (!step("genoimport", testing::run_mpi(1, "genoimport",
                                             "--ped " + quote(study + ".ped") + " --map " + quote(study + ".map") +
                                                 " --id cc" + dirs)))
      return;
    // Both modes share these options. The permutation count has to match the one given to
    // stratabuild below, as the tests expect blocks of 41 rows from either table.
    const std::string qc = " --id cc --bmap " + quote(rdir + "cc.bmap.dat") + " --bped " + quote(rdir + "cc.bped.dat") +
                           " --missingness " + quote(rdir + "cc.pm.dat") + " --founders " + quote(rdir + "cc.ff.dat") +
                           " --phe " + quote(study + ".phe") + " --pheno-name cc --row-major s --mind 0.1 --geno 0.1" +
                           " --maf 0.01 --hwe 0.0001 --nperm " + std::to_string(kPermutations) + " --seed 42" + dirs;
    // Mode 1 comes first and leaves its results in the shared directory for mode 2, which runs as
    // a single process.
    if (!step("genoqc mode 1", testing::run_mpi(3, "genoqc", qc + " --mode 1"))) return;
    if (!step("genoqc mode 2", testing::run_mpi(1, "genoqc", qc + " --mode 2"))) return;
    // The plain table of quality control, before stratabuild replaces it.
    testing::write_bytes(dir_->file("plain.perm.dat"), read_bytes(rdir + "cc.perm.dat"));
    if (!step("stratabuild", testing::run_serial("stratabuild", "--id cc --covar " + quote(study + ".phe") +
                                                                     " --covar-name site --include-missing --nperm " +
                                                                     std::to_string(kPermutations) + dirs)))
      return;
    // Copied out of the preparation directories, because a successful merge deletes work files and
    // each test needs them again.
    for (const std::string& f : kWorkFiles) {
      if (!file_exists(rdir + f)) {
        *failure_ = f + " was not left in the shared directory";
        return;
      }
      testing::write_bytes(dir_->file(f), read_bytes(rdir + f));
    }
  }
  static void TearDownTestSuite() {
    delete failure_;
    delete dir_;
  }
  // A fatal failure in SetUp skips the test body, so a broken preparation shows its own message in
  // each test instead of misleading errors further on.
  void SetUp() override { ASSERT_EQ(*failure_, ""); }

  static TempDir* dir_;
  static std::string* failure_;
};

TempDir* StratifiedRoad::dir_ = nullptr;
std::string* StratifiedRoad::failure_ = nullptr;

// One run id in fresh directories, its work files copied from the prepared
// ones (with another strata file or permutation table where asked).
struct StudyRun {
  // Must stay the first member: the initialisers of ldir and rdir call it, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  std::string ldir = dir.make_dir("local");
  std::string rdir = dir.make_dir("shared");

  // sol is the text of a strata file, perm the path of a table to copy. An empty string keeps the
  // prepared file.
  StudyRun(const TempDir& prepared, const std::string& sol = "", const std::string& perm = "") {
    for (const std::string& f : kWorkFiles) testing::write_bytes(rdir + f, read_bytes(prepared.file(f)));
    if (!sol.empty()) testing::write_text(rdir + "cc.sol.dat", sol);
    if (!perm.empty()) testing::write_bytes(rdir + "cc.perm.dat", read_bytes(perm));
  }
  // Exactly the eight options that stratatest counts, separated by single blanks. RefusedRuns cuts
  // options out of this string and relies on that form.
  std::string args() const {
    return "--bmap " + rdir + "cc.bmap.dat --samples " + rdir + "cc.samples.dat --sped " + rdir +
           "cc.sped.dat --perm " + rdir + "cc.perm.dat --sol " + rdir + "cc.sol.dat --id cc --rdir " + rdir +
           " --ldir " + ldir;
  }
  // Compute runs may follow one another in the same directories, which is how a single lost rank
  // is redone.
  CommandResult compute(int np, const std::string& extra = "") const {
    return testing::run_mpi(np, "stratatest", args() + " " + extra);
  }
  CommandResult merge(const std::string& extra = "") const {
    return testing::run_mpi(1, "stratatest", args() + " --merge " + extra);
  }
  std::string rank_file(int r) const { return rdir + "cc_" + std::to_string(r) + ".cmh.csv"; }
  std::string table() const { return rdir + "cc.cmh.csv"; }
};

// --- the independent count -------------------------------------------------

struct Study {
  std::vector<common::MarkerRecord> markers;
  std::vector<common::SampleRecord> samples;
  common::PackedGenotypeMatrix genotypes;
  PermutationTable table;
  std::vector<int> stratum;  // per sample, -1 none
};

// Expects a directory whose work files are all present and readable, so it has to be called before
// a merge deletes them.
Study read_study(const std::string& rdir) {
  Study s;
  s.markers = *common::read_marker_records_file(rdir + "cc.bmap.dat");
  s.samples = *common::read_sample_records_file(rdir + "cc.samples.dat");
  s.genotypes = *common::read_packed_genotype_file(rdir + "cc.sped.dat");
  s.table = *read_permutation_table(rdir + "cc.perm.dat");
  std::istringstream sol(read_text(rdir + "cc.sol.dat"));
  std::string line;
  // Stops once every sample has a stratum, and skips lines with fewer than three words. The third
  // word is the level, where -9 means no stratum.
  while (std::getline(sol, line) && s.stratum.size() < s.samples.size()) {
    std::istringstream words(line);
    std::string id, one, level;
    if (!(words >> id >> one >> level)) continue;
    const int v = std::atoi(level.c_str());
    s.stratum.push_back(v == -9 ? -1 : v);
  }
  return s;
}

// The CMH chi-square of one marker when sample i takes the phenotype,
// exclusion and stratum of donors[i]; NaN when it cannot be formed.
double plain_cmh(const Study& s, int64_t marker, const std::vector<int32_t>& donors) {
  // Allele counts per stratum: a and b are the first and second allele in cases, c and d the same
  // in controls. Strata run from 0 to 99.
  double a[100] = {}, b[100] = {}, c[100] = {}, d[100] = {};
  const int code = s.markers[static_cast<std::size_t>(marker)].chromosome;
  for (std::size_t i = 0; i < s.samples.size(); ++i) {
    // Phenotype, exclusion and stratum come from the donor, while genotype and sex stay with
    // sample i. Mixing the two up would still give the right observed value, where each sample is
    // its own donor, and go wrong only under permutation.
    const std::size_t from = static_cast<std::size_t>(donors[i]);
    const common::SampleRecord& donor = s.samples[from];
    const int k = s.stratum[from];
    if (donor.missing != 0 || k < 0) continue;
    const bool is_case = donor.phenotype == 2.0;
    // Codes 24 and 26 count one allele for everybody, code 23 only for males.
    const bool haploid = code == 24 || code == 26 || (code == 23 && s.samples[i].male != 0);
    const uint8_t g = common::get_packed_genotype(s.genotypes.row(marker), static_cast<int64_t>(i));
    // Both stay 0 for a genotype that matches none of the three codes, so a missing call adds
    // nothing to the table.
    double one = 0, two = 0;
    if (g == common::kPackedHom1) one = haploid ? 1 : 2;
    if (g == common::kPackedHet) {
      one = 1;
      two = haploid ? 0 : 1;
    }
    if (g == common::kPackedHom2) two = haploid ? 1 : 2;
    (is_case ? a : c)[k] += one;
    (is_case ? b : d)[k] += two;
  }
  double deviation = 0, variance = 0;
  // Sums deviation and variance over the strata before dividing. One stratum with a = 3, b = 1, c
  // = 1, d = 3 has n = 8 and all margins 4: the deviation is 3 - 16/8 = 1, the variance 256 / (64
  // * 7) = 0.571, and the chi-square 1.75.
  for (int k = 0; k < 100; ++k) {
    const double n1 = a[k] + b[k], n2 = c[k] + d[k], m1 = a[k] + c[k], m2 = b[k] + d[k], n = n1 + n2;
    // The variance divides by n - 1, so a stratum with fewer than two alleles is left out.
    if (n < 2) continue;
    deviation += a[k] - n1 * m1 / n;
    variance += m1 * m2 * n1 * n2 / (n * n * (n - 1.0));
  }
  // The variance is 0 when no stratum has both alleles and both groups, for example for a marker
  // with a single allele.
  return variance == 0.0 ? std::nan("") : deviation * deviation / variance;
}

// The comparison is made on text, so this format must be the table's own. Sixteen decimals already
// exceed the width of 10, so finite numbers carry no leading blanks: 1 prints as
// 1.0000000000000000.
std::string printed(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%10.16f", v);
  return text;
}

struct Expected {
  std::string chisq, emp1, emp2;
};
// Per SNP name: CHISQ and the empirical p-values as the table prints them.
std::map<std::string, Expected> recount(const Study& s) {
  const std::size_t m = s.markers.size(), n = s.samples.size();
  std::vector<int32_t> own(n);
  // The identity row sends the observed data through the same function as the permuted data.
  for (std::size_t i = 0; i < n; ++i) own[i] = static_cast<int32_t>(i);
  std::vector<double> observed(m);
  for (std::size_t j = 0; j < m; ++j) observed[j] = plain_cmh(s, static_cast<int64_t>(j), own);
  std::vector<int> exceed(m, 0), max_exceed(m, 0);
  for (int32_t v = 0; v < s.table.rows; ++v) {
    // Takes one donor per sample, so the table needs as many columns as there are samples.
    const std::vector<int32_t> donors(s.table.row(v), s.table.row(v) + n);
    // Largest finite statistic over all markers in this permutation; statistics that cannot be
    // formed do not take part.
    double largest = 0.0;
    std::vector<double> permuted(m);
    for (std::size_t j = 0; j < m; ++j) {
      permuted[j] = plain_cmh(s, static_cast<int64_t>(j), donors);
      if (std::isfinite(permuted[j]) && permuted[j] > largest) largest = permuted[j];
    }
    for (std::size_t j = 0; j < m; ++j) {
      // A marker without an observed statistic counts every permutation as an exceedance and so
      // ends with a p-value of 42 / 42 = 1. A permuted NaN, on the other hand, fails the
      // comparison and adds nothing.
      const bool always = !std::isfinite(observed[j]);
      exceed[j] += always || permuted[j] >= observed[j];
      max_exceed[j] += always || largest >= observed[j];
    }
  }
  std::map<std::string, Expected> out;
  // 41 permutations plus the observed arrangement: the smallest possible p-value is 1 / 42, never
  // 0.
  const double t = s.table.rows + 1.0;
  for (std::size_t j = 0; j < m; ++j) {
    // The name is a fixed-size field that may be filled to its end without a terminating zero,
    // hence the bounded length.
    const std::string name(s.markers[j].name, strnlen(s.markers[j].name, sizeof s.markers[j].name));
    // Keyed by name, because the table's row order need not be the marker order. This needs marker
    // names that are unique in the study.
    out[name] = {std::isfinite(observed[j]) ? printed(observed[j]) : "NA", printed((exceed[j] + 1) / t),
                 printed((max_exceed[j] + 1) / t)};
  }
  return out;
}

// Plain split at commas with the header as row 0; quoting is not understood, and an empty last
// cell yields no field.
std::vector<std::vector<std::string>> rows_of(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

// The table's CHISQ, EMP1 and EMP2 against the recount, row by row.
void expect_recount(const std::string& csv, const Study& study) {
  const auto expected = recount(study);
  const auto rows = rows_of(csv);
  // The header and one row for each marker: a marker whose statistic is NA still has its row.
  ASSERT_EQ(rows.size(), study.markers.size() + 1);
  int emp1_below_one = 0;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), 15u);
    // Field 2 is the SNP name, 3 CHISQ, 10 EMP1 and 11 EMP2. A name unknown to the recount makes
    // at() throw, which fails the test.
    const Expected& e = expected.at(rows[r][2]);
    EXPECT_EQ(rows[r][3], e.chisq) << rows[r][2];
    EXPECT_EQ(rows[r][10], e.emp1) << rows[r][2];
    EXPECT_EQ(rows[r][11], e.emp2) << rows[r][2];
    emp1_below_one += e.emp1 != printed(1.0);
  }
  // Guards against an empty agreement: if every p-value were 1, equal columns would prove little
  // about the counting.
  EXPECT_GT(emp1_below_one, 0);
}

// --- the tests -------------------------------------------------------------

TEST_F(StratifiedRoad, TablesDoNotDependOnTheProcessCountAndMatchTheRecount) {
  // The table of the single process run, which the runs on 3 and 4 processes must match byte for
  // byte.
  std::vector<uint8_t> first;
  for (int np : {1, 3, 4}) {
    // Fresh copies in each round, because the merge removes the work files it was given.
    StudyRun run(*dir_);
    const CommandResult compute = run.compute(np);
    ASSERT_EQ(compute.exit_code, 0) << np << "\n" << compute.output;
    for (int r = 0; r < np; ++r) EXPECT_TRUE(file_exists(run.rank_file(r))) << np << " rank " << r;
    // 41 permutations on 4 processes: 10, 10, 10 and the last 11.
    if (np == 4) {
      EXPECT_EQ(read_text(run.rank_file(3)).substr(0, 5), "4\n11\n");
    }
    const CommandResult merge = run.merge();
    ASSERT_EQ(merge.exit_code, 0) << merge.output;
    // The rank files and work files are gone; the strata file stays.
    EXPECT_EQ(testing::list_dir(run.rdir), (std::vector<std::string>{"cc.cmh.csv", "cc.sol.dat"}));
    EXPECT_TRUE(testing::list_dir(run.ldir).empty());
    const std::vector<uint8_t> table = read_bytes(run.table());
    if (first.empty()) {
      first = table;
      const std::string text(table.begin(), table.end());
      EXPECT_EQ(text.substr(0, text.find('\n') + 1),
                "CHR,BP,SNP,CHISQ,P,OR,L95,U95,CHISQ_BD,P_BD,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
      // Reads the prepared files, since this run's own copies are already deleted. They hold the
      // same bytes.
      expect_recount(text, read_study(dir_->path));
    } else {
      EXPECT_EQ(table, first) << np << " processes";
    }
  }
}

TEST_F(StratifiedRoad, PlainPermutationsCarryTheStratumAndItsExclusion) {
  // Every fourth sample without a stratum: it leaves the test, and so does
  // every sample it donates its phenotype to in the plain table.
  std::istringstream in(read_text(dir_->file("cc.sol.dat")));
  std::string line, sol;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i % 4 == 1) line = line.substr(0, line.rfind(' ')) + " -9";
    sol += line + "\n";
  }
  StudyRun run(*dir_, sol, dir_->file("plain.perm.dat"));
  // Has to come before the merge, which deletes the permutation table and the other files needed
  // for the recount.
  const Study study = read_study(run.rdir);
  ASSERT_EQ(run.compute(2).exit_code, 0);
  // The interval columns are then named L56 and U56: 0.57 times 100 comes to just under 57 in
  // double arithmetic, and cutting off the fraction leaves 56.
  ASSERT_EQ(run.merge("--ci 0.57").exit_code, 0);
  const std::string text = read_text(run.table());
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "CHR,BP,SNP,CHISQ,P,OR,L56,U56,CHISQ_BD,P_BD,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
  expect_recount(text, study);
}

TEST_F(StratifiedRoad, LostRankIsLoggedAndRedoneAlone) {
  // The undisturbed run whose table the repaired one has to equal.
  StudyRun whole(*dir_);
  ASSERT_EQ(whole.compute(1).exit_code, 0);
  ASSERT_EQ(whole.merge().exit_code, 0);

  StudyRun run(*dir_);
  ASSERT_EQ(run.compute(3).exit_code, 0);
  ASSERT_EQ(std::remove(run.rank_file(1).c_str()), 0);
  // The files of ranks 0 and 2 still state three processes, which is how the merge can tell that
  // rank 1 is lost.
  EXPECT_EQ(run.merge().exit_code, kRefused);
  const std::string log = read_text(run.rdir + "cc.mlog.txt");
  EXPECT_EQ(log.substr(0, 6), "Dated=");
  EXPECT_NE(log.find("\nNumprocs=3\nFailed Ranks=1 \n"), std::string::npos) << log;
  EXPECT_FALSE(file_exists(run.table()));
  // All inputs and the other ranks' results must survive the refused merge, or the lost block
  // could not be redone alone. The adjust file counts among them, since rank 0 does not run again.
  for (const std::string& f : kWorkFiles) EXPECT_TRUE(file_exists(run.rdir + f)) << f;
  EXPECT_TRUE(file_exists(run.rdir + "cc.adj.dat"));
  EXPECT_TRUE(file_exists(run.rank_file(0)));
  EXPECT_TRUE(file_exists(run.rank_file(2)));

  // A single process takes the place of rank 1 of 3. Its block is 41 / 3 = 13 rows, not the whole
  // table, and the file states 3 processes so that it agrees with the others.
  const CommandResult rerun = run.compute(1, "--missed-rank 1 --missed-procs 3");
  ASSERT_EQ(rerun.exit_code, 0) << rerun.output;
  EXPECT_EQ(read_text(run.rank_file(1)).substr(0, 5), "3\n13\n");
  ASSERT_EQ(run.merge().exit_code, 0);
  EXPECT_EQ(read_bytes(run.table()), read_bytes(whole.table()));
}

TEST_F(StratifiedRoad, RefusedRuns) {
  const std::string sol = read_text(dir_->file("cc.sol.dat"));
  auto every_line = [&](const std::string& level) {
    std::istringstream in(sol);
    std::string line, out;
    while (std::getline(in, line)) out += line.substr(0, line.rfind(' ')) + " " + level + "\n";
    return out;
  };
  // Changes the level of one line, counted from 0, and leaves the other lines as they are.
  auto with_line = [&](int at, const std::string& level) {
    std::istringstream in(sol);
    std::string line, out;
    for (int i = 0; std::getline(in, line); ++i) out += (i == at ? line.substr(0, line.rfind(' ')) + " " + level : line) + "\n";
    return out;
  };
  // Drops the last line. The search starts before the final newline, so it finds the end of the
  // line before it.
  const std::string short_sol = sol.substr(0, sol.rfind('\n', sol.size() - 2) + 1);
  // Removes one option and its value from a command line.
  auto without = [](std::string args, const std::string& option) {
    // The blank after the name keeps a longer option with the same beginning from matching. The
    // option must be present in args.
    const std::size_t at = args.find(option + " ");
    const std::size_t end = args.find(' ', at + option.size() + 1);
    return args.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  };
  struct Case {
    const char* what;
    std::string sol;
    std::string extra;
    std::string drop;  // an option left out
  };
  // An empty sol keeps the prepared strata file. Levels 0 to 99 are valid, and -9 is the only
  // negative one with a meaning, so 100 and -2 are refused. The ninth option is a second --sol.
  const Case compute_cases[] = {
      {"every sample in stratum 0", every_line("0"), "", ""},
      {"a stratum of 100", with_line(3, "100"), "", ""},
      {"a stratum of -2", with_line(3, "-2"), "", ""},
      {"one strata line too few", short_sol, "", ""},
      {"a ci that is no number", "", "--ci 0.9x", ""},
      {"seven counted options", "", "", "--perm"},
      {"nine counted options", "", "--sol /nowhere", ""},
  };
  // Refused runs are started as singletons: mpirun takes seconds to wind
  // down a failed job.
  for (const Case& c : compute_cases) {
    StudyRun run(*dir_, c.sol);
    const std::string args = (c.drop.empty() ? run.args() : without(run.args(), c.drop)) + " " + c.extra;
    const CommandResult r = testing::run_serial("stratatest", args);
    EXPECT_EQ(r.exit_code, kRefused) << c.what << "\n" << r.output;
    // The refusal has to come before any output: a rank file or adjust file left behind could be
    // picked up by a later merge.
    EXPECT_FALSE(file_exists(run.rank_file(0))) << c.what;
    EXPECT_FALSE(file_exists(run.rdir + "cc.adj.dat")) << c.what;
  }

  // A merge needs the same eight options (perm too, unread), one process
  // and every strata line; a refused merge writes no log and keeps the files.
  StudyRun run(*dir_);
  // An interval of 0.3 does not stop a compute run; the value is ignored here as in the merge
  // below.
  ASSERT_EQ(run.compute(2, "--ci 0.3").exit_code, 0);
  EXPECT_EQ(testing::run_serial("stratatest", without(run.args(), "--perm") + " --merge").exit_code, kRefused);
  EXPECT_EQ(testing::run_mpi(2, "stratatest", run.args() + " --merge").exit_code, kRefused);
  // Shortened only after the compute run, so that the merge itself has to notice the missing line.
  testing::write_text(run.rdir + "cc.sol.dat", short_sol);
  EXPECT_EQ(testing::run_serial("stratatest", run.args() + " --merge").exit_code, kRefused);
  EXPECT_FALSE(file_exists(run.table()));
  EXPECT_FALSE(file_exists(run.rdir + "cc.mlog.txt"));
  // The refused merges must leave both rank files, because the last merge of this test is built
  // from them.
  EXPECT_TRUE(file_exists(run.rank_file(0)));
  EXPECT_TRUE(file_exists(run.rank_file(1)));
  // With the strata back the merge goes through; a ci of 0.3 was ignored.
  testing::write_text(run.rdir + "cc.sol.dat", sol);
  ASSERT_EQ(run.merge("--ci 0.3 --sort-by P").exit_code, 0);
  const std::string text = read_text(run.table());
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "CHR,BP,SNP,CHISQ,P,OR,L95,U95,CHISQ_BD,P_BD,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
}

}  // namespace
}  // namespace gwas::association
