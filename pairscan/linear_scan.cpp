#include "pairscan/linear_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pairscan/pair_numbering.h"

namespace gwas::pairscan {

namespace {

constexpr int kRowBlock = 32;     // markers i per block
constexpr int kColumnBlock = 128;  // markers j per block
constexpr int kPlanes = 3;         // present, heterozygous, homozygous 1

// Margins around the thresholds inside which the tallied form leaves the
// decision to the direct model (its rounding decides there).
constexpr double kMargin = 1e-9;
constexpr double kMinPivot = 1e-8;     // correlation matrix close to singular
constexpr double kMinResidual = 1e-6;  // near-perfect fit: RSS / SST

// A design column is a product g_i^a g_j^b, times sex for the sex column.
struct Column {
  int a;
  int b;
  bool sex;
};

// LDL^T of a symmetric positive definite n x n matrix (n <= 4) and its
// inverse; false when a pivot falls below min_pivot.
bool invert_small_spd(const double m[4][4], int n, double min_pivot, double inv[4][4]) {
  double l[4][4] = {};
  double d[4] = {};
  for (int j = 0; j < n; ++j) {
    double dj = m[j][j];
    for (int k = 0; k < j; ++k) dj -= l[j][k] * l[j][k] * d[k];
    if (!(dj > min_pivot)) return false;
    d[j] = dj;
    l[j][j] = 1.0;
    for (int i = j + 1; i < n; ++i) {
      double s = m[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k] * d[k];
      l[i][j] = s / dj;
    }
  }
  // inv = L^-T D^-1 L^-1; columns of L^-1 by forward substitution.
  double li[4][4] = {};
  for (int c = 0; c < n; ++c) {
    for (int i = 0; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) s -= l[i][k] * li[k][c];
      li[i][c] = s;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += li[k][i] * li[k][j] / d[k];
      inv[i][j] = s;
    }
  return true;
}

}  // namespace

TallyFit fit_from_tallies(const PairTallies& t, bool sex_effect, double& z, double& coefficient) {
  const int p = sex_effect ? 5 : 4;
  const int q = p - 1;
  Column cols[5] = {{0, 0, false}, {1, 0, false}, {0, 1, false}, {1, 1, false}, {1, 1, false}};
  if (sex_effect) cols[3] = {0, 0, true};
  auto gram = [&](const Column& x, const Column& w) {
    if (x.sex && w.sex) return t.male_moments[0][0];
    if (x.sex || w.sex) {
      const Column& o = x.sex ? w : x;
      return t.male_moments[o.a][o.b];
    }
    return t.moments[x.a + w.a][x.b + w.b];
  };
  auto cross_y = [&](const Column& x) {
    if (x.sex) return t.sum_male_y;
    if (x.a == 0 && x.b == 0) return t.sum_y;
    if (x.a == 1 && x.b == 0) return t.sum_gi_y;
    if (x.a == 0 && x.b == 1) return t.sum_gj_y;
    return t.sum_gij_y;
  };
  const double n = t.moments[0][0];
  if (n < 2) return TallyFit::Invalid;
  if (n < p + 3) return TallyFit::Undecided;

  // Centred cross-products times n: integers, exact in double.
  double sums[4];
  double c[4][4];
  for (int a = 0; a < q; ++a) sums[a] = gram(cols[0], cols[a + 1]);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) c[a][b] = n * gram(cols[a + 1], cols[b + 1]) - sums[a] * sums[b];
  bool undecided = false;
  double r[4][4];
  for (int a = 0; a < q; ++a)
    for (int b = a + 1; b < q; ++b) {
      const double v = c[a][b] / std::sqrt(c[a][a] * c[b][b]);
      r[a][b] = r[b][a] = v;
      if (v > 0.999 + kMargin) return TallyFit::Invalid;
      if (std::fabs(v - 0.999) <= kMargin) undecided = true;
    }
  for (int a = 0; a < q; ++a) {
    if (c[a][a] == 0.0) return TallyFit::Invalid;
    r[a][a] = 1.0;
  }
  double rinv[4][4];
  if (!invert_small_spd(r, q, kMinPivot, rinv)) return TallyFit::Undecided;
  for (int a = 0; a < q; ++a) {
    if (rinv[a][a] > 50.0 * (1 + kMargin)) return TallyFit::Invalid;
    if (std::fabs(rinv[a][a] - 50.0) <= 50.0 * kMargin) undecided = true;
  }
  if (undecided) return TallyFit::Undecided;

