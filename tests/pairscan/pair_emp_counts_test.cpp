// The permuted pair scans against counts made here. Every permutation of
// mode 4 is drawn again from the run's seeds (rank r reseeds with seed r
// and draws its block of floor(N / P) permutations, the last rank the
// remainder too), every testable pair's statistic is formed with a plain
// per-sample fit written below, and for each kept pair the test counts the
// permutations whose statistic is valid (at least the floor), exceeds the
// observed one, and in which the largest statistic over all pairs exceeds
// it: EMP1 = (R + 1) / (V + 1), EMP2 = (RMAX + 1) / (V + 1), compared with
// the published text. The kept pairs are those whose statistic reaches the
// two-sided epi_alpha1 threshold, among them only pairs with a valid
// permutation get a row.
//
// Mode 2's selection rule on crafted raw records: statistics exactly at,
// just under and just over the threshold.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/binary_io.h"
#include "common/distributions.h"
#include "common/random.h"
#include "common/records.h"
#include "tests/support/test_support.h"

namespace gwas::pairscan {
namespace {

namespace t = gwas::testing;

constexpr int kSamples = 300;
constexpr int kMarkers = 14;  // marker 12 on X and 13 on MT: never tested
constexpr int kPermutations = 20;
constexpr int kProcs = 3;
const std::vector<uint32_t> kSeeds = {101u, 20202u, 3u};

struct Study {
  std::vector<common::MarkerRecord> markers;
  std::vector<common::SampleRecord> samples;
  std::vector<std::vector<int>> g;  // allele-1 counts per marker and sample, -1 missing
};

double uniform(std::mt19937& rng) { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; }

// Common alleles (the fits stay away from separation and empty cells),
// missing calls, excluded samples, and an interaction of markers 0 and 1.
Study make_study(bool case_control, uint32_t seed) {
  std::mt19937 rng(seed);
  Study st;
  st.g.assign(kMarkers, std::vector<int>(kSamples, 0));
  for (int k = 0; k < kMarkers; ++k) {
    const double f = 0.25 + 0.25 * uniform(rng);
    for (int s = 0; s < kSamples; ++s) {
      const int copies = (uniform(rng) < f) + (uniform(rng) < f);
      st.g[k][s] = uniform(rng) < 0.02 ? -1 : copies;
    }
    common::MarkerRecord m{};
    std::snprintf(m.name, sizeof m.name, "rs%d", 700 + k);
    m.position = 5000 + 11 * k;
    m.chromosome = static_cast<int16_t>(k == 12 ? 23 : k == 13 ? 26 : 1 + k % 3);
    m.flag_a = m.flag_b = 1;
    m.allele1[0] = 'A';
    m.allele2[0] = 'C';
    st.markers.push_back(m);
  }
  for (int s = 0; s < kSamples; ++s) {
    common::SampleRecord r{};
    r.missing = uniform(rng) < 0.04 ? 1 : 0;
    r.male = uniform(rng) < 0.5 ? 1 : 0;
    const double gi = std::max(st.g[0][s], 0), gj = std::max(st.g[1][s], 0);
    const double noise = std::sqrt(-2 * std::log(uniform(rng))) * std::cos(6.283185307179586 * uniform(rng));
    const double y = 0.3 * gi + 0.2 * gj + 0.5 * gi * gj + noise;
    r.phenotype = case_control ? (y > 1.3 ? 2.0 : 1.0) : 20.0 + y;
    if (r.missing) r.phenotype = -9.0;
    r.source = s;
    r.stratum = -1;
    st.samples.push_back(r);
  }
  return st;
}

bool testable(const Study& st, int k) {
  const int c = st.markers[static_cast<std::size_t>(k)].chromosome;
  return c != 23 && c != 26;
}

// Solves the symmetric system a (p x p) in place into its inverse; false
// when a pivot vanishes.
bool invert(std::vector<std::vector<double>>& a) {
  const std::size_t p = a.size();
  std::vector<std::vector<double>> inv(p, std::vector<double>(p, 0.0));
  for (std::size_t i = 0; i < p; ++i) inv[i][i] = 1.0;
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t best = c;
    for (std::size_t r = c + 1; r < p; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[best][c])) best = r;
    if (std::fabs(a[best][c]) < 1e-12) return false;
    std::swap(a[c], a[best]);
    std::swap(inv[c], inv[best]);
    const double d = a[c][c];
    for (std::size_t k = 0; k < p; ++k) {
      a[c][k] /= d;
      inv[c][k] /= d;
    }
    for (std::size_t r = 0; r < p; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t k = 0; k < p; ++k) {
        a[r][k] -= f * a[c][k];
        inv[r][k] -= f * inv[c][k];
      }
    }
  }
  a = inv;
  return true;
}

