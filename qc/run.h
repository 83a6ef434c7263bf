#pragma once
// The runs of genoqc (mode 1 over MPI processes, mode 2 on one process,
// mode 3) and of genoqcsingle, and the option handling they share.

#include <cstdint>

#include "common/frame.h"

namespace gwas::qc {

enum class PackedLayout { None, IndividualMajor, SnpMajor };

// Run-control values that stay with the main function.
struct QcOptions {
  int mode = 1;
  bool rng = true;
  PackedLayout layout = PackedLayout::None;
  int32_t available_procs = 102;
  int32_t seed = 0;
  bool exclude_given = false;
};

// The options of both programs (genoqcsingle leaves out preserve).
std::vector<common::ProgramOption> qc_option_table(bool with_preserve);
// Applies one parsed option; false when its text does not fit its field or
// a number does not parse or fit (the run then exits -1).
bool apply_qc_option(common::ProgramContext& ctx, QcOptions& options, int letter, const char* arg);
inline constexpr int kQcCountedOptions = 9;

// Each returns the exit code, 0 or -1.
int run_genoqc(common::ProgramContext& ctx, const QcOptions& options);
int run_genoqcsingle(common::ProgramContext& ctx, const QcOptions& options);

}  // namespace gwas::qc
