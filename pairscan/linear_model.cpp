/*
 * Fits a least-squares regression with an interaction term to one pair of markers and turns its
 * last coefficient into a statistic. run_linear_pair drives the steps in a fixed order: mask,
 * markers, design rows, phenotypes, fit, checks. They share one LinearModel, whose buffers are
 * allocated once and overwritten pair by pair. The collinearity test sets the `valid` flag; later
 * steps can only clear it, and a cleared flag means the pair gives no result.
 */
#include "pairscan/linear_model.h"

#include <algorithm>
#include <cmath>

namespace gwas::pairscan {

// Leaves p at 0, so alloc_linear_model refuses the model until the caller sets p.
void init_linear_model(LinearModel& model) {
  model = LinearModel{};
  model.design.genotype_values[0] = 0;
  model.design.genotype_values[1] = 1;
  model.design.genotype_values[2] = 2;
  model.design.term_count = 1;
  model.design.p = 0;
}

// Returns 0 without touching the model when p is unset, the sample count is not positive or the
// model is already allocated; resizing therefore needs free_linear_model first.
int alloc_linear_model(LinearModel& model, int samples) {
  const int p = model.design.p;
  if (p <= 0 || model.allocated || samples <= 0) return 0;
  PairDesign& d = model.design;
  const auto cap = static_cast<std::size_t>(samples);
  d.mask.assign(cap, 0);
  d.mask_length = samples;
  d.x = alloc_matrix(samples, p, 0.0);
  d.row_capacity = samples;
  d.rows = 0;
  model.y.assign(cap, 0.0);
  model.b.assign(static_cast<std::size_t>(p), 0.0);
  model.weights.assign(cap, 0.0);
  model.w.assign(static_cast<std::size_t>(p), 0.0);
  model.weighted_y.assign(cap, 0.0);
  model.s = alloc_matrix(p, p, 0.0);
  model.u = alloc_matrix(samples, p, 0.0);
  model.v = alloc_matrix(p, p, 0.0);
  model.xt = alloc_matrix(p, samples, 0.0);
  model.xtx = alloc_matrix(p, p, 0.0);
  model.xtx_inv = alloc_matrix(p, p, 0.0);
  model.usable.assign(static_cast<std::size_t>(p), 0);
  model.allocated = true;
  return 1;
}

// Keeps p across the reset, so the model can be allocated again directly.
void free_linear_model(LinearModel& model) {
  const int p = model.design.p;
  init_linear_model(model);
  model.design.p = p;
}

// Rewrites the entries from the sample flags, which also wipes the marks build_design_rows left
// for the previous pair's missing genotypes.
void set_model_missing_mask(std::vector<uint8_t>& mask, int32_t count, const std::vector<SampleRecord>& samples) {
  const auto n = std::min<std::size_t>({mask.size(), static_cast<std::size_t>(std::max(count, 0)), samples.size()});
  for (std::size_t s = 0; s < n; ++s) {
    const SampleRecord& own = samples[s];
    const int64_t src = own.source;
    const bool donor_excluded =
        src >= 0 && static_cast<std::size_t>(src) < samples.size() && samples[static_cast<std::size_t>(src)].missing;
    mask[s] = (own.missing || donor_excluded) ? 1 : 0;
  }
}

void set_model_markers(PairDesign& design, int32_t first, int32_t second) {
  // The scans never hand an X, Y or MT marker to the model, so the flags
  // stay clear and no sex-chromosome coding is needed.
  design.markers[0] = ModelMarker{0, 0, first};
  design.markers[1] = ModelMarker{0, 0, second};
  // Columns 1 and 2 hold the two genotypes; column 0 is the intercept.
  design.term = InteractionTerm{1, 2};
  design.term_count = 1;
}

// Rows are packed: row n belongs to the n-th unmasked sample, not to sample n. A male with
// genotype values 2 and 1 gives [1, 2, 1, 1, 2] with the sex column and [1, 2, 1, 2] without it.
void build_design_rows(PairDesign& design, const common::PackedGenotypeMatrix& genotypes,
                       const std::vector<SampleRecord>& samples, const common::RunSettings& settings) {
  const int count = std::min({design.mask_length, design.row_capacity, genotypes.rows,
                              static_cast<int>(samples.size())});
  const int p = design.p;
  int n = 0;
  for (int s = 0; s < count; ++s) {
    if (design.mask[static_cast<std::size_t>(s)]) continue;
    const uint8_t* row = genotypes.row(s);
    double g[2] = {0.0, 0.0};
    bool missing = false;
    for (int m = 0; m < design.marker_count; ++m) {
      switch (common::get_packed_genotype(row, design.markers[m].index)) {
        case common::kPackedHom2: g[m] = design.genotype_values[0]; break;
        case common::kPackedHet: g[m] = design.genotype_values[1]; break;
        case common::kPackedHom1: g[m] = design.genotype_values[2]; break;
        default: missing = true; break;
      }
    }
    if (missing) {
      // Written back so that build_design_matrix skips the same sample; otherwise phenotypes would
      // shift against their rows.
      design.mask[static_cast<std::size_t>(s)] = 1;
      continue;
    }
    double* xr = design.x[n];
    int c = 0;
    xr[c++] = 1.0;
    xr[c++] = g[0];
    xr[c++] = g[1];
    if (settings.sex_effect) xr[c++] = samples[static_cast<std::size_t>(s)].male ? 1.0 : 0.0;
    for (int t = 0; t < design.term_count && c < p; ++t) xr[c++] = xr[design.term.first_column] * xr[design.term.second_column];
    ++n;
  }
  design.rows = n;
  design.valid = static_cast<uint8_t>(check_collinearity(design.x, n, p));
}

void build_design_matrix(LinearModel& model, const common::PackedGenotypeMatrix& genotypes,
                         const std::vector<SampleRecord>& samples, const common::RunSettings& settings) {
  build_design_rows(model.design, genotypes, samples, settings);
  const int count = std::min(model.design.mask_length, static_cast<int>(samples.size()));
  int n = 0;
  for (int s = 0; s < count && n < model.design.rows; ++s) {
    if (model.design.mask[static_cast<std::size_t>(s)]) continue;
    // Only the phenotype comes from the source: a sample 3 with source 7 keeps its own genotypes
    // and sex.
    const int64_t src = samples[static_cast<std::size_t>(s)].source;
    model.y[static_cast<std::size_t>(n++)] = samples[static_cast<std::size_t>(src)].phenotype;
  }
  model.n = n;
}

// On an early return b or s may still hold the previous pair's values, so read them only while
// `valid` is set.
void fit_linear_model(LinearModel& model) {
  PairDesign& d = model.design;
  const int p = d.p;
  const int n = model.n;
  if (p <= 0 || n <= 0 || !d.valid) return;
  // The same factor divides both sides, so it cancels out of the coefficients: n = 16 gives 0.5
  // and doubles each row and phenotype. The covariance below uses the unscaled d.x and y.
  const double sigma = std::pow(static_cast<double>(n), -0.25);
  for (int s = 0; s < n; ++s) {
    model.weights[static_cast<std::size_t>(s)] = sigma;
    for (int c = 0; c < p; ++c) model.u[s][c] = d.x[s][c] / sigma;
    model.weighted_y[static_cast<std::size_t>(s)] = model.y[static_cast<std::size_t>(s)] / sigma;
  }
  if (!svdcmp(model.u, n, p, model.w.data(), model.v)) {
    d.valid = 0;
    return;
  }
  // The cutoff is relative to the largest singular value, so the scaling by sigma does not affect
  // it: a largest value of 1000 zeroes those below 1e-10.
  double wmax = 0.0;
  for (int c = 0; c < p; ++c) wmax = std::max(wmax, model.w[static_cast<std::size_t>(c)]);
  for (int c = 0; c < p; ++c)
    if (model.w[static_cast<std::size_t>(c)] < 1e-13 * wmax) model.w[static_cast<std::size_t>(c)] = 0.0;
  (void)svd_back_substitute(model.u, n, p, model.w.data(), model.v, model.weighted_y.data(), model.b.data());
  for (int s = 0; s < n; ++s)
    for (int c = 0; c < p; ++c) model.xt[c][s] = d.x[s][c];
  zero_matrix(model.xtx, p, p);
  (void)multiply_matrices(model.xt, p, n, d.x, n, p, model.xtx);
  if (!invert_matrix_svd(model.xtx, model.xtx_inv, p, p)) {
    d.valid = 0;
    return;
  }
  double rss = 0.0;
  for (int s = 0; s < n; ++s) {
    double fitted = 0.0;
    for (int c = 0; c < p; ++c) fitted += d.x[s][c] * model.b[static_cast<std::size_t>(c)];
    const double e = fitted - model.y[static_cast<std::size_t>(s)];
    rss += e * e;
  }
  // Residual variance on n - p degrees of freedom: rss 48 with n = 100 and p = 4 gives 0.5. With n
  // == p the result is not finite, and validate_linear_model rejects it.
  const double s2 = rss / (n - p);
  for (int a = 0; a < p; ++a)
    for (int c = 0; c < p; ++c) model.s[a][c] = s2 * model.xtx_inv[a][c];
}

// The limits 1e-20 and 0.99999 also appear in the tallied fits of linear_scan.cpp; change them
// together, or the two forms will decide pairs differently.
void validate_linear_model(LinearModel& model) {
  PairDesign& d = model.design;
  const int p = d.p;
  if (p == 0 || model.n == 0) {
    d.valid = 0;
    return;
  }
  // Starts at 1, so the intercept's own variance is not tested.
  for (int a = 1; a < p; ++a) {
    model.usable[static_cast<std::size_t>(a)] = 1;
    const double v = model.s[a][a];
    if (v < 1e-20 || !std::isfinite(v)) {
      d.valid = 0;
      model.usable[static_cast<std::size_t>(a)] = 0;
    }
  }
  if (!d.valid) return;
  // Covariances become correlations here: 2 with variances 4 and 1 gives 2 / sqrt(4) = 1, which is
  // rejected. The intercept takes part as column 0.
  for (int a = p - 1; a >= 1; --a)
    for (int c = a - 1; c >= 0; --c)
      if (model.s[a][c] / std::sqrt(model.s[a][a] * model.s[c][c]) > 0.99999) {
        d.valid = 0;
        model.usable[static_cast<std::size_t>(a)] = 0;
        break;
      }
}

// On false, z and coefficient are left as the caller passed them.
bool run_linear_pair(LinearModel& model, int32_t first, int32_t second, const common::PackedGenotypeMatrix& genotypes,
                     const std::vector<SampleRecord>& samples, const common::RunSettings& settings, double& z,
                     double& coefficient) {
  if (!model.allocated) return false;
  set_model_missing_mask(model.design.mask, model.design.mask_length, samples);
  set_model_markers(model.design, first, second);
  build_design_matrix(model, genotypes, samples, settings);
  fit_linear_model(model);
  validate_linear_model(model);
  if (!model.design.valid) return false;
  // The interaction is the last column with or without sex, because build_design_rows writes the
  // product last.
  const int k = model.design.p - 1;
  coefficient = model.b[static_cast<std::size_t>(k)];
  // Squaring drops the sign, which only the coefficient keeps: -0.6 with variance 0.04 gives
  // sqrt(0.36 / 0.04) = 3.
  z = std::sqrt(coefficient * coefficient / model.s[k][k]);
  return true;
}

}  // namespace gwas::pairscan
