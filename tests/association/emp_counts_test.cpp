// The empirical p-values of the single-marker programs against counts made
// here: every permuted table is recounted sample by sample through its
// donors, its statistic formed with plain formulas, and EMP1 = (R + 1) /
// (N + 1) with R the permutations whose statistic reaches the observed one,
// EMP2 the same with the largest statistic of each permutation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "association/run_protocol.h"
#include "common/random.h"
#include "common/records.h"
#include "tests/association/allelic_study.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

constexpr int32_t kSamples = 120;
constexpr int32_t kMarkers = 30;
// Drawn small and odd: N + 1 is 42, so one count more or less moves a p-value by about 0.024.
constexpr int32_t kPermutations = 41;

// One complete input: donor rows in table index into samples, and genotypes has one row per marker
// and one column per sample.
struct Study {
  std::vector<common::SampleRecord> samples;
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
  PermutationTable table;
};

// Excluded samples, both sexes, markers on X, Y and MT, missing calls, one
// monomorphic marker and one marker that tracks the trait.
Study make_study(bool quantitative) {
  // The fixed seed makes every run see the same study. Each rng() call below feeds the ones after
  // it, so adding, dropping or reordering a draw changes all later data, and with it the counts
  // the thresholds in expect_emp were met with.
  std::mt19937 rng(24680u);
  Study st;
  st.samples.resize(kSamples);
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng() % 15 == 0 ? 1 : 0;
    s.male = rng() % 2 == 0 ? 1 : 0;
    // The quantitative trait runs from 0 to 999 / 37 = 27. Otherwise 2.0 marks a case, drawn with
    // probability 2 in 5, and 1.0 a control.
    s.phenotype = quantitative ? static_cast<double>(rng() % 1000) / 37.0 : rng() % 5 < 2 ? 2.0 : 1.0;
    if (s.missing != 0) s.phenotype = -9.0;
    s.stratum = -1;
  }
  st.markers.resize(kMarkers);
  st.genotypes = common::make_packed_matrix(kMarkers, kSamples);
  for (int32_t j = 0; j < kMarkers; ++j) {
    auto& m = st.markers[static_cast<std::size_t>(j)];
    m = {};
    std::snprintf(m.name, sizeof m.name, "rs%d", 500 + j);
    m.position = 100 * j + 3;
    // The fallback 1 + j % 22 stays within 1 to 22 (j = 22 gives 1 again), so markers 5, 6 and 7
    // are the ones with sex-linked or mitochondrial inheritance rules.
    m.chromosome = static_cast<int16_t>(j == 5 ? 23 : j == 6 ? 24 : j == 7 ? 26 : 1 + j % 22);
    m.flag_a = m.flag_b = 1;
    m.allele1[0] = 'C';
    m.allele2[0] = 'T';
    for (int32_t i = 0; i < kSamples; ++i) {
      const auto& s = st.samples[static_cast<std::size_t>(i)];
      // 13.5 halves the quantitative range: draws of 500 and above pass, since 500 / 37 = 13.51.
      // An excluded sample's -9.0 is never high under either trait.
      const bool high = quantitative ? s.phenotype > 13.5 : s.phenotype == 2.0;
      // Marker 3 alone depends on the trait, with allele 1 at 70 against 20 percent. The others
      // rise from 15 percent at j = 0 to 73 percent at j = 29 whatever the phenotype.
      const uint32_t freq = j == 3 ? (high ? 70u : 20u) : 15u + static_cast<uint32_t>(j) * 2u;
      const bool a = rng() % 100 < freq, b = rng() % 100 < freq;
      uint8_t code = a && b ? common::kPackedHom1 : a || b ? common::kPackedHet : common::kPackedHom2;
      // Marker 9 is forced to one genotype before missing calls are laid over it, so it stays
      // monomorphic yet can still have gaps.
      if (j == 9) code = common::kPackedHom1;
      if (rng() % 40 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
    }
  }
  // The donors are stored row after row, rows * columns entries in all; row k starts at k *
  // kSamples.
  st.table.rows = kPermutations;
  st.table.columns = kSamples;
  for (int32_t k = 0; k < kPermutations; ++k) {
    // Each row begins as the identity and is shuffled, so it names every sample exactly once and
    // permutes phenotypes without repeating any.
    std::vector<int32_t> row(kSamples);
    for (int32_t i = 0; i < kSamples; ++i) row[static_cast<std::size_t>(i)] = i;
    std::shuffle(row.begin(), row.end(), rng);
    st.table.donors.insert(st.table.donors.end(), row.begin(), row.end());
  }
  return st;
}

