#pragma once
// File naming, moving finished files to the shared directory, and staging
// of inputs into the local directory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace gwas::common {

// dir + id + sfx ("%s%s%s"); directories are used unchanged, so they must
// end with "/" (an empty directory names the current one).
std::string whole_run_name(const std::string& dir, const std::string& id, const std::string& sfx);
// dir + id + "_" + r + sfx ("%s%s_%i%s")
std::string per_rank_name(const std::string& dir, const std::string& id, int r, const std::string& sfx);
// dir + id + sfx + "_" + r ("%s%s%s_%i"): local names of whole-run files
std::string rank_after_suffix_name(const std::string& dir, const std::string& id, const std::string& sfx, int r);

// Moves a finished file to the shared directory: copies it under the
// temporary name dst + ".tmp", renames that over dst (so readers never see
// a half-written file), gives it normal permissions, deletes src, then
// draws one random number and pauses 50 to 99 ms. Returns false on any
// failure (no retry).
[[nodiscard]] bool transfer_file(const std::string& src, const std::string& dst);
// The pause of one transfer for the draw u: 50 + trunc(50 (u + 0.5) 2^-32)
// ms. A step that must publish several files at once draws each number
// where its move stands in the order and pauses when the files go out.
void transfer_pause(uint32_t draw);
// Milliseconds this process has paused after its moves so far: what a
// benchmark leaves out to time the work around the prescribed pauses.
int64_t transfer_paused_ms();

// Copies src over dst (replacing it) with normal permissions.
[[nodiscard]] bool copy_file_over(const std::string& src, const std::string& dst);
[[nodiscard]] bool delete_file(const std::string& path);
bool file_exists(const std::string& path);
// True when both names reach one existing file (device and inode): the same
// directory written two ways ("./R/" and its absolute path) or through a
// symbolic link is one file, whatever the texts say.
bool same_file(const std::string& a, const std::string& b);
// True when the prefixes ldir and rdir name one directory, however spelled
// (the same text, a symbolic link, a relative against an absolute path):
// their directory parts are one directory and the name parts after the
// last "/" are the same text. A step that writes its files locally and
// moves them to the shared directory must refuse such a pair before it
// writes anything, since its local files would be the shared ones.
bool same_directory(const std::string& ldir, const std::string& rdir);

// A file of the shared directory made readable under a local name. When
// the two names are one file it is read where it is: this run made no copy,
// and the name it reads is the shared file itself.
struct StagedFile {
  std::string path;    // the name to read
  bool copied = false;  // this run created path and must remove it
};
// Empty when either name is empty or the copy fails; nothing is created then.
[[nodiscard]] std::optional<StagedFile> stage_shared_file(const std::string& src, const std::string& local_name);
// Deletes the copy this run made; a file read in place stays. True unless
// a copy was made and could not be deleted.
[[nodiscard]] bool release_staged_file(const StagedFile& staged);

// The most processes a run may state in its per-rank files: a corrupt
// count must not make a collecting step probe, allocate or log millions of
// ranks.
inline constexpr int64_t kMaxProcessCount = 65536;

// The process count that a run's per-rank files agree on. claim(r) gives
// the count that rank r's file states, or nothing when there is no such
// file or it states none (a damaged file, which the caller then names as
// a lost rank). Every claim among ranks 0..probe_ranks-1, and then among
// 0..P-1, must be in 1..kMaxProcessCount and equal the others. Returns P;
// 0 when no file states a count; -1 when a claim is out of range or two
// disagree.
int agreed_process_count(int probe_ranks, const std::function<std::optional<int64_t>(int rank)>& claim);
// The count on the first line of a text per-rank file (a whole decimal
// number, "\r" allowed at the end; one too long for any count is stated as
// INT64_MAX); nothing when the file is absent or its first line is no number.
std::optional<int64_t> first_line_count_claim(const std::string& path);

}  // namespace gwas::common