  // Least squares on the centred columns: beta = Cc^-1 sxy, Cc = C / n.
  double scale[4];
  for (int a = 0; a < q; ++a) scale[a] = std::sqrt(c[a][a] / n);
  double cinv[4][4];
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) cinv[a][b] = rinv[a][b] / (scale[a] * scale[b]);
  const double v0 = cross_y(cols[0]);
  double sxy[4];
  for (int a = 0; a < q; ++a) sxy[a] = cross_y(cols[a + 1]) - sums[a] * v0 / n;
  double beta[4];
  double explained = 0.0;
  for (int a = 0; a < q; ++a) {
    double s = 0.0;
    for (int b = 0; b < q; ++b) s += cinv[a][b] * sxy[b];
    beta[a] = s;
    explained += s * sxy[a];
  }
  const double sst = t.sum_yy - v0 * v0 / n;
  const double rss = sst - explained;
  if (!(sst > 0.0) || !(rss > kMinResidual * sst)) return TallyFit::Undecided;
  const double s2 = rss / (n - p);

  // (X^T X)^-1 from the centred inverse: the intercept row and column
  // follow from the column means.
  double inv[5][5];
  double mean[4];
  for (int a = 0; a < q; ++a) mean[a] = sums[a] / n;
  double corner = 1.0 / n;
  for (int a = 0; a < q; ++a) {
    double s = 0.0;
    for (int b = 0; b < q; ++b) s += cinv[a][b] * mean[b];
    inv[0][a + 1] = inv[a + 1][0] = -s;
    corner += mean[a] * s;
    for (int b = 0; b < q; ++b) inv[a + 1][b + 1] = cinv[a][b];
  }
  inv[0][0] = corner;

  for (int a = 1; a < p; ++a) {
    const double v = s2 * inv[a][a];
    if (!std::isfinite(v)) return TallyFit::Undecided;
    if (v < 1e-20 * (1 - kMinResidual)) return TallyFit::Invalid;
    if (v < 1e-20 * (1 + kMinResidual)) undecided = true;
  }
  for (int a = p - 1; a >= 1; --a)
    for (int b = a - 1; b >= 0; --b) {
      const double corr = inv[a][b] / std::sqrt(inv[a][a] * inv[b][b]);
      if (corr > 0.99999 + kMargin) return TallyFit::Invalid;
      if (std::fabs(corr - 0.99999) <= kMargin) undecided = true;
    }
  if (undecided) return TallyFit::Undecided;
  coefficient = beta[q - 1];
  z = std::fabs(coefficient) / std::sqrt(s2 * inv[p - 1][p - 1]);
  return TallyFit::Valid;
}

int setup_linear_pair_scan(LinearPairScan& scan, const common::RunSettings& settings,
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
  const auto words = static_cast<std::size_t>(scan.words);
  scan.planes.assign(static_cast<std::size_t>(markers) * kPlanes * words, 0);
  scan.male.assign(words, 0);
  for (int s = 0; s < s_count; ++s) {
    const uint8_t* row = genotypes.row(s);
    const std::size_t w = static_cast<std::size_t>(s) >> 6;
    const uint64_t bit = uint64_t{1} << (s & 63);
    if (samples[static_cast<std::size_t>(s)].male) scan.male[w] |= bit;
    for (int m = 0; m < markers; ++m) {
      const uint8_t v = common::get_packed_genotype(row, m);
      if (v == common::kPackedMissing) continue;
      uint64_t* pl = scan.planes.data() + static_cast<std::size_t>(m) * kPlanes * words;
      pl[w] |= bit;
      if (v == common::kPackedHet) pl[words + w] |= bit;
      if (v == common::kPackedHom1) pl[2 * words + w] |= bit;
    }
  }
  scan.usable.assign(words, 0);
  scan.y.assign(static_cast<std::size_t>(s_count), 0.0);
  scan.row_planes.assign(static_cast<std::size_t>(kRowBlock) * 2 * kPlanes * words, 0);
  const int left_cols = scan.sex_effect ? 4 : 3;
  scan.left.resize(s_count, left_cols * kRowBlock);
  scan.right.resize(s_count, 2 * kColumnBlock);
  scan.cross.resize(left_cols * kRowBlock, 2 * kColumnBlock);
  scan.row_results.assign(kRowBlock, {});
  init_linear_model(scan.reference);
  scan.reference.design.p = scan.sex_effect ? 5 : 4;
  return alloc_linear_model(scan.reference, s_count);
}

