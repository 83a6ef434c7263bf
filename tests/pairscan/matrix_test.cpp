/*
 * Checks the dense matrix routines on inputs small enough to work out by hand. One test runs
 * designs of known correlation through the collinearity check; the other covers inverse, product
 * and decomposition. Order matters in the last: svdcmp turns its input into U and fills w and v,
 * and back-substitution then reads all three. Return codes are checked too: 1 for success, 0 for
 * mismatched shapes or no convergence, 2 for a solve with zero columns.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pairscan/matrix.h"

namespace gwas::pairscan {
namespace {

// n x 3 design [1, x, rho x + sqrt(1 - rho^2) e] with x, e orthogonal and
// centred, so the two columns correlate exactly rho.
Matrix correlated_design(int n, double rho) {
  Matrix d = alloc_matrix(n, 3, 0.0);
  for (int s = 0; s < n; ++s) {
    // Four rows make one cycle: x runs 1, -1, 1, -1 and e runs 1, 1, -1, -1, so x, e and x e each
    // sum to 0. This needs n to be a multiple of 4.
    const double x = s % 2 == 0 ? 1.0 : -1.0;
    const double e = s % 4 < 2 ? 1.0 : -1.0;
    d[s][0] = 1.0;
    d[s][1] = x;
    d[s][2] = rho * x + std::sqrt(1 - rho * rho) * e;
  }
  return d;
}

TEST(Collinearity, Cases) {
  struct Case {
    const char* what;
    Matrix x;
    int n;
    int p;
    int valid;
  };
  Matrix constant = correlated_design(8, 0.5);
  for (int s = 0; s < 8; ++s) constant[s][2] = 3.0;
  // The inflation is 1 / (1 - rho^2): about 5.3 at 0.9, 25 at 0.98 and 1000 at 0.9995, so the
  // limit lies between the last two.
  Case cases[] = {
      {"correlation 0.9995", correlated_design(8, 0.9995), 8, 3, 0},
      {"correlation -0.9995 (inflation about 1000)", correlated_design(8, -0.9995), 8, 3, 0},
      {"correlation 0.9", correlated_design(8, 0.9), 8, 3, 1},
      {"correlation -0.98 (inflation about 25)", correlated_design(8, -0.98), 8, 3, 1},
      {"one non-intercept column", correlated_design(8, 0.9995), 8, 2, 1},
      {"constant column", constant, 8, 3, 0},
      {"one row", correlated_design(8, 0.1), 1, 3, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check_collinearity(c.x, c.n, c.p), c.valid) << c.what;
}

TEST(Matrices, InverseProductAndDecomposition) {
  Matrix id = alloc_matrix(2, 2, 0.0);
  id[0][0] = id[1][1] = 1.0;
  Matrix r = alloc_matrix(2, 2, 7.0);
  ASSERT_EQ(invert_matrix_svd(id, r, 2, 2), 1);
  EXPECT_DOUBLE_EQ(r[0][0], 1.0);
  EXPECT_DOUBLE_EQ(r[1][1], 1.0);
  EXPECT_NEAR(r[0][1], 0.0, 1e-15);
  EXPECT_NEAR(r[1][0], 0.0, 1e-15);
  EXPECT_EQ(invert_matrix_svd(id, r, 2, 3), 0);

  // A symmetric singular matrix: the pseudo-inverse drops the null direction.
  Matrix s = alloc_matrix(2, 2, 1.0);
  // The eigenvalues are 2 and 0; inverting only the 2 gives 1/2 * 1/2 = 0.25 in each cell.
  ASSERT_EQ(invert_matrix_svd(s, r, 2, 2), 1);
  EXPECT_NEAR(r[0][0], 0.25, 1e-12);
  EXPECT_NEAR(r[0][1], 0.25, 1e-12);

  // The product accumulates into D.
  Matrix a = alloc_matrix(2, 3, 1.0);
  Matrix b = alloc_matrix(3, 2, 2.0);
  Matrix d = alloc_matrix(2, 2, 1.0);
  // d starts at 1, so each cell becomes 1 + 3 * (1 * 2) = 7.
  ASSERT_EQ(multiply_matrices(a, 2, 3, b, 3, 2, d), 1);
  EXPECT_DOUBLE_EQ(d[1][1], 7.0);
  EXPECT_EQ(multiply_matrices(a, 2, 3, b, 2, 2, d), 0);

  // a = U diag(w) V^T, and back-substitution solves a least-squares system.
  Matrix m = alloc_matrix(4, 2, 0.0);
  const double cells[4][2] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) m[i][j] = cells[i][j];
  Matrix u = m;
  Matrix v = alloc_matrix(2, 2, 0.0);
  double w[2];
  ASSERT_EQ(svdcmp(u, 4, 2, w, v), 1);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) {
      double x = 0.0;
      for (int k = 0; k < 2; ++k) x += u[i][k] * w[k] * v[j][k];
      EXPECT_NEAR(x, cells[i][j], 1e-12);
    }
  const double y[4] = {1, 3, 5, 7};  // y = 1 + 2 t
  double coef[2];
  EXPECT_EQ(svd_back_substitute(u, 4, 2, w, v, y, coef), 1);
  EXPECT_NEAR(coef[0], 1.0, 1e-12);
  EXPECT_NEAR(coef[1], 2.0, 1e-12);
  EXPECT_EQ(svd_back_substitute(u, 4, 0, w, v, y, coef), 2);

  Matrix bad = alloc_matrix(2, 2, NAN);
  testing::internal::CaptureStderr();
  EXPECT_EQ(svdcmp(bad, 2, 2, w, v), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: no convergence in 30 svdcmp iterations\n");
}

}  // namespace
}  // namespace gwas::pairscan
