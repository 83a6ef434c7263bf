// The quantitative regression engines and the quanttest runs on a generated
// study (default 2000 samples x 20000 markers x 1000 permutations): marker-
// permutations per second of the batched and the per-sample engine (the slow
// one on a subset, where the two are also compared), and the wall time of
// the compute run on 1 and 8 processes and of the merge run.
//   quant_bench [samples] [markers] [permutations]
// Environment: GWAS_BIN_DIR (quanttest), GWAS_MPIRUN (the project's wrapper),
// GWAS_BENCH_ENGINES_ONLY (skip the program runs).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "association/quant.h"
#include "association/run_protocol.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;
using namespace gwas;
using Clock = std::chrono::steady_clock;

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 32);
  }
};

struct Study {
  std::vector<common::SampleRecord> samples;
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
  association::PermutationTable table;
};

// 2% of the phenotypes missing, 1% of the genotypes; allele frequencies 5-50%.
Study make_study(int32_t n, int32_t m, int32_t r) {
  Rng rng;
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng.next() % 50 == 0 ? 1 : 0;
    s.phenotype = s.missing != 0 ? -9.0 : 170.0 + static_cast<double>(rng.next() % 40000) / 1000.0;
    s.stratum = -1;
  }
  st.markers.resize(static_cast<std::size_t>(m));
  st.genotypes = common::make_packed_matrix(m, n);
  for (int32_t j = 0; j < m; ++j) {
    auto& mk = st.markers[static_cast<std::size_t>(j)];
    mk = {};
    std::snprintf(mk.name, sizeof mk.name, "rs%d", j);
    mk.position = 1000 + 37 * j;
    mk.chromosome = static_cast<int16_t>(1 + static_cast<int64_t>(j) * 22 / m);
    mk.flag_a = mk.flag_b = 1;
    mk.allele1[0] = 'A';
    mk.allele2[0] = 'C';
    const uint32_t p = 5 + rng.next() % 45;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t x = rng.next();
      const bool a = x % 100 < p, b = (x >> 8) % 100 < p;
      uint8_t code = a && b ? common::kPackedHom1 : a || b ? common::kPackedHet : common::kPackedHom2;
      if ((x >> 16) % 100 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
    }
  }
  st.table.rows = r;
  st.table.columns = n;
  st.table.donors.resize(static_cast<std::size_t>(r) * static_cast<std::size_t>(n));
  for (int32_t k = 0; k < r; ++k) {
    int32_t* row = st.table.donors.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(n);
    for (int32_t i = 0; i < n; ++i) row[i] = i;
    for (int32_t i = n - 1; i > 0; --i) std::swap(row[i], row[rng.next() % static_cast<uint32_t>(i + 1)]);
  }
  return st;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

double timed_command(const std::string& command, int& status) {
  const auto t0 = Clock::now();
  status = std::system(command.c_str());
  return seconds_since(t0);
}

