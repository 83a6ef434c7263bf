#include "pairscan/linear_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
// GCC 12's AVX-512 intrinsics pass an undefined vector through, which its
// own -Wuninitialized reports inside the header (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "common/vector_registers.h"
#include "pairscan/bit_planes.h"
#include "pairscan/pair_numbering.h"

// The lane helpers below pass vectors by value; they never cross a library
// boundary, so the ABI note of builds without registers that wide does not
// concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace gwas::pairscan {

namespace {

constexpr int kRowBlock = 64;      // markers i per block
constexpr int kColumnBlock = 128;  // markers j per block

// Margins around the thresholds inside which the tallied form leaves the
// decision to the direct model (its rounding decides there).
constexpr double kMargin = 1e-9;
constexpr double kMinPivot = 1e-8;     // correlation matrix close to singular
constexpr double kMinResidual = 1e-6;  // near-perfect fit: RSS / SST

// LDL^T of a symmetric positive definite N x N matrix and its inverse;
// false when a pivot falls below min_pivot.
template <int N>
bool invert_small_spd(const double (&m)[N][N], double min_pivot, double (&inv)[N][N]) {
  double l[N][N] = {};
  double d[N] = {};
  for (int j = 0; j < N; ++j) {
    double dj = m[j][j];
    for (int k = 0; k < j; ++k) dj -= l[j][k] * l[j][k] * d[k];
    if (!(dj > min_pivot)) return false;
    d[j] = dj;
    l[j][j] = 1.0;
    for (int i = j + 1; i < N; ++i) {
      double s = m[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k] * d[k];
      l[i][j] = s / dj;
    }
  }
  // inv = L^-T D^-1 L^-1, with L^-1 by forward substitution.
  double li[N][N] = {};
  for (int c = 0; c < N; ++c)
    for (int i = c; i < N; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = c; k < i; ++k) s -= l[i][k] * li[k][c];
      li[i][c] = s;
    }
  double dinv[N];
  for (int k = 0; k < N; ++k) dinv[k] = 1.0 / d[k];
  for (int i = 0; i < N; ++i)
    for (int j = i; j < N; ++j) {
      double s = 0.0;
      for (int k = j; k < N; ++k) s += li[k][i] * li[k][j] * dinv[k];
      inv[i][j] = inv[j][i] = s;
    }
  return true;
}

template <int P>
[[gnu::always_inline]] inline TallyFit collinearity_of_gram(const double (&g)[5][5], GramCentring<P>& c) {
  constexpr int Q = P - 1;
  const double n = g[0][0];
  if (n < 2) return TallyFit::Invalid;
  if (n < P + 3) return TallyFit::Undecided;

  // Centred cross-products times n: integers, exact in double, so a
  // constant column is recognised exactly (the direct model's variance is
  // then exactly 0 too).
  for (int a = 0; a < Q; ++a) c.sums[a] = g[0][a + 1];
  double cc[Q][Q];
  for (int a = 0; a < Q; ++a)
    for (int b = a; b < Q; ++b) cc[a][b] = cc[b][a] = n * g[a + 1][b + 1] - c.sums[a] * c.sums[b];
  for (int a = 0; a < Q; ++a) {
    if (cc[a][a] == 0.0) return TallyFit::Invalid;
    c.inv_sd[a] = 1.0 / std::sqrt(cc[a][a]);
  }
  bool undecided = false;
  double r[Q][Q];
  for (int a = 0; a < Q; ++a) {
    r[a][a] = 1.0;
    for (int b = a + 1; b < Q; ++b) {
      const double x = cc[a][b] * c.inv_sd[a] * c.inv_sd[b];
      r[a][b] = r[b][a] = x;
      if (x > 0.999 + kMargin) return TallyFit::Invalid;
      if (std::fabs(x - 0.999) <= kMargin) undecided = true;
    }
  }
  if (!invert_small_spd<Q>(r, kMinPivot, c.rinv)) return TallyFit::Undecided;
  for (int a = 0; a < Q; ++a) {
    if (c.rinv[a][a] > 50.0 * (1 + kMargin)) return TallyFit::Invalid;
    if (std::fabs(c.rinv[a][a] - 50.0) <= 50.0 * kMargin) undecided = true;
  }
  return undecided ? TallyFit::Undecided : TallyFit::Valid;
}

}  // namespace

template <int P>
TallyFit gram_collinearity(const double (&g)[5][5], GramCentring<P>& c) {
  return collinearity_of_gram<P>(g, c);
}
template TallyFit gram_collinearity<4>(const double (&g)[5][5], GramCentring<4>& c);
template TallyFit gram_collinearity<5>(const double (&g)[5][5], GramCentring<5>& c);

