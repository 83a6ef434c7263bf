#pragma once
// The two runs of quanttest: the compute run on P processes and the merge
// run on one.

#include "common/frame.h"

namespace gwas::association {

// Each returns 0 on success and -1 on failure, silently.
int run_quant_compute(common::ProgramContext& ctx);
int run_quant_merge(common::ProgramContext& ctx);

}  // namespace gwas::association
