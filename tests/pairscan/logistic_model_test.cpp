#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/distributions.h"
#include "common/settings.h"
#include "pairscan/logistic_model.h"
#include "pairscan/logistic_scan.h"
#include "pairscan/pair_numbering.h"
#include "tests/pairscan/pair_fixture.h"

namespace gwas::pairscan {
namespace {

// Case/control study from the pair fixture: the planted trait above its
// middle is a case (phenotype 2), else a control (1).
testing::PairFixture case_control_fixture(std::vector<std::vector<int>>& g, int samples = 300) {
  testing::FixtureShape shape;
  shape.samples = samples;
  shape.markers = 10;
  auto f = testing::make_pair_fixture(shape, &g);
  for (auto& r : f.samples)
    if (!r.missing) r.phenotype = r.phenotype > 51.2 ? 2.0 : 1.0;
  EXPECT_EQ(common::set_case_flags(f.samples), 1);
  return f;
}

struct Reference {
  double b = 0.0;
  double z = 0.0;
};

// Newton's method on the log-likelihood, written from scratch with Eigen.
// Steps stop after `steps` or once the step's absolute sum is below `tol`;
// the covariance is taken at the weights before the last step.
Reference newton_fit(const std::vector<std::vector<int>>& g, const std::vector<common::SampleRecord>& samples, int i,
                     int j, bool sex, int steps = 100, double tol = 1e-13) {
  std::vector<std::vector<double>> rows;
  std::vector<double> y;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    if (samples[s].missing || g[i][s] < 0 || g[j][s] < 0) continue;
    std::vector<double> r = {1.0, double(g[i][s]), double(g[j][s])};
    if (sex) r.push_back(samples[s].male ? 1.0 : 0.0);
    r.push_back(double(g[i][s] * g[j][s]));
    rows.push_back(r);
    y.push_back(samples[s].is_case ? 1.0 : 0.0);
  }
  const int n = static_cast<int>(rows.size());
  const int p = static_cast<int>(rows[0].size());
  Eigen::MatrixXd x(n, p);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < p; ++c) x(r, c) = rows[r][c];
  Eigen::VectorXd yy = Eigen::Map<Eigen::VectorXd>(y.data(), n);
  Eigen::VectorXd beta = Eigen::VectorXd::Zero(p);
  Eigen::MatrixXd info(p, p);
  for (int it = 0; it < steps; ++it) {
    Eigen::VectorXd mu = ((-(x * beta)).array().exp() + 1.0).inverse().matrix();
    Eigen::VectorXd w = (mu.array() * (1.0 - mu.array())).matrix();
    info = x.transpose() * w.asDiagonal() * x;
    const Eigen::VectorXd step = info.ldlt().solve(x.transpose() * (yy - mu));
    beta += step;
    if (step.lpNorm<1>() < tol) break;
  }
  const Eigen::MatrixXd cov = info.inverse();
  return {beta(p - 1), std::fabs(beta(p - 1)) / std::sqrt(cov(p - 1, p - 1))};
}

TEST(LogisticModel, InteractionMatchesNewtonFitWithAndWithoutSex) {
  std::vector<std::vector<int>> g;
  auto f = case_control_fixture(g);
  for (bool sex : {false, true}) {
    common::RunSettings settings{};
    settings.sex_effect = sex ? 1 : 0;
    LogisticModel model;
    model.design.p = sex ? 5 : 4;
    ASSERT_EQ(alloc_logistic_model(model, static_cast<int>(f.samples.size())), 1);
    for (auto [i, j] : {std::pair{0, 1}, std::pair{0, 7}, std::pair{8, 9}}) {
      double z = -1.0;
      double b = 0.0;
      ASSERT_TRUE(run_logistic_pair(model, i, j, f.genotypes, f.samples, settings, z, b)) << i << "," << j;
      const Reference ref = newton_fit(g, f.samples, i, j, sex);
      // The fit stops once the step is below 1e-6 and takes the covariance
      // at the weights before that step.
      EXPECT_NEAR(b, ref.b, 1e-6) << i << "," << j << " sex " << sex;
      EXPECT_NEAR(z, ref.z, 1e-5) << i << "," << j << " sex " << sex;
    }
    free_logistic_model(model);
  }
}