namespace {

// The fit on the Gram matrix g = X^T X (P x P, column 0 the intercept),
// v = X^T y and yy = y^T y, deciding as the direct model does.
template <int P>
TallyFit fit_gram(const double (&g)[5][5], const double (&v)[5], double yy, double& z, double& coefficient) {
  constexpr int Q = P - 1;
  const double n = g[0][0];
  GramCentring<P> centring;
  const TallyFit shape = collinearity_of_gram<P>(g, centring);
  if (shape != TallyFit::Valid) return shape;
  const double* sums = centring.sums;
  const double* inv_sd = centring.inv_sd;
  const auto& rinv = centring.rinv;
  bool undecided = false;

  // Least squares on the centred columns: beta = Cc^-1 sxy with Cc = C / n,
  // so Cc^-1 = n D R^-1 D for D = diag(1 / sqrt(C_aa)).
  double cinv[Q][Q];
  for (int a = 0; a < Q; ++a)
    for (int b = 0; b < Q; ++b) cinv[a][b] = n * rinv[a][b] * inv_sd[a] * inv_sd[b];
  const double v0 = v[0];
  double sxy[Q];
  for (int a = 0; a < Q; ++a) sxy[a] = v[a + 1] - sums[a] * v0 / n;
  double beta[Q];
  double explained = 0.0;
  for (int a = 0; a < Q; ++a) {
    double s = 0.0;
    for (int b = 0; b < Q; ++b) s += cinv[a][b] * sxy[b];
    beta[a] = s;
    explained += s * sxy[a];
  }
  const double sst = yy - v0 * v0 / n;
  const double rss = sst - explained;
  if (!(sst > 0.0) || !(rss > kMinResidual * sst)) return TallyFit::Undecided;
  const double s2 = rss / (n - P);

  // (X^T X)^-1 from the centred inverse: the intercept row and column
  // follow from the column means.
  double inv[P][P];
  double mean[Q];
  for (int a = 0; a < Q; ++a) mean[a] = sums[a] / n;
  double corner = 1.0 / n;
  for (int a = 0; a < Q; ++a) {
    double s = 0.0;
    for (int b = 0; b < Q; ++b) s += cinv[a][b] * mean[b];
    inv[0][a + 1] = inv[a + 1][0] = -s;
    corner += mean[a] * s;
    for (int b = 0; b < Q; ++b) inv[a + 1][b + 1] = cinv[a][b];
  }
  inv[0][0] = corner;

  for (int a = 1; a < P; ++a) {
    const double x = s2 * inv[a][a];
    if (!std::isfinite(x)) return TallyFit::Undecided;
    if (x < 1e-20 * (1 - kMinResidual)) return TallyFit::Invalid;
    if (x < 1e-20 * (1 + kMinResidual)) undecided = true;
  }
  double inv_root[P];
  for (int a = 0; a < P; ++a) inv_root[a] = 1.0 / std::sqrt(inv[a][a]);
  for (int a = P - 1; a >= 1; --a)
    for (int b = a - 1; b >= 0; --b) {
      const double corr = inv[a][b] * inv_root[a] * inv_root[b];
      if (corr > 0.99999 + kMargin) return TallyFit::Invalid;
      if (std::fabs(corr - 0.99999) <= kMargin) undecided = true;
    }
  if (undecided) return TallyFit::Undecided;
  coefficient = beta[Q - 1];
  z = std::fabs(coefficient) / std::sqrt(s2 * inv[P - 1][P - 1]);
  return TallyFit::Valid;
}

}  // namespace

TallyFit fit_from_tallies(const PairTallies& t, bool sex_effect, double& z, double& coefficient) {
  // Columns [1, g_i, g_j, (sex), g_i g_j]; the product of two columns is a
  // moment sum g_i^a g_j^b (times sex).
  const auto& m = t.moments;
  const auto& ms = t.male_moments;
  double g[5][5] = {};
  double v[5] = {};
  const int k = sex_effect ? 4 : 3;  // interaction column
  g[0][0] = m[0][0];
  g[0][1] = m[1][0];
  g[0][2] = m[0][1];
  g[0][k] = m[1][1];
  g[1][1] = m[2][0];
  g[1][2] = m[1][1];
  g[1][k] = m[2][1];
  g[2][2] = m[0][2];
  g[2][k] = m[1][2];
  g[k][k] = m[2][2];
  v[0] = t.sum_y;
  v[1] = t.sum_gi_y;
  v[2] = t.sum_gj_y;
  v[k] = t.sum_gij_y;
  if (sex_effect) {
    g[0][3] = ms[0][0];
    g[1][3] = ms[1][0];
    g[2][3] = ms[0][1];
    g[3][3] = ms[0][0];
    g[3][4] = ms[1][1];
    v[3] = t.sum_male_y;
  }
  for (int a = 0; a <= k; ++a)
    for (int b = 0; b < a; ++b) g[a][b] = g[b][a];
  return sex_effect ? fit_gram<5>(g, v, t.sum_yy, z, coefficient) : fit_gram<4>(g, v, t.sum_yy, z, coefficient);
}

namespace {

// Pairs' fits side by side, as many as a vector register holds: the
// arithmetic of fit_gram, operation for operation, in vector lanes (each lane
// rounds as the scalar code does, whatever the width), and its decisions in
// the same order: the first that applies settles a lane.
constexpr int kLanes = common::kRegisterDoubles;
using Lanes = double __attribute__((vector_size(8 * kLanes)));
using LaneMask = long long __attribute__((vector_size(8 * kLanes)));

inline Lanes lane_sqrt(Lanes x) {
#if defined(__AVX512F__)
  return reinterpret_cast<Lanes>(_mm512_sqrt_pd(reinterpret_cast<__m512d>(x)));
#elif defined(__AVX__)
  return reinterpret_cast<Lanes>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x)));
#else
  return reinterpret_cast<Lanes>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x)));
#endif
}
inline Lanes lane_fabs(Lanes x) {
  LaneMask bits = reinterpret_cast<LaneMask>(x);
  bits &= 0x7fffffffffffffffLL;
  return reinterpret_cast<Lanes>(bits);
}
inline Lanes lane_of(double x) { return Lanes{} + x; }

