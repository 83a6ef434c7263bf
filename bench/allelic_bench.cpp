// The allelic engines and the allelictest compute run on a generated study
// (default 2000 samples x 20000 markers x 1000 permutations): marker-
// permutations per second of the bit-plane and the per-sample engine (the
// slow one timed on a subset), their ratio, and the wall time of the compute
// run on 1 and 8 processes with its ratio.
//   allelic_bench [samples] [markers] [permutations] [excluded samples per mille, default 10]
// Environment: GWAS_BIN_DIR (allelictest), GWAS_MPIRUN (the project's wrapper),
// GWAS_BENCH_ENGINES_ONLY (skip the compute runs), GWAS_BENCH_KEEP (keep the
// study's work files).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "association/allelic.h"
#include "association/allelic_program.h"
#include "association/run_protocol.h"
#include "common/chromosomes.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;
using namespace gwas;
using Clock = std::chrono::steady_clock;

struct Rng {
  uint64_t s = 0x2545F4914F6CDD1Dull;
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

// Some excluded samples, half male, 40% cases; markers on 1-22 with every
// twentieth on X; 1% missing genotypes.
Study make_study(int32_t n, int32_t m, int32_t r, uint32_t excluded_per_mille) {
  Rng rng;
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng.next() % 1000 < excluded_per_mille ? 1 : 0;
    s.male = rng.next() % 2 == 0 ? 1 : 0;
    s.phenotype = rng.next() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
  }
  st.markers.resize(static_cast<std::size_t>(m));
  st.genotypes = common::make_packed_matrix(m, n);
  for (int32_t j = 0; j < m; ++j) {
    auto& mk = st.markers[static_cast<std::size_t>(j)];
    mk = {};
    std::snprintf(mk.name, sizeof mk.name, "rs%d", j);
    mk.position = 1000 + 37 * j;
    mk.chromosome = static_cast<int16_t>(j % 20 == 19 ? 23 : 1 + static_cast<int64_t>(j) * 22 / m);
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

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int32_t r = argc > 3 ? std::atoi(argv[3]) : 1000;
  const uint32_t excluded = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 10;
  if (n <= 0 || m <= 0 || r <= 0) return 1;
  Study st = make_study(n, m, r, excluded);
  common::set_case_flags(st.samples);
  association::set_self_sources(st.samples);
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);