// The ASSERT macros return from the function they stand in, which therefore has to be void. File
// names are appended directly to rdir, so it must end in a separator, and their "s" matches the
// --id given by StudyDirs.
void write_study(const Study& st, const std::string& rdir) {
  ASSERT_TRUE(common::write_marker_records(rdir + "s.bmap.dat", st.markers));
  ASSERT_TRUE(common::write_sample_records(rdir + "s.samples.dat", st.samples));
  ASSERT_TRUE(common::write_packed_genotype_file(rdir + "s.sped.dat", st.genotypes));
  ASSERT_TRUE(write_permutation_table(rdir + "s.perm.dat", st.table));
}

// Statistic of marker j when sample i takes the phenotype of donors[i].
using Statistic = std::function<double(const Study&, int32_t j, const int32_t* donors)>;

// Counts are kept as doubles so that the ratios formed from them need no casts.
struct AlleleTable {
  double a = 0, b = 0, c = 0, d = 0;  // cases allele 1, 2; controls allele 1, 2
};

// Sizes come from the study and not from the constants, because these helpers also serve a study
// read back from files with its own dimensions.
int32_t sample_count(const Study& st) { return static_cast<int32_t>(st.samples.size()); }
int32_t marker_count(const Study& st) { return static_cast<int32_t>(st.markers.size()); }

// Only the phenotype and its missing flag travel with the donor. Genotype and sex stay with sample
// i, so an excluded donor removes whichever sample receives it, and the set of counted genotypes
// can differ between permutations.
AlleleTable allele_table(const Study& st, int32_t j, const int32_t* donors) {
  const int chr = st.markers[static_cast<std::size_t>(j)].chromosome;
  double a = 0, b = 0, c = 0, d = 0;
  for (int32_t i = 0; i < sample_count(st); ++i) {
    const auto& donor = st.samples[static_cast<std::size_t>(donors[i])];
    if (donor.missing != 0) continue;
    // Y and MT count one copy for everyone, X only for males. The sex tested is that of the
    // genotyped sample, not of the donor.
    const bool one_copy = chr == 24 || chr == 26 || (chr == 23 && st.samples[static_cast<std::size_t>(i)].male != 0);
    const int x = common::allele1_count(common::get_packed_genotype(st.genotypes.row(j), i));
    // A negative count is a missing call. A heterozygous call makes no sense where there is one
    // copy, so it is left out of the table.
    if (x < 0 || (one_copy && x == 1)) continue;
    // Both halves are integer divisions on 0 or 2. A male homozygous for allele 1 on X adds 1 and
    // 0, a female 2 and 0, a female heterozygote 1 and 1.
    const double k1 = one_copy ? x / 2 : x, k2 = one_copy ? (2 - x) / 2 : 2 - x;
    // Anything other than 2.0 is a control here; the -9.0 of excluded samples was already skipped
    // through the missing flag.
    if (donor.phenotype == 2.0) {
      a += k1;
      b += k2;
    } else {
      c += k1;
      d += k2;
    }
  }
  return {a, b, c, d};
}