// Rows [1, g_i, g_j, g_i g_j] of the samples that are not excluded, whose
// donor is not excluded and that have both genotypes; y from the donor.
void design(const Study& st, int i, int j, const std::vector<int32_t>& donors, bool case_control,
            std::vector<std::array<double, 4>>& x, std::vector<double>& y) {
  x.clear();
  y.clear();
  for (int s = 0; s < kSamples; ++s) {
    const auto& own = st.samples[static_cast<std::size_t>(s)];
    const auto& donor = st.samples[static_cast<std::size_t>(donors[static_cast<std::size_t>(s)])];
    const int a = st.g[i][s], b = st.g[j][s];
    if (own.missing || donor.missing || a < 0 || b < 0) continue;
    x.push_back({1.0, double(a), double(b), double(a * b)});
    y.push_back(case_control ? (donor.phenotype == 2.0 ? 1.0 : 0.0) : donor.phenotype);
  }
}

// |b| / se(b) of the interaction in the least-squares fit; NaN when none.
double linear_z(const Study& st, int i, int j, const std::vector<int32_t>& donors) {
  std::vector<std::array<double, 4>> x;
  std::vector<double> y;
  design(st, i, j, donors, false, x, y);
  std::vector<std::vector<double>> xtx(4, std::vector<double>(4, 0.0));
  std::vector<double> xty(4, 0.0);
  for (std::size_t r = 0; r < x.size(); ++r)
    for (int a = 0; a < 4; ++a) {
      xty[a] += x[r][a] * y[r];
      for (int b = 0; b < 4; ++b) xtx[a][b] += x[r][a] * x[r][b];
    }
  if (!invert(xtx)) return std::nan("");
  double beta[4] = {0, 0, 0, 0};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) beta[a] += xtx[a][b] * xty[b];
  double rss = 0.0;
  for (std::size_t r = 0; r < x.size(); ++r) {
    double e = y[r];
    for (int a = 0; a < 4; ++a) e -= x[r][a] * beta[a];
    rss += e * e;
  }
  const double s2 = rss / (static_cast<double>(x.size()) - 4.0);
  return std::fabs(beta[3]) / std::sqrt(s2 * xtx[3][3]);
}

// |b| / se(b) of the interaction in the logistic fit by Newton's method,
// run to convergence; NaN when it does not converge.
double logistic_z(const Study& st, int i, int j, const std::vector<int32_t>& donors) {
  std::vector<std::array<double, 4>> x;
  std::vector<double> y;
  design(st, i, j, donors, true, x, y);
  double beta[4] = {0, 0, 0, 0};
  std::vector<std::vector<double>> h;
  for (int it = 0; it < 60; ++it) {
    h.assign(4, std::vector<double>(4, 0.0));
    double score[4] = {0, 0, 0, 0};
    for (std::size_t r = 0; r < x.size(); ++r) {
      double eta = 0.0;
      for (int a = 0; a < 4; ++a) eta += x[r][a] * beta[a];
      const double p = 1.0 / (1.0 + std::exp(-eta));
      for (int a = 0; a < 4; ++a) {
        score[a] += x[r][a] * (y[r] - p);
        for (int b = 0; b < 4; ++b) h[a][b] += x[r][a] * p * (1.0 - p) * x[r][b];
      }
    }
    if (!invert(h)) return std::nan("");
    double moved = 0.0;
    for (int a = 0; a < 4; ++a) {
      double d = 0.0;
      for (int b = 0; b < 4; ++b) d += h[a][b] * score[b];
      beta[a] += d;
      moved += std::fabs(d);
    }
    if (moved < 1e-12) {
      // The information at the converged coefficients.
      h.assign(4, std::vector<double>(4, 0.0));
      for (std::size_t r = 0; r < x.size(); ++r) {
        double eta = 0.0;
        for (int a = 0; a < 4; ++a) eta += x[r][a] * beta[a];
        const double p = 1.0 / (1.0 + std::exp(-eta));
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) h[a][b] += x[r][a] * p * (1.0 - p) * x[r][b];
      }
      if (!invert(h)) return std::nan("");
      return std::fabs(beta[3]) / std::sqrt(h[3][3]);
    }
  }
  return std::nan("");
}