struct LaneVerdicts {
  int8_t state[kLanes];  // -1 pending, else a TallyFit
  LaneVerdicts() { std::fill(state, state + kLanes, int8_t{-1}); }
  void settle(LaneMask when, TallyFit fit) {
    for (int l = 0; l < kLanes; ++l)
      if (state[l] < 0 && when[l]) state[l] = static_cast<int8_t>(fit);
  }
};

template <int N>
void invert_small_spd_lanes(const Lanes (&m)[N][N], double min_pivot, Lanes (&inv)[N][N], LaneVerdicts& verdicts) {
  Lanes l[N][N] = {};
  Lanes d[N] = {};
  for (int j = 0; j < N; ++j) {
    Lanes dj = m[j][j];
    for (int k = 0; k < j; ++k) dj -= l[j][k] * l[j][k] * d[k];
    verdicts.settle(~(dj > min_pivot), TallyFit::Undecided);
    d[j] = dj;
    l[j][j] = lane_of(1.0);
    for (int i = j + 1; i < N; ++i) {
      Lanes s = m[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k] * d[k];
      l[i][j] = s / dj;
    }
  }
  Lanes li[N][N] = {};
  for (int c = 0; c < N; ++c)
    for (int i = c; i < N; ++i) {
      Lanes s = lane_of(i == c ? 1.0 : 0.0);
      for (int k = c; k < i; ++k) s -= l[i][k] * li[k][c];
      li[i][c] = s;
    }
  Lanes dinv[N];
  for (int k = 0; k < N; ++k) dinv[k] = 1.0 / d[k];
  for (int i = 0; i < N; ++i)
    for (int j = i; j < N; ++j) {
      Lanes s = lane_of(0.0);
      for (int k = j; k < N; ++k) s += li[k][i] * li[k][j] * dinv[k];
      inv[i][j] = inv[j][i] = s;
    }
}

template <int P>
void fit_gram_lanes(const Lanes (&g)[5][5], const Lanes (&v)[5], Lanes yy, LaneVerdicts& verdicts, Lanes& z,
                    Lanes& coefficient) {
  constexpr int Q = P - 1;
  const Lanes n = g[0][0];
  verdicts.settle(n < 2.0, TallyFit::Invalid);
  verdicts.settle(n < static_cast<double>(P + 3), TallyFit::Undecided);
  Lanes sums[Q];
  for (int a = 0; a < Q; ++a) sums[a] = g[0][a + 1];
  Lanes cc[Q][Q];
  for (int a = 0; a < Q; ++a)
    for (int b = a; b < Q; ++b) cc[a][b] = cc[b][a] = n * g[a + 1][b + 1] - sums[a] * sums[b];
  Lanes inv_sd[Q];
  for (int a = 0; a < Q; ++a) {
    verdicts.settle(cc[a][a] == 0.0, TallyFit::Invalid);
    inv_sd[a] = 1.0 / lane_sqrt(cc[a][a]);
  }
  LaneMask undecided = {};
  Lanes r[Q][Q];
  for (int a = 0; a < Q; ++a) {
    r[a][a] = lane_of(1.0);
    for (int b = a + 1; b < Q; ++b) {
      const Lanes x = cc[a][b] * inv_sd[a] * inv_sd[b];
      r[a][b] = r[b][a] = x;
      verdicts.settle(x > 0.999 + kMargin, TallyFit::Invalid);
      undecided |= lane_fabs(x - 0.999) <= kMargin;
    }
  }
  Lanes rinv[Q][Q];
  invert_small_spd_lanes<Q>(r, kMinPivot, rinv, verdicts);
  for (int a = 0; a < Q; ++a) {
    verdicts.settle(rinv[a][a] > 50.0 * (1 + kMargin), TallyFit::Invalid);
    undecided |= lane_fabs(rinv[a][a] - 50.0) <= 50.0 * kMargin;
  }
  verdicts.settle(undecided, TallyFit::Undecided);
  undecided = LaneMask{};

  Lanes cinv[Q][Q];
  for (int a = 0; a < Q; ++a)
    for (int b = 0; b < Q; ++b) cinv[a][b] = n * rinv[a][b] * inv_sd[a] * inv_sd[b];
  const Lanes v0 = v[0];
  Lanes sxy[Q];
  for (int a = 0; a < Q; ++a) sxy[a] = v[a + 1] - sums[a] * v0 / n;
  Lanes beta[Q];
  Lanes explained = lane_of(0.0);
  for (int a = 0; a < Q; ++a) {
    Lanes s = lane_of(0.0);
    for (int b = 0; b < Q; ++b) s += cinv[a][b] * sxy[b];
    beta[a] = s;
    explained += s * sxy[a];
  }
  const Lanes sst = yy - v0 * v0 / n;
  const Lanes rss = sst - explained;
  verdicts.settle(~(sst > 0.0) | ~(rss > kMinResidual * sst), TallyFit::Undecided);
  const Lanes s2 = rss / (n - static_cast<double>(P));

  Lanes inv[P][P];
  Lanes mean[Q];
  for (int a = 0; a < Q; ++a) mean[a] = sums[a] / n;
  Lanes corner = 1.0 / n;
  for (int a = 0; a < Q; ++a) {
    Lanes s = lane_of(0.0);
    for (int b = 0; b < Q; ++b) s += cinv[a][b] * mean[b];
    inv[0][a + 1] = inv[a + 1][0] = -s;
    corner += mean[a] * s;
    for (int b = 0; b < Q; ++b) inv[a + 1][b + 1] = cinv[a][b];
  }
  inv[0][0] = corner;

  for (int a = 1; a < P; ++a) {
    const Lanes x = s2 * inv[a][a];
    verdicts.settle((x - x) != 0.0, TallyFit::Undecided);  // not finite
    verdicts.settle(x < 1e-20 * (1 - kMinResidual), TallyFit::Invalid);
    undecided |= x < 1e-20 * (1 + kMinResidual);
  }
  Lanes inv_root[P];
  for (int a = 0; a < P; ++a) inv_root[a] = 1.0 / lane_sqrt(inv[a][a]);
  for (int a = P - 1; a >= 1; --a)
    for (int b = a - 1; b >= 0; --b) {
      const Lanes corr = inv[a][b] * inv_root[a] * inv_root[b];
      verdicts.settle(corr > 0.99999 + kMargin, TallyFit::Invalid);
      undecided |= lane_fabs(corr - 0.99999) <= kMargin;
    }
  verdicts.settle(undecided, TallyFit::Undecided);
  coefficient = beta[Q - 1];
  z = lane_fabs(coefficient) / lane_sqrt(s2 * inv[P - 1][P - 1]);
  verdicts.settle(~LaneMask{}, TallyFit::Valid);
}

