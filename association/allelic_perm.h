#pragma once
// allelictestperm: the allelic test with permutations that every rank draws
// itself from its own seed of ".rseed.dat", its counts left in the binary
// per-rank file ".abc.dat".

#include <cstdint>
#include <optional>
#include <vector>

#include "association/adjust.h"
#include "association/run_protocol.h"
#include "common/frame.h"
#include "common/settings.h"

namespace gwas::association {

inline constexpr const char* kAbcSuffix = ".abc.dat";
// Ranks probed for the process count: one per seed of a default seed file.
inline constexpr int kAbcProbeRanks = 102;
// A process count beyond this in a rank file is damage, not a run: the merge
// would try that many names.
inline constexpr int kMaxMergedProcs = 1 << 20;

// <dir><id>_<rank>.abc.dat, little-endian, 8 + 8 * M bytes:
//   0        int32  process count of the run that wrote it
//   4        int32  permutations this rank ran
//   8 + 8j   int32  exceed_count of SNP j
//  12 + 8j   int32  max_exceed_count of SNP j
// Written in ldir and moved to rdir; 1 on success.
[[nodiscard]] int write_rank_counts_binary(const common::RunSettings& settings, int rank, int procs,
                                           int64_t permutations, const ExceedanceCounts& counts);

using BinaryMergedCounts = MergedCounts;
// Takes the process count that the files in rdir agree on
// (agreed_process_count over ranks 0..101), then reads ranks 0..P-1 in
// rdir. A rank is
// flagged failed when its file is missing, or when it cannot belong to the
// run (another process count, another size, counts beyond its
// permutations, a permutation count that is not its block of an even split
// of the run's permutations beside the other ranks'): adding only part of
// the permutations, or more than were run, would make the empirical
// p-values silently wrong. nullopt when no file gives a count,
// two files disagree, or the count is out of range or beyond max_procs.
std::optional<BinaryMergedCounts> merge_rank_counts_binary(const common::RunSettings& settings, int32_t markers,
                                                          int max_procs);

// Each returns 0 on success and -1 on failure, silently.
int run_allelic_perm_compute(common::ProgramContext& ctx);
int run_allelic_perm_merge(common::ProgramContext& ctx);

}  // namespace gwas::association