// The difference of the allelic log odds ratios of the pair between cases
// and controls in standard errors. A sample with a and b copies of allele 1
// at the two markers adds a b to cell AA, (2 - a) b to BA, a (2 - b) to AB
// and (2 - a)(2 - b) to BB of its donor's group; only the donor's exclusion
// counts. NaN when a cell is empty.
double ratio_z(const Study& st, int i, int j, const std::vector<int32_t>& donors) {
  double cells[2][4] = {};
  for (int s = 0; s < kSamples; ++s) {
    const auto& donor = st.samples[static_cast<std::size_t>(donors[static_cast<std::size_t>(s)])];
    const int a = st.g[i][s], b = st.g[j][s];
    if (donor.missing || a < 0 || b < 0) continue;
    double* c = cells[donor.phenotype == 2.0 ? 0 : 1];
    c[0] += a * b;
    c[1] += (2 - a) * b;
    c[2] += a * (2 - b);
    c[3] += (2 - a) * (2 - b);
  }
  double l[2], v = 0.0;
  for (int k = 0; k < 2; ++k) {
    for (double n : cells[k]) {
      if (n == 0.0) return std::nan("");
      v += 1.0 / n;
    }
    l[k] = std::log(cells[k][3] * cells[k][0] / (cells[k][1] * cells[k][2]));
  }
  return std::fabs(l[0] - l[1]) / std::sqrt(v);
}

using PairStatistic = double (*)(const Study&, int, int, const std::vector<int32_t>&);

struct Scan {
  const char* program;
  PairStatistic statistic;
  bool case_control;
  bool marker_major;  // ".sped.dat" instead of ".iped.dat"
  double tie;         // relative gap below which the plain fit cannot decide
};
const Scan kScans[] = {
    {"pairscanlinear", linear_z, false, false, 1e-8},
    {"pairscanlogit", logistic_z, true, false, 1e-5},
    {"pairscanratio", ratio_z, true, true, 1e-9},
};

struct Counts {
  int exceed = 0, max_exceed = 0, valid = 0;
};

std::string fixed16(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%1.16f", v);
  return text;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  return out;
}

class PermutedPairScan : public ::testing::TestWithParam<Scan> {};

