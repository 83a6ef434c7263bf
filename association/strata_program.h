#pragma once
// The two runs of stratatest, the stratified test: the compute run on P
// processes and the merge run on one, with its command line.

#include <span>
#include <vector>

#include "association/cmh_fast.h"
#include "association/run_protocol.h"
#include "common/frame.h"
#include "common/records.h"

namespace gwas::association {

inline constexpr const char* kCmhSuffix = ".cmh.csv";
// Permutations counted together by the bit-plane engine: each tile of
// markers is read once for all their masks.
inline constexpr int kCmhBatch = 64;

// bmap, samples, sped, id, rdir, ldir, perm, sol (all counted), merge,
// missed-rank, missed-procs, ci and sort-by.
std::vector<common::ProgramOption> strata_options();
// Applies one of them; false when a value is refused (a text too long for
// its field, a ci that is not a number).
bool take_strata_option(common::ProgramContext& ctx, bool& merge, int letter, const char* arg);
// Both runs read the same eight counted options.
inline constexpr int kStrataCounted = 8;

// The compute run's engine over the planes; samples and planes must
// outlive it.
MarkerStatistics cmh_engine(const CmhPlanes& planes, std::span<const common::SampleRecord> samples);

// Each returns 0 on success and -1 on failure, silently.
int run_strata_compute(common::ProgramContext& ctx);
int run_strata_merge(common::ProgramContext& ctx);

}  // namespace gwas::association
