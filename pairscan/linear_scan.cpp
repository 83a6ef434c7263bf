#include "pairscan/linear_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pairscan/pair_numbering.h"

namespace gwas::pairscan {

namespace {

constexpr int kRowBlock = 64;      // markers i per block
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

namespace {

// Values kept per row marker i and sample s, summed over the samples that
// miss the column marker: y, y g_i, y^2, y male (all 0 unless s is usable
// and present at i), then indicators present, het, hom1 of i (and the same
// for males).
enum RowValue { kY, kYG, kYY, kYMale, kPresent, kHet, kHom1, kMalePresent, kMaleHet, kMaleHom1 };
int row_stride(bool sex) { return sex ? 12 : 8; }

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

// g = het + 2 hom1 of one marker into `out` (missing gives 0).
void decode_genotype_values(const uint64_t* het, const uint64_t* hom1, int samples, double* out) {
  const ByteDoubles& t = byte_doubles();
  const auto* h = reinterpret_cast<const uint8_t*>(het);
  const auto* d = reinterpret_cast<const uint8_t*>(hom1);
  const int full = samples / 8;
  for (int b = 0; b < full; ++b) {
    const double* th = t.v[h[b]];
    const double* td = t.v[d[b]];
    double* o = out + 8 * b;
    for (int k = 0; k < 8; ++k) o[k] = th[k] + 2.0 * td[k];
  }
  for (int s = 8 * full; s < samples; ++s) out[s] = ((het[s >> 6] >> (s & 63)) & 1u) + 2.0 * ((hom1[s >> 6] >> (s & 63)) & 1u);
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
  scan.gap_start.assign(static_cast<std::size_t>(markers) + 1, 0);
  scan.gap_samples.clear();
  const auto stride = static_cast<std::size_t>(row_stride(scan.sex_effect));
  scan.row_planes.assign(static_cast<std::size_t>(kRowBlock) * 2 * kPlanes * words, 0);
  scan.row_values.assign(static_cast<std::size_t>(kRowBlock) * static_cast<std::size_t>(s_count) * stride, 0.0);
  scan.row_totals.assign(static_cast<std::size_t>(kRowBlock) * stride, 0.0);
  scan.left.resize(s_count, 2 * kRowBlock);
  scan.right.resize(s_count, kColumnBlock);
  scan.cross.resize(2 * kRowBlock, kColumnBlock);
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
  const auto wsz = static_cast<std::size_t>(scan.words);
  scan.gap_samples.clear();
  for (int m = 0; m < scan.markers; ++m) {
    scan.gap_start[static_cast<std::size_t>(m)] = static_cast<int64_t>(scan.gap_samples.size());
    const uint64_t* present = scan.planes.data() + static_cast<std::size_t>(m) * kPlanes * wsz;
    for (std::size_t w = 0; w < wsz; ++w) {
      uint64_t gaps = scan.usable[w] & ~present[w];
      while (gaps) {
        scan.gap_samples.push_back(static_cast<int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(gaps))));
        gaps &= gaps - 1;
      }
    }
  }
  scan.gap_start[static_cast<std::size_t>(scan.markers)] = static_cast<int64_t>(scan.gap_samples.size());
}

inline bool plane_bit(const uint64_t* plane, int s) { return (plane[s >> 6] >> (s & 63)) & 1u; }

// out = totals - the rows of `values` named by the gap samples; a fixed
// width keeps the sums in registers.
template <int Stride>
inline void subtract_gaps(const double* totals, const double* values, const int32_t* gap, const int32_t* gap_end,
                          double* out) {
  double acc[Stride];
  for (int k = 0; k < Stride; ++k) acc[k] = totals[k];
  for (; gap != gap_end; ++gap) {
    const double* v = values + static_cast<std::size_t>(*gap) * Stride;
    for (int k = 0; k < Stride; ++k) acc[k] -= v[k];
  }
  for (int k = 0; k < Stride; ++k) out[k] = acc[k];
}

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
  const int stride = row_stride(sex);
  const auto ssz = static_cast<std::size_t>(stride);
  const int s_count = scan.samples;
  const uint64_t* usable = scan.usable.data();
  const uint64_t* male = scan.male.data();
  auto plane = [&](int marker, int k) {
    return scan.planes.data() + (static_cast<std::size_t>(marker) * kPlanes + static_cast<std::size_t>(k)) * wsz;
  };

