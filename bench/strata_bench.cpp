// The stratified-test engines and the stratatest compute run on a generated
// study (default 2000 samples x 20000 markers in 4 strata, 400
// permutations within strata): marker-permutations per second of the
// bit-plane and the per-sample engine (the slow one timed on a subset),
// their ratio, the statistics that differ between them on that subset, and
// the peak memory of a one-process compute run against the packed genotype
// file.
//   strata_bench [samples] [markers] [permutations] [strata]
// Environment: GWAS_BIN_DIR (stratatest), GWAS_BENCH_ENGINES_ONLY (skip the
// compute run).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "association/bit_planes.h"
#include "association/cmh.h"
#include "association/cmh_fast.h"
#include "association/run_protocol.h"
#include "association/strata_program.h"
#include "common/chromosomes.h"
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
  std::string sol;  // strata file text
  std::vector<int32_t> level;  // the same strata, per sample
};

// 1% excluded samples, half male, 40% cases, strata of unequal size; markers
// on 1-22 with every twentieth on X and every hundredth on Y; 1% missing
// calls. Permutation rows shuffle within strata, as stratabuild's do.
Study make_study(int32_t n, int32_t m, int32_t r, int32_t strata) {
  Rng rng;
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  std::vector<std::vector<int32_t>> members(static_cast<std::size_t>(strata));
  for (int32_t i = 0; i < n; ++i) {
    auto& s = st.samples[static_cast<std::size_t>(i)];
    s = {};
    s.missing = rng.next() % 100 == 0 ? 1 : 0;
    s.male = rng.next() % 2 == 0 ? 1 : 0;
    s.phenotype = rng.next() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
    const int32_t k = static_cast<int32_t>(rng.next() % static_cast<uint32_t>(strata * (strata + 1) / 2));
    int32_t level = 0;
    for (int32_t acc = strata; k >= acc; acc += strata - level) ++level;
    members[static_cast<std::size_t>(level)].push_back(i);
    st.level.push_back(level);
    char line[48];
    std::snprintf(line, sizeof line, "p%d 1 %d\n", i, level);
    st.sol += line;
  }
  st.markers.resize(static_cast<std::size_t>(m));
  st.genotypes = common::make_packed_matrix(m, n);
  for (int32_t j = 0; j < m; ++j) {
    auto& mk = st.markers[static_cast<std::size_t>(j)];
    mk = {};
    std::snprintf(mk.name, sizeof mk.name, "rs%d", j);
    mk.position = 1000 + 37 * j;
    mk.chromosome = static_cast<int16_t>(j % 100 == 99 ? 24 : j % 20 == 19 ? 23 : 1 + static_cast<int64_t>(j) * 22 / m);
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
  std::vector<int32_t> shuffled;
  for (int32_t k = 0; k < r; ++k) {
    int32_t* row = st.table.donors.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(n);
    for (const auto& list : members) {
      shuffled = list;
      for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[rng.next() % i]);
      for (std::size_t i = 0; i < list.size(); ++i) row[list[i]] = shuffled[i];
    }
  }
  return st;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

// Runs a command line as a child and returns its exit status, its wall
// time and its peak resident memory in bytes.
int run_measured(const std::string& command, double& seconds, long& peak_bytes) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return -1;
  seconds = seconds_since(t0);
  peak_bytes = usage.ru_maxrss * 1024L;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int32_t r = argc > 3 ? std::atoi(argv[3]) : 400;
  const int32_t strata = argc > 4 ? std::atoi(argv[4]) : 4;
  if (n <= 0 || m <= 0 || r <= 0 || strata < 2 || strata > association::kMaxStrata) return 1;
  Study st = make_study(n, m, r, strata);
  // The samples as the compute run sees them, strata from the strata file.
  std::vector<common::SampleRecord> samples = st.samples;
  for (int32_t i = 0; i < n; ++i) samples[static_cast<std::size_t>(i)].stratum = st.level[static_cast<std::size_t>(i)];
  common::set_case_flags(samples);
  association::set_self_sources(samples);
  association::exclude_unstratified(samples);
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);

  auto t0 = Clock::now();
  const auto planes = association::build_cmh_planes(st.genotypes, samples, st.markers, chromosomes, strata);
  if (!planes) return 1;
  const double plane_seconds = seconds_since(t0);
  const int batch = association::kCmhBatch;
  std::vector<association::CmhMasks> masks(static_cast<std::size_t>(batch));
  std::vector<double> stats(static_cast<std::size_t>(batch) * static_cast<std::size_t>(m));
  // Best of three passes: the machine is shared. Masks are built inside the
  // timed loop, as in the program.
  double checksum = 0.0;
  double fast_seconds = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    t0 = Clock::now();
    for (int32_t k = 0; k < r; k += batch) {
      const int32_t b = std::min(batch, r - k);
      for (int32_t i = 0; i < b; ++i) {
        association::build_cmh_masks(*planes, samples, st.table.row(k + i), masks[static_cast<std::size_t>(i)]);
      }
      association::cmh_statistics_fast(
          *planes, std::span<const association::CmhMasks>(masks.data(), static_cast<std::size_t>(b)),
          std::span<double>(stats.data(), static_cast<std::size_t>(b) * static_cast<std::size_t>(m)));
      checksum += std::isfinite(stats[0]) ? stats[0] : 0.0;
    }
    fast_seconds = std::min(fast_seconds, seconds_since(t0));
  }
  const double fast_rate = static_cast<double>(m) * r / fast_seconds;

  // Per-sample engine on a subset of markers and permutations, checked
  // against the bit-plane engine there.
  const int32_t sub_m = std::min(m, 2000);
  const int32_t sub_r = std::min(r, 10);
  int64_t mismatches = 0;
  double slow_seconds = 0.0;
  const double z = 1.959963984540054;
  for (int32_t k = 0; k < sub_r; ++k) {
    association::set_donor_sources(samples, st.table.row(k));
    association::build_cmh_masks(*planes, samples, st.table.row(k), masks[0]);
    association::cmh_statistics_fast(*planes, std::span<const association::CmhMasks>(masks.data(), 1), stats);
    t0 = Clock::now();
    std::vector<double> slow(static_cast<std::size_t>(sub_m));
    for (int32_t j = 0; j < sub_m; ++j) {
      const int16_t c = st.markers[static_cast<std::size_t>(j)].chromosome;
      const bool x = common::chromosome_is_x(chromosomes, c);
      const bool haploid = !x && common::chromosome_is_haploid(chromosomes, c);
      slow[static_cast<std::size_t>(j)] = association::test_cmh(z, strata, x, haploid, st.genotypes.row(j), samples,
                                                                nullptr, nullptr, 0.0, 0.0, false, nullptr);
    }
    slow_seconds += seconds_since(t0);
    for (int32_t j = 0; j < sub_m; ++j) {
      const double a = slow[static_cast<std::size_t>(j)], b = stats[static_cast<std::size_t>(j)];
      if (!(a == b) && !(std::isnan(a) && std::isnan(b))) ++mismatches;
    }
  }
  association::set_self_sources(samples);
  const double slow_rate = static_cast<double>(sub_m) * sub_r / slow_seconds;

  const double packed_bytes = 12.0 + static_cast<double>(st.genotypes.data.size());
  const double plane_bytes = static_cast<double>(planes->planes.planes.size() * sizeof(uint64_t));
  std::printf("study: %d samples x %d markers x %d permutations in %d strata\n", n, m, r, strata);
  std::printf("popcount kernel: %s\n", association::plane_kernel_name());
  std::printf("planes built in %.3f s\n", plane_seconds);
  std::printf("bit-plane engine: %.3e marker-permutations/s per process (best pass %.3f s, checksum %.3f; target 1.5e7)\n",
              fast_rate, fast_seconds, checksum);
  std::printf("per-sample engine: %.3e marker-permutations/s per process (%d x %d subset)\n", slow_rate, sub_m, sub_r);
  std::printf("engine ratio: %.1f (target 50)\n", fast_rate / slow_rate);
  std::printf("statistics differing between engines on the subset: %lld\n", static_cast<long long>(mismatches));
  std::printf("packed genotype file: %.1f MB; bit planes: %.1f MB (%.2f x)\n", packed_bytes / 1e6, plane_bytes / 1e6,
              plane_bytes / packed_bytes);

  if (std::getenv("GWAS_BENCH_ENGINES_ONLY") != nullptr) {
    common::free_chromosome_table(chromosomes);
    return 0;
  }
  // One compute run as a singleton process (no launcher between it and the
  // measurement), and the same on a tiny study for the fixed part.
  char tmpl[] = "/tmp/strata_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string bin = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/stratatest";
  Study tiny = make_study(64, 4, 8, 2);
  int status = 0;
  double seconds[2] = {0, 0};
  long peak[2] = {0, 0};
  const Study* studies[2] = {&tiny, &st};
  for (int c = 0; c < 2 && status == 0; ++c) {
    const std::string rdir = dir + "shared" + std::to_string(c) + "/";
    const std::string ldir = dir + "local" + std::to_string(c) + "/";
    fs::create_directories(rdir);
    fs::create_directories(ldir);
    const Study& s = *studies[c];
    std::FILE* sol = std::fopen((rdir + "b.sol.dat").c_str(), "w");
    if (sol == nullptr) return 1;
    std::fputs(s.sol.c_str(), sol);
    std::fclose(sol);
    if (!common::write_marker_records(rdir + "b.bmap.dat", s.markers) ||
        !common::write_sample_records(rdir + "b.samples.dat", s.samples) ||
        !common::write_packed_genotype_file(rdir + "b.sped.dat", s.genotypes) ||
        !association::write_permutation_table(rdir + "b.perm.dat", s.table)) {
      return 1;
    }
    const std::string args = " --bmap " + rdir + "b.bmap.dat --samples " + rdir + "b.samples.dat --sped " + rdir +
                             "b.sped.dat --perm " + rdir + "b.perm.dat --sol " + rdir + "b.sol.dat --id b --rdir " +
                             rdir + " --ldir " + ldir;
    status = run_measured(bin + args, seconds[c], peak[c]);
  }
  fs::remove_all(dir);
  common::free_chromosome_table(chromosomes);
  if (status != 0) {
    std::printf("compute run failed (status %d)\n", status);
    return 1;
  }
  const double table_bytes = 8.0 + 4.0 * static_cast<double>(st.table.donors.size());
  std::printf("compute run on 1 process: %.3f s wall (tiny study: %.3f s)\n", seconds[1], seconds[0]);
  std::printf("compute run peak memory: %.1f MB = %.2f x the packed genotype file (tiny study: %.1f MB; "
              "permutation table %.1f MB)\n",
              static_cast<double>(peak[1]) / 1e6, static_cast<double>(peak[1]) / packed_bytes,
              static_cast<double>(peak[0]) / 1e6, table_bytes / 1e6);
  std::printf("compute run peak memory beyond the tiny run and the permutation table: %.2f x the packed file\n",
              (static_cast<double>(peak[1] - peak[0]) - table_bytes) / packed_bytes);
  return 0;
}