// For the table 30, 10, 20, 20 the expected counts are 25, 15, 25, 15 and the statistic is 1 +
// 1.667 + 1 + 1.667 = 5.333.
double allelic_statistic(const Study& st, int32_t j, const int32_t* donors) {
  const auto [a, b, c, d] = allele_table(st, j, donors);
  // Pearson chi-square of the 2x2 table: sum of (O - E)^2 / E.
  const double n = a + b + c + d, r1 = a + b, r2 = c + d, c1 = a + c, c2 = b + d;
  const double obs[4] = {a, b, c, d}, exp[4] = {r1 * c1 / n, r1 * c2 / n, r2 * c1 / n, r2 * c2 / n};
  double chisq = 0.0;
  for (int k = 0; k < 4; ++k) {
    // An empty row or column makes an expected count zero, as for the monomorphic marker; an empty
    // table makes it NaN. The negated comparison catches both, and NaN then stands for "not
    // tested".
    if (!(exp[k] > 0.0)) return std::nan("");
    chisq += (obs[k] - exp[k]) * (obs[k] - exp[k]) / exp[k];
  }
  return chisq;
}

// Squared t of the slope when phenotype is regressed on allele 1 count. Unlike allele_table it
// takes the plain count of 0, 1 or 2 on every chromosome, with no regard to sex.
double regression_statistic(const Study& st, int32_t j, const int32_t* donors) {
  std::vector<double> xs, ys;
  for (int32_t i = 0; i < sample_count(st); ++i) {
    const auto& donor = st.samples[static_cast<std::size_t>(donors[i])];
    const int x = common::allele1_count(common::get_packed_genotype(st.genotypes.row(j), i));
    // Both vectors grow together or not at all, so xs[k] and ys[k] belong to the same sample.
    if (donor.missing != 0 || x < 0) continue;
    xs.push_back(x);
    ys.push_back(donor.phenotype);
  }
  const double n = static_cast<double>(xs.size());
  double mx = 0, my = 0;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    mx += xs[k];
    my += ys[k];
  }
  mx /= n;
  my /= n;
  // Sums are taken about the means. For x = 0, 1, 2 and y = 1, 2, 2 they are sxx = 2, syy = 2/3
  // and sxy = 1, giving r^2 = 0.75 and t^2 = 1 * 0.75 / 0.25 = 3.
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    sxx += (xs[k] - mx) * (xs[k] - mx);
    syy += (ys[k] - my) * (ys[k] - my);
    sxy += (xs[k] - mx) * (ys[k] - my);
  }
  // t^2 = df r^2 / (1 - r^2)
  const double r2 = sxy * sxy / (sxx * syy);
  return (n - 2.0) * r2 / (1.0 - r2);
}

// Running totals over permutations, indexed by marker. Both vectors must be sized before
// count_permutation adds to them, which start_counts does.
struct Expected {
  std::vector<int32_t> exceed, max_exceed;
  int32_t permutations = 0;
};

// Adds the counts of one permutation, NaN never reaching anything and a
// non-finite observed value reached by every permutation.
void count_permutation(const Study& st, const Statistic& f, const std::vector<double>& observed,
                       const int32_t* donors, Expected& e) {
  const int32_t m = marker_count(st);
  std::vector<double> permuted(static_cast<std::size_t>(m));
  // Zero is a sound floor because both statistics are non-negative. Non-finite values are kept out
  // of the maximum so that one untestable marker cannot decide it.
  double largest = 0.0;
  for (int32_t j = 0; j < m; ++j) {
    permuted[static_cast<std::size_t>(j)] = f(st, j, donors);
    if (std::isfinite(permuted[static_cast<std::size_t>(j)]))
      largest = std::max(largest, permuted[static_cast<std::size_t>(j)]);
  }
  // A second pass is needed: the largest statistic is known only once every marker has been
  // permuted.
  for (int32_t j = 0; j < m; ++j) {
    const double o = observed[static_cast<std::size_t>(j)];
    // Ties count, as >= is used. Each condition adds 0 or 1, and a NaN permuted value compares
    // false.
    e.exceed[static_cast<std::size_t>(j)] += !std::isfinite(o) || permuted[static_cast<std::size_t>(j)] >= o;
    e.max_exceed[static_cast<std::size_t>(j)] += !std::isfinite(o) || largest >= o;
  }
  ++e.permutations;
}

