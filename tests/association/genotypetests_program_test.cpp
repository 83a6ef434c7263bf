// Runs the real genotypetests under mpirun: every model on several process
// counts, the model file between the runs, a lost rank and its rerun, the
// refused runs, and the empirical and adjusted p-values against a count made
// here from the run's own permutation table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "association/run_protocol.h"
#include "common/files.h"
#include "common/records.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

using testing::file_exists;
using testing::read_bytes;
using testing::read_text;

constexpr int32_t kSamples = 160;
constexpr int32_t kMarkers = 40;
constexpr int32_t kPermutations = 23;

struct Study {
  std::vector<common::SampleRecord> samples;
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
  PermutationTable table;
};

// Excluded samples, both sexes, markers on X, Y, MT and 0, missing calls, a
// monomorphic and an all-missing marker, rare alleles (small tables), and a
// strongly associated marker.
Study make_study() {
  std::mt19937 rng(13579u);
  Study st;
  st.samples.resize(kSamples);
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng() % 20 == 0 ? 1 : 0;
    s.male = rng() % 2 == 0 ? 1 : 0;
    s.phenotype = rng() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
  }
  st.markers.resize(kMarkers);
  st.genotypes = common::make_packed_matrix(kMarkers, kSamples);
  for (int32_t j = 0; j < kMarkers; ++j) {
    common::MarkerRecord& m = st.markers[static_cast<std::size_t>(j)];
    m = {};
    std::snprintf(m.name, sizeof m.name, "rs%d", 100 + j);
    m.position = 1000 * j + 17;
    m.chromosome = static_cast<int16_t>(j % 10 == 9 ? 23 : j == 13 ? 24 : j == 17 ? 26 : j == 21 ? 0 : 1 + j % 22);
    m.flag_a = m.flag_b = 1;
    m.allele1[0] = 'A';
    m.allele2[0] = 'G';
    const uint32_t freq = j % 7 == 3 ? 8 : 15 + rng() % 70;  // percent of allele 1
    for (int32_t i = 0; i < kSamples; ++i) {
      const bool is_case = st.samples[static_cast<std::size_t>(i)].phenotype == 2.0;
      const uint32_t f = j == 2 && is_case ? 80 : freq;
      const bool first1 = rng() % 100 < f, second1 = rng() % 100 < f;
      uint8_t code = first1 && second1 ? common::kPackedHom1 : first1 || second1 ? common::kPackedHet : common::kPackedHom2;
      if (j == 7) code = common::kPackedHom1;
      if (j == 11 || rng() % 50 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
    }
  }
  st.table.rows = kPermutations;
  st.table.columns = kSamples;
  for (int32_t k = 0; k < kPermutations; ++k) {
    std::vector<int32_t> row(kSamples);
    for (int32_t i = 0; i < kSamples; ++i) row[static_cast<std::size_t>(i)] = i;
    for (int32_t i = kSamples - 1; i > 0; --i) {
      std::swap(row[static_cast<std::size_t>(i)], row[rng() % (static_cast<uint32_t>(i) + 1)]);
    }
    st.table.donors.insert(st.table.donors.end(), row.begin(), row.end());
  }
  return st;
}

void write_study(const Study& st, const std::string& rdir) {
  ASSERT_TRUE(common::write_marker_records(rdir + "study.bmap.dat", st.markers));
  ASSERT_TRUE(common::write_sample_records(rdir + "study.samples.dat", st.samples));
  ASSERT_TRUE(common::write_packed_genotype_file(rdir + "study.sped.dat", st.genotypes));
  ASSERT_TRUE(write_permutation_table(rdir + "study.perm.dat", st.table));
}

struct StudyRun {
  testing::TempDir dir;
  std::string ldir = dir.make_dir("local");
  std::string rdir = dir.make_dir("shared");

  explicit StudyRun(const Study& st) { write_study(st, rdir); }
  std::string compute_args() const {
    return "--bmap " + rdir + "study.bmap.dat --samples " + rdir + "study.samples.dat --sped " + rdir +
           "study.sped.dat --perm " + rdir + "study.perm.dat --id study --rdir " + rdir + " --ldir " + ldir;
  }
  testing::CommandResult compute(int np, const std::string& extra) const {
    return testing::run_mpi(np, "genotypetests", compute_args() + " " + extra);
  }
  testing::CommandResult merge(const std::string& extra = "", int np = 1) const {
    return testing::run_mpi(np, "genotypetests", "--merge --id study --rdir " + rdir + " --ldir " + ldir + " " + extra);
  }
  std::string table_path() const { return rdir + "study.model.csv"; }
};

