#pragma once
// The road of a pair scan, shared by the pair-scan benchmarks: mode 1 on 1
// and on 8 processes, each followed by mode 2 (the selection over the raw
// files) and mode 3 (the report) on one process, every run started through
// the project's launcher with its ranks under GNU time; the lines that
// print the rates, the times, the 1/8 ratio of the road and the peak memory
// of mode 2 against its raw files. GWAS_BENCH_KEEP keeps the folders and a
// copy of the raw files of each mode-1 run (road_raw1/, road_raw8/).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/study.h"
#include "bench/whole_run.h"
#include "common/chromosomes.h"
#include "common/records.h"
#include "pairscan/driver.h"

namespace gwas::bench {

// A prepared study (bench/study.h) as the scans' modes 1 and 4 hold it:
// every sample its own source, case flags set, markers on X, Y and MT not
// testable. layout 's' or 'i' as prepared.
inline std::optional<pairscan::PairScanData> load_pair_study(const PreparedStudy& p, char layout) {
  pairscan::PairScanData d;
  auto markers = common::read_marker_records_file(p.base() + ".bmap.dat");
  auto samples = common::read_sample_records_file(p.base() + ".samples.dat");
  auto genotypes = common::read_packed_genotype_file(p.base() + (layout == 's' ? ".sped.dat" : ".iped.dat"));
  if (!markers || !samples || !genotypes) return std::nullopt;
  d.markers = std::move(*markers);
  d.samples = std::move(*samples);
  d.genotypes = std::move(*genotypes);
  for (std::size_t s = 0; s < d.samples.size(); ++s) d.samples[s].source = static_cast<int64_t>(s);
  (void)common::set_case_flags(d.samples);
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);
  d.testable.assign(d.markers.size(), 0);
  for (std::size_t m = 0; m < d.markers.size(); ++m) {
    const int code = d.markers[m].chromosome;
    d.testable[m] = !(common::chromosome_is_x(chromosomes, code) || common::chromosome_is_haploid(chromosomes, code));
  }
  common::free_chromosome_table(chromosomes);
  return d;
}

struct PairRoad {
  std::string mpirun;
  std::string program;             // full path
  std::string master;              // folder holding the inputs under id "b"
  std::vector<std::string> files;  // their suffixes
  std::string genotype_option;     // "--iped" or "--sped"
  std::string genotype_suffix;     // ".iped.dat" or ".sped.dat"
};

// The road of `program` (a name in GWAS_BIN_DIR) over the inputs under id
// "b" in `master`, its genotypes in ".iped.dat" or ".sped.dat".
inline PairRoad make_pair_road(const std::string& program, const std::string& master, bool marker_major) {
  PairRoad road;
  road.mpirun = env_or("GWAS_MPIRUN", "");
  road.program = env_or("GWAS_BIN_DIR", "") + "/" + program;
  road.master = master;
  road.genotype_option = marker_major ? "--sped" : "--iped";
  road.genotype_suffix = marker_major ? ".sped.dat" : ".iped.dat";
  road.files = {".bmap.dat", ".samples.dat", road.genotype_suffix};
  return road;
}

struct RoadTimes {
  double mode1 = 0, mode2 = 0, mode3 = 0;
  long mode1_kb = 0, mode2_kb = 0, mode3_kb = 0;
  double raw_bytes = 0;  // what mode 1 left in the shared folder
  double total() const { return mode1 + mode2 + mode3; }
};

inline double folder_bytes(const std::string& dir) {
  double bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) bytes += static_cast<double>(e.file_size());
  }
  return bytes;
}

// One road on `procs` mode-1 processes in fresh folders under dir.
inline std::optional<RoadTimes> run_road(const PairRoad& road, const std::string& dir, int procs) {
  const std::string rdir = dir + "road_shared" + std::to_string(procs) + "/";
  const std::string ldir = dir + "road_local" + std::to_string(procs) + "/";
  std::filesystem::remove_all(rdir);
  std::filesystem::remove_all(ldir);
  if (!link_run_files(road.master, rdir, ldir, "b", road.files)) return std::nullopt;
  const std::string dirs = " --id b --ldir " + ldir + " --rdir " + rdir + " --bmap " + rdir + "b.bmap.dat";
  const std::string inputs = " --samples " + rdir + "b.samples.dat " + road.genotype_option + " " + rdir + "b" +
                             road.genotype_suffix;
  const std::string rss = dir + "road_rss";
  RoadTimes t;
  int status = 0;
  const double inputs_bytes = folder_bytes(rdir);
  t.mode1 = run_ranks(road.mpirun, procs, road.program + " --mode 1" + dirs + inputs, rss, status, t.mode1_kb);
  if (status != 0) return std::nullopt;
  t.raw_bytes = folder_bytes(rdir) - inputs_bytes;
  // GWAS_BENCH_KEEP: a copy of what mode 1 left, kept with the folders.
  const bool keep = std::getenv("GWAS_BENCH_KEEP") != nullptr;
  if (keep) {
    std::error_code ec;
    std::filesystem::copy(rdir, dir + "road_raw" + std::to_string(procs), ec);
  }
  t.mode2 = run_ranks(road.mpirun, 1, road.program + " --mode 2" + dirs, rss, status, t.mode2_kb);
  if (status != 0) return std::nullopt;
  t.mode3 = run_ranks(road.mpirun, 1, road.program + " --mode 3" + dirs + inputs, rss, status, t.mode3_kb);
  if (status != 0 || !std::filesystem::exists(rdir + "b.fepi.csv")) return std::nullopt;
  if (keep) {
    std::printf("road folders kept in %s\n", dir.c_str());
    return t;
  }
  std::filesystem::remove_all(rdir);
  std::filesystem::remove_all(ldir);
  return t;
}

