#include "pairscan/logistic_model.h"

#include <algorithm>
#include <cmath>


namespace gwas::pairscan {

int alloc_logistic_model(LogisticModel& model, int samples) {
  const int p = model.design.p;
  if (p <= 0 || samples <= 0) return 0;
  const auto n = static_cast<std::size_t>(samples);
  const auto pp = static_cast<std::size_t>(p);
  model.beta.assign(pp, 0.0);
  model.cov = alloc_matrix(p, p, 0.0);
  model.cov_partner = alloc_matrix(p, p, 0.0);
  model.a = alloc_matrix(p, samples, 0.0);
  model.residuals.assign(n, 0.0);
  model.delta.assign(pp, 0.0);
  model.xtw = alloc_matrix(p, samples, 0.0);
  model.h = alloc_matrix(p, p, 0.0);
  model.h_inv = alloc_matrix(p, p, 0.0);
  model.design.marker_count = 2;
  model.design.mask.assign(n, 0);
  model.design.mask_length = samples;
  model.design.x = alloc_matrix(samples, p, 0.0);
  model.design.row_capacity = samples;
  model.design.rows = 0;
  model.y.assign(n, 0);
  model.fitted.assign(n, 0.0);
  model.weights.assign(n, 0.0);
  model.verdicts.assign(pp, 0);
  model.n = 0;
  model.allocated = true;
  return 1;
}

int free_logistic_model(LogisticModel& model) {
  model = LogisticModel{};
  model.design.p = 0;
  return 1;
}

int gather_model_case_flags(LogisticModel& model, const std::vector<SampleRecord>& samples, int n) {
  if (!model.allocated || samples.empty() || n <= 0) return 0;
  const int count = std::min({n, model.design.mask_length, static_cast<int>(samples.size())});
  model.n = 0;
  for (int s = 0; s < count; ++s) {
    if (model.design.mask[static_cast<std::size_t>(s)]) continue;
    const int64_t src = samples[static_cast<std::size_t>(s)].source;
    if (src < 0 || static_cast<std::size_t>(src) >= samples.size()) return 0;
    model.y[static_cast<std::size_t>(model.n++)] = samples[static_cast<std::size_t>(src)].is_case ? 1 : 0;
  }
  return 1;
}

int build_design_matrix(LogisticModel& model, const common::PackedGenotypeMatrix& genotypes,
                        const std::vector<SampleRecord>& samples, const common::RunSettings& settings) {
  if (!model.allocated || genotypes.rows <= 0) {
    model.design.valid = 0;
    return 2;
  }
  build_design_rows(model.design, genotypes, samples, settings);
  if (!gather_model_case_flags(model, samples, static_cast<int>(samples.size())) || model.n != model.design.rows) {
    model.design.valid = 0;
    return 2;
  }
  return 1;
}

int fit_logistic_model(LogisticModel& model) {
  PairDesign& d = model.design;
  const int p = d.p;
  const int n = model.n;
  if (p <= 0 || n <= 0 || !d.valid) return 0;
  const Matrix& x = d.x;
  std::fill(model.beta.begin(), model.beta.end(), 0.0);
  zero_matrix(model.cov, p, p);
  bool failed = false;
  for (int iteration = 0; iteration < 20; ++iteration) {
    for (int i = 0; i < n; ++i) {
      double eta = 0.0;
      for (int k = 0; k < p; ++k) eta += x[i][k] * model.beta[static_cast<std::size_t>(k)];
      const double pi = 1.0 / (1.0 + std::exp(-eta));
      model.fitted[static_cast<std::size_t>(i)] = pi;
      model.weights[static_cast<std::size_t>(i)] = (1.0 - pi) * pi;
    }
    for (int a = 0; a < p; ++a)
      for (int b = a; b < p; ++b) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += x[i][a] * model.weights[static_cast<std::size_t>(i)] * x[i][b];
        model.h[a][b] = model.h[b][a] = sum;
      }
    if (!invert_matrix_svd(model.h, model.h_inv, p, p)) {
      failed = true;
      break;
    }
    for (int a = 0; a < p; ++a)
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int k = 0; k < p; ++k) sum += model.h_inv[a][k] * x[i][k];
        model.a[a][i] = sum;
      }
    for (int i = 0; i < n; ++i)
      model.residuals[static_cast<std::size_t>(i)] =
          model.y[static_cast<std::size_t>(i)] - model.fitted[static_cast<std::size_t>(i)];
    double moved = 0.0;
    for (int a = 0; a < p; ++a) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += model.a[a][i] * model.residuals[static_cast<std::size_t>(i)];
      model.delta[static_cast<std::size_t>(a)] = sum;
      model.beta[static_cast<std::size_t>(a)] += sum;
      moved += std::fabs(sum);
    }
    if (moved < 1e-6) break;
  }
  // The covariance comes from the weights of the last iteration, i.e. at
  // the coefficients before its step.
  for (int k = 0; k < p; ++k)
    for (int i = 0; i < n; ++i) model.xtw[k][i] = x[i][k] * model.weights[static_cast<std::size_t>(i)];
  zero_matrix(model.cov_partner, p, p);
  (void)multiply_matrices(model.xtw, p, n, x, n, p, model.cov_partner);
  // The inversion consumes its input: decompose a copy so X'WX survives.
  model.h.cells = model.cov_partner.cells;
  if (!invert_matrix_svd(model.h, model.cov, p, p)) {
    model.cov.cells = model.cov_partner.cells;
    return 0;
  }
  return failed ? 0 : 1;
}

int validate_logistic_model(LogisticModel& model) {
  PairDesign& d = model.design;
  const int p = d.p;
  if (!model.allocated || p == 0 || model.n == 0) {
    d.valid = 0;
    return 0;
  }
  for (int k = 1; k < p; ++k) {
    model.verdicts[static_cast<std::size_t>(k)] = 1;
    const double v = model.cov[k][k];
    if (v < 1e-20 || !std::isfinite(v)) {
      d.valid = 0;
      model.verdicts[static_cast<std::size_t>(k)] = 0;
    }
  }
  if (!d.valid) return 1;
  for (int a = p - 1; a >= 1; --a)
    for (int b = a - 1; b >= 0; --b)
      if (model.cov[a][b] / std::sqrt(model.cov[a][a] * model.cov[b][b]) > 0.99999) {
        d.valid = 0;
        model.verdicts[static_cast<std::size_t>(a)] = 0;
        break;
      }
  return 1;
}

bool run_logistic_pair(LogisticModel& model, int32_t first, int32_t second,
                       const common::PackedGenotypeMatrix& genotypes, const std::vector<SampleRecord>& samples,
                       const common::RunSettings& settings, double& z, double& coefficient) {
  if (!model.allocated) return false;
  set_model_missing_mask(model.design.mask, model.design.mask_length, samples);
  set_model_markers(model.design, first, second);
  if (build_design_matrix(model, genotypes, samples, settings) != 1) return false;
  const int fitted = fit_logistic_model(model);
  validate_logistic_model(model);
  if (fitted != 1 || !model.design.valid) return false;
  const int k = model.design.p - 1;
  coefficient = model.beta[static_cast<std::size_t>(k)];
  z = std::sqrt(coefficient * coefficient / model.cov[k][k]);
  return true;
}

}  // namespace gwas::pairscan