namespace {

// Usable samples and centred phenotypes of the current phenotype sources.
// Centring leaves z and the interaction coefficient unchanged (the model
// has an intercept) and keeps the tallied sums of squares accurate.
void prepare_pass(LinearPairScan& scan, const std::vector<SampleRecord>& samples) {
  std::fill(scan.usable.begin(), scan.usable.end(), 0);
  double total = 0.0;
  int64_t count = 0;
  for (int s = 0; s < scan.samples; ++s) {
    const SampleRecord& own = samples[static_cast<std::size_t>(s)];
    const SampleRecord& donor = samples[static_cast<std::size_t>(own.source)];
    if (own.missing || donor.missing) continue;
    scan.usable[static_cast<std::size_t>(s) >> 6] |= uint64_t{1} << (s & 63);
    total += donor.phenotype;
    ++count;
  }
  const double centre = count > 0 ? total / static_cast<double>(count) : 0.0;
  for (int s = 0; s < scan.samples; ++s) {
    const bool use = (scan.usable[static_cast<std::size_t>(s) >> 6] >> (s & 63)) & 1u;
    const SampleRecord& donor = samples[static_cast<std::size_t>(samples[static_cast<std::size_t>(s)].source)];
    scan.y[static_cast<std::size_t>(s)] = use ? donor.phenotype - centre : 0.0;
  }
}

inline bool plane_bit(const uint64_t* plane, int s) { return (plane[s >> 6] >> (s & 63)) & 1u; }

}  // namespace

