#pragma once
// cellclean: rewrites a blank-separated text matrix as "<path>.2" with the
// first line's number of cells on every line and "NA" for every cell that
// holds a '#'.

namespace gwas::exporting {

// The longest input path accepted, so that the output name fits 255.
inline constexpr unsigned kMaxMatrixPathChars = 253;

// argv[1] names the matrix; returns the exit status 0 or -1.
int run_matrix_na_rewrite(int argc, char** argv);

}  // namespace gwas::exporting
