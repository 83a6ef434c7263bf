#include "pairscan/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The decomposition rounds the same on every machine: Eigen's vector paths
// sum and fuse in an order that follows the register width, so a study fitted
// on an AVX-512 machine would differ in its last digits from one fitted on an
// AVX2 machine. This file's copy of Eigen runs its scalar paths, under a
// namespace of its own so that no template it instantiates is merged with the
// vectorised ones other files use.
#define EIGEN_DONT_VECTORIZE
#define Eigen gwas_scalar_eigen
#include <Eigen/SVD>

namespace gwas::pairscan {

Matrix alloc_matrix(int r, int c, double value) {
  Matrix m;
  if (r <= 0 || c <= 0) return m;
  m.rows = r;
  m.cols = c;
  m.cells.assign(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), value);
  return m;
}

void zero_matrix(Matrix& m, int r, int c) {
  for (int i = 0; i < r && i < m.rows; ++i) std::fill(m[i], m[i] + std::min(c, m.cols), 0.0);
}

int multiply_matrices(const Matrix& a, int ra, int ca, const Matrix& b, int rb, int cb, Matrix& d) {
  if (ra == 0 || rb == 0 || ca != rb) return 0;
  for (int i = 0; i < ra; ++i) {
    const double* ai = a[i];
    double* di = d[i];
    for (int k = 0; k < ca; ++k) {
      const double aik = ai[k];
      const double* bk = b[k];
      for (int j = 0; j < cb; ++j) di[j] += aik * bk[j];
    }
  }
  return 1;
}

int svdcmp(Matrix& a, int m, int n, double* w, Matrix& v) {
  if (m <= 0 || n <= 0) return 0;
  Eigen::MatrixXd am(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) am(i, j) = a[i][j];
  // Eigen's Jacobi sweeps converge for every finite matrix; a non-finite
  // cell is the one input on which a decomposition cannot settle.
  const auto no_convergence = [] {
    std::fprintf(stderr, "ERROR: %s\n", "no convergence in 30 svdcmp iterations");
    return 0;
  };
  if (!am.allFinite()) return no_convergence();
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(am, Eigen::ComputeThinU | Eigen::ComputeFullV);
  const Eigen::VectorXd& sv = svd.singularValues();
  const Eigen::MatrixXd& um = svd.matrixU();
  const Eigen::MatrixXd& vm = svd.matrixV();
  if (!sv.allFinite() || !um.allFinite() || !vm.allFinite()) return no_convergence();
  const int k = static_cast<int>(sv.size());  // min(m, n)
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) a[i][j] = j < k ? um(i, j) : 0.0;
  for (int j = 0; j < n; ++j) w[j] = j < k ? sv[j] : 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) v[i][j] = vm(i, j);
  return 1;
}

int svd_back_substitute(const Matrix& u, int m, int n, const double* w, const Matrix& v, const double* b, double* x) {
  if (n <= 0) return 2;
  std::vector<double> t(static_cast<std::size_t>(n), 0.0);
  for (int j = 0; j < n; ++j) {
    if (w[j] == 0.0) continue;
    double s = 0.0;
    for (int i = 0; i < m; ++i) s += u[i][j] * b[i];
    t[static_cast<std::size_t>(j)] = s / w[j];
  }
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += v[i][j] * t[static_cast<std::size_t>(j)];
    x[i] = s;
  }
  return 1;
}

int invert_matrix_svd(Matrix& a, Matrix& r, int n, int m) {
  if (n == 0 || n != m) return 0;
  std::vector<double> w(static_cast<std::size_t>(n), 0.0);
  Matrix v = alloc_matrix(n, n, 0.0);
  if (!svdcmp(a, n, n, w.data(), v)) return 0;
  const double eps = std::ldexp(1.0, -52);
  double wmax = 0.0;
  for (double x : w) wmax = std::max(wmax, x);
  const double threshold = std::max(wmax * eps, eps);
  for (double& x : w) x = x >= threshold ? 1.0 / x : 0.0;
  for (int k = 0; k < n; ++k)
    for (int l = 0; l < n; ++l) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += a[k][j] * w[static_cast<std::size_t>(j)] * v[l][j];
      r[k][l] = s;
    }
  return 1;
}

int check_collinearity(const Matrix& x, int n, int p) {
  if (n < 2) return 0;
  const int q = p - 1;
  if (q < 2) return 1;
  std::vector<double> mean(static_cast<std::size_t>(q), 0.0);
  for (int s = 0; s < n; ++s)
    for (int a = 0; a < q; ++a) mean[static_cast<std::size_t>(a)] += x[s][a + 1];
  for (double& m : mean) m /= n;
  Matrix k = alloc_matrix(q, q, 0.0);
  for (int s = 0; s < n; ++s)
    for (int a = 0; a < q; ++a) {
      const double da = x[s][a + 1] - mean[static_cast<std::size_t>(a)];
      for (int b = a; b < q; ++b) k[a][b] += da * (x[s][b + 1] - mean[static_cast<std::size_t>(b)]);
    }
  for (int a = 0; a < q; ++a)
    for (int b = a; b < q; ++b) {
      k[a][b] /= (n - 1);
      k[b][a] = k[a][b];
    }
  for (int a = 0; a < q; ++a)
    for (int b = a + 1; b < q; ++b) {
      const double r = k[a][b] / std::sqrt(k[a][a] * k[b][b]);
      k[a][b] = r;
      k[b][a] = r;
      if (r > 0.999) return 0;
    }
  for (int a = 0; a < q; ++a) {
    if (k[a][a] == 0.0 || !std::isfinite(k[a][a])) return 0;
    k[a][a] = 1.0;
  }
  Matrix inv = alloc_matrix(q, q, 0.0);
  if (!invert_matrix_svd(k, inv, q, q)) return 0;
  for (int a = 0; a < q; ++a)
    if (inv[a][a] > 50.0) return 0;
  return 1;
}

}  // namespace gwas::pairscan
