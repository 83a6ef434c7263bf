// Quality control mode 1 over 1, 2, 4 and 8 processes on the example
// generator's study as genoimport imports it (default 2000 persons x 50000
// markers), with the wall-time ratio of each run to the one-process run,
// raw and net of the fixed cost of a run (a 60-marker study of the same
// persons), the cost of starting and ending the MPI job (mode 3, which
// finds nothing to remove), and the split of the 8-process run.
//   qc_bench [persons] [markers] [dir]   (a given dir is kept afterwards)
// Environment: GWAS_BIN_DIR (genoqc), GWAS_MPIRUN (the project's wrapper),
// GWAS_MAKE_STUDY and GWAS_BENCH_STUDIES (bench/study.h), GWAS_BENCH_REPEATS
// (rounds, default 2; each figure is the best round).

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/study.h"

namespace {

namespace fs = std::filesystem;

double run_seconds(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  if (rc != 0) return -1.0;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Best of the given runs; a negative entry is a failed run.
double best_of(const std::vector<double>& times) {
  double best = -1.0;
  for (double t : times) {
    if (t < 0) return -1.0;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

void print_load_average(const char* when) {
  double load[1];
  if (::getloadavg(load, 1) == 1) std::printf("load_average_%s=%.2f\n", when, load[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t persons = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t markers = argc > 2 ? std::atoi(argv[2]) : 50000;
  const char* repeat_text = std::getenv("GWAS_BENCH_REPEATS");
  const int repeats = repeat_text != nullptr && std::atoi(repeat_text) > 0 ? std::atoi(repeat_text) : 2;
  const char* bin = std::getenv("GWAS_BIN_DIR");
  const char* mpirun = std::getenv("GWAS_MPIRUN");
  if (bin == nullptr || mpirun == nullptr || persons <= 0 || markers <= 0) {
    std::fprintf(stderr, "qc_bench needs GWAS_BIN_DIR and GWAS_MPIRUN\n");
    return 1;
  }
  const bool keep = argc > 3;
  const fs::path root =
      keep ? fs::path(argv[3]) : fs::temp_directory_path() / ("qc_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "in");
  const std::string in = (root / "in").string() + "/";
  // The tiny study measures what a run costs whatever its size: MPI start,
  // the person files, and the pause of every file transfer.
  const auto big = gwas::bench::imported_study(persons, markers, 7);
  const auto tiny = gwas::bench::imported_study(persons, 60, 7);
  if (!big || !tiny) {
    std::fprintf(stderr, "qc_bench: could not prepare the study\n");
    return 1;
  }
  for (const char* sfx : {".bmap.dat", ".bped.dat", ".pm.dat", ".ff.dat", ".phe"}) {
    fs::create_hard_link(big->base() + sfx, in + "study" + sfx);
    fs::create_hard_link(tiny->base() + sfx, in + "tiny" + sfx);
  }
  std::printf("persons=%d\n", persons);
  std::printf("markers=%d\n", markers);
  std::printf("repeats=%d\n", repeats);
  print_load_average("start");
  auto run_genoqc = [&](const std::string& study, int procs, int mode) {
    const std::string p = in + study;
    const fs::path shared = root / ("shared" + std::to_string(procs));
    const fs::path local = root / ("local" + std::to_string(procs));
    fs::create_directories(shared);
    fs::create_directories(local);
    const std::string command = std::string(mpirun) + " -np " + std::to_string(procs) + " " + bin + "/genoqc --bmap " +
                                p + ".bmap.dat --bped " + p + ".bped.dat --phe " + p + ".phe --missingness " + p +
                                ".pm.dat --founders " + p + ".ff.dat --ldir " + local.string() + "/ --rdir " +
                                shared.string() +
                                "/ --id b --pheno-name cc --mode " + std::to_string(mode) +
                                " --row-major s --maf 0.05 --geno 0.1 --hwe 0.000001 > /dev/null";
    const double t = run_seconds(command);
    fs::remove_all(shared);
    fs::remove_all(local);
    return t;
  };

  // The process counts take turns within each round, so a change of the
  // machine's load falls on all of them; each figure is the best round.
  const std::vector<int> counts = {1, 2, 4, 8};
  std::vector<std::vector<double>> start(counts.size()), fixed(counts.size()), full(counts.size());
  for (int r = 0; r < repeats; ++r) {
    for (std::size_t c = 0; c < counts.size(); ++c) {
      // Mode 3 on an empty shared directory: MPI start, options, MPI end.
      start[c].push_back(run_genoqc("tiny", counts[c], 3));
      fixed[c].push_back(run_genoqc("tiny", counts[c], 1));
      full[c].push_back(run_genoqc("study", counts[c], 1));
    }
  }
  print_load_average("end");

  double one = 0.0, one_net = 0.0;
  int status = 0;
  for (std::size_t c = 0; c < counts.size(); ++c) {
    const int procs = counts[c];
    const double t = best_of(full[c]), f = best_of(fixed[c]);
    if (t < 0 || f < 0) {
      std::fprintf(stderr, "qc_bench: genoqc failed on %d processes\n", procs);
      status = 1;
      continue;
    }
    const double net = t - f;
    if (procs == 1) {
      one = t;
      one_net = net;
    }
    std::printf("mode1_np%d_seconds=%.3f\n", procs, t);
    std::printf("mode1_np%d_fixed_seconds=%.3f\n", procs, f);
    const double st = best_of(start[c]);
    std::printf("mpi_start_end_np%d_seconds=%.3f\n", procs, st);
    // Of the whole run: the launch with MPI's start and end, what the
    // 60-marker run adds to it (person files, the moves and their pauses),
    // and the markers' own work.
    if (st >= 0) {
      std::printf("mode1_np%d_split: start-up %.3f s, person files, writing and pauses %.3f s, markers %.3f s; whole "
                  "%.3f s\n",
                  procs, st, f - st, t - f, t);
    }
    if (procs > 1 && one > 0) {
      std::printf("mode1_np%d_ratio=%.2f\n", procs, one / t);
      if (net > 0 && one_net > 0) std::printf("mode1_np%d_ratio_without_fixed=%.2f\n", procs, one_net / net);
    }
  }
  if (!keep) fs::remove_all(root);
  return status;
}
