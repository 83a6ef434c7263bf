#pragma once
// stratabuild: one column of a covariate file as strata of the persons that
// quality control kept (".sol.dat") and a permutation table whose rows move
// phenotypes only among persons of one level (".perm.dat").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/settings.h"

namespace gwas::qc {

using common::RunSettings;

// Limits of the stored covariate texts.
inline constexpr std::size_t kMaxPersonIdChars = 19;
inline constexpr std::size_t kMaxCovariateChars = 79;
// Level numbers run from 0 to 98.
inline constexpr std::size_t kMaxCovariateLevels = 99;

struct StrataOptions {
  bool include_missing = false;
};

inline constexpr int kStrataCountedOptions = 5;
std::vector<common::ProgramOption> strata_option_table();
// False refuses the run: a text too long for its field, an empty
// covar-name or a negative nperm.
bool apply_strata_option(common::ProgramContext& ctx, StrataOptions& options, int letter, const char* arg);

// The run after parsing: the strata and table, then ".rseed.txt" with the
// start time (its result ignored). 0 or -1.
int run_covariate_strata(common::ProgramContext& ctx, const StrataOptions& options);

// leave_out 1: persons whose value is "-9" get no ".sol.dat" line; 0: they
// get one. 1 when ".sol.dat" and the complete table are in the shared
// directory; on failure neither is published and no local file stays.
// Covariate line d belongs to person d; a person past the last line must
// be excluded, and lines past the n-th are not read.
[[nodiscard]] int build_covariate_strata(RunSettings& settings, int leave_out);

// <rdir><id>.ptd.dat in place: int32 n, n flag bytes (0 kept).
std::optional<std::vector<uint8_t>> read_ptd_flags(const RunSettings& settings, int32_t& n);

// Lower-cases the values in place and returns in `levels` the distinct
// values other than "" and "-9" of all persons, in byte order. 0 when no
// kept person has such a value, when there are more than 99 of them or
// fewer than 2.
[[nodiscard]] int collect_covariate_levels(std::vector<std::string>& values, const std::vector<uint8_t>& flags,
                                           std::vector<std::string>& levels);

}  // namespace gwas::qc
