// Import throughput and peak memory on a generated study (default 2000
// persons x 50000 markers). The import runs in a forked child so that its
// peak resident size (ru_maxrss) is its own; the genoimport program itself
// is timed too when GWAS_BIN_DIR points at it.
//   import_bench [persons] [markers]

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

#include "common/chromosomes.h"
#include "common/settings.h"
#include "import/import.h"

namespace {

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 32);
  }
};

bool generate(const std::string& dir, int persons, int markers) {
  std::FILE* map = std::fopen((dir + "study.map").c_str(), "w");
  if (map == nullptr) return false;
  const char* bases = "ACGT";
  std::vector<char> a1(static_cast<std::size_t>(markers)), a2(static_cast<std::size_t>(markers));
  Rng rng;
  for (int j = 0; j < markers; ++j) {
    const int chromosome = 1 + j * 24 / markers;  // 1..24: Y markers included
    std::fprintf(map, "%d rs%d 0 %d\n", chromosome, j, 1000 + 37 * j);
    const uint32_t x = rng.next();
    a1[static_cast<std::size_t>(j)] = bases[x & 3];
    a2[static_cast<std::size_t>(j)] = bases[((x & 3) + 1 + ((x >> 2) % 3)) & 3];
  }
  if (std::fclose(map) != 0) return false;

  std::FILE* ped = std::fopen((dir + "study.ped").c_str(), "w");
  if (ped == nullptr) return false;
  std::vector<char> line(static_cast<std::size_t>(markers) * 4 + 128);
  for (int i = 0; i < persons; ++i) {
    int n = std::snprintf(line.data(), 128, "FAM%d P%d 0 0 %d %d", i / 4, i, 1 + (i & 1), 1 + ((i >> 1) & 1));
    char* p = line.data() + n;
    for (int j = 0; j < markers; ++j) {
      const uint32_t r = rng.next() % 100;
      char x = a1[static_cast<std::size_t>(j)], y = a2[static_cast<std::size_t>(j)];
      if (r < 1) {
        x = y = '0';
      } else if (r < 40) {
        y = x;
      } else if (r < 60) {
        x = y;
      }
      *p++ = ' ';
      *p++ = x;
      *p++ = ' ';
      *p++ = y;
    }
    *p++ = '\n';
    const std::size_t len = static_cast<std::size_t>(p - line.data());
    if (std::fwrite(line.data(), 1, len, ped) != len) {
      std::fclose(ped);
      return false;
    }
  }
  return std::fclose(ped) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the import in a child; returns the child's wall time and peak RSS.
bool import_in_child(const std::string& dir, double& seconds, long& max_rss_kb) {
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
    _exit(gwas::imp::import_study(s, table, 0) == 1 ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  seconds = seconds_since(t0);
  max_rss_kb = usage.ru_maxrss;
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
  if (!generate(dir, persons, markers)) {
    std::printf("generation failed\n");
    rc = 1;
  } else {
    const double ped_mb = static_cast<double>(std::filesystem::file_size(dir + "study.ped")) / 1e6;
    const double store_mb = 2.0 * persons * markers / 1e6;
    std::printf("persons %d\n", persons);
    std::printf("markers %d\n", markers);
    std::printf("ped_text_mb %.1f\n", ped_mb);
    std::printf("store_mb_2_bytes_per_genotype %.1f\n", store_mb);
    double seconds = 0;
    long rss_kb = 0;
    if (!import_in_child(dir, seconds, rss_kb)) {
      std::printf("import failed\n");
      rc = 1;
    } else {
      const double rss_mb = static_cast<double>(rss_kb) * 1024.0 / 1e6;
      std::printf("import_seconds %.2f\n", seconds);
      std::printf("import_mb_per_s %.1f\n", ped_mb / seconds);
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