const std::vector<std::string> kWorkFiles = {"study.adj.dat", "study.bmap.dat", "study.perm.dat", "study.samples.dat",
                                             "study.sped.dat"};

std::vector<std::vector<std::string>> rows_of(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, ',')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

std::string header_of(const std::string& table) { return table.substr(0, table.find('\n') + 1); }

TEST(GenotypeTestsProgram, EveryModelGivesOneTableOnAnyProcessCount) {
  const Study st = make_study();
  struct Model {
    const char* option;
    const char* test;
    const char* options_line;
  };
  const Model models[] = {{"--trend", "TREND", "0,0,1,0,0\n"},
                          {"--allelic", "ALLELIC", "0,0,0,0,1\n"},
                          {"--genotypic", "GENO", "0,0,0,1,0\n"},
                          {"--dominant", "DOM", "1,0,0,0,0\n"},
                          {"--recessive", "REC", "0,1,0,0,0\n"}};
  for (const Model& model : models) {
    std::vector<uint8_t> first;
    for (int np : {1, 3, 4}) {
      StudyRun run(st);
      const auto compute = run.compute(np, model.option);
      ASSERT_EQ(compute.exit_code, 0) << model.option << " on " << np << "\n" << compute.output;
      for (int r = 0; r < np; ++r) EXPECT_TRUE(file_exists(run.rdir + "study_" + std::to_string(r) + ".model.csv"));
      if (np == 4) {
        // 23 permutations on 4 processes: 5, 5, 5 and the last 8.
        EXPECT_EQ(read_text(run.rdir + "study_3.model.csv").substr(0, 4), "4\n8\n");
      }
      EXPECT_EQ(read_text(run.rdir + "study.options.txt"), model.options_line);
      const auto merge = run.merge();
      ASSERT_EQ(merge.exit_code, 0) << model.option << "\n" << merge.output;
      // The model file stays; the rank files and work files are gone.
      EXPECT_EQ(testing::list_dir(run.rdir), (std::vector<std::string>{"study.model.csv", "study.options.txt"}));
      EXPECT_TRUE(testing::list_dir(run.ldir).empty());
      const auto table = read_bytes(run.table_path());
      if (first.empty()) {
        first = table;
      } else {
        EXPECT_EQ(table, first) << model.option << " on " << np << " processes";
      }
    }
    const std::string text(first.begin(), first.end());
    if (std::string(model.test) == "GENO") {
      EXPECT_EQ(header_of(text), "CHR,BP,SNP,TEST,AFF,UNAFF,CHISQ,DF,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
    } else {
      EXPECT_EQ(header_of(text), "CHR,BP,SNP,TEST,AFF,UNAFF,OR,L95,U95,CHISQ,DF,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
    }
    const auto rows = rows_of(text);
    // One row per marker but the Y and the MT marker.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kMarkers - 2)) << model.option;
    const std::size_t columns = std::string(model.test) == "GENO" ? 14 : 17;
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), columns) << model.option;
      EXPECT_EQ(row[3], model.test);
      EXPECT_NE(row[0], "24");
      EXPECT_NE(row[0], "26");
    }
  }
}

// A plain per-sample count of marker j when sample i takes the phenotype of
// donors[i]: a[k], u[k] the cases and controls with k copies of allele 2.
struct PlainTable {
  double a[3] = {0, 0, 0}, u[3] = {0, 0, 0};
};
PlainTable plain_table(const Study& st, int32_t j, const int32_t* donors) {
  PlainTable t;
  const bool x = st.markers[static_cast<std::size_t>(j)].chromosome == 23;
  for (std::size_t i = 0; i < st.samples.size(); ++i) {
    const common::SampleRecord& donor = st.samples[static_cast<std::size_t>(donors[i])];
    if (donor.missing != 0 || (x && st.samples[i].male != 0)) continue;
    const uint8_t code = common::get_packed_genotype(st.genotypes.row(j), static_cast<int64_t>(i));
    const int copies = code == common::kPackedHom1 ? 0 : code == common::kPackedHet ? 1 : code == common::kPackedHom2 ? 2 : -1;
    if (copies < 0) continue;
    (donor.phenotype == 2.0 ? t.a : t.u)[copies] += 1.0;
  }
  return t;
}

