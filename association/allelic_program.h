#pragma once
// The two runs of allelictest: the compute run on P processes and the
// merge run on one.

#include <span>

#include "association/bit_planes.h"
#include "association/run_protocol.h"
#include "common/frame.h"
#include "common/records.h"

namespace gwas::association {

inline constexpr const char* kAssocSuffix = ".assoc.csv";
// Permutations counted together by the bit-plane engine: enough to reuse
// each marker's planes from cache, few enough for the masks to stay there.
inline constexpr int kAllelicBatch = 64;
// Threads that format the rows of a merge run's table.
inline constexpr int kAllelicMergeThreads = 4;

// The compute run's engine over the planes; samples and planes must
// outlive it.
MarkerStatistics allelic_engine(const AllelicBitPlanes& planes, std::span<const common::SampleRecord> samples);

// Each returns 0 on success and -1 on failure, silently.
int run_allelic_compute(common::ProgramContext& ctx);
int run_allelic_merge(common::ProgramContext& ctx);

}  // namespace gwas::association