TEST(LogisticModel, DegenerateAndEmptyPairsAreRejectedARunawayFitIsReported) {
  std::vector<std::vector<int>> g;
  auto f = case_control_fixture(g);
  common::RunSettings settings{};
  LogisticModel model;
  model.design.p = 4;
  ASSERT_EQ(alloc_logistic_model(model, static_cast<int>(f.samples.size())), 1);
  double z = 0.0;
  double b = 0.0;
  EXPECT_FALSE(run_logistic_pair(model, 2, 7, f.genotypes, f.samples, settings, z, b));  // monomorphic
  EXPECT_FALSE(run_logistic_pair(model, 0, 3, f.genotypes, f.samples, settings, z, b));  // duplicate
  // Cases are exactly the samples homozygous for allele 1 at marker 0: the
  // fit never converges; twenty steps are no failure and the pair is
  // reported from the twentieth step.
  auto controls = f.samples;
  for (std::size_t s = 0; s < controls.size(); ++s) controls[s].is_case = g[0][s] == 2 ? 1 : 0;
  ASSERT_TRUE(run_logistic_pair(model, 0, 1, f.genotypes, controls, settings, z, b));
  const Reference runaway = newton_fit(g, controls, 0, 1, false, 20, 1e-6);
  EXPECT_NEAR(b, runaway.b, 1e-6 * std::fabs(runaway.b));
  EXPECT_NEAR(z, runaway.z, 1e-6 * runaway.z);
  double last_step = 0.0;
  for (double d : model.delta) last_step += std::fabs(d);
  EXPECT_GT(last_step, 1e-6);  // still moving at the twentieth step
  // Every sample masked: no rows, no fit.
  auto excluded = f.samples;
  for (auto& r : excluded) r.missing = 1;
  EXPECT_FALSE(run_logistic_pair(model, 0, 1, f.genotypes, excluded, settings, z, b));
  EXPECT_EQ(fit_logistic_model(model), 0);
}

TEST(LogisticModel, OutcomesComeFromTheDonorAndMissingDonorsLeaveTheReceiverOut) {
  std::vector<std::vector<int>> g;
  auto f = case_control_fixture(g, 60);
  auto& s = f.samples;
  for (auto& r : s) r.missing = 0;
  s[0].is_case = 1;
  s[1].is_case = 0;
  s[2].missing = 1;
  s[2].is_case = 0;
  s[0].source = 1;  // control's flag given to a case
  s[1].source = 0;
  s[3].source = 2;  // a missing donor
  LogisticModel model;
  model.design.p = 4;
  ASSERT_EQ(alloc_logistic_model(model, static_cast<int>(s.size())), 1);
  set_model_missing_mask(model.design.mask, model.design.mask_length, s);
  EXPECT_EQ(model.design.mask[2], 1);
  EXPECT_EQ(model.design.mask[3], 1);
  ASSERT_EQ(gather_model_case_flags(model, s, static_cast<int>(s.size())), 1);
  EXPECT_EQ(model.n, static_cast<int>(s.size()) - 2);
  EXPECT_EQ(model.y[0], 0);
  EXPECT_EQ(model.y[1], 1);
  EXPECT_EQ(model.y[2], s[4].is_case);
}

}  // namespace
}  // namespace gwas::pairscan