// The Cochran-Armitage trend statistic and the 2x3 chi-square; -9 when
// there is none.
double plain_trend(const PlainTable& k) {
  const double t = k.a[0] + k.a[1] + k.a[2], v = k.u[0] + k.u[1] + k.u[2], w = t + v;
  const double c1 = k.a[1] + k.u[1], c2 = k.a[2] + k.u[2];
  const double h = 2.0 * (k.a[2] * v / w - k.u[2] * t / w) + (k.a[1] * v / w - k.u[1] * t / w);
  const double d = ((4.0 * c2 + c1) * w - (2.0 * c2 + c1) * (2.0 * c2 + c1)) / (w * w * w) * v * t;
  const double x = h * h / d;
  return std::isfinite(x) ? x : -9.0;
}
double plain_genotypic(const PlainTable& k) {
  const double t = k.a[0] + k.a[1] + k.a[2], v = k.u[0] + k.u[1] + k.u[2], w = t + v;
  double x = 0.0;
  for (int c = 0; c < 3; ++c) {
    const double e = (k.a[c] + k.u[c]) * t / w;
    x += (k.a[c] - e) * (k.a[c] - e) / e;
  }
  for (int c = 0; c < 3; ++c) {
    const double e = (k.a[c] + k.u[c]) * v / w;
    x += (k.u[c] - e) * (k.u[c] - e) / e;
  }
  return std::isfinite(x) ? x : -9.0;
}

// Pearson chi-square of a 2x2 table (cases r, s; controls u, v) from its
// own margins, -9 when an expected count is 0.
double plain_two_by_two(double r, double s, double u, double v) {
  const double n = r + s + u + v, cases = r + s, controls = u + v, left = r + u, right = s + v;
  const double obs[4] = {r, s, u, v};
  const double exp[4] = {cases * left / n, cases * right / n, controls * left / n, controls * right / n};
  double x = 0.0;
  for (int c = 0; c < 4; ++c) {
    if (!(exp[c] > 0.0)) return -9.0;
    x += (obs[c] - exp[c]) * (obs[c] - exp[c]) / exp[c];
  }
  return x;
}
bool small(const PlainTable& k) {
  for (int c = 0; c < 3; ++c)
    if (k.a[c] < 5 || k.u[c] < 5) return true;
  return false;
}
// Allele counts against the sample counts of each side.
double plain_allelic(const PlainTable& k) {
  return plain_two_by_two(2 * k.a[0] + k.a[1], 2 * k.a[2] + k.a[1], 2 * k.u[0] + k.u[1], 2 * k.u[2] + k.u[1]);
}
// Carriers of allele 1 against the rest; two copies of allele 1 against the
// rest.
double plain_dominant(const PlainTable& k) {
  return plain_two_by_two(k.a[0] + k.a[1], k.a[2], k.u[0] + k.u[1], k.u[2]);
}
double plain_recessive(const PlainTable& k) {
  return plain_two_by_two(k.a[0], k.a[1] + k.a[2], k.u[0], k.u[1] + k.u[2]);
}

std::string printed(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", x);
  return text;
}

struct ModelCase {
  const char* option;
  double (*statistic)(const PlainTable&);
  bool cell_rule;  // GENO, DOM and REC: tested only on observed tables without a cell below 5
};
const ModelCase kModelCases[] = {{"--trend", plain_trend, false},
                                 {"--genotypic", plain_genotypic, true},
                                 {"--allelic", plain_allelic, false},
                                 {"--dominant", plain_dominant, true},
                                 {"--recessive", plain_recessive, true}};

// What a run must count, made here from its permutation table. Y and MT
// markers have statistic 0. Under the cell rule the observed table alone
// decides: a marker whose observed table has a small cell has no result
// under any permutation, and one whose observed table passes gets the
// statistic of every permuted table whatever its cells.
struct Recount {
  std::vector<double> observed;
  std::vector<int> exceed, max_exceed;
};
Recount recount(const Study& st, const ModelCase& c) {
  const std::size_t m = st.markers.size();
  std::vector<int32_t> own(st.samples.size());
  for (std::size_t i = 0; i < own.size(); ++i) own[i] = static_cast<int32_t>(i);
  const auto haploid = [&](std::size_t j) {
    const int chr = st.markers[j].chromosome;
    return chr == 24 || chr == 26;
  };
  Recount r{std::vector<double>(m, 0.0), std::vector<int>(m, 0), std::vector<int>(m, 0)};
  for (std::size_t j = 0; j < m; ++j) {
    if (haploid(j)) continue;
    const PlainTable k = plain_table(st, static_cast<int32_t>(j), own.data());
    r.observed[j] = c.cell_rule && small(k) ? -9.0 : c.statistic(k);
  }
  for (int32_t p = 0; p < st.table.rows; ++p) {
    double largest = 0.0;
    std::vector<double> permuted(m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
      if (haploid(j)) continue;
      const bool tested = !c.cell_rule || r.observed[j] >= 0.0;
      permuted[j] = tested ? c.statistic(plain_table(st, static_cast<int32_t>(j), st.table.row(p))) : -9.0;
      largest = std::max(largest, permuted[j]);
    }
    for (std::size_t j = 0; j < m; ++j) {
      r.exceed[j] += permuted[j] >= r.observed[j];
      r.max_exceed[j] += largest >= r.observed[j];
    }
  }
  return r;
}