  // Bit-plane engine: planes once, masks per permutation, batches as in the program.
  auto t0 = Clock::now();
  const auto planes = association::build_allelic_planes(st.genotypes, st.samples, st.markers, chromosomes);
  if (!planes) return 1;
  const double plane_seconds = seconds_since(t0);
  const int batch = association::kAllelicBatch;
  std::vector<association::AllelicMasks> masks(static_cast<std::size_t>(batch));
  std::vector<double> stats(static_cast<std::size_t>(batch) * static_cast<std::size_t>(m));
  // Best of three passes: the machine is shared.
  double checksum = 0.0;
  double fast_seconds = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    t0 = Clock::now();
    for (int32_t k = 0; k < r; k += batch) {
      const int32_t b = std::min(batch, r - k);
      for (int32_t i = 0; i < b; ++i) {
        association::build_allelic_masks(*planes, st.samples, st.table.row(k + i), masks[static_cast<std::size_t>(i)]);
      }
      association::allelic_statistics(
          *planes, std::span<const association::AllelicMasks>(masks.data(), static_cast<std::size_t>(b)),
          std::span<double>(stats.data(), static_cast<std::size_t>(b) * static_cast<std::size_t>(m)));
      checksum += std::isfinite(stats[0]) ? stats[0] : 0.0;
    }
    fast_seconds = std::min(fast_seconds, seconds_since(t0));
  }
  const double fast_rate = static_cast<double>(m) * r / fast_seconds;

  // Per-sample engine on a subset of markers and permutations; also checks
  // that both give the same statistics there.
  const int32_t sub_m = std::min(m, 2000);
  const int32_t sub_r = std::min(r, 20);
  int64_t mismatches = 0;
  double slow_seconds = 0.0;
  for (int32_t k = 0; k < sub_r; ++k) {
    association::set_donor_sources(st.samples, st.table.row(k));
    association::build_allelic_masks(*planes, st.samples, st.table.row(k), masks[0]);
    association::allelic_statistics(*planes, std::span<const association::AllelicMasks>(masks.data(), 1), stats);
    t0 = Clock::now();
    for (int32_t j = 0; j < sub_m; ++j) {
      const auto f = association::allelic_flags(chromosomes, st.markers[static_cast<std::size_t>(j)].chromosome);
      const double x = association::test_allelic(f.x_flag, f.haploid_flag, st.genotypes.row(j), st.samples, nullptr,
                                                 nullptr, 1.0, 1.0, 1.0, nullptr);
      stats[static_cast<std::size_t>(j)] -= std::isnan(x) ? stats[static_cast<std::size_t>(j)] : x;
    }
    slow_seconds += seconds_since(t0);
    for (int32_t j = 0; j < sub_m; ++j) {
      const double d = stats[static_cast<std::size_t>(j)];
      if (!(d == 0.0) && !std::isnan(d)) ++mismatches;
    }
  }
  association::set_self_sources(st.samples);
  const double slow_rate = static_cast<double>(sub_m) * sub_r / slow_seconds;

  std::printf("study: %d samples x %d markers x %d permutations\n", n, m, r);
  std::printf("planes built in %.3f s\n", plane_seconds);
  std::printf("bit-plane engine: %.3e marker-permutations/s per process (best pass %.3f s, checksum %.3f)\n",
              fast_rate, fast_seconds, checksum);
  std::printf("per-sample engine: %.3e marker-permutations/s per process (%d x %d subset)\n", slow_rate, sub_m, sub_r);
  std::printf("engine ratio: %.1f\n", fast_rate / slow_rate);
  std::printf("statistics differing between engines on the subset: %lld\n", static_cast<long long>(mismatches));

  // The compute run itself, on 1 and 8 processes (left out with GWAS_BENCH_ENGINES_ONLY).
  if (std::getenv("GWAS_BENCH_ENGINES_ONLY") != nullptr) {
    common::free_chromosome_table(chromosomes);
    return 0;
  }
  Study tiny = make_study(64, 4, 8, 0);
  char tmpl[] = "/tmp/allelic_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string bin = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/allelictest";
  const std::string mpirun = env_or("GWAS_MPIRUN", GWAS_BENCH_MPIRUN);
  int status = 0;
  double wall[2] = {0, 0}, launch[2] = {0, 0};
  const int procs[2] = {1, 8};
  // Best of three runs each; every run starts from fresh work files, since
  // the compute run leaves its count files beside them.
  for (int c = 0; c < 2 && status == 0; ++c) {
    wall[c] = launch[c] = 1e300;
    for (int repeat = 0; repeat < 3 && status == 0; ++repeat) {
      const std::string rdir = dir + "shared" + std::to_string(procs[c]) + "_" + std::to_string(repeat) + "/";
      const std::string ldir = dir + "local" + std::to_string(procs[c]) + "_" + std::to_string(repeat) + "/";
      fs::create_directories(rdir);
      fs::create_directories(ldir);
      if (!common::write_marker_records(rdir + "b.bmap.dat", st.markers) ||
          !common::write_sample_records(rdir + "b.samples.dat", st.samples) ||
          !common::write_packed_genotype_file(rdir + "b.sped.dat", st.genotypes) ||
          !association::write_permutation_table(rdir + "b.perm.dat", st.table)) {
        status = 1;
        break;
      }
      // The fixed part of a run: the same launch on a tiny study (its own
      // permutation table of 8 rows) that still succeeds.
      if (!common::write_marker_records(rdir + "t.bmap.dat", tiny.markers) ||
          !common::write_sample_records(rdir + "t.samples.dat", tiny.samples) ||
          !common::write_packed_genotype_file(rdir + "t.sped.dat", tiny.genotypes) ||
          !association::write_permutation_table(rdir + "t.perm.dat", tiny.table)) {
        status = 1;
        break;
      }
      const std::string np = " -np " + std::to_string(procs[c]) + " ";
      auto args = [&](const std::string& id) {
        return " --bmap " + rdir + id + ".bmap.dat --samples " + rdir + id + ".samples.dat --sped " + rdir + id +
               ".sped.dat --perm " + rdir + id + ".perm.dat --id " + id + " --rdir " + rdir + " --ldir " + ldir;
      };
      launch[c] = std::min(launch[c], timed_command(mpirun + np + bin + args("t"), status));
      if (status != 0) break;
      wall[c] = std::min(wall[c], timed_command(mpirun + np + bin + args("b"), status));
      if (std::getenv("GWAS_BENCH_KEEP") == nullptr) {
        fs::remove_all(rdir);
        fs::remove_all(ldir);
      }
    }
  }
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) {
    fs::remove_all(dir);
  } else {
    std::printf("work files kept in %s\n", dir.c_str());
  }
  common::free_chromosome_table(chromosomes);
  if (status != 0) {
    std::printf("compute run failed (status %d)\n", status);
    return 1;
  }
  std::printf("compute run wall time (best of 3): %.3f s on 1 process, %.3f s on 8 processes\n", wall[0], wall[1]);
  std::printf("compute run wall-time ratio 1/8: %.2f\n", wall[0] / wall[1]);
  std::printf("fixed part (tiny study, best of 3): %.3f s on 1, %.3f s on 8; ratio without it: %.2f\n", launch[0],
              launch[1],
              (wall[0] - launch[0]) / (wall[1] - launch[1]));
  return 0;
}