namespace gwas::pairscan {
namespace {

struct LogitOutcome {
  std::vector<RawPairResult> fast, direct;
  int64_t replays = 0, direct_fits = 0;
};

LogitOutcome scan_logit_both(const testing::PairFixture& f, const common::RunSettings& settings) {
  LogitOutcome out;
  const int m = static_cast<int>(f.markers.size());
  std::vector<uint8_t> testable(static_cast<std::size_t>(m), 1);
  testable[static_cast<std::size_t>(m) - 1] = 0;  // as if on X
  LogisticPairScan scan;
  EXPECT_EQ(setup_logistic_pair_scan(scan, settings, f.samples, f.genotypes, m), 1);
  scan_logistic_pairs(scan, settings, f.samples, f.genotypes, testable, 0, pair_count(m) - 1,
                      [&](int32_t i, int32_t j, double z, double b) { out.fast.push_back({i, j, z, b}); });
  out.replays = scan.replays;
  out.direct_fits = scan.direct_fits;
  LogisticModel model;
  model.design.p = settings.sex_effect ? 5 : 4;
  EXPECT_EQ(alloc_logistic_model(model, static_cast<int>(f.samples.size())), 1);
  scan_logistic_pairs_direct(model, settings, f.samples, f.genotypes, testable, 0, pair_count(m) - 1,
                             [&](int32_t i, int32_t j, double z, double b) { out.direct.push_back({i, j, z, b}); });
  return out;
}

// The same pairs; values to 1e-9 (of the coefficient's standard error for
// b near 0), and bit for bit from the selection level up.
void expect_same_fits(const LogitOutcome& o, double exact_z, const char* what) {
  ASSERT_EQ(o.fast.size(), o.direct.size()) << what;
  for (std::size_t k = 0; k < o.fast.size(); ++k) {
    const RawPairResult& a = o.fast[k];
    const RawPairResult& d = o.direct[k];
    ASSERT_EQ(a.first, d.first) << what << " " << k;
    ASSERT_EQ(a.second, d.second) << what << " " << k;
    if (d.z >= exact_z) {
      EXPECT_EQ(a.z, d.z) << what << " pair " << a.first << "," << a.second;
      EXPECT_EQ(a.coefficient, d.coefficient) << what << " pair " << a.first << "," << a.second;
      continue;
    }
    const double se = std::fabs(d.coefficient) / d.z;
    EXPECT_NEAR(a.z, d.z, 1e-9 * std::max(d.z, 1.0)) << what << " pair " << a.first << "," << a.second;
    EXPECT_NEAR(a.coefficient, d.coefficient, 1e-9 * std::max(std::fabs(d.coefficient), se))
        << what << " pair " << a.first << "," << a.second;
  }
}

// A study with monomorphic, duplicated, mirrored, rare and few-class
// markers, missing genotypes, and marker 7 that separates cases from
// controls among its homozygotes (fits that run away for twenty steps).
testing::PairFixture awkward_study(std::vector<std::vector<int>>& g) {
  testing::FixtureShape shape;
  shape.samples = 700;
  shape.markers = 16;
  shape.missing_rate = 0.03;
  auto f = testing::make_pair_fixture(shape, &g);
  for (auto& r : f.samples)
    if (!r.missing) r.phenotype = r.phenotype > 51.2 ? 2.0 : 1.0;
  EXPECT_EQ(common::set_case_flags(f.samples), 1);
  for (std::size_t s = 0; s < f.samples.size(); ++s) {
    int v = g[7][s];
    if (v == 2 && !f.samples[s].is_case) v = 1;
    g[7][s] = v;
    common::set_packed_genotype(f.genotypes.row(static_cast<int64_t>(s)), 7, testing::packed_of(v));
  }
  return f;
}

TEST(LogisticScan, TalliedScanMatchesDirectModelOnAwkwardPairs) {
  std::vector<std::vector<int>> g;
  auto f = awkward_study(g);
  int64_t replays = 0, direct_fits = 0;
  for (bool sex : {false, true}) {
    common::RunSettings settings{};
    (void)common::init_run_settings(settings);
    settings.sex_effect = sex ? 1 : 0;
    settings.epi_alpha1 = 0.05;
    const LogitOutcome o = scan_logit_both(f, settings);
    expect_same_fits(o, std::fabs(common::inverse_normal_cdf(0.025)), sex ? "sex" : "plain");
    EXPECT_GT(o.direct.size(), 40u);
    EXPECT_LE(o.direct.size(), pair_count(16) - 30u);  // X, monomorphic and duplicated markers
    replays += o.replays;
    direct_fits += o.direct_fits;
  }
  EXPECT_GT(replays, 0);
  EXPECT_GT(direct_fits, 0);  // the mirrored marker pair takes the direct model

  // Permuted outcomes whose donors include excluded samples, as in mode 4.
  std::mt19937 rng(5);
  std::vector<int32_t> perm(f.samples.size());
  for (std::size_t s = 0; s < perm.size(); ++s) perm[s] = static_cast<int32_t>(s);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(perm.begin(), perm.end(), rng);
    for (std::size_t s = 0; s < perm.size(); ++s) f.samples[s].source = perm[s];
    common::RunSettings settings{};
    (void)common::init_run_settings(settings);
    settings.sex_effect = round == 1 ? 1 : 0;
    expect_same_fits(scan_logit_both(f, settings), std::fabs(common::inverse_normal_cdf(0.005)), "permuted");
  }
}

// The replay is the direct model's arithmetic: valid flags, z and b agree
// bit for bit on every pair whose design passes the collinearity test,
// the runaway fits and those that stop after one step included.
TEST(LogisticScan, ReplayGivesTheDirectModelBitForBit) {
  std::vector<std::vector<int>> g;
  auto f = awkward_study(g);
  for (bool sex : {false, true}) {
    common::RunSettings settings{};
    (void)common::init_run_settings(settings);
    settings.sex_effect = sex ? 1 : 0;
    LogisticPairScan scan;
    ASSERT_EQ(setup_logistic_pair_scan(scan, settings, f.samples, f.genotypes, 16), 1);
    prepare_logistic_pass(scan, f.samples);
    LogisticModel model;
    model.design.p = sex ? 5 : 4;
    ASSERT_EQ(alloc_logistic_model(model, static_cast<int>(f.samples.size())), 1);
    int compared = 0, runaway = 0;
    for (int32_t i = 0; i < 16; ++i)
      for (int32_t j = i + 1; j < 16; ++j) {
        double z = 0, b = 0, rz = 0, rb = 0;
        const bool direct = run_logistic_pair(model, i, j, f.genotypes, f.samples, settings, z, b);
        if (!model.design.valid && !direct) {
          // Rejected by the collinearity test or the validation alone.
          set_model_missing_mask(model.design.mask, model.design.mask_length, f.samples);
          set_model_markers(model.design, i, j);
          (void)build_design_matrix(model, f.genotypes, f.samples, settings);
          if (!model.design.valid) continue;
        }
        double moved = 0.0;
        for (double d : model.delta) moved += std::fabs(d);
        if (direct && moved >= 1e-6) ++runaway;
        const bool replayed = replay_logistic_pair(scan, i, j, f.genotypes, f.samples, rz, rb);
        ASSERT_EQ(replayed, direct) << i << "," << j;
        if (!direct) continue;
        EXPECT_EQ(rz, z) << i << "," << j;
        EXPECT_EQ(rb, b) << i << "," << j;
        ++compared;
      }
    EXPECT_GT(compared, 40);
    EXPECT_GT(runaway, 0) << sex;
  }
}

}  // namespace
}  // namespace gwas::pairscan
