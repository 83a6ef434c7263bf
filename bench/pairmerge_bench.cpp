// Pair lines merged per second and peak memory of pairjoinlinear: the plain
// run over 8 ranks holding 10 million pair lines in total, and the permuted
// run over the resulting ".epi.dat" with 8 ".repi.dat" files holding one
// count line per pair. Each run is a child process, so its peak resident
// size is its own; both are set against the 40-byte records of the pairs.
// Beside them the time of copying the rank files once, which every merge
// must at least spend.
//   pairmerge_bench [pair lines] [ranks]   (defaults 10000000 and 8)
// Environment: GWAS_BIN_DIR (pairjoinlinear).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// A buffered text file written without stdio formatting per field.
struct TextOut {
  std::FILE* f = nullptr;
  std::string buf;
  explicit TextOut(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {}
  void num(long v) { buf += std::to_string(v); }
  void text(const char* s) { buf += s; }
  void flush_if_big() {
    if (buf.size() > (1u << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  bool close() {
    if (f == nullptr) return false;
    std::fwrite(buf.data(), 1, buf.size(), f);
    return std::fclose(f) == 0;
  }
};

int markers_for(long pairs) {
  int m = 2;
  while (static_cast<long>(m) * (m - 1) / 2 < pairs) ++m;
  return m;
}

bool generate(const std::string& shared, long pairs, int ranks, int m) {
  std::vector<gwas::common::MarkerRecord> map(static_cast<std::size_t>(m));
  for (int i = 0; i < m; ++i) {
    auto& r = map[static_cast<std::size_t>(i)];
    r = {};
    std::snprintf(r.name, sizeof r.name, "rs%d", (100000 + i) % 100000000);
    r.position = i;
    r.chromosome = static_cast<int16_t>(1 + i % 22);
    r.flag_a = r.flag_b = 1;
  }
  if (!gwas::common::write_marker_records(shared + "b.bmap.dat", map)) return false;
  const long per = pairs / ranks;
  long k = 0;
  int a = 0, b = 1;
  char real[32];
  for (int r = 0; r < ranks; ++r) {
    const long end = r == ranks - 1 ? pairs : k + per;
    TextOut epi(shared + "b_" + std::to_string(r) + "_epi.dat");
    TextOut repi(shared + "b_" + std::to_string(r) + ".repi.dat");
    if (epi.f == nullptr || repi.f == nullptr) return false;
    epi.num(ranks);
    epi.text("\n");
    repi.num(ranks);
    repi.text("\n1000\n");
    for (; k < end; ++k) {
      epi.num(a);
      epi.text(",");
      epi.num(b);
      std::snprintf(real, sizeof real, ",%.6f,%.6f\n", 0.001 * static_cast<double>(k % 997),
                    static_cast<double>(k % 4001) / 1000.0 - 2.0);
      epi.text(real);
      repi.num(a);
      repi.text(",");
      repi.num(b);
      repi.text(",");
      repi.num(k % 50);
      repi.text(",");
      repi.num(k % 70);
      repi.text(",1000\n");
      epi.flush_if_big();
      repi.flush_if_big();
      if (++b == m) {
        ++a;
        b = a + 1;
      }
    }
    if (!epi.close() || !repi.close()) return false;
    TextOut bepi(shared + "b_" + std::to_string(r) + "_bepi.dat");
    TextOut rbepi(shared + "b_" + std::to_string(r) + ".rbepi.dat");
    rbepi.num(ranks);
    rbepi.text("\n1000\n");
    for (int i = 0; i < m; ++i) {
      bepi.num(i);
      bepi.text(",3,");
      bepi.num(m - 1);
      std::snprintf(real, sizeof real, ",%.4f,", static_cast<double>((i * 7 + r) % 500) / 100.0);
      bepi.text(real);
      bepi.num((i + r + 1) % m);
      bepi.text("\n");
      rbepi.num((i + r) % 1000);
      rbepi.text("\n");
    }
    if (!bepi.close() || !rbepi.close()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long pairs = argc > 1 ? std::atol(argv[1]) : 10000000;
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
  const int m = markers_for(pairs);
  int rc = 0;
  if (!generate(shared, pairs, ranks, m)) {
    std::printf("generation failed\n");
    rc = 1;
  }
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
    if (copied) std::printf("copy_rank_files_seconds %.2f\n", seconds_since(t0));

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
        std::printf("permuted_pair_lines_per_s %.3g (target >= 2e6)\n", static_cast<double>(pairs) / perm.seconds);
        std::printf("permuted_peak_rss_mb %.1f\n", perm.peak_mb);
        std::printf("permuted_peak_over_records %.2f (target <= 1.5)\n", perm.peak_mb / records_mb);
      }
    }
  }
  std::error_code ec;
  if (std::getenv("PAIRMERGE_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir, ec);
  return rc;
}