// Checks every row of a run's table against the recount; the rows by
// marker index (names rs100, rs101, ...). Returns the rows with a result.
int expect_rows_as_recounted(const Study& st, const ModelCase& c, const Recount& r,
                             const std::vector<std::vector<std::string>>& rows) {
  const bool genotypic = c.statistic == plain_genotypic;
  const std::size_t emp1_at = genotypic ? 9 : 12;
  const double permutations = st.table.rows;
  // Markers with a p-value, Y and MT (statistic 0, p = 1) among them.
  int taking_part = 0;
  for (double x : r.observed) taking_part += x >= 0.0;
  int with_result = 0;
  for (const auto& row : rows) {
    const int32_t j = std::atoi(row[2].c_str() + 2) - 100;
    EXPECT_GE(j, 0);
    if (j < 0) continue;
    const std::size_t ju = static_cast<std::size_t>(j);
    if (r.observed[ju] < 0.0) {
      // No p-value: "NA,NA,NA,1,1," and no part in the adjustment.
      EXPECT_EQ(row[emp1_at - 3], "NA") << row[2];
      EXPECT_EQ(row[emp1_at], "1") << row[2];
      EXPECT_EQ(row[emp1_at + 1], "1") << row[2];
      EXPECT_EQ(row[emp1_at + 2], "1.000000") << row[2];
      continue;
    }
    EXPECT_EQ(row[emp1_at], printed((r.exceed[ju] + 1.0) / (permutations + 1.0))) << c.option << " " << row[2];
    EXPECT_EQ(row[emp1_at + 1], printed((r.max_exceed[ju] + 1.0) / (permutations + 1.0))) << c.option << " " << row[2];
    ++with_result;
    EXPECT_EQ(row[emp1_at - 3], printed(r.observed[ju])) << row[2];
    // BONF from the same p-value as the row's P: 2 degrees of freedom for
    // the genotype test.
    const double p = genotypic ? std::exp(-r.observed[ju] / 2.0) : std::erfc(std::sqrt(r.observed[ju] / 2.0));
    EXPECT_EQ(row[emp1_at - 2], genotypic ? "2" : "1");
    EXPECT_NEAR(std::atof(row[emp1_at - 1].c_str()), p, 1e-6) << row[2];
    EXPECT_NEAR(std::atof(row[emp1_at + 2].c_str()), std::min(1.0, taking_part * p), 1e-6) << row[2];
  }
  return with_result;
}

TEST(GenotypeTestsProgram, EmpiricalAndAdjustedPValuesFromThePermutationTable) {
  const Study st = make_study();
  for (const ModelCase& c : kModelCases) {
    const Recount r = recount(st, c);
    StudyRun run(st);
    ASSERT_EQ(run.compute(3, c.option).exit_code, 0);
    ASSERT_EQ(run.merge().exit_code, 0);
    const auto rows = rows_of(read_text(run.table_path()));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kMarkers - 2));
    const int with_result = expect_rows_as_recounted(st, c, r, rows);
    // The tables have markers on both sides of the small-table rule.
    EXPECT_GT(with_result, 5) << c.option;
    EXPECT_LT(with_result, kMarkers - 2) << c.option;
  }
}