TEST_P(PermutedPairScan, EmpiricalPValuesAreCountsOverTheSeededPermutations) {
  const Scan& scan = GetParam();
  const Study st = make_study(scan.case_control, 97u);
  t::TempDir tmp;
  const std::string shared = tmp.make_dir("shared"), local = tmp.make_dir("local");
  ASSERT_TRUE(common::write_marker_records(shared + "pe.bmap.dat", st.markers));
  ASSERT_TRUE(common::write_sample_records(shared + "pe.samples.dat", st.samples));
  const std::string genotypes = shared + (scan.marker_major ? "pe.sped.dat" : "pe.iped.dat");
  common::PackedGenotypeMatrix packed =
      scan.marker_major ? common::make_packed_matrix(kMarkers, kSamples) : common::make_packed_matrix(kSamples, kMarkers);
  for (int k = 0; k < kMarkers; ++k)
    for (int s = 0; s < kSamples; ++s) {
      const int a = st.g[k][s];
      const uint8_t code = a == 2 ? common::kPackedHom1 : a == 1 ? common::kPackedHet : a == 0 ? common::kPackedHom2
                                                                                               : common::kPackedMissing;
      if (scan.marker_major)
        common::set_packed_genotype(packed.row(k), s, code);
      else
        common::set_packed_genotype(packed.row(s), k, code);
    }
  ASSERT_TRUE(common::write_packed_genotype_file(genotypes, packed));
  ASSERT_TRUE(common::write_random_seeds(shared + "pe.rseed.dat", kSeeds));
  constexpr double kAlpha = 0.3;
  const std::string args = " --id pe --ldir " + local + " --rdir " + shared + " --bmap " + shared +
                           "pe.bmap.dat --samples " + shared + "pe.samples.dat " +
                           (scan.marker_major ? "--sped " : "--iped ") + genotypes + " --epi_alpha1 " +
                           std::to_string(kAlpha) + " --nperm " + std::to_string(kPermutations);
  for (const auto& [np, mode] : std::vector<std::pair<int, int>>{{2, 1}, {1, 2}, {kProcs, 4}, {1, 5}}) {
    const t::CommandResult r = t::run_mpi(np, scan.program, "--mode " + std::to_string(mode) + args);
    ASSERT_EQ(r.exit_code, 0) << scan.program << " mode " << mode << "\n" << r.output;
  }

  // Observed statistics and the kept pairs.
  std::vector<int32_t> own(kSamples);
  for (int s = 0; s < kSamples; ++s) own[static_cast<std::size_t>(s)] = s;
  const double zcrit = std::fabs(common::inverse_normal_cdf(kAlpha / 2.0));
  const double floor_z = std::fabs(common::inverse_normal_cdf(0.475));
  std::map<std::pair<int, int>, double> observed;
  int undecided = 0;
  auto near = [&](double a, double b) { return std::fabs(a - b) <= scan.tie * std::max(1.0, std::fabs(b)); };
  for (int i = 0; i < kMarkers; ++i)
    for (int j = i + 1; j < kMarkers; ++j) {
      if (!testable(st, i) || !testable(st, j)) continue;
      const double z = scan.statistic(st, i, j, own);
      ASSERT_TRUE(std::isfinite(z)) << i << "," << j;
      undecided += near(z, zcrit);
      if (z >= zcrit) observed[{i, j}] = z;
    }
  ASSERT_GT(observed.size(), 8u);
  ASSERT_TRUE(observed.count({0, 1})) << "the planted pair is kept";

  // The permutations of every rank, in the order it draws them.
  std::map<std::pair<int, int>, Counts> counts;
  std::vector<int32_t> donors(kSamples);
  int drawn = 0;
  for (int r = 0; r < kProcs; ++r) {
    common::seed_random_generator(kSeeds[static_cast<std::size_t>(r)]);
    const int block = kPermutations / kProcs;
    const int n = r == kProcs - 1 ? kPermutations - block * (kProcs - 1) : block;
    for (int q = 0; q < n; ++q, ++drawn) {
      ASSERT_TRUE(common::random_permutation(donors.data(), kSamples));
      std::map<std::pair<int, int>, double> permuted;
      double largest = -1.0;
      for (int i = 0; i < kMarkers; ++i)
        for (int j = i + 1; j < kMarkers; ++j) {
          if (!testable(st, i) || !testable(st, j)) continue;
          const double z = scan.statistic(st, i, j, donors);
          if (!std::isfinite(z)) continue;
          largest = std::max(largest, z);
          if (observed.count({i, j})) permuted[{i, j}] = z;
        }
      for (const auto& [pair, z0] : observed) {
        const auto it = permuted.find(pair);
        if (it == permuted.end()) continue;
        const double z = it->second;
        undecided += near(z, floor_z) + near(z, z0) + near(largest, z0);
        if (!(z >= floor_z)) continue;
        Counts& c = counts[pair];
        ++c.valid;
        c.exceed += z > z0;
        c.max_exceed += largest > z0;
      }
    }
  }
  ASSERT_EQ(drawn, kPermutations);
  // The fixture leaves no comparison to the rounding of either fit.
  ASSERT_EQ(undecided, 0);

  const std::string table = t::read_text(shared + "pe.fepi.csv");
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  const auto header = fields_of(line);
  std::size_t at_snp1 = 0, at_snp2 = 0, at_emp1 = 0, at_emp2 = 0;
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (header[c] == "SNP1") at_snp1 = c;
    if (header[c] == "SNP2") at_snp2 = c;
    if (header[c] == "EMP1") at_emp1 = c;
    if (header[c] == "EMP2") at_emp2 = c;
  }
  ASSERT_GT(at_emp2, at_emp1);
  std::map<std::pair<int, int>, std::pair<std::string, std::string>> published;
  while (std::getline(in, line)) {
    const auto f = fields_of(line);
    ASSERT_EQ(f.size(), header.size()) << line;
    const int i = std::atoi(f[at_snp1].c_str() + 2) - 700, j = std::atoi(f[at_snp2].c_str() + 2) - 700;
    EXPECT_TRUE(published.insert({{i, j}, {f[at_emp1], f[at_emp2]}}).second) << line;
  }
  std::size_t rows = 0, between = 0, apart = 0;
  for (const auto& [pair, z0] : observed) {
    const Counts c = counts.count(pair) ? counts[pair] : Counts{};
    const std::string name = "rs" + std::to_string(700 + pair.first) + ",rs" + std::to_string(700 + pair.second);
    const auto it = published.find(pair);
    if (c.valid == 0) {
      EXPECT_EQ(it, published.end()) << name << " has no valid permutation";
      continue;
    }
    ++rows;
    ASSERT_NE(it, published.end()) << name;
    EXPECT_EQ(it->second.first, fixed16((c.exceed + 1.0) / (c.valid + 1.0))) << name << " EMP1";
    EXPECT_EQ(it->second.second, fixed16((c.max_exceed + 1.0) / (c.valid + 1.0))) << name << " EMP2";
    between += c.exceed > 0 && c.exceed < c.valid;
    apart += c.max_exceed != c.exceed;
  }
  EXPECT_EQ(published.size(), rows);
  // The fixture is only a check when counts fall strictly between 0 and V
  // and the two counts part.
  EXPECT_GT(between, 2u);
  EXPECT_GT(apart, 2u);
}

