#pragma once
// The two runs of genotypetests: the compute run on P processes (one model
// option) and the merge run on one, whose model comes from the compute
// run's ".options.txt".

#include <span>

#include "association/genotype_models_fast.h"
#include "association/run_protocol.h"
#include "common/frame.h"
#include "common/records.h"

namespace gwas::association {

// Permutations counted together by the bit-plane engine: each marker's
// planes are read once for all of them while the masks stay in cache.
inline constexpr int kModelBatch = 64;

// The compute run's engine over the planes: the observed results, once
// known, decide the cell rule of every permuted table. samples and planes
// must outlive it.
MarkerStatistics model_engine(const ModelPlanes& planes, std::span<const common::SampleRecord> samples,
                              GenotypeModel model, int32_t min_cell_count);

// Each returns 0 on success and -1 on failure, silently. model_options is
// the number of model options on the command line: exactly 1 in a compute
// run, at most 1 in a merge run.
int run_model_compute(common::ProgramContext& ctx, int model_options);
int run_model_merge(common::ProgramContext& ctx, int model_options);

}  // namespace gwas::association
