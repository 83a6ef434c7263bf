#pragma once
// Pair numbers and the shares of work of the ranks. Pairs (i, j), i < j,
// are numbered row by row: c = 0, 1, ... with i ascending outside and j
// inside. Numbers are 64-bit, so any marker count fits.

#include <cstdint>
#include <optional>

namespace gwas::pairscan {

struct PairIndex {
  int32_t first = 0;
  int32_t second = 0;
};

// Inclusive range of pair numbers or permutations; empty when last < first.
struct WorkSlice {
  int64_t first = 0;
  int64_t last = -1;
};

inline int64_t pair_count(int64_t markers) { return markers < 2 ? 0 : markers * (markers - 1) / 2; }
// Number of the first pair of row i.
inline int64_t row_start(int64_t i, int64_t markers) { return i * markers - i * (i + 1) / 2; }
inline int64_t pair_number(int64_t i, int64_t j, int64_t markers) { return row_start(i, markers) + (j - i - 1); }
// The pair with number c (0 <= c < pair_count(markers)).
PairIndex pair_from_number(int64_t c, int64_t markers);

// The pairs numbered first..last, clamped to the pairs of `markers`
// markers: its numbers and its first and last pair; nullopt when none is
// left.
struct NumberedPairs {
  int64_t first = 0, last = -1;
  PairIndex begin, end;
};
inline std::optional<NumberedPairs> numbered_pairs(int64_t markers, int64_t first, int64_t last) {
  if (last > pair_count(markers) - 1) last = pair_count(markers) - 1;
  if (first < 0) first = 0;
  if (first > last) return std::nullopt;
  return NumberedPairs{first, last, pair_from_number(first, markers), pair_from_number(last, markers)};
}

// Calls f(i, j) for every pair numbered first..last, in number order; the
// range is clamped to the pairs of `markers` markers.
template <class F>
void for_each_numbered_pair(int64_t markers, int64_t first, int64_t last, F&& f) {
  const auto range = numbered_pairs(markers, first, last);
  if (!range) return;
  PairIndex at = range->begin;
  for (int64_t c = range->first; c <= range->last; ++c) {
    f(at.first, at.second);
    if (++at.second >= markers) {
      ++at.first;
      at.second = at.first + 1;
    }
  }
}

// Pairs of a rank: per = M(M-1) / (2P); rank r takes r*per .. r*per+per-1,
// the last rank everything to the end.
WorkSlice pair_slice(int64_t markers, int64_t procs, int64_t rank);
// Permutations of a rank: per = floor(nperm / P); rank r takes r*per up to
// (excluding) r*per+per, the last rank up to nperm. `last` is inclusive.
WorkSlice permutation_slice(int64_t nperm, int64_t procs, int64_t rank);

}  // namespace gwas::pairscan