// Fills observed by giving every sample its own phenotype, and returns zeroed counts. Using the
// same function for observed and permuted values keeps them comparable down to ties.
Expected start_counts(const Study& st, const Statistic& f, std::vector<double>& observed) {
  std::vector<int32_t> self(static_cast<std::size_t>(sample_count(st)));
  for (int32_t i = 0; i < sample_count(st); ++i) self[static_cast<std::size_t>(i)] = i;
  const std::size_t m = static_cast<std::size_t>(marker_count(st));
  observed.resize(m);
  for (std::size_t j = 0; j < m; ++j) observed[j] = f(st, static_cast<int32_t>(j), self.data());
  Expected e;
  e.exceed.assign(m, 0);
  e.max_exceed.assign(m, 0);
  return e;
}

// Recounts every row of the study's table. The identity row used for the observed values is not
// itself counted; the + 1 in emp_value accounts for it.
Expected counts_from_table(const Study& st, const Statistic& f) {
  std::vector<double> observed;
  Expected e = start_counts(st, f, observed);
  for (int32_t k = 0; k < st.table.rows; ++k) count_permutation(st, f, observed, st.table.row(k), e);
  return e;
}

// SNP -> (EMP1, EMP2) texts of a published table.
std::map<std::string, std::pair<std::string, std::string>> emp_columns(const std::string& table) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  // std::getline yields no field after a trailing comma, so a line ending in an empty cell comes
  // out one field short.
  auto split = [](const std::string& l) {
    std::vector<std::string> f;
    std::istringstream s(l);
    std::string x;
    while (std::getline(s, x, ',')) f.push_back(x);
    return f;
  };
  const auto header = split(line);
  // Columns are found by header name, so the lookup does not depend on their order in the table.
  std::size_t snp = 0, emp1 = 0, emp2 = 0;
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (header[k] == "SNP") snp = k;
    if (header[k] == "EMP1") emp1 = k;
    if (header[k] == "EMP2") emp2 = k;
  }
  std::map<std::string, std::pair<std::string, std::string>> out;
  while (std::getline(in, line)) {
    const auto f = split(line);
    // A line too short to hold all three columns is dropped, and a repeated SNP overwrites the
    // earlier entry; either way the map ends up smaller, which the size check in expect_emp
    // reports.
    if (f.size() > std::max({snp, emp1, emp2})) out[f[snp]] = {f[emp1], f[emp2]};
  }
  return out;
}

// The tables print EMP with six or more decimals; one count more or less
// moves it by 1 / (N + 1), far beyond that.
double emp_value(int32_t count, int32_t permutations) { return (count + 1.0) / (permutations + 1.0); }

// Matches rows by marker name, so the table may be in any order. Expects a study of kMarkers
// markers, as make_study builds.
void expect_emp(const std::string& table, const Study& st, const Expected& e) {
  const auto emp = emp_columns(table);
  ASSERT_EQ(emp.size(), static_cast<std::size_t>(kMarkers)) << table;
  int32_t reached = 0;
  for (int32_t j = 0; j < kMarkers; ++j) {
    const std::string name = st.markers[static_cast<std::size_t>(j)].name;
    const auto it = emp.find(name);
    ASSERT_NE(it, emp.end()) << name;
    // std::atof turns a text such as NA into 0, which fails here because the expected value is at
    // least 1 / (N + 1).
    EXPECT_NEAR(std::atof(it->second.first.c_str()), emp_value(e.exceed[static_cast<std::size_t>(j)], e.permutations),
                1e-6)
        << name << " EMP1 " << it->second.first;
    EXPECT_NEAR(std::atof(it->second.second.c_str()),
                emp_value(e.max_exceed[static_cast<std::size_t>(j)], e.permutations), 1e-6)
        << name << " EMP2 " << it->second.second;
    // Counts the markers with a p-value strictly between the smallest possible one and 1; more
    // than 10 of the 30 are required.
    reached += e.exceed[static_cast<std::size_t>(j)] > 0 && e.exceed[static_cast<std::size_t>(j)] < e.permutations;
  }
  // The fixture is only a check when counts fall strictly between 0 and N.
  EXPECT_GT(reached, kMarkers / 3);
  // Integer division: with 41 permutations at most 9 may have a maximum reaching marker 3, with 29
  // at most 6.
  EXPECT_EQ(e.max_exceed[3] < e.permutations / 4, true) << "the planted marker should stand out";
}