// Two markers without effect whose rare homozygote class is at the cell
// threshold in the observed table (5 cases): rs100 in allele-1
// homozygotes, rs101 in allele-2 homozygotes. Most of their permuted tables
// have a cell below 5; their EMP1 must still follow P under every model
// with the cell rule.
Study threshold_study() {
  Study st;
  struct Group {
    int n;
    bool is_case, missing;
    uint8_t code;
  };
  const Group groups[] = {{5, true, false, common::kPackedHom1},   {40, true, false, common::kPackedHet},
                          {55, true, false, common::kPackedHom2},  {7, false, false, common::kPackedHom1},
                          {44, false, false, common::kPackedHet},  {59, false, false, common::kPackedHom2},
                          {3, false, true, common::kPackedHet}};
  std::vector<uint8_t> codes;
  for (const Group& g : groups) {
    for (int i = 0; i < g.n; ++i) {
      common::SampleRecord r{};
      r.missing = g.missing ? 1 : 0;
      r.phenotype = g.is_case ? 2.0 : 1.0;
      r.stratum = -1;
      st.samples.push_back(r);
      codes.push_back(g.code);
    }
  }
  const int32_t n = static_cast<int32_t>(st.samples.size());
  st.markers.resize(2);
  st.genotypes = common::make_packed_matrix(2, n);
  for (int32_t j = 0; j < 2; ++j) {
    common::MarkerRecord& m = st.markers[static_cast<std::size_t>(j)];
    m = {};
    std::snprintf(m.name, sizeof m.name, "rs%d", 100 + j);
    m.chromosome = 1;
    m.position = 1000 + j;
    m.flag_a = m.flag_b = 1;
    m.allele1[0] = 'A';
    m.allele2[0] = 'G';
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t code = codes[static_cast<std::size_t>(i)];
      const uint8_t mirrored = code == common::kPackedHom1 ? common::kPackedHom2
                               : code == common::kPackedHom2 ? common::kPackedHom1 : code;
      common::set_packed_genotype(st.genotypes.row(j), i, j == 0 ? code : mirrored);
    }
  }
  std::mt19937 rng(97531u);
  st.table.rows = 199;
  st.table.columns = n;
  for (int32_t k = 0; k < st.table.rows; ++k) {
    std::vector<int32_t> row(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) row[static_cast<std::size_t>(i)] = i;
    std::shuffle(row.begin(), row.end(), rng);
    st.table.donors.insert(st.table.donors.end(), row.begin(), row.end());
  }
  return st;
}

TEST(GenotypeTestsProgram, MarkersAtTheCellThresholdKeepAnEmpiricalPValueThatFollowsP) {
  const Study st = threshold_study();
  for (const ModelCase& c : kModelCases) {
    if (!c.cell_rule) continue;
    StudyRun run(st);
    ASSERT_EQ(run.compute(2, c.option).exit_code, 0);
    ASSERT_EQ(run.merge().exit_code, 0);
    const auto rows = rows_of(read_text(run.table_path()));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(expect_rows_as_recounted(st, c, recount(st, c), rows), 2) << c.option;
    const std::size_t p_at = c.statistic == plain_genotypic ? 8 : 11;
    for (const auto& row : rows) {
      EXPECT_GT(std::atof(row[p_at].c_str()), 0.5) << c.option << " " << row[2];
      EXPECT_GT(std::atof(row[p_at + 1].c_str()), 0.1) << c.option << " " << row[2];
    }
  }
}

TEST(GenotypeTestsProgram, MergeTakesTheModelOfTheComputeRun) {
  const Study st = make_study();
  StudyRun run(st);
  ASSERT_EQ(run.compute(2, "--trend").exit_code, 0);
  ASSERT_EQ(run.merge("--allelic").exit_code, 0);
  const std::string table = read_text(run.table_path());
  for (const auto& row : rows_of(table)) EXPECT_EQ(row[3], "TREND");
  EXPECT_EQ(read_text(run.rdir + "study.options.txt"), "0,0,1,0,0\n");

  // Without the model file the command line's model is used.
  StudyRun second(st);
  ASSERT_EQ(second.compute(1, "--dominant").exit_code, 0);
  ASSERT_TRUE(common::delete_file(second.rdir + "study.options.txt"));
  ASSERT_EQ(second.merge("--recessive --ci 0.5").exit_code, 0);
  const std::string rec = read_text(second.table_path());
  EXPECT_EQ(header_of(rec), "CHR,BP,SNP,TEST,AFF,UNAFF,OR,L50,U50,CHISQ,DF,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n");
  for (const auto& row : rows_of(rec)) EXPECT_EQ(row[3], "REC");
}

