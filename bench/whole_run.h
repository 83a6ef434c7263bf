#pragma once
// The part shared by the single-marker benchmarks: a program's whole run
// (compute on 1 and on 8 processes, then the merge on one) started through
// the project's launcher, each rank under GNU time for its peak resident
// size, with the same launches on a tiny study for the fixed part of a run;
// and the lines that print the figures in one layout for every program.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"

namespace gwas::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

// Wall time of `procs` ranks of `command` (program and arguments); peak_kb:
// the largest resident set of its ranks; status: the launcher's exit status.
inline double run_ranks(const std::string& mpirun, int procs, const std::string& command, const std::string& rss_file,
                        int& status, long& peak_kb) {
  const std::string line = mpirun + " -np " + std::to_string(procs) + " /usr/bin/time -f 'whole_run_rss %M' " +
                           command + " >/dev/null 2>" + rss_file;
  const auto t0 = Clock::now();
  status = std::system(line.c_str());
  const double seconds = seconds_since(t0);
  peak_kb = 0;
  if (std::FILE* f = std::fopen(rss_file.c_str(), "r")) {
    char text[256];
    while (std::fgets(text, sizeof text, f) != nullptr) {
      long kb = 0;
      if (std::sscanf(text, "whole_run_rss %ld", &kb) == 1) peak_kb = std::max(peak_kb, kb);
    }
    std::fclose(f);
  }
  return seconds;
}

struct WholeRun {
  std::string mpirun;
  std::string program;             // full path
  std::vector<std::string> files;  // suffixes of a study's work files in master/, hard-linked into each run
  // Arguments after the program for a study id in the run's two folders.
  std::function<std::string(const std::string& rdir, const std::string& ldir, const std::string& id)> compute_args;
  std::function<std::string(const std::string& rdir, const std::string& ldir, const std::string& id)> merge_args;
  std::string table;  // suffix of the published table, which must exist after the merge
};

struct WholeRunFigures {
  double compute[2] = {1e300, 1e300};  // 1 and 8 processes
  double merge[2] = {1e300, 1e300};    // after each
  double startup[2] = {1e300, 1e300};  // compute run of the tiny study
  double merge_startup = 1e300;        // merge run of the tiny study
  long peak_kb[2] = {0, 0};            // largest rank
  long merge_kb = 0;
  long tiny_kb = 0;  // largest rank on the tiny study: the launch and the runtime alone
};

inline bool link_run_files(const std::string& master, const std::string& rdir, const std::string& ldir,
                           const std::string& id, const std::vector<std::string>& files) {
  std::error_code ec;
  std::filesystem::create_directories(rdir, ec);
  std::filesystem::create_directories(ldir, ec);
  for (const auto& suffix : files) {
    std::filesystem::create_hard_link(master + id + suffix, rdir + id + suffix, ec);
    if (ec) return false;
  }
  return true;
}

// master (under dir) holds the study under id "b" and a tiny one under "t".
// Best of `repeats` for each figure; nullopt when a run fails.
inline std::optional<WholeRunFigures> time_whole_runs(const WholeRun& w, const std::string& dir,
                                                      const std::string& master, int repeats = 2) {
  WholeRunFigures f;
  const int procs[2] = {1, 8};
  int status = 0;
  const std::string rss = dir + "whole_run_rss";
  for (int c = 0; c < 2; ++c) {
    for (int repeat = 0; repeat < repeats; ++repeat) {
      const std::string tag = std::to_string(procs[c]) + "_" + std::to_string(repeat);
      const std::string rdir = dir + "shared" + tag + "/", ldir = dir + "local" + tag + "/";
      if (!link_run_files(master, rdir, ldir, "b", w.files) || !link_run_files(master, rdir, ldir, "t", w.files)) {
        return std::nullopt;
      }
      long kb = 0;
      f.startup[c] = std::min(f.startup[c], run_ranks(w.mpirun, procs[c], w.program + w.compute_args(rdir, ldir, "t"),
                                                      rss, status, kb));
      f.tiny_kb = std::max(f.tiny_kb, kb);
      if (status != 0) return std::nullopt;
      f.merge_startup = std::min(f.merge_startup,
                                 run_ranks(w.mpirun, 1, w.program + w.merge_args(rdir, ldir, "t"), rss, status, kb));
      if (status != 0) return std::nullopt;
      f.compute[c] = std::min(f.compute[c], run_ranks(w.mpirun, procs[c], w.program + w.compute_args(rdir, ldir, "b"),
                                                      rss, status, kb));
      f.peak_kb[c] = std::max(f.peak_kb[c], kb);
      if (status != 0) return std::nullopt;
      f.merge[c] = std::min(f.merge[c], run_ranks(w.mpirun, 1, w.program + w.merge_args(rdir, ldir, "b"), rss, status, kb));
      f.merge_kb = std::max(f.merge_kb, kb);
      if (status != 0 || !std::filesystem::exists(rdir + "b" + w.table)) return std::nullopt;
      std::filesystem::remove_all(rdir);
      std::filesystem::remove_all(ldir);
    }
  }
  return f;
}