// Six samples, two of them cases, heterozygous at three markers but for
// sample 0, homozygous for allele 1 at markers 0 and 1. Pair (0, 1) is the
// one pair kept; a permutation that gives sample 0 a case's phenotype
// rebuilds its observed cells exactly, and with them its statistic, which
// is then also the largest. Such a tie is no exceedance: every count stays
// 0 and EMP1 = EMP2 = 1 / (N + 1), while a third or so of the permutations
// tie.
TEST(PermutedPairScanTies, AStatisticEqualToTheObservedOneIsNoExceedance) {
  constexpr int kSix = 6;
  t::TempDir tmp;
  const std::string shared = tmp.make_dir("shared"), local = tmp.make_dir("local");
  std::vector<common::MarkerRecord> markers(3);
  for (int k = 0; k < 3; ++k) {
    common::MarkerRecord& m = markers[static_cast<std::size_t>(k)];
    m = {};
    std::snprintf(m.name, sizeof m.name, "rs%d", 700 + k);
    m.chromosome = 1;
    m.position = 100 + k;
  }
  std::vector<common::SampleRecord> samples(kSix);
  for (int s = 0; s < kSix; ++s) {
    samples[static_cast<std::size_t>(s)] = {};
    samples[static_cast<std::size_t>(s)].phenotype = s < 2 ? 2.0 : 1.0;
    samples[static_cast<std::size_t>(s)].stratum = -1;
  }
  common::PackedGenotypeMatrix sped = common::make_packed_matrix(3, kSix);
  for (int k = 0; k < 3; ++k)
    for (int s = 0; s < kSix; ++s)
      common::set_packed_genotype(sped.row(k), s, s == 0 && k < 2 ? common::kPackedHom1 : common::kPackedHet);
  ASSERT_TRUE(common::write_marker_records(shared + "tie.bmap.dat", markers));
  ASSERT_TRUE(common::write_sample_records(shared + "tie.samples.dat", samples));
  ASSERT_TRUE(common::write_packed_genotype_file(shared + "tie.sped.dat", sped));
  const std::vector<uint32_t> seeds = {7u, 8u};
  ASSERT_TRUE(common::write_random_seeds(shared + "tie.rseed.dat", seeds));
  const std::string args = " --id tie --ldir " + local + " --rdir " + shared + " --bmap " + shared +
                           "tie.bmap.dat --samples " + shared + "tie.samples.dat --sped " + shared +
                           "tie.sped.dat --epi_alpha1 0.5 --nperm 20";
  for (const auto& [np, mode] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 4}, {1, 5}}) {
    const t::CommandResult r = t::run_mpi(np, "pairscanratio", "--mode " + std::to_string(mode) + args);
    ASSERT_EQ(r.exit_code, 0) << "mode " << mode << "\n" << r.output;
  }
  int ties = 0;
  std::vector<int32_t> donors(kSix);
  for (int r = 0; r < 2; ++r) {
    common::seed_random_generator(seeds[static_cast<std::size_t>(r)]);
    for (int q = 0; q < 10; ++q) {
      ASSERT_TRUE(common::random_permutation(donors.data(), kSix));
      ties += donors[0] < 2;
    }
  }
  EXPECT_GT(ties, 0);
  std::istringstream in(t::read_text(shared + "tie.fepi.csv"));
  std::string line;
  std::getline(in, line);
  ASSERT_EQ(line, "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH");
  ASSERT_TRUE(static_cast<bool>(std::getline(in, line)));
  const auto f = fields_of(line);
  ASSERT_EQ(f.size(), 13u) << line;
  EXPECT_EQ(f[4] + "," + f[5], "rs700,rs701");
  // z = ln 5 / sqrt(1/5 + 3 + 4/4) for the observed cells 5, 1, 1, 1 and
  // 4, 4, 4, 4.
  EXPECT_NEAR(std::atof(f[6].c_str()), std::log(5.0) * std::log(5.0) / 4.2, 1e-12) << line;
  EXPECT_EQ(f[8], fixed16(1.0 / 21.0)) << line;
  EXPECT_EQ(f[9], fixed16(1.0 / 21.0)) << line;
  EXPECT_FALSE(static_cast<bool>(std::getline(in, line))) << line;
}

