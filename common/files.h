#pragma once
// File naming, moving finished files to the shared directory, and staging
// of inputs into the local directory.

#include <cstdint>
#include <string>

namespace gwas::common {

// dir + id + sfx ("%s%s%s"); directories are used unchanged, so they must
// end with "/" (an empty directory names the current one).
std::string whole_run_name(const std::string& dir, const std::string& id, const std::string& sfx);
// dir + id + "_" + r + sfx ("%s%s_%i%s")
std::string per_rank_name(const std::string& dir, const std::string& id, int r, const std::string& sfx);
// dir + id + sfx + "_" + r ("%s%s%s_%i"): local names of whole-run files
std::string rank_after_suffix_name(const std::string& dir, const std::string& id, const std::string& sfx, int r);

// Moves a finished file to the shared directory: copies it under a
// temporary name beside dst, renames that over dst (so readers never see a
// half-written file), gives it normal permissions, deletes src, then draws
// one random number and pauses 50 to 99 ms. Returns false on any failure
// (no retry).
[[nodiscard]] bool transfer_file(const std::string& src, const std::string& dst);
// The pause of one transfer for the draw u: 50 + trunc(50 (u + 0.5) 2^-32)
// ms. A step that must publish several files at once draws each number
// where its move stands in the order and pauses when the files go out.
void transfer_pause(uint32_t draw);

// Copies src over dst (replacing it) with normal permissions.
[[nodiscard]] bool copy_file_over(const std::string& src, const std::string& dst);
// Staging: copies an input into the local directory under local_name.
[[nodiscard]] bool stage_input_file(const std::string& src, const std::string& local_name);
[[nodiscard]] bool delete_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace gwas::common