// The whole-run lines: times, rates, the 1/8 ratio (target 6), the merge's
// share of the 8-process compute (target 10%), the fixed part, and the peak
// memory of a rank against 1.5 x the packed genotype file plus the rank's
// permutation block (block_mb[0] on 1 process, block_mb[1] on 8).
inline void print_whole_runs(const char* prefix, const WholeRunFigures& f, double marker_permutations, double packed_mb,
                             const double block_mb[2]) {
  const double whole1 = f.compute[0] + f.merge[0], whole8 = f.compute[1] + f.merge[1];
  std::printf("%swhole run (best of 2): compute %.3f s + merge %.3f s on 1 process, compute %.3f s + merge %.3f s on 8\n",
              prefix, f.compute[0], f.merge[0], f.compute[1], f.merge[1]);
  std::printf("%swhole-run rate: %.3e marker-permutations/s on 1 process, %.3e on 8 (%.3e per process)\n",
              prefix, marker_permutations / whole1, marker_permutations / whole8, marker_permutations / whole8 / 8);
  std::printf("%swhole-run ratio 1/8 processes (compute + merge): %.2f (target >= 6); beyond the tiny study's runs %.2f\n",
              prefix, whole1 / whole8,
              (whole1 - f.startup[0] - f.merge_startup) / std::max(1e-3, whole8 - f.startup[1] - f.merge_startup));
  std::printf("%smerge / 8-process compute: %.1f%% (target <= 10%%)\n", prefix, 100.0 * f.merge[1] / f.compute[1]);
  std::printf("%sstart-up (tiny study): compute %.3f s on 1 process, %.3f s on 8; merge %.3f s\n", prefix, f.startup[0],
              f.startup[1], f.merge_startup);
  const double limit1 = 1.5 * packed_mb + block_mb[0], limit8 = 1.5 * packed_mb + block_mb[1];
  const double peak1 = static_cast<double>(f.peak_kb[0]) / 1e3, peak8 = static_cast<double>(f.peak_kb[1]) / 1e3;
  const double tiny = static_cast<double>(f.tiny_kb) / 1e3;
  std::printf("%speak memory of a rank: %.1f MB on 1 process (limit 1.5 x packed + block = %.1f MB: %s), %.1f MB on 8 "
              "(limit %.1f MB: %s); the launch alone %.1f MB, beyond it %.1f and %.1f MB\n",
              prefix, peak1, limit1, peak1 <= limit1 ? "met" : "missed", peak8, limit8, peak8 <= limit8 ? "met" : "missed", tiny,
              peak1 - tiny, peak8 - tiny);
  std::printf("%speak memory of the merge: %.1f MB\n", prefix, static_cast<double>(f.merge_kb) / 1e3);
}

// The prescribed pause after each move of a finished file is 50 to 99 ms,
// 74.5 ms on average; every figure counts it.
constexpr double kMeanPause = 0.0745;

// Seconds `part` takes in this process, and (paused) the pauses of the
// moves it made, which the seconds include.
template <class Part>
double timed_part(Part&& part, double& paused) {
  const int64_t before = common::transfer_paused_ms();
  const auto t0 = Clock::now();
  part();
  const double seconds = seconds_since(t0);
  paused = static_cast<double>(common::transfer_paused_ms() - before) / 1e3;
  return seconds;
}

