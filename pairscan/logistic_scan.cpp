#include "pairscan/logistic_scan.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/distributions.h"
#include "pairscan/linear_scan.h"
#include "pairscan/pair_numbering.h"

namespace gwas::pairscan {

namespace {

constexpr int kMaxCells = 18;       // 3 x 3 genotype classes x sex
constexpr double kStepLimit = 1e-6;  // the direct model's convergence rule
// Margins inside which the tallied fit leaves a decision, or a value, to
// the replay: its rounding differs from the direct model's.
constexpr double kStepMargin = 1e-3;   // relative, around the step limit
constexpr double kMinPivot = 1e-9;     // relative pivot of the information
constexpr double kCheckMargin = 1e-6;  // validation thresholds, z levels

// LDL^T of the symmetric P x P information matrix; false when a pivot is
// not above min_pivot times the largest diagonal entry (near singular:
// the direct model's pseudo-inverse and rounding decide there).
template <int P>
bool factor_information(const double (&h)[P][P], double (&l)[P][P], double (&d)[P]) {
  double top = 0.0;
  for (int k = 0; k < P; ++k) top = std::max(top, h[k][k]);
  if (!(top > 0.0) || !std::isfinite(top)) return false;
  for (int j = 0; j < P; ++j) {
    double dj = h[j][j];
    for (int k = 0; k < j; ++k) dj -= l[j][k] * l[j][k] * d[k];
    if (!(dj > kMinPivot * top)) return false;
    d[j] = dj;
    l[j][j] = 1.0;
    for (int i = j + 1; i < P; ++i) {
      double s = h[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k] * d[k];
      l[i][j] = s / dj;
    }
  }
  return true;
}

template <int P>
void solve_factored(const double (&l)[P][P], const double (&d)[P], const double (&g)[P], double (&x)[P]) {
  double t[P];
  for (int i = 0; i < P; ++i) {
    double s = g[i];
    for (int k = 0; k < i; ++k) s -= l[i][k] * t[k];
    t[i] = s;
  }
  for (int i = P - 1; i >= 0; --i) {
    double s = t[i] / d[i];
    for (int k = i + 1; k < P; ++k) s -= l[k][i] * x[k];
    x[i] = s;
  }
}

template <int P>
LogisticTally fit_cells(const LogisticCell* cells, int cell_count, double& z, double& b) {
  double beta[P] = {};
  double h[P][P];
  double l[P][P] = {};
  double d[P] = {};
  bool converged = false;
  for (int iteration = 0; iteration < 20 && !converged; ++iteration) {
    double g[P] = {};
    for (int a = 0; a < P; ++a)
      for (int c = 0; c < P; ++c) h[a][c] = 0.0;
    for (int c = 0; c < cell_count; ++c) {
      const LogisticCell& cell = cells[c];
      double eta = 0.0;
      for (int k = 0; k < P; ++k) eta += cell.x[k] * beta[k];
      const double pi = 1.0 / (1.0 + std::exp(-eta));
      const double nw = cell.count * ((1.0 - pi) * pi);
      const double r = cell.cases - cell.count * pi;
      for (int a = 0; a < P; ++a) {
        const double xa = cell.x[a];
        if (xa == 0.0) continue;
        g[a] += xa * r;
        const double wa = nw * xa;
        for (int e = a; e < P; ++e) h[a][e] += wa * cell.x[e];
      }
    }
    for (int a = 0; a < P; ++a)
      for (int e = 0; e < a; ++e) h[a][e] = h[e][a];
    if (!factor_information<P>(h, l, d)) return LogisticTally::Replay;
    double delta[P];
    solve_factored<P>(l, d, g, delta);
    double moved = 0.0;
    for (int k = 0; k < P; ++k) {
      beta[k] += delta[k];
      moved += std::fabs(delta[k]);
    }
    if (!std::isfinite(moved) || std::fabs(moved - kStepLimit) <= kStepMargin * kStepLimit)
      return LogisticTally::Replay;
    converged = moved < kStepLimit;
  }
  // Still moving after twenty steps: the fit runs away (separation), where
  // the direct model's rounding shapes the result.
  if (!converged) return LogisticTally::Replay;

  // Covariance at the weights of the last step, as the direct model takes it.
  double cov[P][P];
  for (int c = 0; c < P; ++c) {
    double e[P] = {};
    e[c] = 1.0;
    double col[P];
    solve_factored<P>(l, d, e, col);
    for (int a = 0; a < P; ++a) cov[a][c] = col[a];
  }
  for (int k = 1; k < P; ++k) {
    const double v = cov[k][k];
    if (!std::isfinite(v)) return LogisticTally::Replay;
    if (v < 1e-20 * (1 - kCheckMargin)) return LogisticTally::Invalid;
    if (v < 1e-20 * (1 + kCheckMargin)) return LogisticTally::Replay;
  }
  bool near = false;
  for (int a = P - 1; a >= 1; --a)
    for (int e = a - 1; e >= 0; --e) {
      const double r = cov[a][e] / std::sqrt(cov[a][a] * cov[e][e]);
      if (r > 0.99999 + kCheckMargin) return LogisticTally::Invalid;
      if (std::fabs(r - 0.99999) <= kCheckMargin) near = true;
    }
  if (near) return LogisticTally::Replay;
  b = beta[P - 1];
  z = std::sqrt(b * b / cov[P - 1][P - 1]);
  return LogisticTally::Valid;
}

inline bool bit_of(const std::vector<uint64_t>& bits, int s) {
  return (bits[static_cast<std::size_t>(s) >> 6] >> (s & 63)) & 1u;
}

}  // namespace

LogisticTally fit_logistic_cells(const LogisticCell* cells, int cell_count, int p, double& z, double& b) {
  return p == 5 ? fit_cells<5>(cells, cell_count, z, b) : fit_cells<4>(cells, cell_count, z, b);
}

int setup_logistic_pair_scan(LogisticPairScan& scan, const common::RunSettings& settings,
                             const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                             int markers) {
  const int s_count = static_cast<int>(samples.size());
  if (s_count < 1 || markers < 1 || genotypes.rows != s_count || genotypes.inner != markers ||
      genotypes.data.size() < static_cast<std::size_t>(genotypes.rows) * static_cast<std::size_t>(genotypes.row_bytes))
    return 0;
  scan.samples = s_count;
  scan.markers = markers;
  scan.words = (s_count + 63) / 64;
  scan.sex_effect = settings.sex_effect != 0;
  scan.count = class_counter();
  const auto words = static_cast<std::size_t>(scan.words);
  build_genotype_planes(genotypes, markers, scan.words, scan.planes);
  scan.male.assign(words, 0);
  for (int s = 0; s < s_count; ++s)
    if (samples[static_cast<std::size_t>(s)].male) scan.male[static_cast<std::size_t>(s) >> 6] |= uint64_t{1} << (s & 63);
  scan.usable.assign(words, 0);
  scan.cases.assign(words, 0);
  scan.outcome.assign(static_cast<std::size_t>(s_count), 0);
  scan.row_planes.assign(4 * kPlanes * words, 0);
  scan.codes.assign(static_cast<std::size_t>(s_count), 0);
  scan.exact_z = std::fabs(common::inverse_normal_cdf(settings.epi_alpha1 * 0.5));
  scan.floor_z = settings.perm_floor;
  scan.direct_fits = 0;
  scan.replays = 0;
  free_logistic_model(scan.reference);
  scan.reference.design.p = scan.sex_effect ? 5 : 4;
  return alloc_logistic_model(scan.reference, s_count);
}

void prepare_logistic_pass(LogisticPairScan& scan, const std::vector<SampleRecord>& samples) {
  std::fill(scan.usable.begin(), scan.usable.end(), 0);
  std::fill(scan.cases.begin(), scan.cases.end(), 0);
  for (int s = 0; s < scan.samples; ++s) {
    const SampleRecord& own = samples[static_cast<std::size_t>(s)];
    const int64_t src = own.source;
    const bool in_range = src >= 0 && static_cast<std::size_t>(src) < samples.size();
    const SampleRecord& donor = in_range ? samples[static_cast<std::size_t>(src)] : own;
    // As set_model_missing_mask: an excluded donor has no outcome to give.
    scan.outcome[static_cast<std::size_t>(s)] = donor.is_case ? 1 : 0;
    if (own.missing || (in_range && donor.missing)) continue;
    const uint64_t bit = uint64_t{1} << (s & 63);
    scan.usable[static_cast<std::size_t>(s) >> 6] |= bit;
    if (donor.is_case) scan.cases[static_cast<std::size_t>(s) >> 6] |= bit;
  }
}

namespace {

template <int p>
bool replay_pair(LogisticPairScan& scan, int32_t i, int32_t j, const common::PackedGenotypeMatrix& genotypes,
                 const std::vector<SampleRecord>& samples, double& z, double& b) {
  constexpr bool sex = p == 5;
  constexpr int terms = p * (p + 1) / 2;
  // Class code of every row of the direct model's design, in its order:
  // 2 (3 g_i + g_j (+ 9 for a male)) + outcome.
  int n = 0;
  for (int s = 0; s < scan.samples; ++s) {
    if (!bit_of(scan.usable, s)) continue;
    const uint8_t* row = genotypes.row(s);
    const int gi = common::allele1_count(common::get_packed_genotype(row, i));
    const int gj = common::allele1_count(common::get_packed_genotype(row, j));
    if (gi < 0 || gj < 0) continue;
    const int cell = 3 * gi + gj + (sex && samples[static_cast<std::size_t>(s)].male ? 9 : 0);
    scan.codes[static_cast<std::size_t>(n++)] = static_cast<uint8_t>(2 * cell + scan.outcome[static_cast<std::size_t>(s)]);
  }
  if (n <= 0) return false;
  const int cells = sex ? 18 : 9;
  double x[kMaxCells][5];
  for (int c = 0; c < cells; ++c) {
    const int g = c % 9;
    const auto gi = static_cast<double>(g / 3);  // design value = allele-1 count
    const auto gj = static_cast<double>(g % 3);
    x[c][0] = 1.0;
    x[c][1] = gi;
    x[c][2] = gj;
    if (sex) x[c][3] = c >= 9 ? 1.0 : 0.0;
    x[c][p - 1] = gi * gj;
  }
  // The sums of the direct model, each over the rows in row order; every
  // term is a table entry of the row's code.
  int pairs_a[terms], pairs_b[terms];
  for (int a = 0, t = 0; a < p; ++a)
    for (int e = a; e < p; ++e, ++t) pairs_a[t] = a, pairs_b[t] = e;
  double beta[p] = {};
  double fitted[kMaxCells];
  double term[kMaxCells][terms];
  double step_term[2 * kMaxCells][p];
  double sums[terms];
  Matrix h = alloc_matrix(p, p, 0.0);
  Matrix h_inv = alloc_matrix(p, p, 0.0);
  Matrix cov = alloc_matrix(p, p, 0.0);
  bool failed = false;
  const uint8_t* code = scan.codes.data();
  for (int iteration = 0; iteration < 20; ++iteration) {
    for (int c = 0; c < cells; ++c) {
      double eta = 0.0;
      for (int k = 0; k < p; ++k) eta += x[c][k] * beta[k];
      const double pi = 1.0 / (1.0 + std::exp(-eta));
      const double w = (1.0 - pi) * pi;
      fitted[c] = pi;
      for (int t = 0; t < terms; ++t) term[c][t] = x[c][pairs_a[t]] * w * x[c][pairs_b[t]];
    }
    for (int t = 0; t < terms; ++t) sums[t] = 0.0;
    for (int r = 0; r < n; ++r) {
      const double* tr = term[code[r] >> 1];
      for (int t = 0; t < terms; ++t) sums[t] += tr[t];
    }
    for (int t = 0; t < terms; ++t) h[pairs_a[t]][pairs_b[t]] = h[pairs_b[t]][pairs_a[t]] = sums[t];
    if (!invert_matrix_svd(h, h_inv, p, p)) {
      failed = true;
      break;
    }
    for (int c = 0; c < cells; ++c)
      for (int a = 0; a < p; ++a) {
        double sum = 0.0;
        for (int k = 0; k < p; ++k) sum += h_inv[a][k] * x[c][k];
        for (int y = 0; y < 2; ++y) step_term[2 * c + y][a] = sum * (static_cast<double>(y) - fitted[c]);
      }
    double delta[p] = {};
    for (int r = 0; r < n; ++r) {
      const double* st = step_term[code[r]];
      for (int a = 0; a < p; ++a) delta[a] += st[a];
    }
    double moved = 0.0;
    for (int a = 0; a < p; ++a) {
      beta[a] += delta[a];
      moved += std::fabs(delta[a]);
    }
    if (moved < kStepLimit) break;
  }
  // X'WX at the last weights: its terms x_a w x_b are exact (x is 0, 1, 2
  // or 4), so it is the last information matrix, entry for entry.
  for (int t = 0; t < terms; ++t) h[pairs_a[t]][pairs_b[t]] = h[pairs_b[t]][pairs_a[t]] = sums[t];
  if (!invert_matrix_svd(h, cov, p, p) || failed) return false;
  for (int k = 1; k < p; ++k) {
    const double v = cov[k][k];
    if (v < 1e-20 || !std::isfinite(v)) return false;
  }
  for (int a = p - 1; a >= 1; --a)
    for (int e = a - 1; e >= 0; --e)
      if (cov[a][e] / std::sqrt(cov[a][a] * cov[e][e]) > 0.99999) return false;
  b = beta[p - 1];
  z = std::sqrt(b * b / cov[p - 1][p - 1]);
  return true;
}

}  // namespace

bool replay_logistic_pair(LogisticPairScan& scan, int32_t i, int32_t j, const common::PackedGenotypeMatrix& genotypes,
                          const std::vector<SampleRecord>& samples, double& z, double& b) {
  ++scan.replays;
  return scan.sex_effect ? replay_pair<5>(scan, i, j, genotypes, samples, z, b)
                         : replay_pair<4>(scan, i, j, genotypes, samples, z, b);
}

void scan_logistic_pairs(LogisticPairScan& scan, const common::RunSettings& settings,
                         const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                         const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink) {
  const int64_t m = scan.markers;
  const auto range = numbered_pairs(m, first, last);
  if (!range) return;
  prepare_logistic_pass(scan, samples);
  const PairIndex begin = range->begin, end = range->end;
  const int words = scan.words;
  const auto wsz = static_cast<std::size_t>(words);
  const bool sex = scan.sex_effect;
  const int p = sex ? 5 : 4;
  const ClassCounter count = scan.count;
  const uint64_t* usable = scan.usable.data();
  const uint64_t* cases = scan.cases.data();
  const uint64_t* male = scan.male.data();
  uint64_t* rp = scan.row_planes.data();
  auto plane = [&](int marker, int k) {
    return scan.planes.data() + (static_cast<std::size_t>(marker) * kPlanes + static_cast<std::size_t>(k)) * wsz;
  };
  for (int i = begin.first; i <= end.first; ++i) {
    if (!testable[static_cast<std::size_t>(i)]) continue;
    // Row planes: [usable | cases] x [present, het, hom1], then the same
    // for the males.
    for (int k = 0; k < kPlanes; ++k) {
      const uint64_t* src = plane(i, k);
      for (int w = 0; w < words; ++w) {
        const uint64_t u = src[w] & usable[w];
        const uint64_t c = src[w] & cases[w];
        rp[static_cast<std::size_t>(k) * wsz + static_cast<std::size_t>(w)] = u;
        rp[static_cast<std::size_t>(kPlanes + k) * wsz + static_cast<std::size_t>(w)] = c;
        if (sex) {
          rp[static_cast<std::size_t>(2 * kPlanes + k) * wsz + static_cast<std::size_t>(w)] = u & male[w];
          rp[static_cast<std::size_t>(3 * kPlanes + k) * wsz + static_cast<std::size_t>(w)] = c & male[w];
        }
      }
    }
    const int j0 = i == begin.first ? begin.second : i + 1;
    const int j1 = i == end.first ? end.second : static_cast<int>(m) - 1;
    for (int j = j0; j <= j1; ++j) {
      if (!testable[static_cast<std::size_t>(j)]) continue;
      const uint64_t* pn = plane(j, 0);
      const uint64_t* ph = plane(j, 1);
      const uint64_t* pd = plane(j, 2);
      int64_t cu[9], cc[9];
      count(rp, wsz, pn, ph, pd, words, cu);
      count(rp + kPlanes * wsz, wsz, pn, ph, pd, words, cc);
      int64_t nu[3][3], nc[3][3], mu[3][3] = {}, mc[3][3] = {};
      cells_from_counts(cu, nu);
      cells_from_counts(cc, nc);
      if (sex) {
        int64_t cmu[9], cmc[9];
        count(rp + 2 * kPlanes * wsz, wsz, pn, ph, pd, words, cmu);
        count(rp + 3 * kPlanes * wsz, wsz, pn, ph, pd, words, cmc);
        cells_from_counts(cmu, mu);
        cells_from_counts(cmc, mc);
      }
      // Non-empty cells with their design rows [1, g_i, g_j, (sex), g_i g_j],
      // and the exact Gram matrix of the design for the collinearity test.
      LogisticCell cells[kMaxCells];
      int cell_count = 0;
      double gram[5][5] = {};
      for (int gi = 0; gi < 3; ++gi)
        for (int gj = 0; gj < 3; ++gj)
          for (int s = 0; s < (sex ? 2 : 1); ++s) {
            const int64_t n = s == 0 ? nu[gi][gj] - mu[gi][gj] : mu[gi][gj];
            if (n == 0) continue;
            const int64_t k = s == 0 ? nc[gi][gj] - mc[gi][gj] : mc[gi][gj];
            LogisticCell& cell = cells[cell_count++];
            cell.x[0] = 1.0;
            cell.x[1] = static_cast<double>(gi);
            cell.x[2] = static_cast<double>(gj);
            if (sex) cell.x[3] = static_cast<double>(s);
            cell.x[p - 1] = static_cast<double>(gi * gj);
            cell.count = static_cast<double>(n);
            cell.cases = static_cast<double>(k);
            for (int a = 0; a < p; ++a)
              for (int e = a; e < p; ++e) gram[a][e] += cell.count * cell.x[a] * cell.x[e];
          }
      for (int a = 0; a < p; ++a)
        for (int e = 0; e < a; ++e) gram[a][e] = gram[e][a];
      TallyFit shape = TallyFit::Invalid;
      if (sex) {
        GramCentring<5> centring;
        shape = gram_collinearity<5>(gram, centring);
      } else {
        GramCentring<4> centring;
        shape = gram_collinearity<4>(gram, centring);
      }
      if (shape == TallyFit::Invalid) continue;
      double z = 0.0;
      double b = 0.0;
      bool valid = false;
      if (shape == TallyFit::Undecided) {
        ++scan.direct_fits;
        valid = run_logistic_pair(scan.reference, i, j, genotypes, samples, settings, z, b);
      } else {
        LogisticTally fit = fit_logistic_cells(cells, cell_count, p, z, b);
        // Statistics that can be selected or that sit at the floor of the
        // permutation counts carry the direct model's exact values.
        if (fit == LogisticTally::Valid &&
            (z >= scan.exact_z * (1 - kCheckMargin) || std::fabs(z - scan.floor_z) <= kCheckMargin * scan.floor_z))
          fit = LogisticTally::Replay;
        if (fit == LogisticTally::Replay)
          valid = replay_logistic_pair(scan, i, j, genotypes, samples, z, b);
        else
          valid = fit == LogisticTally::Valid;
      }
      if (valid) sink(i, j, z, b);
    }
  }
}

void scan_logistic_pairs_direct(LogisticModel& model, const common::RunSettings& settings,
                                const std::vector<SampleRecord>& samples,
                                const common::PackedGenotypeMatrix& genotypes, const std::vector<uint8_t>& testable,
                                int64_t first, int64_t last, const PairSink& sink) {
  for_each_numbered_pair(genotypes.inner, first, last, [&](int32_t i, int32_t j) {
    if (!testable[static_cast<std::size_t>(i)] || !testable[static_cast<std::size_t>(j)]) return;
    double z = 0.0;
    double b = 0.0;
    if (run_logistic_pair(model, i, j, genotypes, samples, settings, z, b)) sink(i, j, z, b);
  });
}

int run_pair_scan_logit(common::ProgramContext& ctx, const PairScanOptions& options) {
  auto scan = std::make_unique<LogisticPairScan>();
  PairScanModel model;
  model.read_genotypes = [](const RunSettings& s, PairScanData& data) {
    if (!read_iped_genotypes(s, data)) return false;
    // The samples are read by now; a case is a phenotype of exactly 2.
    common::set_case_flags(data.samples);
    return true;
  };
  model.setup = [&scan](const RunSettings& s, const PairScanData& data) {
    return setup_logistic_pair_scan(*scan, s, data.samples, data.genotypes, static_cast<int>(data.markers.size())) !=
           0;
  };
  model.scan = [&scan](const RunSettings& s, const PairScanData& data, int64_t first, int64_t last,
                       const PairSink& sink) {
    scan_logistic_pairs(*scan, s, data.samples, data.genotypes, data.testable, first, last,
                        [&sink](int32_t i, int32_t j, double z, double b) { sink(i, j, z, std::exp(b)); });
  };
  // Only the case flag travels with a donor: the receiver keeps its own
  // genotypes, sex and exclusion.
  model.apply_permutation = [](PairScanData& data, const std::vector<int32_t>& perm) {
    for (std::size_t j = 0; j < data.samples.size(); ++j) data.samples[j].source = perm[j];
  };
  model.table_header = kLogisticTableHeader;
  model.write_row = append_pair_csv_row;
  model.sped_input = false;
  const int status = run_pair_scan(ctx, options.mode, model);
  free_logistic_model(scan->reference);
  return status;
}

}  // namespace gwas::pairscan
