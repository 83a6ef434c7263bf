#pragma once
// Dense double matrices and the singular-value-decomposition operations the
// pair models rest on: product, SVD back-substitution, inversion of a
// symmetric matrix and the collinearity test of a design matrix.

#include <cstdint>
#include <vector>

namespace gwas::pairscan {

// One block of rows x cols doubles, row r starting at element r * cols;
// m[r] is the row pointer.
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> cells;

  double* operator[](int r) { return cells.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols); }
  const double* operator[](int r) const {
    return cells.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
  }
  bool empty() const { return cells.empty(); }
};

// An r x c matrix with every cell = value; empty when r <= 0 or c <= 0.
Matrix alloc_matrix(int r, int c, double value);
void zero_matrix(Matrix& m, int r, int c);
// D[i][j] += sum_k A[i][k] * B[k][j]; D is accumulated, not cleared.
// 0 when ra = 0, rb = 0 or ca != rb.
[[nodiscard]] int multiply_matrices(const Matrix& a, int ra, int ca, const Matrix& b, int rb, int cb, Matrix& d);

// a (m x n) becomes U, w the n singular values (non-negative), v the n x n
// matrix V, with a = U diag(w) V^T. 1 on success; 0 when m = 0 or n <= 0,
// or when the decomposition does not converge (after the message).
[[nodiscard]] int svdcmp(Matrix& a, int m, int n, double* w, Matrix& v);
// x = V diag(1/w) U^T b, a zero w giving a zero term. 2 when n <= 0, else 1.
int svd_back_substitute(const Matrix& u, int m, int n, const double* w, const Matrix& v, const double* b, double* x);
// R = (pseudo-)inverse of the symmetric n x n matrix A (A is overwritten).
// Singular values below max(w_max 2^-52, 2^-52) are dropped.
[[nodiscard]] int invert_matrix_svd(Matrix& a, Matrix& r, int n, int m);
// 1 when the non-intercept columns 1..p-1 of the n x p design are usable:
// no correlation above 0.999, no constant column, no variance inflation
// factor above 50.
[[nodiscard]] int check_collinearity(const Matrix& x, int n, int p);

}  // namespace gwas::pairscan
