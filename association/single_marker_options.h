#pragma once
// The command line shared by the single-marker programs: their work files,
// the run kind (--merge), the rerun of a lost rank and the sort column.

#include <vector>

#include "common/frame.h"

namespace gwas::association {

// bmap, samples, sped, id, rdir, ldir (counted), perm (counted when the
// program reads a permutation table), merge, missed-rank, missed-procs,
// sort-by, and ci for the programs with odds-ratio intervals.
std::vector<common::ProgramOption> single_marker_options(bool perm_counted, bool with_ci);

// Applies one of those options; false when a text does not fit its field.
// Letters that are not among them are left alone (true).
bool take_single_marker_option(common::ProgramContext& ctx, bool& merge, int letter, const char* arg);

}  // namespace gwas::association
