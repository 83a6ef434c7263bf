#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "common/settings.h"
#include "pairscan/bit_planes.h"
#include "pairscan/linear_model.h"
#include "pairscan/linear_scan.h"
#include "pairscan/pair_numbering.h"
#include "tests/pairscan/pair_fixture.h"

namespace gwas::pairscan {
namespace {

using testing::FixtureShape;
using testing::make_pair_fixture;

common::RunSettings settings_with_sex(bool sex) {
  common::RunSettings s{};
  (void)common::init_run_settings(s);
  s.sex_effect = sex ? 1 : 0;
  return s;
}

LinearModel make_model(int samples, bool sex) {
  LinearModel m;
  init_linear_model(m);
  m.design.p = sex ? 5 : 4;
  EXPECT_EQ(alloc_linear_model(m, samples), 1);
  return m;
}

TEST(PairSlices, RanksSharePairsAndPermutations) {
  struct Case {
    int64_t markers, procs, rank, first, last;
  };
  const Case pairs[] = {
      {4, 2, 0, 0, 2}, {4, 2, 1, 3, 5},                    // V = 12, per = 3
      {5, 3, 0, 0, 2}, {5, 3, 1, 3, 5}, {5, 3, 2, 6, 9},  // V = 20, per = 3
      {3, 5, 0, 0, -1}, {3, 5, 3, 0, -1}, {3, 5, 4, 0, 2},  // more ranks than pairs
      {1, 1, 0, 0, -1},
      {50000, 2, 1, 624987500, 1249974999},  // beyond 32-bit pair arithmetic
  };
  for (const Case& c : pairs) {
    const WorkSlice s = pair_slice(c.markers, c.procs, c.rank);
    EXPECT_EQ(s.first, c.first) << c.markers << " " << c.procs << " " << c.rank;
    EXPECT_EQ(s.last, c.last) << c.markers << " " << c.procs << " " << c.rank;
  }
  const Case perms[] = {{10, 3, 0, 0, 2}, {10, 3, 1, 3, 5}, {10, 3, 2, 6, 9}, {2, 4, 3, 0, 1}, {2, 4, 1, 0, -1}};
  for (const Case& c : perms) {
    const WorkSlice s = permutation_slice(c.markers, c.procs, c.rank);
    EXPECT_EQ(s.first, c.first) << c.procs << " " << c.rank;
    EXPECT_EQ(s.last, c.last) << c.procs << " " << c.rank;
  }
  for (int64_t m : {2, 3, 7, 50000})
    for (int64_t c : {int64_t{0}, pair_count(m) / 3, pair_count(m) - 1}) {
      const PairIndex p = pair_from_number(c, m);
      EXPECT_LT(p.first, p.second);
      EXPECT_EQ(pair_number(p.first, p.second, m), c);
    }
}

// An independent least-squares fit of [1, g_i, g_j, (sex), g_i g_j].
void eigen_fit(const std::vector<std::vector<int>>& g, const std::vector<common::SampleRecord>& samples, int i, int j,
               bool sex, double& coef, double& chisq, int& rows) {
  const int p = sex ? 5 : 4;
  std::vector<int> use;
  for (std::size_t s = 0; s < samples.size(); ++s)
    if (!samples[s].missing && g[i][s] >= 0 && g[j][s] >= 0) use.push_back(static_cast<int>(s));
  rows = static_cast<int>(use.size());
  Eigen::MatrixXd x(rows, p);
  Eigen::VectorXd y(rows);
  for (int r = 0; r < rows; ++r) {
    const int s = use[r];
    x(r, 0) = 1;
    x(r, 1) = g[i][s];
    x(r, 2) = g[j][s];
    if (sex) x(r, 3) = samples[s].male;
    x(r, p - 1) = g[i][s] * g[j][s];
    y(r) = samples[s].phenotype;
  }
  const Eigen::VectorXd b = x.colPivHouseholderQr().solve(y);
  const double s2 = (x * b - y).squaredNorm() / (rows - p);
  const Eigen::MatrixXd inv = (x.transpose() * x).inverse();
  coef = b(p - 1);
  chisq = b(p - 1) * b(p - 1) / (s2 * inv(p - 1, p - 1));
}

TEST(LinearModel, PlantedInteractionMatchesIndependentFit) {
  FixtureShape shape;
  shape.samples = 1200;
  shape.markers = 4;
  shape.degenerate_markers = false;
  std::vector<std::vector<int>> g;
  const auto f = make_pair_fixture(shape, &g);
  for (bool sex : {false, true}) {
    const auto settings = settings_with_sex(sex);
    LinearModel m = make_model(shape.samples, sex);
    double z = 0, coef = 0;
    ASSERT_TRUE(run_linear_pair(m, 0, 1, f.genotypes, f.samples, settings, z, coef));
    double want_coef = 0, want_chisq = 0;
    int rows = 0;
    eigen_fit(g, f.samples, 0, 1, sex, want_coef, want_chisq, rows);
    EXPECT_EQ(m.n, rows);
    EXPECT_NEAR(coef, want_coef, 1e-10 * std::fabs(want_coef));
    EXPECT_NEAR(z * z, want_chisq, 1e-9 * want_chisq);
    EXPECT_NEAR(coef, 0.6, 0.2);
    EXPECT_GT(z * z, 30.0);
    // Design layout: [1, g_i, g_j, (sex), g_i g_j] of the first usable sample.
    int s = 0;
    while (f.samples[s].missing || g[0][s] < 0 || g[1][s] < 0) ++s;
    const double* row = m.design.x[0];
    EXPECT_EQ(row[1], g[0][s]);
    EXPECT_EQ(row[2], g[1][s]);
    if (sex) {
      EXPECT_EQ(row[3], f.samples[s].male);
    }
    EXPECT_EQ(row[m.design.p - 1], g[0][s] * g[1][s]);
  }
}

TEST(LinearModel, MaskFollowsSampleDonorAndMissingGenotypes) {
  FixtureShape shape;
  shape.samples = 6;
  shape.markers = 3;
  shape.missing_rate = 0;
  shape.excluded_rate = 0;
  shape.degenerate_markers = false;
  auto f = make_pair_fixture(shape);
  f.samples[1].missing = 1;
  f.samples[2].source = 1;  // receives the phenotype of an excluded donor
  f.samples[3].source = 0;
  common::set_packed_genotype(f.genotypes.row(4), 0, common::kPackedMissing);
  LinearModel m = make_model(shape.samples, false);
  set_model_missing_mask(m.design.mask, 6, f.samples);
  EXPECT_EQ(m.design.mask, (std::vector<uint8_t>{0, 1, 1, 0, 0, 0}));
  const auto settings = settings_with_sex(false);
  set_model_markers(m.design, 0, 1);
  build_design_matrix(m, f.genotypes, f.samples, settings);
  EXPECT_EQ(m.n, 3);  // sample 4 misses marker 0
  EXPECT_EQ(m.y[1], f.samples[0].phenotype);  // sample 3 carries its donor's phenotype
  set_model_missing_mask(m.design.mask, 6, f.samples);
  set_model_markers(m.design, 1, 2);
  build_design_matrix(m, f.genotypes, f.samples, settings);
  EXPECT_EQ(m.n, 4);  // only for pairs with marker 0
}

struct ScanOutcome {
  std::vector<RawPairResult> fast, direct;
  int64_t fallbacks = 0;
};

ScanOutcome scan_both(const testing::PairFixture& f, const common::RunSettings& settings) {
  ScanOutcome out;
  const int m = static_cast<int>(f.markers.size());
  std::vector<uint8_t> testable(m, 1);
  testable[m - 1] = 0;  // as if on X
  LinearPairScan scan;
  EXPECT_EQ(setup_linear_pair_scan(scan, settings, f.samples, f.genotypes, m), 1);
  scan_linear_pairs(scan, settings, f.samples, f.genotypes, testable, 0, pair_count(m) - 1,
                    [&](int32_t i, int32_t j, double z, double c) { out.fast.push_back({i, j, z, c}); });
  out.fallbacks = scan.fallbacks;
  LinearModel model = make_model(static_cast<int>(f.samples.size()), settings.sex_effect);
  scan_linear_pairs_direct(model, settings, f.samples, f.genotypes, testable, 0, pair_count(m) - 1,
                           [&](int32_t i, int32_t j, double z, double c) { out.direct.push_back({i, j, z, c}); });
  return out;
}

// Agreement to 1e-9 relative; for statistics near zero, 1e-9 of the
// coefficient's standard error (|b| / z), the scale of the direct model's
// own rounding (it fits the uncentred phenotype).
void expect_same(const ScanOutcome& o, const char* what) {
  ASSERT_EQ(o.fast.size(), o.direct.size()) << what;
  for (std::size_t k = 0; k < o.fast.size(); ++k) {
    const RawPairResult& a = o.fast[k];
    const RawPairResult& b = o.direct[k];
    ASSERT_EQ(a.first, b.first) << what << " " << k;
    ASSERT_EQ(a.second, b.second) << what << " " << k;
    const double se = std::fabs(b.coefficient) / b.z;
    EXPECT_NEAR(a.z, b.z, 1e-9 * std::max(std::fabs(b.z), 1.0)) << what << " pair " << a.first << "," << a.second;
    EXPECT_NEAR(a.coefficient, b.coefficient, 1e-9 * std::max(std::fabs(b.coefficient), se))
        << what << " pair " << a.first << "," << a.second;
  }
}

// The tallied scan and the direct model accept the same pairs and agree on
// z and the coefficient, including collinear, constant, rare-allele and
// few-class pairs, with and without the sex column, under a permutation
// whose donors include excluded samples, and with a phenotype far from 0.
TEST(LinearScan, TalliedFormMatchesDirectModel) {
  FixtureShape shape;
  shape.samples = 1100;
  shape.markers = 34;
  shape.missing_rate = 0.03;
  auto f = make_pair_fixture(shape);
  int64_t fallbacks = 0;
  for (bool sex : {false, true}) {
    const auto settings = settings_with_sex(sex);
    const ScanOutcome o = scan_both(f, settings);
    expect_same(o, sex ? "sex" : "plain");
    EXPECT_GT(o.direct.size(), 300u);
    EXPECT_LT(o.direct.size(), pair_count(shape.markers) - 64u);  // X and constant markers
    fallbacks += o.fallbacks;
  }
  EXPECT_GT(fallbacks, 0);  // the mirrored marker pair takes the direct model

  std::mt19937 rng(11);
  std::vector<int32_t> perm(f.samples.size());
  for (std::size_t s = 0; s < perm.size(); ++s) perm[s] = static_cast<int32_t>(s);
  std::shuffle(perm.begin(), perm.end(), rng);
  for (std::size_t s = 0; s < perm.size(); ++s) f.samples[s].source = perm[s];
  expect_same(scan_both(f, settings_with_sex(false)), "permuted");

  shape.phenotype_mean = 2000;
  shape.seed = 3;
  expect_same(scan_both(make_pair_fixture(shape), settings_with_sex(true)), "large phenotypes");
}

// Several row blocks, column blocks that start inside the marker range and
// end past it, and many samples missing both markers of a pair: the tallied
// scan still matches the direct model, and every slice of the walk gives the
// whole scan's numbers bit for bit.
TEST(LinearScan, BlockedScanMatchesDirectModelAndItsSlices) {
  FixtureShape shape;
  shape.samples = 260;
  shape.markers = 200;
  shape.missing_rate = 0.08;
  shape.seed = 5;
  const auto f = make_pair_fixture(shape);
  const auto settings = settings_with_sex(false);
  const ScanOutcome o = scan_both(f, settings);
  expect_same(o, "blocked");
  EXPECT_GT(o.direct.size(), 15000u);

  std::vector<uint8_t> testable(shape.markers, 1);
  testable[shape.markers - 1] = 0;
  LinearPairScan scan;
  ASSERT_EQ(setup_linear_pair_scan(scan, settings, f.samples, f.genotypes, shape.markers), 1);
  std::vector<RawPairResult> parts;
  for (int r = 0; r < 5; ++r) {
    const WorkSlice s = pair_slice(shape.markers, 5, r);
    scan_linear_pairs(scan, settings, f.samples, f.genotypes, testable, s.first, s.last,
                      [&](int32_t i, int32_t j, double z, double c) { parts.push_back({i, j, z, c}); });
  }
  ASSERT_EQ(parts.size(), o.fast.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    ASSERT_EQ(parts[k].first, o.fast[k].first);
    ASSERT_EQ(parts[k].second, o.fast[k].second);
    ASSERT_EQ(parts[k].z, o.fast[k].z) << parts[k].first << "," << parts[k].second;
    ASSERT_EQ(parts[k].coefficient, o.fast[k].coefficient) << parts[k].first << "," << parts[k].second;
  }
}

TEST(LinearScan, SlicesOfTheWalkCoverTheWholeScan) {
  FixtureShape shape;
  shape.samples = 300;
  shape.markers = 45;  // crosses the row and column blocks
  const auto f = make_pair_fixture(shape);
  const auto settings = settings_with_sex(false);
  std::vector<uint8_t> testable(shape.markers, 1);
  testable[10] = 0;
  LinearPairScan scan;
  ASSERT_EQ(setup_linear_pair_scan(scan, settings, f.samples, f.genotypes, shape.markers), 1);
  std::vector<int64_t> whole, parts;
  auto collect = [&](std::vector<int64_t>& into) {
    return [&into, &shape](int32_t i, int32_t j, double, double) { into.push_back(pair_number(i, j, shape.markers)); };
  };
  scan_linear_pairs(scan, settings, f.samples, f.genotypes, testable, 0, pair_count(shape.markers) - 1,
                    collect(whole));
  for (int r = 0; r < 7; ++r) {
    const WorkSlice s = pair_slice(shape.markers, 7, r);
    scan_linear_pairs(scan, settings, f.samples, f.genotypes, testable, s.first, s.last, collect(parts));
  }
  EXPECT_EQ(parts, whole);
  EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()));
  for (int64_t c : whole) {
    const PairIndex p = pair_from_number(c, shape.markers);
    EXPECT_TRUE(p.first != 10 && p.second != 10);
  }
}