// One register's worth of pairs (count <= kLanes).
void fit_lane_group(const PairTallies* const* t, int count, bool sex_effect, TallyFit* fit, double* z,
                    double* coefficient) {
  Lanes g[5][5] = {};
  Lanes v[5] = {};
  Lanes yy = {};
  const int k = sex_effect ? 4 : 3;
  for (int l = 0; l < kLanes; ++l) {
    // Lanes past the batch repeat its first pair.
    const PairTallies& p = *t[l < count ? l : 0];
    const auto& m = p.moments;
    const auto& ms = p.male_moments;
    g[0][0][l] = m[0][0];
    g[0][1][l] = m[1][0];
    g[0][2][l] = m[0][1];
    g[0][k][l] = m[1][1];
    g[1][1][l] = m[2][0];
    g[1][2][l] = m[1][1];
    g[1][k][l] = m[2][1];
    g[2][2][l] = m[0][2];
    g[2][k][l] = m[1][2];
    g[k][k][l] = m[2][2];
    v[0][l] = p.sum_y;
    v[1][l] = p.sum_gi_y;
    v[2][l] = p.sum_gj_y;
    v[k][l] = p.sum_gij_y;
    yy[l] = p.sum_yy;
    if (sex_effect) {
      g[0][3][l] = ms[0][0];
      g[1][3][l] = ms[1][0];
      g[2][3][l] = ms[0][1];
      g[3][3][l] = ms[0][0];
      g[3][4][l] = ms[1][1];
      v[3][l] = p.sum_male_y;
    }
  }
  for (int a = 0; a <= k; ++a)
    for (int b = 0; b < a; ++b) g[a][b] = g[b][a];
  LaneVerdicts verdicts;
  Lanes zs = {}, cs = {};
  if (sex_effect)
    fit_gram_lanes<5>(g, v, yy, verdicts, zs, cs);
  else
    fit_gram_lanes<4>(g, v, yy, verdicts, zs, cs);
  for (int l = 0; l < count; ++l) {
    fit[l] = static_cast<TallyFit>(verdicts.state[l]);
    z[l] = zs[l];
    coefficient[l] = cs[l];
  }
}

}  // namespace

void fit_from_tallies_batch(const PairTallies* const* t, int count, bool sex_effect, TallyFit* fit, double* z,
                            double* coefficient) {
  for (int g = 0; g < count; g += kLanes)
    fit_lane_group(t + g, std::min(kLanes, count - g), sex_effect, fit + g, z + g, coefficient + g);
}

namespace {

// Bit k of a byte as the double 0 or 1, eight to an entry.
struct ByteDoubles {
  double v[256][8];
  ByteDoubles() {
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 8; ++k) v[b][k] = (b >> k) & 1 ? 1.0 : 0.0;
  }
};
const ByteDoubles& byte_doubles() {
  static const ByteDoubles table;
  return table;
}