// Rank 0's parts of mode 1 timed in a bench's own process, when it times
// them (else zero: mode 1's work shows as "other").
struct ScanParts {
  double reading = 0, kernel = 0, writing = 0;
};

// The road on 8 processes in the parts of bench/whole_run.h: start-up the
// launch of 8 processes, pauses one move for each mode, the closing modes
// (2 and 3) in place of a merge.
inline void print_road_split(const char* prefix, const RoadTimes& t, double launch8, const ScanParts& parts) {
  WholeRunFigures f;
  f.startup[1] = launch8 + kMeanPause;  // split_whole_run takes the mode-1 move back out
  f.compute[1] = t.mode1;
  f.merge[1] = t.mode2 + t.mode3;
  print_whole_run_split(prefix, split_whole_run(f, parts.reading, parts.kernel, parts.writing, 1, 2));
}

// Both roads (best of `repeats` for each mode) and their lines; false when
// a run failed.
inline bool bench_pair_road(const PairRoad& road, const std::string& dir, int markers, int repeats = 1,
                            const ScanParts& parts = {}) {
  const double pairs = static_cast<double>(markers) * (markers - 1) / 2.0;
  RoadTimes best[2];
  const int procs[2] = {1, 8};
  for (int c = 0; c < 2; ++c) {
    for (int rep = 0; rep < repeats; ++rep) {
      const auto t = run_road(road, dir, procs[c]);
      if (!t) {
        std::printf("road of %d markers on %d processes failed\n", markers, procs[c]);
        return false;
      }
      if (rep == 0 || t->total() < best[c].total()) best[c] = *t;
    }
  }
  // The launcher alone, to read the fixed part of each run.
  const auto t0 = Clock::now();
  (void)std::system((road.mpirun + " -np 1 true >/dev/null 2>&1").c_str());
  const double launch = seconds_since(t0);
  const auto t8 = Clock::now();
  (void)std::system((road.mpirun + " -np 8 true >/dev/null 2>&1").c_str());
  const double launch8 = seconds_since(t8);
  std::printf("mode 1 on %d markers (%.0f pairs): 1 process %.3f s (%.4g pairs/s), 8 processes %.3f s (%.4g "
              "pairs/s/process), ratio %.2f\n",
              markers, pairs, best[0].mode1, pairs / best[0].mode1, best[1].mode1, pairs / best[1].mode1 / 8.0,
              best[0].mode1 / best[1].mode1);
  std::printf("mode 2 on the %.0f raw pairs of 8 ranks (%.0f MB): %.3f s wall (target <= 1 s), %.3f s without the "
              "launcher's %.3f s\n",
              pairs, best[1].raw_bytes / 1e6, best[1].mode2, best[1].mode2 - launch, launch);
  std::printf("mode 2 peak memory %.1f MB = %.2f x its raw files (target <= 1.5)\n",
              static_cast<double>(best[1].mode2_kb) / 1e3,
              static_cast<double>(best[1].mode2_kb) * 1e3 / best[1].raw_bytes);
  std::printf("mode 3 %.3f s wall\n", best[1].mode3);
  std::printf("road 1 -> 2 -> 3 on %d markers: %.3f s with mode 1 on 1 process, %.3f s on 8, ratio %.2f (target >= 5)\n",
              markers, best[0].total(), best[1].total(), best[0].total() / best[1].total());
  print_whole_rate("road 1 -> 2 -> 3: ", pairs, "pairs", best[1].total(), 8);
  print_road_split("road 1 -> 2 -> 3: ", best[1], launch8, parts);
  return true;
}

}  // namespace gwas::bench