// Tallies of every pair of a study with degenerate markers, by brute force.
std::vector<PairTallies> brute_tallies(const std::vector<std::vector<int>>& g,
                                       const std::vector<common::SampleRecord>& samples) {
  std::vector<PairTallies> out;
  const int m = static_cast<int>(g.size());
  for (int i = 0; i < m; ++i)
    for (int j = i + 1; j < m; ++j) {
      PairTallies t;
      for (std::size_t s = 0; s < samples.size(); ++s) {
        if (samples[s].missing || g[i][s] < 0 || g[j][s] < 0) continue;
        const double y = samples[s].phenotype - 50.0;
        double pi = 1.0;
        for (int a = 0; a < 3; ++a, pi *= g[i][s]) {
          double pj = 1.0;
          for (int b = 0; b < 3; ++b, pj *= g[j][s]) {
            t.moments[a][b] += pi * pj;
            if (samples[s].male && a < 2 && b < 2) t.male_moments[a][b] += pi * pj;
          }
        }
        t.sum_y += y;
        t.sum_yy += y * y;
        t.sum_gi_y += g[i][s] * y;
        t.sum_gj_y += g[j][s] * y;
        t.sum_gij_y += g[i][s] * g[j][s] * y;
        if (samples[s].male) t.sum_male_y += y;
      }
      out.push_back(t);
    }
  return out;
}