// Runs `rows` permutation rows from `first` through the engine in its batches.
double run_engine(const association::MarkerStatistics& engine, const association::PermutationTable& table,
                  int32_t rows, std::vector<double>& stats) {
  const std::size_t mu = static_cast<std::size_t>(engine.markers);
  stats.assign(mu * static_cast<std::size_t>(rows), 0.0);
  std::vector<const int32_t*> ptrs;
  for (int32_t k = 0; k < rows; ++k) ptrs.push_back(table.row(k));
  const auto t0 = Clock::now();
  for (int32_t k = 0; k < rows; k += engine.batch) {
    const int32_t n = std::min(engine.batch, rows - k);
    engine.permuted(std::span<const int32_t* const>(ptrs.data() + k, static_cast<std::size_t>(n)),
                    std::span<double>(stats).subspan(static_cast<std::size_t>(k) * mu, static_cast<std::size_t>(n) * mu));
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int32_t r = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (n <= 0 || m <= 0 || r <= 0) return 1;
  Study st = make_study(n, m, r);
  association::set_self_sources(st.samples);

  // Batched engine over every marker, 128 permutations (best of three).
  const int32_t fast_rows = std::min(r, 128);
  std::vector<common::SampleRecord> fast_samples = st.samples;
  const association::MarkerStatistics fast = association::quantitative_statistics(st.genotypes, fast_samples, m);
  std::vector<double> fast_stats;
  double fast_seconds = 1e300;
  for (int rep = 0; rep < 3; ++rep) fast_seconds = std::min(fast_seconds, run_engine(fast, st.table, fast_rows, fast_stats));
  const double fast_rate = static_cast<double>(m) * fast_rows / fast_seconds;

  // Per-sample engine on a subset of the markers and rows.
  const int32_t sub_m = std::min(m, 500), sub_r = std::min(r, 16);
  std::vector<common::SampleRecord> own = st.samples;
  const association::MarkerStatistics slow =
      association::per_sample_statistics(own, sub_m, [&](int32_t j, association::AdjustRecord* adjust) {
        return association::test_quantitative_regression(st.genotypes.row(j), own.data(), n, nullptr, nullptr, 0.0,
                                                         0.0, adjust);
      });
  std::vector<double> slow_stats;
  const double slow_seconds = run_engine(slow, st.table, sub_r, slow_stats);
  const double slow_rate = static_cast<double>(sub_m) * sub_r / slow_seconds;
  double worst = 0.0;
  for (int32_t k = 0; k < sub_r; ++k) {
    for (int32_t j = 0; j < sub_m; ++j) {
      const double a = slow_stats[static_cast<std::size_t>(k) * sub_m + static_cast<std::size_t>(j)];
      const double b = fast_stats[static_cast<std::size_t>(k) * m + static_cast<std::size_t>(j)];
      if (std::isfinite(a)) worst = std::max(worst, std::fabs(a - b) / std::max(1.0, std::fabs(a)));
    }
  }
  std::printf("batched engine: %.3e marker-permutations/s per process (%d samples x %d markers x %d permutations, %.3f s)\n",
              fast_rate, n, m, fast_rows, fast_seconds);
  std::printf("per-sample engine: %.3e marker-permutations/s per process (%d x %d subset)\n", slow_rate, sub_m, sub_r);
  std::printf("engine ratio: %.1f\n", fast_rate / slow_rate);
  std::printf("largest difference of T^2 on the subset (relative, floor 1): %.2e\n", worst);
  if (std::getenv("GWAS_BENCH_ENGINES_ONLY") != nullptr) return 0;

  char tmpl[] = "/tmp/quant_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string bin = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/quanttest";
  const std::string mpirun = env_or("GWAS_MPIRUN", GWAS_BENCH_MPIRUN);
  int status = 0;
  double compute[2] = {1e300, 1e300}, merge = 1e300;
  const int procs[2] = {1, 8};
  for (int c = 0; c < 2 && status == 0; ++c) {
    for (int repeat = 0; repeat < 2 && status == 0; ++repeat) {
      const std::string rdir = dir + "shared/", ldir = dir + "local/";
      fs::remove_all(rdir);
      fs::remove_all(ldir);
      fs::create_directories(rdir);
      fs::create_directories(ldir);
      if (!common::write_marker_records(rdir + "q.bmap.dat", st.markers) ||
          !common::write_sample_records(rdir + "q.samples.dat", st.samples) ||
          !common::write_packed_genotype_file(rdir + "q.sped.dat", st.genotypes) ||
          !association::write_permutation_table(rdir + "q.perm.dat", st.table)) {
        status = 1;
        break;
      }
      const std::string dirs = " --id q --rdir " + rdir + " --ldir " + ldir;
      const std::string args = " --bmap " + rdir + "q.bmap.dat --samples " + rdir + "q.samples.dat --sped " + rdir +
                               "q.sped.dat --perm " + rdir + "q.perm.dat" + dirs;
      compute[c] = std::min(compute[c], timed_command(mpirun + " -np " + std::to_string(procs[c]) + " " + bin + args +
                                                          " >/dev/null 2>&1",
                                                      status));
      if (status != 0) break;
      if (c == 1) merge = std::min(merge, timed_command(mpirun + " -np 1 " + bin + " --merge" + dirs + " >/dev/null 2>&1", status));
    }
  }
  fs::remove_all(dir);
  if (status != 0) {
    std::printf("quanttest run failed (status %d)\n", status);
    return 1;
  }
  const double work = static_cast<double>(m) * r;
  std::printf("compute run (%d permutations, best of 2): %.3f s on 1 process (%.3e marker-permutations/s), %.3f s on 8 (%.3e per process)\n",
              r, compute[0], work / compute[0], compute[1], work / compute[1] / 8.0);
  std::printf("compute run ratio 1/8: %.2f\n", compute[0] / compute[1]);
  std::printf("merge run: %.3f s (%.0f%% of the 8-process compute run)\n", merge, 100.0 * merge / compute[1]);
  return 0;
}
