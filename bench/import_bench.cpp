// Import throughput and peak memory on the example generator's study
// (examples/make_study, default 2000 persons x 50000 markers). The import
// runs in a forked child so that its peak resident size (ru_maxrss) is its
// own; the genoimport program itself is timed too when GWAS_BIN_DIR points
// at it, with the split of its whole run.
//   import_bench [persons] [markers]
// Environment: GWAS_MAKE_STUDY (the generator), GWAS_BIN_DIR, GWAS_MPIRUN.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/study.h"
#include "common/chromosomes.h"
#include "common/files.h"
#include "common/settings.h"
#include "import/import.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the import in a child; returns the child's wall time and peak RSS.
// paused: the pauses of the child's moves, which seconds include.
bool import_in_child(const std::string& dir, double& seconds, long& max_rss_kb, double& paused) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    gwas::common::RunSettings s{};
    gwas::common::init_run_settings(s);
    s.verbose = 0;
    gwas::common::ChromosomeTable table;
    const std::string map = dir + "study.map", ped = dir + "study.ped", l = dir + "L/", r = dir + "R/";
    if (!gwas::common::set_text_field(s.map, map) || !gwas::common::set_text_field(s.ped, ped) ||
        !gwas::common::set_text_field(s.ldir, l) || !gwas::common::set_text_field(s.rdir, r) ||
        !gwas::common::set_text_field(s.id, "bench")) {
      _exit(2);
    }
    const bool ok = gwas::imp::import_study(s, table, 0) == 1;
    if (std::FILE* f = std::fopen((dir + "paused").c_str(), "w")) {
      std::fprintf(f, "%lld\n", static_cast<long long>(gwas::common::transfer_paused_ms()));
      std::fclose(f);
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  seconds = seconds_since(t0);
  max_rss_kb = usage.ru_maxrss;
  long long ms = 0;
  if (std::FILE* f = std::fopen((dir + "paused").c_str(), "r")) {
    if (std::fscanf(f, "%lld", &ms) != 1) ms = 0;
    std::fclose(f);
  }
  paused = static_cast<double>(ms) / 1e3;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int persons = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int markers = argc > 2 ? std::atoi(argv[2]) : 50000;
  if (persons <= 0 || markers <= 0) return 1;
  char tmpl[] = "/tmp/import_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  std::filesystem::create_directories(dir + "L");
  std::filesystem::create_directories(dir + "R");
  int rc = 0;
  if (!gwas::bench::write_example_study(dir + "study", persons, markers, 7, "/dev/null")) {
    std::printf("generation failed\n");
    rc = 1;
  } else {
    const double ped_mb = static_cast<double>(std::filesystem::file_size(dir + "study.ped")) / 1e6;
    const double store_mb = 2.0 * persons * markers / 1e6;
    std::printf("persons %d\n", persons);
    std::printf("markers %d\n", markers);
    std::printf("ped_text_mb %.1f\n", ped_mb);
    std::printf("store_mb_2_bytes_per_genotype %.1f\n", store_mb);
    double seconds = 0, paused = 0;
    long rss_kb = 0;
    if (!import_in_child(dir, seconds, rss_kb, paused)) {
      std::printf("import failed\n");
      rc = 1;
    } else {
      const double rss_mb = static_cast<double>(rss_kb) * 1024.0 / 1e6;
      std::printf("import_seconds %.2f\n", seconds);
      std::printf("import_mb_per_s %.1f\n", ped_mb / seconds);
      std::printf("import_mb_per_s_besides_pauses %.1f (kernel: reading, store and writing; pauses %.3f s)\n",
                  ped_mb / (seconds - paused), paused);
      std::printf("peak_rss_mb %.1f\n", rss_mb);
      std::printf("peak_rss_over_store %.2f\n", rss_mb / store_mb);
    }
    const char* bin = std::getenv("GWAS_BIN_DIR");
    const char* mpirun = std::getenv("GWAS_MPIRUN");
    if (rc == 0 && bin != nullptr && mpirun != nullptr) {
      const std::string cmd = std::string(mpirun) + " -np 1 " + bin + "/genoimport --map " + dir + "study.map --ped " +
                              dir + "study.ped --id prog --ldir " + dir + "L/ --rdir " + dir + "R/";
      const auto t0 = std::chrono::steady_clock::now();
      const int status = std::system(cmd.c_str());
      const double prog_seconds = seconds_since(t0);
      struct rusage children {};
      getrusage(RUSAGE_CHILDREN, &children);
      if (status == 0) {
        // genoimport is one process: its start-up is what the program adds
        // to the in-process import.
        std::printf("genoimport whole-run split: start-up %.3f s, reading, store and writing %.3f s, pauses %.3f s; "
                    "whole %.3f s\n",
                    prog_seconds - seconds, seconds - paused, paused, prog_seconds);
        std::printf("genoimport_seconds %.2f\n", prog_seconds);
        std::printf("genoimport_mb_per_s %.1f\n", ped_mb / prog_seconds);
        std::printf("genoimport_peak_rss_mb %.1f\n", static_cast<double>(children.ru_maxrss) * 1024.0 / 1e6);
      } else {
        std::printf("genoimport failed\n");
        rc = 1;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