// cross(a, b) = sum over s of left(a, s) right(s, b), and column_sums(b) =
// sum over s of y(s) right(s, b): the sums of y g_i g_j and of y g_j over
// the samples present at i (all usable samples less those missing i, read
// later from their packed rows). Every product is exact (g is 0, 1 or 2),
// and each cell adds its terms in sample order, so the tallies round alike
// on every machine; a library product would add them in blocks set by its
// vector width and cache sizes. Samples go in chunks that keep their part
// of left in cache; a cell resumes where the last chunk left it.
// Every product is exact, so a fused multiply-add rounds as the product
// and the addition do: the build may fuse them here.
__attribute__((optimize("fp-contract=fast"))) void sum_in_sample_order(LinearPairScan& scan, int cols) {
  // Tiles of 16 rows x 3 columns keep their sums in vector registers.
  using Quad = double __attribute__((vector_size(32)));
  constexpr int kSampleChunk = 256, kTileQuads = 4, kTileRows = 4 * kTileQuads, kTileColumns = 3;
  static_assert(kRowBlock % kTileRows == 0);
  const auto load = [](const double* p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const int n = scan.samples;
  for (int s0 = 0; s0 < n; s0 += kSampleChunk) {
    const int s1 = std::min(n, s0 + kSampleChunk);
    for (int a0 = 0; a0 < kRowBlock; a0 += kTileRows) {
      for (int b0 = 0; b0 < cols; b0 += kTileColumns) {
        const int bn = std::min(kTileColumns, cols - b0);
        const double* g[kTileColumns];
        double* out[kTileColumns];
        // A short last tile repeats its last column and keeps one copy.
        for (int c = 0; c < kTileColumns; ++c) {
          g[c] = scan.right.col(b0 + std::min(c, bn - 1)).data();
          out[c] = scan.cross.col(b0 + std::min(c, bn - 1)).data() + a0;
        }
        Quad acc[kTileColumns][kTileQuads];
        for (int c = 0; c < kTileColumns; ++c)
          for (int q = 0; q < kTileQuads; ++q) acc[c][q] = s0 == 0 ? Quad{} : load(out[c] + 4 * q);
        for (int s = s0; s < s1; ++s) {
          const double* l = scan.left.col(s).data() + a0;
          Quad lq[kTileQuads];
          for (int q = 0; q < kTileQuads; ++q) lq[q] = load(l + 4 * q);
          for (int c = 0; c < kTileColumns; ++c) {
            const double gs = g[c][s];
            for (int q = 0; q < kTileQuads; ++q) acc[c][q] += lq[q] * gs;
          }
        }
        for (int c = 0; c < bn; ++c)
          for (int q = 0; q < kTileQuads; ++q) std::memcpy(out[c] + 4 * q, &acc[c][q], sizeof(Quad));
      }
    }
  }
  const double* __restrict y = scan.y_row.data();
  for (int b = 0; b < cols; ++b) {
    const double* __restrict g = scan.right.col(b).data();
    double sum = 0.0;
    for (int s = 0; s < n; ++s) sum += y[s] * g[s];
    scan.column_sums[b] = sum;
  }
}

// right(s, j - j0) = g_j(s) = het + 2 hom1 (0 when missing), a byte of
// samples at a time.
void decode_block_genotypes(LinearPairScan& scan, int j0, int j1) {
  const auto wsz = static_cast<std::size_t>(scan.words);
  const ByteDoubles& t = byte_doubles();
  const int samples = scan.samples;
  const int full = samples / 8;
  for (int j = j0; j < j1; ++j) {
    const uint64_t* het = scan.planes.data() + (static_cast<std::size_t>(j) * kPlanes + 1) * wsz;
    const uint64_t* hom1 = het + wsz;
    const auto* h = reinterpret_cast<const uint8_t*>(het);
    const auto* d = reinterpret_cast<const uint8_t*>(hom1);
    double* out = scan.right.col(j - j0).data();
    for (int b = 0; b < full; ++b) {
      const double* th = t.v[h[b]];
      const double* td = t.v[d[b]];
      double* o = out + 8 * b;
      for (int k = 0; k < 8; ++k) o[k] = th[k] + 2.0 * td[k];
    }
    for (int s = 8 * full; s < samples; ++s)
      out[s] = static_cast<double>((het[s >> 6] >> (s & 63)) & 1u) + 2.0 * static_cast<double>((hom1[s >> 6] >> (s & 63)) & 1u);
  }
}

// g of the four markers of a packed byte (0 when missing), for reading a
// sample's genotypes at a run of markers straight from its packed row.
struct PackedByteDoubles {
  alignas(32) double v[256][4];
  PackedByteDoubles() {
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) {
        const int code = (b >> (2 * k)) & 3;
        v[b][k] = code == common::kPackedHom1 ? 2.0 : code == common::kPackedHet ? 1.0 : 0.0;
      }
  }
};
const PackedByteDoubles& packed_byte_doubles() {
  static const PackedByteDoubles table;
  return table;
}
}  // namespace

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
  build_genotype_planes(genotypes, markers, scan.words, scan.planes);
  scan.male.assign(words, 0);
  for (int s = 0; s < s_count; ++s)
    if (samples[static_cast<std::size_t>(s)].male) scan.male[static_cast<std::size_t>(s) >> 6] |= uint64_t{1} << (s & 63);
  scan.usable.assign(words, 0);
  scan.y.assign(static_cast<std::size_t>(s_count), 0.0);
  scan.gap_start.assign(static_cast<std::size_t>(s_count) + 1, 0);
  scan.gap_cursor.assign(static_cast<std::size_t>(s_count), 0);
  scan.gap_row_end.assign(static_cast<std::size_t>(s_count), 0);
  scan.gap_markers.clear();
  scan.row_planes.assign(static_cast<std::size_t>(kRowBlock) * 2 * kPlanes * words, 0);
  scan.row_totals.assign(static_cast<std::size_t>(kRowBlock), 0.0);
  // Zeroed once: the rows and columns past a short last block are read by
  // the vector loops but never used.
  scan.left.setZero(kRowBlock, s_count);
  scan.right.setZero(s_count, kColumnBlock);
  scan.cross.setZero(kRowBlock, kColumnBlock);
  scan.y_row.setZero(s_count);
  scan.column_sums.setZero(kColumnBlock);
  scan.gap_cross.setZero(kRowBlock, kColumnBlock);
  scan.marker_gap_start.assign(static_cast<std::size_t>(markers) + 1, 0);
  scan.marker_gap_samples.clear();
  scan.marker_gap_sums.assign(static_cast<std::size_t>(markers) * 3, 0.0);
  scan.row_results.assign(kRowBlock, {});
  init_linear_model(scan.reference);
  scan.reference.design.p = scan.sex_effect ? 5 : 4;
  return alloc_linear_model(scan.reference, s_count);
}