// --- mode 2: which pairs are kept -----------------------------------------

struct Selection {
  const char* program;
  double alpha;
};
const Selection kSelections[] = {
    {"pairscanlinear", 0.05}, {"pairscanlinear", 0.2}, {"pairscanlinear", 1e-4},
    {"pairscanratio", 0.05},  {"pairscanratio", 0.5},
};

class PairSelection : public ::testing::TestWithParam<Selection> {};

// Pairs (0, j) of an eight-marker map get the statistics below in one raw
// file; a pair is kept when its statistic reaches |z| of alpha / 2, so the
// one-sided threshold of alpha keeps nothing more. P, and BONF over the six
// records with a p-value, come with the kept pairs.
TEST_P(PairSelection, KeptPairsReachTheTwoSidedThreshold) {
  const Selection& c = GetParam();
  const double zcrit = std::fabs(common::inverse_normal_cdf(c.alpha / 2.0));
  const double one_sided = std::fabs(common::inverse_normal_cdf(c.alpha));
  if (c.alpha == 0.05) {
    ASSERT_NEAR(zcrit, 1.959963984540054, 1e-8);
  }
  struct Record {
    const char* what;
    double z;
    bool kept;
  };
  const Record records[] = {
      {"exactly at the threshold", zcrit, true},
      {"just under it", std::nextafter(zcrit, 0.0), false},
      {"just over it", std::nextafter(zcrit, 100.0), true},
      {"at the one-sided threshold", one_sided, false},
      {"far over it", zcrit + 2.0, true},
      {"zero", 0.0, false},
      {"no valid fit", -9.0, false},
  };
  t::TempDir tmp;
  const std::string shared = tmp.make_dir("shared"), local = tmp.make_dir("local");
  std::vector<common::MarkerRecord> markers(8);
  for (int k = 0; k < 8; ++k) {
    markers[static_cast<std::size_t>(k)] = {};
    std::snprintf(markers[static_cast<std::size_t>(k)].name, sizeof markers[0].name, "rs%d", k);
    markers[static_cast<std::size_t>(k)].chromosome = 1;
    markers[static_cast<std::size_t>(k)].position = 100 + k;
  }
  ASSERT_TRUE(common::write_marker_records(shared + "sel.bmap.dat", markers));
  common::Bytes raw;
  common::put_i32(raw, 1);
  common::put_i32(raw, static_cast<int32_t>(std::size(records)));
  for (std::size_t k = 0; k < std::size(records); ++k) {
    common::put_i32(raw, 0);
    common::put_i32(raw, static_cast<int32_t>(k + 1));
    common::put_f64(raw, records[k].z);
    common::put_f64(raw, 0.5);
  }
  t::write_bytes(shared + "sel_0.epi.raw.dat", raw);
  char alpha[32];
  std::snprintf(alpha, sizeof alpha, "%.17g", c.alpha);
  const t::CommandResult r =
      t::run_serial(c.program, std::string("--mode 2 --id sel --ldir ") + local + " --rdir " + shared + " --bmap " +
                                   shared + "sel.bmap.dat --epi_alpha1 " + alpha);
  ASSERT_EQ(r.exit_code, 0) << r.output;

  const auto adj = t::read_bytes(shared + "sel.adj.dat");
  ASSERT_GE(adj.size(), 4u);
  const int32_t kept = common::get_i32(adj.data());
  ASSERT_EQ(adj.size(), 4u + 56u * static_cast<std::size_t>(kept));
  std::map<int, std::pair<double, double>> found;  // second marker -> P, BONF
  for (int32_t k = 0; k < kept; ++k) {
    const uint8_t* q = adj.data() + 4 + 56 * k;
    EXPECT_EQ(common::get_i32(q + 32), 0);
    found[common::get_i32(q + 36)] = {common::get_f64(q + 24), common::get_f64(q + 8)};
  }
  for (std::size_t k = 0; k < std::size(records); ++k) {
    const Record& rec = records[k];
    const auto it = found.find(static_cast<int>(k + 1));
    EXPECT_EQ(it != found.end(), rec.kept) << c.program << " alpha " << c.alpha << ": " << rec.what;
    if (it == found.end()) continue;
    // The odds-ratio scan takes its tail from a polynomial approximation.
    const double p = std::erfc(rec.z / std::sqrt(2.0));
    const double tolerance = std::string(c.program) == "pairscanratio" ? 2e-7 : 1e-12 * p;
    EXPECT_NEAR(it->second.first, p, tolerance) << rec.what;
    EXPECT_NEAR(it->second.second, std::min(1.0, 6.0 * it->second.first), 1e-15) << rec.what;
  }
}

std::string selection_name(const ::testing::TestParamInfo<Selection>& p) {
  return std::string(p.param.program) + "_" + std::to_string(p.index);
}
INSTANTIATE_TEST_SUITE_P(Alphas, PairSelection, ::testing::ValuesIn(kSelections), selection_name);

std::string scan_name(const ::testing::TestParamInfo<Scan>& p) { return p.param.program; }
INSTANTIATE_TEST_SUITE_P(Scans, PermutedPairScan, ::testing::ValuesIn(kScans), scan_name);

}  // namespace
}  // namespace gwas::pairscan