void scan_linear_pairs(LinearPairScan& scan, const common::RunSettings& settings,
                       const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                       const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink) {
  const int64_t m = scan.markers;
  last = std::min(last, pair_count(m) - 1);
  first = std::max<int64_t>(first, 0);
  if (first > last) return;
  prepare_pass(scan, samples);
  const PairIndex begin = pair_from_number(first, m);
  const PairIndex end = pair_from_number(last, m);
  const int words = scan.words;
  const auto wsz = static_cast<std::size_t>(words);
  const bool sex = scan.sex_effect;
  const int left_cols = sex ? 4 : 3;
  const int s_count = scan.samples;
  const uint64_t* usable = scan.usable.data();
  const uint64_t* male = scan.male.data();
  auto plane = [&](int marker, int k) {
    return scan.planes.data() + (static_cast<std::size_t>(marker) * kPlanes + static_cast<std::size_t>(k)) * wsz;
  };

  for (int i0 = begin.first; i0 <= end.first; i0 += kRowBlock) {
    const int i1 = std::min(i0 + kRowBlock, end.first + 1);
    int lo[kRowBlock];
    int hi[kRowBlock];
    int jmin = static_cast<int>(m);
    int jmax = -1;
    for (int i = i0; i < i1; ++i) {
      const int a = i - i0;
      lo[a] = i == begin.first ? begin.second : i + 1;
      hi[a] = i == end.first ? end.second : static_cast<int>(m) - 1;
      if (!testable[static_cast<std::size_t>(i)]) hi[a] = lo[a] - 1;
      if (lo[a] <= hi[a]) {
        jmin = std::min(jmin, lo[a]);
        jmax = std::max(jmax, hi[a]);
      }
      scan.row_results[static_cast<std::size_t>(a)].clear();
    }
    if (jmax < 0) continue;
    // Left block: y, y g, y^2 (and y male) of each row marker, and its
    // planes masked by the usable samples (and by males).
    for (int i = i0; i < i1; ++i) {
      const int a = i - i0;
      const uint64_t* pn = plane(i, 0);
      const uint64_t* ph = plane(i, 1);
      const uint64_t* pd = plane(i, 2);
      uint64_t* rp = scan.row_planes.data() + static_cast<std::size_t>(a) * 2 * kPlanes * wsz;
      for (int w = 0; w < words; ++w) {
        rp[w] = pn[w] & usable[w];
        rp[wsz + w] = ph[w] & usable[w];
        rp[2 * wsz + w] = pd[w] & usable[w];
        rp[3 * wsz + w] = rp[w] & male[w];
        rp[4 * wsz + w] = rp[wsz + w] & male[w];
        rp[5 * wsz + w] = rp[2 * wsz + w] & male[w];
      }
      double* c0 = scan.left.col(left_cols * a).data();
      double* c1 = scan.left.col(left_cols * a + 1).data();
      double* c2 = scan.left.col(left_cols * a + 2).data();
      double* c3 = sex ? scan.left.col(left_cols * a + 3).data() : nullptr;
      for (int s = 0; s < s_count; ++s) {
        const double yv = scan.y[static_cast<std::size_t>(s)];
        const double present = plane_bit(pn, s) ? 1.0 : 0.0;
        const double g = (plane_bit(ph, s) ? 1.0 : 0.0) + (plane_bit(pd, s) ? 2.0 : 0.0);
        c0[s] = yv * present;
        c1[s] = yv * g;
        c2[s] = yv * yv * present;
        if (c3) c3[s] = plane_bit(male, s) ? yv * present : 0.0;
      }
    }
    const int rows_used = left_cols * (i1 - i0);
    for (int j0 = jmin; j0 <= jmax; j0 += kColumnBlock) {
      const int j1 = std::min(j0 + kColumnBlock, jmax + 1);
      for (int j = j0; j < j1; ++j) {
        const int b = j - j0;
        const uint64_t* pn = plane(j, 0);
        const uint64_t* ph = plane(j, 1);
        const uint64_t* pd = plane(j, 2);
        double* r0 = scan.right.col(2 * b).data();
        double* r1 = scan.right.col(2 * b + 1).data();
        for (int s = 0; s < s_count; ++s) {
          r0[s] = plane_bit(pn, s) ? 1.0 : 0.0;
          r1[s] = (plane_bit(ph, s) ? 1.0 : 0.0) + (plane_bit(pd, s) ? 2.0 : 0.0);
        }
      }
      const int cols_used = 2 * (j1 - j0);
      scan.cross.topLeftCorner(rows_used, cols_used).noalias() =
          scan.left.leftCols(rows_used).transpose() * scan.right.leftCols(cols_used);
      for (int i = i0; i < i1; ++i) {
        const int a = i - i0;
        const int ja = std::max(lo[a], j0);
        const int jb = std::min(hi[a], j1 - 1);
        const uint64_t* rp = scan.row_planes.data() + static_cast<std::size_t>(a) * 2 * kPlanes * wsz;
        for (int j = ja; j <= jb; ++j) {
          if (!testable[static_cast<std::size_t>(j)]) continue;
          const uint64_t* pn = plane(j, 0);
          const uint64_t* ph = plane(j, 1);
          const uint64_t* pd = plane(j, 2);
          // Class counts: rows {present, het, hom1} of i x columns of j.
          int64_t cnt[9] = {};
          for (int w = 0; w < words; ++w) {
            const uint64_t xn = rp[w], xh = rp[wsz + w], xd = rp[2 * wsz + w];
            const uint64_t yn = pn[w], yh = ph[w], yd = pd[w];
            cnt[0] += std::popcount(xn & yn);
            cnt[1] += std::popcount(xn & yh);
            cnt[2] += std::popcount(xn & yd);
            cnt[3] += std::popcount(xh & yn);
            cnt[4] += std::popcount(xh & yh);
            cnt[5] += std::popcount(xh & yd);
            cnt[6] += std::popcount(xd & yn);
            cnt[7] += std::popcount(xd & yh);
            cnt[8] += std::popcount(xd & yd);
          }
          PairTallies t;
          // g = het + 2 hom1 and g^2 = het + 4 hom1 as plane sums.
          const double k[3][3] = {{double(cnt[0]), double(cnt[1]), double(cnt[2])},
                                  {double(cnt[3]), double(cnt[4]), double(cnt[5])},
                                  {double(cnt[6]), double(cnt[7]), double(cnt[8])}};
          const double pw[3][3] = {{1, 0, 0}, {0, 1, 2}, {0, 1, 4}};  // [power][plane]
          for (int pa = 0; pa < 3; ++pa)
            for (int pb = 0; pb < 3; ++pb) {
              double v = 0.0;
              for (int xa = 0; xa < 3; ++xa)
                for (int xb = 0; xb < 3; ++xb) v += pw[pa][xa] * pw[pb][xb] * k[xa][xb];
              t.moments[pa][pb] = v;
            }
          if (sex) {
            int64_t cm[9] = {};
            for (int w = 0; w < words; ++w) {
              const uint64_t xn = rp[3 * wsz + w], xh = rp[4 * wsz + w], xd = rp[5 * wsz + w];
              const uint64_t yn = pn[w], yh = ph[w], yd = pd[w];
              cm[0] += std::popcount(xn & yn);
              cm[1] += std::popcount(xn & yh);
              cm[2] += std::popcount(xn & yd);
              cm[3] += std::popcount(xh & yn);
              cm[4] += std::popcount(xh & yh);
              cm[5] += std::popcount(xh & yd);
              cm[6] += std::popcount(xd & yn);
              cm[7] += std::popcount(xd & yh);
              cm[8] += std::popcount(xd & yd);
            }
            for (int pa = 0; pa < 2; ++pa)
              for (int pb = 0; pb < 2; ++pb) {
                double v = 0.0;
                for (int xa = 0; xa < 3; ++xa)
                  for (int xb = 0; xb < 3; ++xb) v += pw[pa][xa] * pw[pb][xb] * static_cast<double>(cm[3 * xa + xb]);
                t.male_moments[pa][pb] = v;
              }
          }
          const int b = j - j0;
          const int ra = left_cols * a;
          t.sum_y = scan.cross(ra, 2 * b);
          t.sum_gj_y = scan.cross(ra, 2 * b + 1);
          t.sum_gi_y = scan.cross(ra + 1, 2 * b);
          t.sum_gij_y = scan.cross(ra + 1, 2 * b + 1);
          t.sum_yy = scan.cross(ra + 2, 2 * b);
          if (sex) t.sum_male_y = scan.cross(ra + 3, 2 * b);
          double z = 0.0;
          double coef = 0.0;
          TallyFit fit = fit_from_tallies(t, sex, z, coef);
          if (fit == TallyFit::Undecided) {
            ++scan.fallbacks;
            fit = run_linear_pair(scan.reference, i, j, genotypes, samples, settings, z, coef) ? TallyFit::Valid
                                                                                               : TallyFit::Invalid;
          }
          if (fit == TallyFit::Valid) scan.row_results[static_cast<std::size_t>(a)].push_back({i, j, z, coef});
        }
      }
    }
    for (int a = 0; a < i1 - i0; ++a)
      for (const RawPairResult& r : scan.row_results[static_cast<std::size_t>(a)]) sink(r.first, r.second, r.z, r.coefficient);
  }
}

void scan_linear_pairs_direct(LinearModel& model, const common::RunSettings& settings,
                              const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                              const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink) {
  const int64_t m = genotypes.inner;
  last = std::min(last, pair_count(m) - 1);
  first = std::max<int64_t>(first, 0);
  if (first > last) return;
  PairIndex at = pair_from_number(first, m);
  for (int64_t c = first; c <= last; ++c) {
    const int32_t i = at.first;
    const int32_t j = at.second;
    if (testable[static_cast<std::size_t>(i)] && testable[static_cast<std::size_t>(j)]) {
      double z = 0.0;
      double coef = 0.0;
      if (run_linear_pair(model, i, j, genotypes, samples, settings, z, coef)) sink(i, j, z, coef);
    }
    if (++at.second >= m) {
      ++at.first;
      at.second = at.first + 1;
    }
  }
}

}  // namespace gwas::pairscan