// Directories and command-line options shared by the compute and merge runs, which must name the
// same id and directories to find each other's files.
struct StudyDirs {
  testing::TempDir dir;
  // These initialisers call dir, so dir has to stay declared before them; members are initialised
  // in declaration order.
  std::string ldir = dir.make_dir("local"), rdir = dir.make_dir("shared");
  std::string dirs() const { return " --id s --rdir " + rdir + " --ldir " + ldir; }
  std::string compute_args() const {
    return "--bmap " + rdir + "s.bmap.dat --samples " + rdir + "s.samples.dat --sped " + rdir + "s.sped.dat --perm " +
           rdir + "s.perm.dat" + dirs();
  }
};

// Three processes compute and a single one merges. The totals must equal those of the one
// sequential loop in counts_from_table, however the work was divided.
TEST(EmpiricalPValues, AllelicTestCountsEveryPermutationOfTheTable) {
  const Study st = make_study(false);
  StudyDirs run;
  write_study(st, run.rdir);
  const auto compute = testing::run_mpi(3, "allelictest", run.compute_args());
  ASSERT_EQ(compute.exit_code, 0) << compute.output;
  const auto merge = testing::run_mpi(1, "allelictest", "--merge" + run.dirs());
  ASSERT_EQ(merge.exit_code, 0) << merge.output;
  expect_emp(testing::read_text(run.rdir + "s.assoc.csv"), st, counts_from_table(st, allelic_statistic));
}

// The same path with a continuous trait, two processes and the regression statistic.
TEST(EmpiricalPValues, QuantitativeTestCountsEveryPermutationOfTheTable) {
  const Study st = make_study(true);
  StudyDirs run;
  write_study(st, run.rdir);
  const auto compute = testing::run_mpi(2, "quanttest", run.compute_args());
  ASSERT_EQ(compute.exit_code, 0) << compute.output;
  const auto merge = testing::run_mpi(1, "quanttest", "--merge" + run.dirs());
  ASSERT_EQ(merge.exit_code, 0) << merge.output;
  expect_emp(testing::read_text(run.rdir + "s.assoc.csv"), st, counts_from_table(st, regression_statistic));
}

TEST(EmpiricalPValues, DrawnPermutationsFollowEachRanksSeed) {
  const Study st = make_study(false);
  StudyDirs run;
  write_study(st, run.rdir);
  const std::vector<uint32_t> seeds = {11u, 2222u, 333333u, 4u};
  // The seed file is not named among the options below; only --id and --rdir point to it. It holds
  // four seeds for three ranks, and the recount uses the first three.
  ASSERT_TRUE(common::write_random_seeds(run.rdir + "s.rseed.dat", seeds));
  constexpr int kProcs = 3, kDrawn = 29;
  const auto compute = testing::run_mpi(kProcs, "allelictestperm",
                                        "--bmap " + run.rdir + "s.bmap.dat --samples " + run.rdir +
                                            "s.samples.dat --sped " + run.rdir + "s.sped.dat --nperm " +
                                            std::to_string(kDrawn) + run.dirs());
  ASSERT_EQ(compute.exit_code, 0) << compute.output;
  const auto merge = testing::run_mpi(1, "allelictestperm", "--merge" + run.dirs());
  ASSERT_EQ(merge.exit_code, 0) << merge.output;

  // Rank r reseeds with seed r and draws its block of floor(N / P)
  // permutations (the last rank the remainder too), one shuffle each.
  std::vector<double> observed;
  // The observed values and the counts are shared by all ranks: only the sum over permutations
  // matters, not which rank drew them.
  Expected e = start_counts(st, allelic_statistic, observed);
  std::vector<int32_t> donors(kSamples);
  for (int r = 0; r < kProcs; ++r) {
    common::seed_random_generator(seeds[static_cast<std::size_t>(r)]);
    // With 29 permutations on 3 ranks the first two draw 9 each and the last 29 - 18 = 11.
    const int count = r == kProcs - 1 ? kDrawn - (kProcs - 1) * (kDrawn / kProcs) : kDrawn / kProcs;
    for (int k = 0; k < count; ++k) {
      // Nothing else may draw from the generator between the seeding and the last shuffle of a
      // rank, or the donors would no longer be those of the program.
      ASSERT_TRUE(common::random_permutation(donors.data(), kSamples));
      count_permutation(st, allelic_statistic, observed, donors.data(), e);
    }
  }
  // Confirms that the blocks add up to N before N + 1 is used as the divisor.
  ASSERT_EQ(e.permutations, kDrawn);
  expect_emp(testing::read_text(run.rdir + "s.assoc.csv"), st, e);
}