// Batches of one to eight pairs give the single fit's verdicts and numbers
// bit for bit, valid, invalid and undecided pairs mixed.
TEST(LinearScan, BatchedFitsAreTheSingleFits) {
  FixtureShape shape;
  shape.samples = 90;
  shape.markers = 16;
  std::vector<std::vector<int>> g;
  const auto f = make_pair_fixture(shape, &g);
  const std::vector<PairTallies> tallies = brute_tallies(g, f.samples);
  for (bool sex : {false, true}) {
    int seen[3] = {};
    std::size_t at = 0;
    for (int size = 1; at < tallies.size(); size = size % 8 + 1) {
      const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size), tallies.size() - at));
      const PairTallies* batch[8];
      for (int k = 0; k < count; ++k) batch[k] = &tallies[at + static_cast<std::size_t>(k)];
      TallyFit fits[8];
      double zs[8], cs[8];
      fit_from_tallies_batch(batch, count, sex, fits, zs, cs);
      for (int k = 0; k < count; ++k) {
        double z = 0.0, c = 0.0;
        const TallyFit want = fit_from_tallies(*batch[k], sex, z, c);
        ASSERT_EQ(fits[k], want) << at + static_cast<std::size_t>(k);
        ++seen[static_cast<int>(want)];
        if (want != TallyFit::Valid) continue;
        EXPECT_EQ(zs[k], z) << at + static_cast<std::size_t>(k);
        EXPECT_EQ(cs[k], c) << at + static_cast<std::size_t>(k);
      }
      at += static_cast<std::size_t>(count);
    }
    EXPECT_GT(seen[static_cast<int>(TallyFit::Valid)], 50) << sex;
    EXPECT_GT(seen[static_cast<int>(TallyFit::Invalid)], 10) << sex;
    EXPECT_GT(seen[static_cast<int>(TallyFit::Undecided)], 0) << sex;
  }
}

