/*
 * Turns a pair number back into its marker pair and cuts pairs or permutations into contiguous
 * inclusive ranges per rank, the last rank taking the division's remainder.
 */
#include "pairscan/pair_numbering.h"

#include <cmath>

namespace gwas::pairscan {

PairIndex pair_from_number(int64_t c, int64_t markers) {
  // Largest i with row_start(i) <= c, by bisection (row_start is increasing).
  int64_t lo = 0;
  int64_t hi = markers - 2;
  while (lo < hi) {
    // Rounds up, so that lo = mid always advances; rounding down would loop forever once hi = lo +
    // 1.
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (row_start(mid, markers) <= c)
      lo = mid;
    else
      hi = mid - 1;
  }
  PairIndex p;
  p.first = static_cast<int32_t>(lo);
  // With 4 markers, c = 4 lies in row 1, which starts at 3, giving pair (1, 3).
  p.second = static_cast<int32_t>(c - row_start(lo, markers) + lo + 1);
  return p;
}

WorkSlice pair_slice(int64_t markers, int64_t procs, int64_t rank) {
  WorkSlice s;
  if (markers < 1 || procs < 1 || rank < 0) return s;
  const int64_t v = markers * (markers - 1);
  const int64_t t = v / 2;
  const int64_t per = v / (2 * procs);
  s.first = rank * per;
  s.last = s.first + per - 1;
  // With 4 markers and 4 ranks per is 1, so rank 3 takes pairs 3..5.
  if (s.last > t || rank == procs - 1) s.last = t - 1;
  return s;
}

WorkSlice permutation_slice(int64_t nperm, int64_t procs, int64_t rank) {
  WorkSlice s;
  if (nperm < 0 || procs < 1 || rank < 0) return s;
  const auto per = static_cast<int64_t>(std::floor(static_cast<double>(nperm) / static_cast<double>(procs)));
  s.first = rank * per;
  int64_t end = s.first + per;
  if (end > nperm || rank == procs - 1) end = nperm;
  s.last = end - 1;
  return s;
}

}  // namespace gwas::pairscan
