#pragma once
// pairscanratio on the pair-scan driver: its option table and value rules,
// the ".sped.dat" genotypes, the odds-ratio contrast and its table.

#include <vector>

#include "common/frame.h"
#include "pairscan/driver.h"

namespace gwas::pairscan {

// Twelve options: those of the linear scan with `sped` for `iped`, and no
// `sex-effect` or `epi_alpha2`.
std::vector<common::ProgramOption> ratio_scan_options();
// Stores one option; false when the value is refused. nperm <= 0 becomes
// 10000; epi_alpha1 is kept in (0, 0.95], else 0.01.
bool take_ratio_scan_option(common::ProgramContext& ctx, PairScanOptions& options, int letter, const char* arg);

int run_pair_scan_ratio(common::ProgramContext& ctx, const PairScanOptions& options);

}  // namespace gwas::pairscan
