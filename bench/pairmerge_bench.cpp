// Pair lines merged per second and peak memory of pairjoinlinear: the plain
// run over 8 ranks holding about 3 million pair lines in total, and the
// permuted run over the resulting ".epi.dat" with 8 ".repi.dat" files each
// holding one count line per kept pair (as mode 4 writes them), made from
// a scan of the example generator's study. Each run is a child process, so its peak resident
// size is its own; both are set against the 40-byte records of the pairs.
// Beside them the time of copying the rank files once, which every merge
// must at least spend, and the split of each run.
//   pairmerge_bench [pair lines] [ranks]   (defaults 3000000 and 8)
// Environment: GWAS_BIN_DIR, GWAS_MPIRUN, GWAS_MAKE_STUDY, GWAS_BENCH_STUDIES.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/study.h"
#include "common/files.h"
#include "common/records.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Child {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
};

Child run_child(const std::vector<std::string>& args) {
  Child c;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return c;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return c;
  c.seconds = seconds_since(t0);
  c.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

// The per-rank inputs of both merges from a real scan of the example
// generator's quantitative study (bench/study.h), as the demo makes them:
// pairscanlinear mode 1 on `ranks` processes, make_pair_ranks scan; mode 2
// keeping every pair (epi_alpha1 1), mode 4 with one permutation a rank,
// make_pair_ranks perm. The study has about sqrt(2 pairs) markers after
// quality control, so the plain merge reads about `pairs` lines. The inputs
// are kept under GWAS_BENCH_STUDIES (their making takes a minute); `shared`
// gets hard links to them. Returns the map's marker count, or 0.
int make_inputs(const std::string& shared, long pairs, int ranks) {
  namespace fs = std::filesystem;
  const char* bin = std::getenv("GWAS_BIN_DIR");
  const char* mpirun = std::getenv("GWAS_MPIRUN");
  const char* make = std::getenv("GWAS_MAKE_STUDY");
  if (bin == nullptr || mpirun == nullptr || make == nullptr) return 0;
  long asked = 2;
  while (asked * (asked - 1) / 2 < pairs) ++asked;
  asked += asked / 32;  // quality control removes about 3% of the markers
  const std::string dir = gwas::bench::studies_root() + "/pairmerge_" + std::to_string(pairs) + "_" +
                          std::to_string(ranks) + "/";
  std::error_code ec;
  if (!fs::exists(dir + "ready")) {
    const auto study = gwas::bench::prepared_study(500, asked, 7, "qt", 'i', 100);
    if (!study) return 0;
    fs::remove_all(dir, ec);
    const std::string rdir = dir + "shared/", ldir = dir + "local/";
    fs::create_directories(rdir, ec);
    fs::create_directories(ldir, ec);
    for (const char* sfx : {".bmap.dat", ".samples.dat", ".iped.dat", ".rseed.dat"}) {
      fs::copy_file(study->base() + sfx, rdir + "s" + sfx, ec);
      fs::copy_file(study->base() + sfx, rdir + "sp" + sfx, ec);
    }
    fs::copy_file(study->base() + ".bmap.dat", rdir + "b.bmap.dat", ec);
    const std::string log = dir + "prepare.log";
    const std::string prog = std::string(bin) + "/pairscanlinear";
    const std::string mk = std::string(make).substr(0, std::string(make).rfind('/') + 1) + "make_pair_ranks";
    auto args = [&](const std::string& id, bool inputs) {
      std::string a = " --id " + id + " --ldir " + ldir + " --rdir " + rdir + " --bmap " + rdir + id + ".bmap.dat";
      if (inputs) a += " --samples " + rdir + id + ".samples.dat --iped " + rdir + id + ".iped.dat";
      return a;
    };
    const std::string np = std::string(mpirun) + " -np " + std::to_string(ranks) + " ";
    const std::string one = std::string(mpirun) + " -np 1 ";
    const bool ok =
        gwas::bench::run_quietly(np + prog + " --mode 1" + args("s", true), log) &&
        gwas::bench::run_quietly(mk + " scan --rdir " + rdir + " --scan-id s --join-id b --epi_alpha1 1 --with-coefficient",
                                 log) &&
        gwas::bench::run_quietly(one + prog + " --mode 2 --epi_alpha1 1" + args("s", false), log);
    if (!ok) return 0;
    fs::copy_file(rdir + "s.adj.dat", rdir + "sp.adj.dat", ec);
    // The plain merge's pair file, which make_pair_ranks perm reads; the
    // merge consumes the rank files, so they are kept aside.
    const std::string aside = dir + "aside/";
    fs::create_directories(aside, ec);
    for (const auto& e : fs::directory_iterator(rdir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("b_", 0) == 0) fs::copy_file(e.path(), aside + name, ec);
    }
    if (!gwas::bench::run_quietly(one + std::string(bin) + "/pairjoinlinear --id b --bmap " + rdir + "b.bmap.dat --rdir " +
                                      rdir + " --ldir " + ldir,
                                  log) ||
        !gwas::bench::run_quietly(np + prog + " --mode 4 --nperm " + std::to_string(ranks) + args("sp", true), log) ||
        !gwas::bench::run_quietly(mk + " perm --rdir " + rdir + " --scan-id sp --join-id b --bmap " + rdir + "b.bmap.dat",
                                  log)) {
      return 0;
    }
    for (const auto& e : fs::directory_iterator(rdir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("b_", 0) == 0 || name == "b.bmap.dat") fs::rename(e.path(), dir + name, ec);
    }
    for (const auto& e : fs::directory_iterator(aside, ec)) fs::rename(e.path(), dir + e.path().filename().string(), ec);
    fs::remove_all(aside, ec);
    fs::remove_all(rdir, ec);
    fs::remove_all(ldir, ec);
    if (std::FILE* f = std::fopen((dir + "ready").c_str(), "w")) std::fclose(f);
  }
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name != "ready" && name != "prepare.log") fs::create_hard_link(e.path(), shared + name, ec);
    if (ec) return 0;
  }
  const auto map = gwas::common::read_marker_records_file(shared + "b.bmap.dat");
  return map ? static_cast<int>(map->size()) : 0;
}