namespace {

// Usable samples, centred phenotypes of the current phenotype sources and
// the usable samples missing each marker. Centring leaves z and the
// interaction coefficient unchanged (the model has an intercept) and keeps
// the tallied sums of squares accurate.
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
  for (int s = 0; s < scan.samples; ++s) scan.y_row[s] = scan.y[static_cast<std::size_t>(s)];
  // Usable samples missing each marker, marker by marker and sample by
  // sample.
  scan.marker_gap_samples.clear();
  for (int m = 0; m < scan.markers; ++m) {
    scan.marker_gap_start[static_cast<std::size_t>(m)] = static_cast<int64_t>(scan.marker_gap_samples.size());
    const uint64_t* present =
        scan.planes.data() + static_cast<std::size_t>(m) * kPlanes * static_cast<std::size_t>(scan.words);
    for (std::size_t w = 0; w < static_cast<std::size_t>(scan.words); ++w) {
      uint64_t gaps = scan.usable[w] & ~present[w];
      while (gaps) {
        scan.marker_gap_samples.push_back(static_cast<int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(gaps))));
        gaps &= gaps - 1;
      }
    }
  }
  scan.marker_gap_start[static_cast<std::size_t>(scan.markers)] = static_cast<int64_t>(scan.marker_gap_samples.size());
  int64_t widest = 0;
  for (int m = 0; m < scan.markers; ++m)
    widest = std::max(widest, scan.marker_gap_start[static_cast<std::size_t>(m) + 1] -
                                  scan.marker_gap_start[static_cast<std::size_t>(m)]);
  scan.gap_rows.assign(static_cast<std::size_t>(widest), nullptr);
  scan.gap_y.assign(static_cast<std::size_t>(widest), 0.0);
  auto sums_over = [&](int64_t g0, int64_t g1, const int32_t* list, double* out) {
    double sy = 0.0, syy = 0.0, sym = 0.0;
    for (int64_t g = g0; g < g1; ++g) {
      const int smp = list ? list[g] : static_cast<int>(g);
      const double ys = scan.y[static_cast<std::size_t>(smp)];
      sy += ys;
      syy += ys * ys;
      if ((scan.male[static_cast<std::size_t>(smp) >> 6] >> (smp & 63)) & 1u) sym += ys;
    }
    out[0] = sy;
    out[1] = syy;
    out[2] = sym;
  };
  for (int m = 0; m < scan.markers; ++m)
    sums_over(scan.marker_gap_start[static_cast<std::size_t>(m)], scan.marker_gap_start[static_cast<std::size_t>(m) + 1],
              scan.marker_gap_samples.data(), scan.marker_gap_sums.data() + static_cast<std::size_t>(m) * 3);
  // y is 0 for the samples that are not usable.
  sums_over(0, scan.samples, nullptr, scan.usable_sums);
  const auto wsz = static_cast<std::size_t>(scan.words);
  const auto s_count = static_cast<std::size_t>(scan.samples);
  std::fill(scan.gap_start.begin(), scan.gap_start.end(), 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (int m = 0; m < scan.markers; ++m) {
      const uint64_t* present = scan.planes.data() + static_cast<std::size_t>(m) * kPlanes * wsz;
      for (std::size_t w = 0; w < wsz; ++w) {
        uint64_t gaps = scan.usable[w] & ~present[w];
        while (gaps) {
          const std::size_t smp = w * 64 + static_cast<std::size_t>(std::countr_zero(gaps));
          if (pass == 0)
            ++scan.gap_start[smp + 1];
          else
            scan.gap_markers[static_cast<std::size_t>(scan.gap_cursor[smp]++)] = m;
          gaps &= gaps - 1;
        }
      }
    }
    if (pass == 0) {
      for (std::size_t k = 0; k < s_count; ++k) scan.gap_start[k + 1] += scan.gap_start[k];
      scan.gap_markers.resize(static_cast<std::size_t>(scan.gap_start[s_count]));
      std::copy(scan.gap_start.begin(), scan.gap_start.end() - 1, scan.gap_cursor.begin());
    }
  }
}

inline bool plane_bit(const uint64_t* plane, int s) { return (plane[s >> 6] >> (s & 63)) & 1u; }

}  // namespace