// Bonferroni, Holm and Benjamini-Hochberg over the markers whose statistic
// is finite, straight from their definitions.
struct Adjusted {
  // Indexed by marker, not by rank of the p-value.
  std::vector<double> bonf, holm, fdr;
};
Adjusted adjust_chi_square(const std::vector<double>& statistic) {
  const std::size_t n = statistic.size();
  // Everything starts at 1.0, which is what an untested marker keeps.
  Adjusted out{std::vector<double>(n, 1.0), std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)};
  // Each p-value carries its marker index so that results can be put back after sorting. The erfc
  // form is the upper tail of chi-square with one degree of freedom: 3.841 gives 0.05. Leaving NaN
  // out also keeps the sort's ordering valid.
  std::vector<std::pair<double, std::size_t>> p;
  for (std::size_t j = 0; j < n; ++j)
    if (std::isfinite(statistic[j]) && statistic[j] >= 0) p.push_back({std::erfc(std::sqrt(statistic[j] / 2.0)), j});
  std::sort(p.begin(), p.end());
  // The number of tests is that of the finite statistics, so untested markers do not make the
  // correction stricter.
  const double m = static_cast<double>(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    out.bonf[p[i].second] = std::min(1.0, m * p[i].first);
    double holm = 0.0;  // max over k <= i of min(1, (m - k) p_k)
    for (std::size_t k = 0; k <= i; ++k) holm = std::max(holm, std::min(1.0, (m - static_cast<double>(k)) * p[k].first));
    out.holm[p[i].second] = holm;
    double fdr = 1.0;  // min over k >= i of min(1, m / (k + 1) p_k)
    for (std::size_t k = i; k < p.size(); ++k) fdr = std::min(fdr, std::min(1.0, m / static_cast<double>(k + 1) * p[k].first));
    out.fdr[p[i].second] = fdr;
  }
  return out;
}