// A whole run (compute on 8 processes, then the merge on one) in the parts
// on rank 0's path. Start-up: the launch with MPI's start and end, taken
// from the tiny study's 8-process compute run less the mean pauses of its
// moves; reading, kernel and writing: rank 0's parts timed in the bench's
// own process (writing without the pauses of its moves); pauses: the moves
// of rank 0 and of the merge at the mean pause; merge: the merge run less
// its pauses. The rest of the measured whole is printed as "other".
struct WholeRunSplit {
  double startup = 0, reading = 0, kernel = 0, writing = 0, pauses = 0, merge = 0;
  double whole = 0;  // measured: 8-process compute + merge
  int moves = 0;
};

// compute_moves: the moves of rank 0 of a compute run (its count file, the
// adjustment file and what else rank 0 publishes); merge_moves: the merge's.
inline WholeRunSplit split_whole_run(const WholeRunFigures& f, double reading, double kernel, double writing,
                                     int compute_moves, int merge_moves) {
  WholeRunSplit s;
  s.startup = std::max(0.0, f.startup[1] - compute_moves * kMeanPause);
  s.reading = reading;
  s.kernel = kernel;
  s.writing = writing;
  s.moves = compute_moves + merge_moves;
  s.pauses = s.moves * kMeanPause;
  s.merge = std::max(0.0, f.merge[1] - merge_moves * kMeanPause);
  s.whole = f.compute[1] + f.merge[1];
  return s;
}

// One line: the parts, their sum against the measured whole, and the whole
// less its pauses (the part a faster start-up, reader or merge can cut).
inline void print_whole_run_split(const char* prefix, const WholeRunSplit& s) {
  const double sum = s.startup + s.reading + s.kernel + s.writing + s.pauses + s.merge;
  std::printf("%swhole-run split (8 processes, rank 0's path): start-up %.3f s, reading %.3f s, kernel %.3f s, "
              "writing %.3f s, pauses %.3f s (%d moves x %.1f ms mean), merge %.3f s besides its pauses, other %.3f s; "
              "whole %.3f s, %.3f s of it besides the pauses\n",
              prefix, s.startup, s.reading, s.kernel, s.writing, s.pauses, s.moves, kMeanPause * 1e3, s.merge,
              s.whole - sum, s.whole, s.whole - s.pauses);
}

// The kernel's rate beside the limit it is measured against.
inline void print_kernel_share(const char* prefix, double rate, const char* unit, double limit, const char* limit_name) {
  std::printf("%skernel share of its limit: %.0f%% (%.3e %s/s per process; limit %.3e, %s)\n", prefix,
              100.0 * rate / limit, rate, unit, limit, limit_name);
}

// The rate a user gets from a whole run of `units` of work in `seconds`
// on `procs` processes.
inline void print_whole_rate(const char* prefix, double units, const char* unit, double seconds, int procs) {
  std::printf("%swhole-run rate on %d processes: %.3e %s/s (%.3e per process)\n", prefix, procs, units / seconds, unit,
              units / seconds / procs);
}

// The split of rank 0 of an 8-process run, its parts timed in this process.
struct RankSplit {
  double reading = 0, planes = 0, kernel = 0, count_file = 0;
  double count_file_paused = 0;  // the pauses inside count_file (timed_part gives them)
  long long permutations = 0;
};

inline void print_split(const char* prefix, const RankSplit& s, const WholeRunFigures& f, int compute_moves = 2,
                        int merge_moves = 1) {
  std::printf("%stime split of rank 0 of 8: start-up %.3f s, reading %.3f s, planes %.3f s, kernel %.3f s (%lld "
              "permutations), count file %.3f s; 8-process compute %.3f s wall; merge %.3f s (its start-up %.3f s)\n",
              prefix, f.startup[1], s.reading, s.planes, s.kernel, s.permutations, s.count_file, f.compute[1], f.merge[1],
              f.merge_startup);
  print_whole_run_split(prefix, split_whole_run(f, s.reading + s.planes, s.kernel, s.count_file - s.count_file_paused,
                                                compute_moves, merge_moves));
}

}  // namespace gwas::bench