void scan_linear_pairs(LinearPairScan& scan, const common::RunSettings& settings,
                       const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                       const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink) {
  const int64_t m = scan.markers;
  const auto range = numbered_pairs(m, first, last);
  if (!range) return;
  prepare_pass(scan, samples);
  const PairIndex begin = range->begin, end = range->end;
  const int words = scan.words;
  const auto wsz = static_cast<std::size_t>(words);
  const bool sex = scan.sex_effect;
  const int s_count = scan.samples;
  const uint64_t* usable = scan.usable.data();
  const uint64_t* male = scan.male.data();
  const PackedByteDoubles& bytes = packed_byte_doubles();
  const ClassCounter count_classes = class_counter();
  auto plane = [&](int marker, int k) {
    return scan.planes.data() + (static_cast<std::size_t>(marker) * kPlanes + static_cast<std::size_t>(k)) * wsz;
  };

  // Blocks lie on a fixed grid of marker indices and are computed whole, so
  // a pair's sums come out of the same product, bit for bit, whatever the
  // slice: the results do not depend on the process count. The column
  // blocks of a row block start at its first marker, which leaves out the
  // columns no pair of the block has.
  // Tallied pairs wait in a batch of eight for their fits; results keep the
  // order of the queue, so every row's pairs stay in column order.
  constexpr int kFitBatch = 8;
  PairTallies queue[kFitBatch];
  const PairTallies* queue_at[kFitBatch];
  for (int q = 0; q < kFitBatch; ++q) queue_at[q] = &queue[q];
  struct Queued {
    int a, i, j;
  } queued_pair[kFitBatch];
  int queued = 0;
  auto flush = [&] {
    if (queued == 0) return;
    TallyFit fits[kFitBatch];
    double zs[kFitBatch], coefs[kFitBatch];
    fit_from_tallies_batch(queue_at, queued, sex, fits, zs, coefs);
    for (int q = 0; q < queued; ++q) {
      const Queued& at = queued_pair[q];
      TallyFit fit = fits[q];
      double z = zs[q];
      double coef = coefs[q];
      if (fit == TallyFit::Undecided) {
        ++scan.fallbacks;
        fit = run_linear_pair(scan.reference, at.i, at.j, genotypes, samples, settings, z, coef) ? TallyFit::Valid
                                                                                                 : TallyFit::Invalid;
      }
      if (fit == TallyFit::Valid) scan.row_results[static_cast<std::size_t>(at.a)].push_back({at.i, at.j, z, coef});
    }
    queued = 0;
  };
  for (int i0 = begin.first / kRowBlock * kRowBlock; i0 <= end.first; i0 += kRowBlock) {
    const int i1 = std::min(i0 + kRowBlock, static_cast<int>(m));
    int lo[kRowBlock];
    int hi[kRowBlock];
    int jmin = static_cast<int>(m);
    int jmax = -1;
    for (int i = i0; i < i1; ++i) {
      const int a = i - i0;
      lo[a] = i == begin.first ? begin.second : i + 1;
      hi[a] = i == end.first ? end.second : static_cast<int>(m) - 1;
      if (!testable[static_cast<std::size_t>(i)] || i < begin.first || i > end.first) hi[a] = lo[a] - 1;
      if (lo[a] <= hi[a]) {
        jmin = std::min(jmin, lo[a]);
        jmax = std::max(jmax, hi[a]);
      }
      scan.row_results[static_cast<std::size_t>(a)].clear();
    }
    if (jmax < 0) continue;
    const int rows = i1 - i0;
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
    }
    // y g_i of the block rows sample by sample (a column of `left` per
    // sample), and their totals over the usable samples.
    double* totals = scan.row_totals.data();
    std::fill(totals, totals + kRowBlock, 0.0);
    for (int s = 0; s < s_count; ++s) {
      const double ys = scan.y[static_cast<std::size_t>(s)];
      double* lcol = scan.left.col(s).data();
      const std::size_t w = static_cast<std::size_t>(s) >> 6;
      const int bit = s & 63;
      for (int a = 0; a < rows; ++a) {
        const uint64_t* rp = scan.row_planes.data() + static_cast<std::size_t>(a) * 2 * kPlanes * wsz;
        const double g = double((rp[wsz + w] >> bit) & 1u) + 2.0 * double((rp[2 * wsz + w] >> bit) & 1u);
        lcol[a] = ys * g;
        totals[a] += lcol[a];
      }
    }
    // Each usable sample's gap markers inside the row block.
    for (int s = 0; s < s_count; ++s) {
      const int32_t* g0 = scan.gap_markers.data() + scan.gap_start[static_cast<std::size_t>(s)];
      const int32_t* g1 = scan.gap_markers.data() + scan.gap_start[static_cast<std::size_t>(s) + 1];
      const int32_t* from = std::lower_bound(g0, g1, i0);
      scan.gap_cursor[static_cast<std::size_t>(s)] = from - scan.gap_markers.data();
      scan.gap_row_end[static_cast<std::size_t>(s)] = std::lower_bound(from, g1, i1) - scan.gap_markers.data();
    }
    const double* usable_sums = scan.usable_sums;
    const double* gap_sums = scan.marker_gap_sums.data();
    for (int j0 = i0 + (jmin - i0) / kColumnBlock * kColumnBlock; j0 <= jmax; j0 += kColumnBlock) {
      const int j1 = std::min(j0 + kColumnBlock, static_cast<int>(m));
      const int cols_used = j1 - j0;
      decode_block_genotypes(scan, j0, j1);
      sum_in_sample_order(scan, cols_used);
      // Byte q of the packed row holds column markers 4q..4q+3 of the block.
      const int packed_bytes = std::min(kColumnBlock / 4, genotypes.row_bytes - j0 / 4);
      for (int a = 0; a < rows; ++a) {
        double* __restrict gc = scan.gap_cross.row(a).data();
        const int64_t g0 = scan.marker_gap_start[static_cast<std::size_t>(i0 + a)];
        const int gaps = static_cast<int>(scan.marker_gap_start[static_cast<std::size_t>(i0 + a) + 1] - g0);
        const uint8_t** gap_rows = scan.gap_rows.data();
        double* gap_y = scan.gap_y.data();
        for (int g = 0; g < gaps; ++g) {
          const auto smp = static_cast<std::size_t>(scan.marker_gap_samples[static_cast<std::size_t>(g0 + g)]);
          gap_rows[g] = genotypes.row(static_cast<int64_t>(smp)) + j0 / 4;
          gap_y[g] = scan.y[smp];
        }
        // Four columns at a time in registers, the gap samples in order.
        for (int q = 0; q < packed_bytes; ++q) {
          double acc[4] = {0.0, 0.0, 0.0, 0.0};
          for (int g = 0; g < gaps; ++g) {
            const double* __restrict r = bytes.v[gap_rows[g][q]];
            const double ys = gap_y[g];
            for (int k = 0; k < 4; ++k) acc[k] += ys * r[k];
          }
          for (int k = 0; k < 4; ++k) gc[4 * q + k] = acc[k];
        }
        std::fill(gc + 4 * packed_bytes, gc + kColumnBlock, 0.0);
      }
      for (int j = std::max(j0, jmin); j < j1 && j <= jmax; ++j) {
        if (!testable[static_cast<std::size_t>(j)]) continue;
        const uint64_t* pn = plane(j, 0);
        const uint64_t* ph = plane(j, 1);
        const uint64_t* pd = plane(j, 2);
        const int b = j - j0;
        // Over the usable samples missing j: y g_i of every block row, and
        // y, y^2, y male of those that miss the row marker too (counted
        // twice in the marker sums below).
        double miss_yg[kRowBlock] = {};
        double both[kRowBlock][3] = {};
        for (int64_t g = scan.marker_gap_start[static_cast<std::size_t>(j)];
             g < scan.marker_gap_start[static_cast<std::size_t>(j) + 1]; ++g) {
          const auto smp = static_cast<std::size_t>(scan.marker_gap_samples[static_cast<std::size_t>(g)]);
          const double* __restrict lc = scan.left.col(static_cast<Eigen::Index>(smp)).data();
          for (int a = 0; a < kRowBlock; ++a) miss_yg[a] += lc[a];
          const int64_t k1 = scan.gap_row_end[smp];
          if (scan.gap_cursor[smp] == k1) continue;
          const double ys = scan.y[smp];
          const double ym = plane_bit(male, static_cast<int>(smp)) ? ys : 0.0;
          for (int64_t k = scan.gap_cursor[smp]; k < k1; ++k) {
            double* d = both[scan.gap_markers[static_cast<std::size_t>(k)] - i0];
            d[0] += ys;
            d[1] += ys * ys;
            d[2] += ym;
          }
        }
        const double* gj = gap_sums + static_cast<std::size_t>(j) * 3;
        for (int i = i0; i < i1; ++i) {
          const int a = i - i0;
          if (j < lo[a] || j > hi[a]) continue;
          const uint64_t* rp = scan.row_planes.data() + static_cast<std::size_t>(a) * 2 * kPlanes * wsz;
          int64_t cnt[9] = {};
          count_classes(rp, wsz, pn, ph, pd, words, cnt);
          PairTallies& t = queue[queued];
          t = PairTallies{};
          moments_from_counts(cnt, t.moments);
          if (sex) {
            int64_t cm[9] = {};
            count_classes(rp + 3 * wsz, wsz, pn, ph, pd, words, cm);
            double mm[3][3];
            moments_from_counts(cm, mm);
            for (int x = 0; x < 2; ++x)
              for (int y = 0; y < 2; ++y) t.male_moments[x][y] = mm[x][y];
          }
          const double* gi = gap_sums + static_cast<std::size_t>(i) * 3;
          t.sum_y = usable_sums[0] - gi[0] - gj[0] + both[a][0];
          t.sum_yy = usable_sums[1] - gi[1] - gj[1] + both[a][1];
          t.sum_male_y = usable_sums[2] - gi[2] - gj[2] + both[a][2];
          t.sum_gi_y = totals[a] - miss_yg[a];
          t.sum_gj_y = scan.column_sums[b] - scan.gap_cross(a, b);
          t.sum_gij_y = scan.cross(a, b);
          queued_pair[queued] = {a, i, j};
          if (++queued == kFitBatch) flush();
        }
      }
    }
    flush();
    for (int a = 0; a < rows; ++a)
      for (const RawPairResult& r : scan.row_results[static_cast<std::size_t>(a)])
        sink(r.first, r.second, r.z, r.coefficient);
  }
}

void scan_linear_pairs_direct(LinearModel& model, const common::RunSettings& settings,
                              const std::vector<SampleRecord>& samples, const common::PackedGenotypeMatrix& genotypes,
                              const std::vector<uint8_t>& testable, int64_t first, int64_t last, const PairSink& sink) {
  for_each_numbered_pair(genotypes.inner, first, last, [&](int32_t i, int32_t j) {
    if (!testable[static_cast<std::size_t>(i)] || !testable[static_cast<std::size_t>(j)]) return;
    double z = 0.0;
    double coef = 0.0;
    if (run_linear_pair(model, i, j, genotypes, samples, settings, z, coef)) sink(i, j, z, coef);
  });
}

}  // namespace gwas::pairscan
