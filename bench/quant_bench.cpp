// The quantitative regression engines and the quanttest runs on a generated
// study (default 2000 samples x 20000 markers x 1000 permutations): marker-
// permutations per second of the batched and the per-sample engine (the slow
// one on a subset, where the two are also compared); the batched engine at
// 4,000 samples and on the example generator's quantitative trait as the
// demo prepares it (2,000 x 20,000; 4,000 x 100,000 when bench/run asks for
// the large study), each beside its target; on that 2,000 x 20,000 example
// study (1000 permutations), the whole run (compute on 1 and 8 processes +
// merge) with its ratio, the time split of one rank and the peak memory of
// a rank against the packed genotype file plus its permutation block.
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
#include "bench/study.h"
#include "bench/whole_run.h"
#include "bench/work_files.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;
using namespace gwas;
using bench::Clock;

using bench::env_or;
using bench::seconds_since;
using bench::Study;

// 2% of the phenotypes missing, 1% of the genotypes; allele frequencies 5-50%.
Study make_study(int32_t n, int32_t m, int32_t r) {
  bench::BenchRng rng(0x9E3779B97F4A7C15ull);
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng.next() % 50 == 0 ? 1 : 0;
    s.phenotype = s.missing != 0 ? -9.0 : 170.0 + static_cast<double>(rng.next() % 40000) / 1000.0;
    s.stratum = -1;
  }
  bench::add_markers(st, m, n, rng, [m](int32_t j) { return bench::autosome_of(j, m); });
  bench::add_shuffled_table(st, r, n, rng);
  return st;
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

// The batched engine's rate over every marker of a study: 128 rows, best of
// three (the observed statistics, formed once, left out).
double engine_rate(const Study& st) {
  std::vector<common::SampleRecord> samples = st.samples;
  const int32_t m = st.genotypes.rows;
  const association::MarkerStatistics engine = association::quantitative_statistics(st.genotypes, samples, m);
  const int32_t rows = std::min(st.table.rows, 128);
  std::vector<double> stats;
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) best = std::min(best, run_engine(engine, st.table, rows, stats));
  return static_cast<double>(m) * rows / best;
}