// The pair lines of the ranks' "_epi.dat" files (after their header line).
long count_pair_lines(const std::string& shared, int ranks) {
  long lines = 0;
  for (int r = 0; r < ranks; ++r) {
    std::FILE* f = std::fopen((shared + "b_" + std::to_string(r) + "_epi.dat").c_str(), "rb");
    if (f == nullptr) return 0;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) lines += std::count(buf, buf + n, '\n');
    std::fclose(f);
    lines -= 1;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  long pairs = argc > 1 ? std::atol(argv[1]) : 3000000;
  const int ranks = argc > 2 ? std::atoi(argv[2]) : 8;
  const char* bin = std::getenv("GWAS_BIN_DIR");
  if (pairs <= 0 || ranks <= 0 || bin == nullptr) {
    std::printf("usage: GWAS_BIN_DIR=... pairmerge_bench [pair lines] [ranks]\n");
    return 1;
  }
  char tmpl[] = "/tmp/pairmerge_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string shared = dir + "shared/", local = dir + "local/";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(local);
  const int m = make_inputs(shared, pairs, ranks);
  int rc = 0;
  if (m == 0) {
    std::printf("the scan's per-rank files could not be made\n");
    rc = 1;
  }
  // The kept pairs of the scan: about the pairs asked.
  if (rc == 0) pairs = count_pair_lines(shared, ranks);
  const double records_mb = 40.0 * static_cast<double>(pairs) / 1e6;
  // "generate" as third argument leaves the inputs for a profiler.
  if (rc == 0 && argc > 3 && std::string(argv[3]) == "generate") {
    std::printf("inputs in %s\n", dir.c_str());
    return 0;
  }
  if (rc == 0) {
    std::printf("pair_lines %ld\n", pairs);
    std::printf("ranks %d\n", ranks);
    std::printf("markers %d\n", m);
    std::printf("records_mb_40_bytes_per_pair %.1f\n", records_mb);

    const auto t0 = Clock::now();
    bool copied = true;
    for (int r = 0; r < ranks; ++r) {
      const std::string name = "b_" + std::to_string(r) + "_epi.dat";
      copied = copied && gwas::common::copy_file_over(shared + name, local + name);
      std::filesystem::remove(local + name);
    }
    const double copy_seconds = seconds_since(t0);
    if (copied) std::printf("copy_rank_files_seconds %.2f\n", copy_seconds);

    const std::string prog = std::string(bin) + "/pairjoinlinear";
    const std::vector<std::string> common_args = {prog,   "--id",   "b",   "--bmap", shared + "b.bmap.dat",
                                                  "--rdir", shared, "--ldir", local};
    const Child plain = run_child(common_args);
    if (!plain.ok) {
      std::printf("plain run failed\n");
      rc = 1;
    } else {
      std::printf("plain_seconds %.2f\n", plain.seconds);
      std::printf("plain_pair_lines_per_s %.3g (target >= 2e6)\n", static_cast<double>(pairs) / plain.seconds);
      std::printf("plain_peak_rss_mb %.1f\n", plain.peak_mb);
      std::printf("plain_peak_over_records %.2f (target <= 1.5)\n", plain.peak_mb / records_mb);
      std::printf("plain run split: reading the rank files at copy speed %.2f s, the merge's own work and writing %.2f "
                  "s (no MPI: no start-up beyond the process's)\n",
                  copy_seconds, plain.seconds - copy_seconds);
    }
    if (rc == 0) {
      auto args = common_args;
      args.push_back("--permuted");
      const Child perm = run_child(args);
      if (!perm.ok) {
        std::printf("permuted run failed\n");
        rc = 1;
      } else {
        std::printf("permuted_seconds %.2f\n", perm.seconds);
        std::printf("permuted_pair_lines_per_s %.3g (target >= 2e6; %d count lines read for each pair)\n",
                    static_cast<double>(pairs) / perm.seconds, ranks);
        std::printf("permuted_peak_rss_mb %.1f\n", perm.peak_mb);
        std::printf("permuted_peak_over_records %.2f (target <= 1.5)\n", perm.peak_mb / records_mb);
      }
    }
  }
  std::error_code ec;
  if (std::getenv("PAIRMERGE_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir, ec);
  return rc;
}