  // Blocks lie on a fixed grid of marker indices and are computed whole, so
  // a pair's sums come out of the same product, bit for bit, whatever the
  // slice: the results do not depend on the process count.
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
      double* c0 = scan.left.col(2 * a).data();
      double* c1 = scan.left.col(2 * a + 1).data();
      double* values = scan.row_values.data() + static_cast<std::size_t>(a) * static_cast<std::size_t>(s_count) * ssz;
      double* totals = scan.row_totals.data() + static_cast<std::size_t>(a) * ssz;
      std::fill(totals, totals + stride, 0.0);
      for (int s = 0; s < s_count; ++s) {
        const double yv = scan.y[static_cast<std::size_t>(s)];
        const bool use = plane_bit(usable, s) && plane_bit(pn, s);
        const double het = plane_bit(ph, s) ? 1.0 : 0.0;
        const double hom1 = plane_bit(pd, s) ? 1.0 : 0.0;
        const double g = het + 2.0 * hom1;
        const bool is_male = plane_bit(male, s);
        double* v = values + static_cast<std::size_t>(s) * ssz;
        std::fill(v, v + stride, 0.0);
        if (use) {
          v[kY] = yv;
          v[kYG] = yv * g;
          v[kYY] = yv * yv;
          v[kYMale] = is_male ? yv : 0.0;
          v[kPresent] = 1.0;
          v[kHet] = het;
          v[kHom1] = hom1;
          if (sex && is_male) {
            v[kMalePresent] = 1.0;
            v[kMaleHet] = het;
            v[kMaleHom1] = hom1;
          }
        }
        for (int k = 0; k < stride; ++k) totals[k] += v[k];
        c0[s] = v[kY];
        c1[s] = v[kYG];
      }
    }
    const int rows_used = 2 * (i1 - i0);
    for (int j0 = jmin / kColumnBlock * kColumnBlock; j0 <= jmax; j0 += kColumnBlock) {
      const int j1 = std::min(j0 + kColumnBlock, static_cast<int>(m));
      for (int j = j0; j < j1; ++j) decode_genotype_values(plane(j, 1), plane(j, 2), s_count, scan.right.col(j - j0).data());
      const int cols_used = j1 - j0;
      scan.cross.topLeftCorner(rows_used, cols_used).noalias() =
          scan.left.leftCols(rows_used).transpose() * scan.right.leftCols(cols_used);
      for (int i = i0; i < i1; ++i) {
        const int a = i - i0;
        const int ja = std::max(lo[a], j0);
        const int jb = std::min(hi[a], j1 - 1);
        const uint64_t* rp = scan.row_planes.data() + static_cast<std::size_t>(a) * 2 * kPlanes * wsz;
        const double* values =
            scan.row_values.data() + static_cast<std::size_t>(a) * static_cast<std::size_t>(s_count) * ssz;
        const double* totals = scan.row_totals.data() + static_cast<std::size_t>(a) * ssz;
        for (int j = ja; j <= jb; ++j) {
          if (!testable[static_cast<std::size_t>(j)]) continue;
          const uint64_t* ph = plane(j, 1);
          const uint64_t* pd = plane(j, 2);
          // Classes with j het or hom1, by popcounts.
          int64_t nh = 0, nd = 0, hh = 0, hd = 0, dh = 0, dd = 0;
          for (int w = 0; w < words; ++w) {
            const uint64_t xn = rp[w], xh = rp[wsz + w], xd = rp[2 * wsz + w];
            const uint64_t yh = ph[w], yd = pd[w];
            nh += std::popcount(xn & yh);
            nd += std::popcount(xn & yd);
            hh += std::popcount(xh & yh);
            hd += std::popcount(xh & yd);
            dh += std::popcount(xd & yh);
            dd += std::popcount(xd & yd);
          }
          // Everything else over samples present at j: the totals of row i
          // less the usable samples missing j.
          double at_j[12];
          if (sex)
            subtract_gaps<12>(totals, values, scan.gap_samples.data() + scan.gap_start[static_cast<std::size_t>(j)],
                              scan.gap_samples.data() + scan.gap_start[static_cast<std::size_t>(j) + 1], at_j);
          else
            subtract_gaps<8>(totals, values, scan.gap_samples.data() + scan.gap_start[static_cast<std::size_t>(j)],
                             scan.gap_samples.data() + scan.gap_start[static_cast<std::size_t>(j) + 1], at_j);
          PairTallies t;
          const double cn = at_j[kPresent], ch = at_j[kHet], cd = at_j[kHom1];
          const double n_h = double(nh), n_d = double(nd), h_h = double(hh), h_d = double(hd), d_h = double(dh),
                       d_d = double(dd);
          t.moments[0][0] = cn;
          t.moments[1][0] = ch + 2 * cd;
          t.moments[2][0] = ch + 4 * cd;
          t.moments[0][1] = n_h + 2 * n_d;
          t.moments[0][2] = n_h + 4 * n_d;
          t.moments[1][1] = h_h + 2 * h_d + 2 * d_h + 4 * d_d;
          t.moments[2][1] = h_h + 2 * h_d + 4 * d_h + 8 * d_d;
          t.moments[1][2] = h_h + 4 * h_d + 2 * d_h + 8 * d_d;
          t.moments[2][2] = h_h + 4 * h_d + 4 * d_h + 16 * d_d;
          if (sex) {
            int64_t mnh = 0, mnd = 0, mhh = 0, mhd = 0, mdh = 0, mdd = 0;
            for (int w = 0; w < words; ++w) {
              const uint64_t xn = rp[3 * wsz + w], xh = rp[4 * wsz + w], xd = rp[5 * wsz + w];
              const uint64_t yh = ph[w], yd = pd[w];
              mnh += std::popcount(xn & yh);
              mnd += std::popcount(xn & yd);
              mhh += std::popcount(xh & yh);
              mhd += std::popcount(xh & yd);
              mdh += std::popcount(xd & yh);
              mdd += std::popcount(xd & yd);
            }
            t.male_moments[0][0] = at_j[kMalePresent];
            t.male_moments[1][0] = at_j[kMaleHet] + 2 * at_j[kMaleHom1];
            t.male_moments[0][1] = double(mnh) + 2.0 * double(mnd);
            t.male_moments[1][1] = double(mhh) + 2.0 * double(mhd) + 2.0 * double(mdh) + 4.0 * double(mdd);
            t.sum_male_y = at_j[kYMale];
          }
          const int b = j - j0;
          t.sum_y = at_j[kY];
          t.sum_gi_y = at_j[kYG];
          t.sum_yy = at_j[kYY];
          t.sum_gj_y = scan.cross(2 * a, b);
          t.sum_gij_y = scan.cross(2 * a + 1, b);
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
      for (const RawPairResult& r : scan.row_results[static_cast<std::size_t>(a)])
        sink(r.first, r.second, r.z, r.coefficient);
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
