#pragma once
// The log a collecting step leaves when rank files are missing or damaged:
// <rdir><id>.mlog.txt with "Dated=<ctime>", "Numprocs=%i\n" and
// "Failed Ranks=" followed by "%i " per failed rank and "\n". Written in
// the local directory and moved to the shared one.

#include <cstdint>
#include <span>

#include "common/settings.h"

namespace gwas::common {

[[nodiscard]] int write_failed_ranks_log(const RunSettings& settings, int procs, std::span<const uint8_t> failed);
// The same log when no rank file is left to state the process count:
// "Numprocs=unknown" and "Failed Ranks=all".
[[nodiscard]] int write_unknown_ranks_log(const RunSettings& settings);

// Removes a log left by an earlier failed collection, once the rerun of the
// lost ranks made the collection succeed.
void remove_failed_ranks_log(const RunSettings& settings);

}  // namespace gwas::common
