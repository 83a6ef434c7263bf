#pragma once
// The two runs of genotypetests: the compute run on P processes (one model
// option) and the merge run on one, whose model comes from the compute
// run's ".options.txt".

#include "common/frame.h"

namespace gwas::association {

// Permutations counted together by the bit-plane engine: each marker's
// planes are read once for all of them while the masks stay in cache.
inline constexpr int kModelBatch = 64;

// Each returns 0 on success and -1 on failure, silently. model_options is
// the number of model options on the command line: exactly 1 in a compute
// run, at most 1 in a merge run.
int run_model_compute(common::ProgramContext& ctx, int model_options);
int run_model_merge(common::ProgramContext& ctx, int model_options);

}  // namespace gwas::association