// Every class counter this processor runs gives the portable counts, for
// word counts with and without a partial vector step, and past the AVX2
// counter's byte fold (every 124 words) once and twice. Full planes put 8
// bits a step in every byte counter, so a late fold overflows them; 32768
// full words give counts of 2^21, too many for the AVX-512 counter's packed
// lane sum. The portable counter itself against a popcount of each word.
TEST(BitPlanes, ClassCountersAgreeWithThePortableOne) {
  std::mt19937_64 rng(3);
  const auto counters = available_class_counters();
  for (int words : {1, 5, 8, 13, 32, 40, 124, 125, 131, 251, 32768}) {
    for (bool full : {false, true}) {
      if (words == 32768 && !full) continue;
      const auto wsz = static_cast<std::size_t>(words);
      std::vector<uint64_t> row(3 * wsz, ~uint64_t{0}), col(3 * wsz, ~uint64_t{0});
      if (!full) {
        for (auto& v : row) v = rng() & rng();
        for (auto& v : col) v = rng() | rng();
      }
      int64_t want[9] = {};
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
          for (std::size_t w = 0; w < wsz; ++w) want[3 * x + y] += std::popcount(row[x * wsz + w] & col[y * wsz + w]);
      int64_t total = 0;
      for (int k = 0; k < 9; ++k) total += want[k];
      EXPECT_GT(total, 0);
      for (std::size_t c = 0; c < counters.size(); ++c) {
        int64_t got[9];
        counters[c](row.data(), wsz, col.data(), col.data() + wsz, col.data() + 2 * wsz, words, got);
        for (int k = 0; k < 9; ++k)
          ASSERT_EQ(got[k], want[k]) << "counter " << c << " words " << words << (full ? " full" : "") << " class " << k;
      }
    }
  }
  EXPECT_EQ(counters.front(), &count_classes_portable);
}

}  // namespace
}  // namespace gwas::pairscan