// The kernel figure beside its target.
void print_kernel_rate(const char* what, double rate, double target) {
  std::printf("%s: %.3e marker-permutations/s per process (target %.0e: %s)\n", what, rate, target,
              rate >= target ? "met" : "missed");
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
  // The kernel at 4,000 samples, the bench's generator (the target is the
  // example study's, below).
  {
    const Study wide = make_study(4000, m, 128);
    std::printf("batched engine at 4000 samples: %.3e marker-permutations/s per process\n", engine_rate(wide));
  }
  // The example generator's quantitative trait, prepared as the demo
  // prepares it (the large study when bench/run asks for it).
  {
    std::vector<std::pair<long, long>> sizes = {{2000, 20000}};
    if (bench::large_study_asked()) sizes.emplace_back(4000, 100000);
    for (const auto& [persons, markers] : sizes) {
      const auto prepared = bench::prepared_study(persons, markers, 7, "qt", 's', 1000);
      auto example = prepared ? bench::load_prepared_study(*prepared) : std::nullopt;
      if (!example) {
        std::printf("example study %ld x %ld: not prepared (GWAS_BIN_DIR and GWAS_MPIRUN name the programs)\n",
                    persons, markers);
        continue;
      }
      association::set_self_sources(example->samples);
      char what[160];
      std::snprintf(what, sizeof what, "batched engine, example study %ld x %ld (%zu x %d kept)", persons, markers,
                    example->samples.size(), example->genotypes.rows);
      print_kernel_rate(what, engine_rate(*example), persons >= 4000 ? 1e7 : 2e7);
    }
  }
  if (std::getenv("GWAS_BENCH_ENGINES_ONLY") != nullptr) return 0;

  // The whole run on the example generator's quantitative study, as the
  // demo prepares it; the bench's tiny study gives the fixed part.
  const auto prepared = bench::prepared_study(2000, 20000, 7, "qt", 's', 1000);
  const auto example = prepared ? bench::load_prepared_study(*prepared) : std::nullopt;
  if (!example) {
    std::printf("example study 2000 x 20000: not prepared (GWAS_BIN_DIR and GWAS_MPIRUN name the programs)\n");
    return 1;
  }
  const std::size_t mu = example->markers.size();
  const std::string prefix =
      "example study 2000 x 20000 (" + std::to_string(example->samples.size()) + " x " + std::to_string(mu) + " kept): ";
  char tmpl[] = "/tmp/quant_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string master = dir + "master/";
  fs::create_directories(master);
  bench::WholeRun w;
  w.mpirun = env_or("GWAS_MPIRUN", GWAS_BENCH_MPIRUN);
  w.program = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/quanttest";
  const bench::WorkInputs inputs = {"bmap", "samples", "sped", "perm"};
  w.files = {".bmap.dat", ".samples.dat", ".sped.dat", ".perm.dat"};
  {
    std::error_code ec;
    for (const std::string& sfx : w.files) fs::copy_file(prepared->base() + sfx, master + "b" + sfx, ec);
    if (ec || !bench::write_study_files(master + "t", make_study(64, 4, 8))) return 1;
  }
  w.compute_args = [&inputs](const std::string& rd, const std::string& ld, const std::string& id) {
    return bench::work_file_args(inputs, rd, ld, id);
  };
  w.merge_args = [](const std::string& rd, const std::string& ld, const std::string& id) {
    return " --merge --id " + id + " --rdir " + rd + " --ldir " + ld;
  };
  w.table = ".assoc.csv";
  const auto f = bench::time_whole_runs(w, dir, master);
  if (!f) {
    std::printf("%squanttest run failed\n", prefix.c_str());
    fs::remove_all(dir);
    return 1;
  }

  // Rank 0 of 8 in this process, as the compute run does it ("planes": the
  // engine's dosage blocks).
  bench::RankSplit split;
  {
    common::RunSettings s{};
    (void)common::init_run_settings(s);
    const std::string rdir = dir + "split/", ldir = dir + "splitl/";
    if (!bench::link_run_files(master, rdir, ldir, "b", w.files) ||
        !bench::point_settings_at(s, inputs, rdir, ldir, "b")) {
      return 1;
    }
    auto t0 = Clock::now();
    auto work = association::read_compute_work_files(s, 8, 0);
    if (!work) return 1;
    split.reading = seconds_since(t0);
    t0 = Clock::now();
    const association::MarkerStatistics engine =
        association::quantitative_statistics(work->genotypes, work->samples, work->genotypes.rows);
    std::vector<double> observed(mu);
    std::vector<association::AdjustRecord> adjust(mu);
    engine.observed(observed, &adjust);
    split.planes = seconds_since(t0);
    const association::PermutationBlock block = association::permutation_block(work->table.rows, 8, 0);
    std::vector<double> permuted(mu * static_cast<std::size_t>(engine.batch));
    std::vector<const int32_t*> rows(static_cast<std::size_t>(engine.batch));
    association::ExceedanceCounts counts(mu);
    t0 = Clock::now();
    for (int64_t k = block.start; k < block.end;) {
      const int64_t b = std::min<int64_t>(engine.batch, block.end - k);
      for (int64_t i = 0; i < b; ++i) rows[static_cast<std::size_t>(i)] = work->table.row(k + i);
      const std::span<double> block_stats(permuted.data(), mu * static_cast<std::size_t>(b));
      engine.permuted(std::span<const int32_t* const>(rows.data(), static_cast<std::size_t>(b)), block_stats);
      for (int64_t i = 0; i < b; ++i) {
        (void)association::update_exceedance_counts(block_stats.subspan(static_cast<std::size_t>(i) * mu, mu), observed,
                                                    counts);
      }
      k += b;
    }
    split.kernel = seconds_since(t0);
    split.permutations = block.count();
    t0 = Clock::now();
    if (association::write_rank_counts(s, ".assoc.csv", 0, 8, block.count(), counts) == 0) return 1;
    split.count_file = seconds_since(t0);
  }
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  const double packed_mb = (12.0 + static_cast<double>(example->genotypes.data.size())) / 1e6;
  const double table_mb = 4.0 * static_cast<double>(example->table.donors.size()) / 1e6;
  const double blocks[2] = {table_mb, table_mb / 8};
  std::printf("%spacked genotype file %.1f MB, permutation table %.1f MB (a rank of 8 needs %.1f MB of it)\n",
              prefix.c_str(), packed_mb, table_mb, table_mb / 8);
  bench::print_whole_runs(prefix.c_str(), *f, static_cast<double>(example->table.rows) * static_cast<double>(mu),
                          packed_mb, blocks);
  bench::print_split(prefix.c_str(), split, *f);
  return 0;
}