TEST(GenotypeTestsProgram, LostRankIsLoggedAndRedoneAlone) {
  const Study st = make_study();
  StudyRun whole(st);
  ASSERT_EQ(whole.compute(3, "--genotypic").exit_code, 0);
  ASSERT_EQ(whole.merge().exit_code, 0);
  const auto expected = read_bytes(whole.table_path());

  for (int lost : {0, 2}) {
    StudyRun run(st);
    ASSERT_EQ(run.compute(3, "--genotypic").exit_code, 0);
    const std::string rank_file = run.rdir + "study_" + std::to_string(lost) + ".model.csv";
    ASSERT_TRUE(common::delete_file(rank_file));
    // Rank 0 lost whole: its adjustment and model files go with it, and
    // the merge, knowing no model, still names the rank.
    if (lost == 0) {
      ASSERT_TRUE(common::delete_file(run.rdir + "study.adj.dat"));
      ASSERT_TRUE(common::delete_file(run.rdir + "study.options.txt"));
    }
    EXPECT_EQ(run.merge().exit_code, 255);
    const std::string log = read_text(run.rdir + "study.mlog.txt");
    EXPECT_NE(log.find("\nNumprocs=3\nFailed Ranks=" + std::to_string(lost) + " \n"), std::string::npos) << log;
    EXPECT_FALSE(file_exists(run.table_path()));
    for (const auto& f : kWorkFiles) {
      if (lost != 0 || f != "study.adj.dat") {
        EXPECT_TRUE(file_exists(run.rdir + f)) << f;
      }
    }
    EXPECT_EQ(file_exists(run.rdir + "study.options.txt"), lost != 0);
    EXPECT_TRUE(testing::list_dir(run.ldir).empty());

    const auto rerun = run.compute(1, "--genotypic --missed-rank " + std::to_string(lost) + " --missed-procs 3");
    ASSERT_EQ(rerun.exit_code, 0) << rerun.output;
    ASSERT_EQ(run.merge().exit_code, 0);
    EXPECT_EQ(read_bytes(run.table_path()), expected) << "rank " << lost;
  }
}

TEST(GenotypeTestsProgram, RefusedRuns) {
  const Study st = make_study();
  struct Case {
    const char* what;
    const char* compute;  // nullptr: no compute run fails, the merge is tried
    const char* options_line;  // written over ".options.txt" before the merge
    const char* merge;
  };
  const Case cases[] = {
      {"no model", "", nullptr, nullptr},
      {"two models", "--trend --dominant", nullptr, nullptr},
      {"the same model twice", "--trend --trend", nullptr, nullptr},
      {"an interval level that is not a number", "--trend --ci 0.9x", nullptr, nullptr},
      {"a counted option more", "--trend --id study", nullptr, nullptr},
      {"merge with two models", nullptr, nullptr, "--trend --allelic"},
      {"merge with a path option", nullptr, nullptr, "--perm x"},
      {"merge whose model file holds two flags", nullptr, "0,0,1,1,0\n", ""},
      {"merge whose model file holds none", nullptr, "0,0,0,0,0\n", "--trend"},
  };
  for (const Case& c : cases) {
    StudyRun run(st);
    if (c.compute != nullptr) {
      const auto result = run.compute(2, c.compute);
      EXPECT_EQ(result.exit_code, 255) << c.what << "\n" << result.output;
      EXPECT_FALSE(file_exists(run.rdir + "study_0.model.csv")) << c.what;
      EXPECT_FALSE(file_exists(run.rdir + "study.adj.dat")) << c.what;
      EXPECT_FALSE(file_exists(run.rdir + "study.options.txt")) << c.what;
      continue;
    }
    ASSERT_EQ(run.compute(2, "--trend").exit_code, 0) << c.what;
    if (c.options_line != nullptr) testing::write_text(run.rdir + "study.options.txt", c.options_line);
    EXPECT_EQ(run.merge(c.merge).exit_code, 255) << c.what;
    EXPECT_FALSE(file_exists(run.table_path())) << c.what;
    EXPECT_FALSE(file_exists(run.ldir + "study.model.csv")) << c.what;
    for (const auto& f : kWorkFiles) EXPECT_TRUE(file_exists(run.rdir + f)) << c.what << ": " << f;
    EXPECT_TRUE(file_exists(run.rdir + "study_0.model.csv")) << c.what;
    EXPECT_TRUE(file_exists(run.rdir + "study_1.model.csv")) << c.what;
  }
  // A merge on two processes is refused too.
  StudyRun run(st);
  ASSERT_EQ(run.compute(1, "--trend").exit_code, 0);
  EXPECT_EQ(run.merge("", 2).exit_code, 255);
  EXPECT_TRUE(file_exists(run.rdir + "study_0.model.csv"));
}

}  // namespace
}  // namespace gwas::association