// Every column of an allelic table against values formed here from the
// study and its permutation table.
void expect_allelic_rows(const Study& st, const std::string& table) {
  const int32_t m = marker_count(st);
  std::vector<int32_t> self(static_cast<std::size_t>(sample_count(st)));
  for (int32_t i = 0; i < sample_count(st); ++i) self[static_cast<std::size_t>(i)] = i;
  std::vector<double> chisq(static_cast<std::size_t>(m));
  for (int32_t j = 0; j < m; ++j) chisq[static_cast<std::size_t>(j)] = allelic_statistic(st, j, self.data());
  const Adjusted adjusted = adjust_chi_square(chisq);
  const Expected e = counts_from_table(st, allelic_statistic);
  const double z = 1.959963984540054;  // normal quantile of 0.975
  // Rows are looked up by name because the table may be sorted by p-value.
  std::map<std::string, int32_t> index;
  for (int32_t j = 0; j < m; ++j) index[st.markers[static_cast<std::size_t>(j)].name] = j;

  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  // The exact header is what allows the fixed column numbers further down.
  ASSERT_EQ(line, "CHR,BP,SNP,F_A,F_U,OR,L95,U95,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
  int rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 15u) << line;
    const auto at = index.find(f[2]);
    ASSERT_NE(at, index.end()) << line;
    const int32_t j = at->second;
    const std::size_t ju = static_cast<std::size_t>(j);
    const auto& mk = st.markers[ju];
    const auto [a, b, c, d] = allele_table(st, j, self.data());
    EXPECT_EQ(f[0], std::to_string(mk.chromosome)) << line;
    EXPECT_EQ(f[1], std::to_string(mk.position)) << line;
    // An unavailable value must be printed as NA. The caller still computes it, possibly dividing
    // by zero, but the result is then ignored.
    auto expect_value = [&](std::size_t k, bool available, double value, const char* what) {
      if (!available) {
        EXPECT_EQ(f[k], "NA") << what << ": " << line;
      } else {
        EXPECT_NEAR(std::atof(f[k].c_str()), value, 1.5e-6) << what << ": " << line;
      }
    };
    // NA is expected whenever cases carry no allele 1, so a frequency of zero is never printed as
    // a number.
    expect_value(3, a > 0, a / (a + b), "F_A");
    expect_value(4, c > 0, c / (c + d), "F_U");
    // One empty cell would make the odds ratio or its standard error infinite or undefined, so all
    // four must be filled. For 30, 10, 20, 20 the ratio is 3, the error 0.483 and the interval
    // 1.164 to 7.732.
    const bool ratio = a > 0 && b > 0 && c > 0 && d > 0;
    const double odds = a * d / (b * c), se = std::sqrt(1 / a + 1 / b + 1 / c + 1 / d);
    expect_value(5, ratio, odds, "OR");
    expect_value(6, ratio, std::exp(std::log(odds) - z * se), "L95");
    expect_value(7, ratio, std::exp(std::log(odds) + z * se), "U95");
    const bool tested = std::isfinite(chisq[ju]);
    expect_value(8, tested, chisq[ju], "CHISQ");
    expect_value(9, tested, std::erfc(std::sqrt(chisq[ju] / 2.0)), "P");
    // These five are always numbers. An untested marker has every permutation counted, so its EMP
    // values are (N + 1) / (N + 1) = 1, and its adjusted values are 1 too.
    expect_value(10, true, emp_value(e.exceed[ju], e.permutations), "EMP1");
    expect_value(11, true, emp_value(e.max_exceed[ju], e.permutations), "EMP2");
    expect_value(12, true, adjusted.bonf[ju], "BONF");
    expect_value(13, true, adjusted.holm[ju], "HOLM");
    expect_value(14, true, adjusted.fdr[ju], "FDR_BH");
    ++rows;
  }
  EXPECT_EQ(rows, m);
}

TEST(EmpiricalPValues, AllelicRowsAgreeWithStatisticsFormedHere) {
  const Study st = make_study(false);
  StudyDirs run;
  write_study(st, run.rdir);
  ASSERT_EQ(testing::run_mpi(2, "allelictest", run.compute_args()).exit_code, 0);
  // Sorting by P takes the rows out of marker order, which exercises the lookup by name.
  ASSERT_EQ(testing::run_mpi(1, "allelictest", "--merge --sort-by P" + run.dirs()).exit_code, 0);
  expect_allelic_rows(st, testing::read_text(run.rdir + "s.assoc.csv"));
}

// The golden allelic table, kept from an earlier build of the program, is
// checked against the same independent values: its study read back from
// the files it is written as.
TEST(EmpiricalPValues, GoldenAllelicTableAgreesWithStatisticsFormedHere) {
  testing::TempDir dir;
  const std::string rdir = dir.make_dir("shared");
  write_allelic_study(rdir);
  Study st;
  auto markers = common::read_marker_records_file(rdir + "study.bmap.dat");
  auto samples = common::read_sample_records_file(rdir + "study.samples.dat");
  auto genotypes = common::read_packed_genotype_file(rdir + "study.sped.dat");
  auto table = read_permutation_table(rdir + "study.perm.dat");
  // All four reads have to succeed before any result is dereferenced below.
  ASSERT_TRUE(markers && samples && genotypes && table);
  st.markers = std::move(*markers);
  st.samples = std::move(*samples);
  st.genotypes = std::move(*genotypes);
  st.table = std::move(*table);
  // No program is run here: the stored table itself is what gets compared with the recomputed
  // values.
  expect_allelic_rows(st, testing::read_text(testing::test_data_path("association/allelic_study.assoc.csv")));
}

}  // namespace
}  // namespace gwas::association
