// The genotype-model engines and a genotypetests run on a generated study
// (default 2000 samples x 20000 markers x 2000 permutations, 10 excluded
// samples per mille): marker-permutations per second per process of the
// bit-plane and the per-sample engine (the slow one timed on a subset, where
// both must give identical statistics) for the trend and the genotypic
// model, their ratio, the plane bits ANDed and counted per second beside the
// kernel's rate from cache; the whole trend run (compute on 1 and 8
// processes + merge) with its ratio, the time split of one rank and the
// peak memory of a rank against the packed genotype file plus its
// permutation block.
//   genotype_bench [samples] [markers] [permutations] [excluded per mille]
// Environment: GWAS_BIN_DIR (genotypetests), GWAS_MPIRUN (the project's
// wrapper), GWAS_BENCH_ENGINES_ONLY (skip the program runs).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "association/bit_planes.h"
#include "association/genotype_models.h"
#include "association/genotype_models_fast.h"
#include "association/model_program.h"
#include "association/run_protocol.h"
#include "bench/kernel_share.h"
#include "bench/study.h"
#include "bench/whole_run.h"
#include "bench/work_files.h"
#include "common/chromosomes.h"
#include "common/records.h"
#include "common/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace gwas;
using bench::Clock;
using association::GenotypeModel;

using bench::env_or;
using bench::seconds_since;
using bench::Study;

// Some excluded samples, half male, 40% cases; markers on 1-22 with every
// twentieth on X; 1% missing genotypes.
Study make_study(int32_t n, int32_t m, int32_t r, uint32_t excluded_per_mille) {
  return bench::make_case_control_study(n, m, r, excluded_per_mille, 0x9E3779B97F4A7C15ull);
}

common::RunSettings settings_for(GenotypeModel model) {
  common::RunSettings s;
  (void)common::init_run_settings(s);
  s.trend = model == GenotypeModel::Trend;
  s.genotypic = model == GenotypeModel::Genotypic;
  return s;
}

// Plane bits one permutation ANDs and counts over all markers.
double bits_per_permutation(const association::ModelPlanes& p) {
  const double per_plane = 64.0 * p.planes.words;
  const double masks = p.all_usable ? 1.0 : 2.0;
  double bits = 0.0;
  for (std::size_t j = 0; j < p.kind.size(); ++j) {
    if (p.kind[j] == association::ModelPlanes::kHaploid) continue;
    bits += masks * (p.planes.complete[j] != 0 ? 2.0 : 3.0) * per_plane;
  }
  return bits;
}

// The kernel on one marker's planes against eight masks, all in L1: the
// rate the popcount path reaches from cache.
double kernel_bits_from_cache(const association::ModelPlanes& p) {
  std::vector<uint64_t> masks(8 * static_cast<std::size_t>(p.planes.words));
  for (std::size_t i = 0; i < masks.size(); ++i) masks[i] = 0x9E3779B97F4A7C15ull * (i + 1);
  const uint64_t* ptr[8];
  for (int q = 0; q < 8; ++q) ptr[q] = masks.data() + static_cast<std::size_t>(q) * p.planes.words;
  association::PlaneCounts out[8];
  constexpr int kRounds = 200000;
  int64_t sink = 0;
  const auto t0 = Clock::now();
  for (int k = 0; k < kRounds; ++k) {
    association::tally_planes(p.planes.hom1(k & 7), p.planes.het(k & 7), p.planes.hom2(k & 7), p.planes.words, ptr, 8,
                              true, out);
    sink += out[k & 7].hom1;
  }
  const double seconds = seconds_since(t0);
  if (sink == -1) std::printf("%lld\n", static_cast<long long>(sink));
  return kRounds * 8.0 * 3.0 * 64.0 * p.planes.words / seconds;
}

// Plane bits a permutation ANDs and counts per marker: markers whose
// observed table fails the cell rule are not counted under permutations.
double tallied_bits_per_marker(const association::ModelPlanes& planes, const std::vector<common::SampleRecord>& samples,
                               GenotypeModel model, int32_t min_cell_count) {
  const association::MarkerStatistics engine = association::model_engine(planes, samples, model, min_cell_count);
  std::vector<double> observed(static_cast<std::size_t>(planes.planes.markers));
  engine.observed(observed, nullptr);
  const double per_plane = 64.0 * planes.planes.words;
  const double masks = planes.all_usable ? 1.0 : 2.0;
  double bits = 0.0;
  for (std::size_t j = 0; j < planes.kind.size(); ++j) {
    if (planes.kind[j] == association::ModelPlanes::kHaploid) continue;
    if (association::has_cell_rule(model) &&
        association::permuted_cell_rule(observed[j]) == association::CellRule::kObservedFailed) {
      continue;
    }
    bits += masks * (planes.planes.complete[j] != 0 ? 2.0 : 3.0) * per_plane;
  }
  return bits / static_cast<double>(planes.kind.size());
}

// The compute run's counting (step 7) of the first `rows` rows with the
// engine as genotypetests builds it (`tiled` false: as it counted before
// tiles, in batches of whole passes over every marker): marker-permutations
// per second, best of `passes`.
bench::Rate counting_rate(const association::ModelPlanes& planes, const std::vector<common::SampleRecord>& samples,
                          GenotypeModel model, int32_t min_cell_count, const association::PermutationTable& table,
                          int32_t rows, int passes, bool tiled = true) {
  association::MarkerStatistics engine = association::model_engine(planes, samples, model, min_cell_count);
  if (!tiled) {
    engine.tile = nullptr;
    engine.batch = association::kModelBatch;
  }
  return bench::engine_counting_rate(engine, table, rows, passes);
}

// The compute run's counting of the trend and genotypic models on the
// example generator's studies as the demo prepares them (2,000 x 20,000,
// and 4,000 x 100,000 when bench/run asks for the large study), alone and as
// eight ranks at once.
void example_study_shares(const common::ChromosomeTable& chromosomes) {
  bench::for_each_example_case_control_study([&](long persons, long markers, const Study& st) {
    const auto planes = association::build_model_planes(st.genotypes, st.samples, st.markers, chromosomes);
    if (!planes) return;
    const int32_t rows = std::min(st.table.rows, 1024);
    const double limit = bench::popcount_limit_bits(planes->planes);
    for (GenotypeModel model : {GenotypeModel::Trend, GenotypeModel::Genotypic}) {
      const common::RunSettings s = settings_for(model);
      const double bits = tallied_bits_per_marker(*planes, st.samples, model, s.min_cell_count);
      const bench::Rate alone = counting_rate(*planes, st.samples, model, s.min_cell_count, st.table, rows, 3);
      const auto at_once = bench::rates_at_once(8, [&]() -> std::function<bench::Rate()> {
        auto own = std::make_shared<association::ModelPlanes>(*planes);
        return [own, &st, model, &s, rows] {
          return counting_rate(*own, st.samples, model, s.min_cell_count, st.table, rows, 1);
        };
      });
      const std::string name = "example study " + std::to_string(persons) + " x " + std::to_string(markers) + " (" +
                               std::to_string(st.samples.size()) + " x " + std::to_string(st.markers.size()) +
                               " kept): " + (model == GenotypeModel::Trend ? "trend" : "genotypic");
      bench::print_kernel_shares(name.c_str(), bits, limit, alone, at_once, 8,
                                 model == GenotypeModel::Trend ? 0.70 : 0.60);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int32_t r = argc > 3 ? std::atoi(argv[3]) : 2000;
  const uint32_t excluded = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 10;
  if (n <= 0 || m <= 0 || r <= 0) return 1;
  Study st = make_study(n, m, r, excluded);
  common::set_case_flags(st.samples);
  association::set_self_sources(st.samples);
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);

  auto t0 = Clock::now();
  const auto planes = association::build_model_planes(st.genotypes, st.samples, st.markers, chromosomes);
  if (!planes) return 1;
  const double plane_seconds = seconds_since(t0);
  std::printf("study: %d samples x %d markers x %d permutations, %u excluded per mille\n", n, m, r, excluded);
  std::printf("planes built in %.3f s (kernel %s)\n", plane_seconds, association::plane_kernel_name());

  const int batch = association::kModelBatch;
  std::vector<association::ModelMasks> masks(static_cast<std::size_t>(batch));
  std::vector<double> stats(static_cast<std::size_t>(batch) * static_cast<std::size_t>(m));
  const double cache_bits = kernel_bits_from_cache(*planes);
  const double limit = bench::popcount_limit_bits(planes->planes);
  std::printf("compute-run counting, popcount limit from cache %.3e bits/s per process\n", limit);
  for (GenotypeModel model : {GenotypeModel::Trend, GenotypeModel::Genotypic}) {
    const char* name = model == GenotypeModel::Trend ? "trend" : "genotypic";
    const common::RunSettings s = settings_for(model);
    // The observed pass, whose results decide the permuted tables' cell rule.
    std::vector<double> observed(static_cast<std::size_t>(m));
    association::build_model_masks(*planes, st.samples, nullptr, masks[0]);
    association::model_statistics(*planes, model, s.min_cell_count,
                                  std::span<const association::ModelMasks>(masks.data(), 1), observed);
    // Best of three passes over every permutation: the machine is shared.
    double fast_seconds = 1e300, mask_seconds = 0.0, checksum = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
      double masking = 0.0;
      t0 = Clock::now();
      for (int32_t k = 0; k < r; k += batch) {
        const int32_t b = std::min(batch, r - k);
        const auto tm = Clock::now();
        for (int32_t i = 0; i < b; ++i) {
          association::build_model_masks(*planes, st.samples, st.table.row(k + i), masks[static_cast<std::size_t>(i)]);
        }
        masking += seconds_since(tm);
        association::model_statistics(
            *planes, model, s.min_cell_count,
            std::span<const association::ModelMasks>(masks.data(), static_cast<std::size_t>(b)),
            std::span<double>(stats.data(), static_cast<std::size_t>(b) * static_cast<std::size_t>(m)), observed);
        checksum += stats[0];
      }
      const double seconds = seconds_since(t0);
      if (seconds < fast_seconds) {
        fast_seconds = seconds;
        mask_seconds = masking;
      }
    }
    const double fast_rate = static_cast<double>(m) * r / fast_seconds;

    // Per-sample engine on a subset of markers and permutations, where both
    // must give the same statistics bit for bit.
    const int32_t sub_m = std::min(m, 4000);
    const int32_t sub_r = std::min(r, 10);
    int64_t mismatches = 0;
    double slow_seconds = 0.0;
    std::vector<double> slow(static_cast<std::size_t>(sub_m));
    for (int32_t k = 0; k < sub_r; ++k) {
      association::build_model_masks(*planes, st.samples, st.table.row(k), masks[0]);
      association::model_statistics(*planes, model, s.min_cell_count,
                                    std::span<const association::ModelMasks>(masks.data(), 1), stats, observed);
      association::set_donor_sources(st.samples, st.table.row(k));
      t0 = Clock::now();
      for (int32_t j = 0; j < sub_m; ++j) {
        const int chr = st.markers[static_cast<std::size_t>(j)].chromosome;
        const bool x = common::chromosome_is_x(chromosomes, chr);
        const bool haploid = !x && common::chromosome_is_haploid(chromosomes, chr);
        slow[static_cast<std::size_t>(j)] = association::test_genotype_models(
            x, haploid, st.genotypes.row(j), st.samples, s, nullptr, nullptr, 0.0, 0.0, nullptr, 0.0,
            association::permuted_cell_rule(observed[static_cast<std::size_t>(j)]));
      }
      slow_seconds += seconds_since(t0);
      for (int32_t j = 0; j < sub_m; ++j) {
        if (std::memcmp(&slow[static_cast<std::size_t>(j)], &stats[static_cast<std::size_t>(j)], sizeof(double)) != 0) {
          ++mismatches;
        }
      }
    }
    association::set_self_sources(st.samples);
    const double slow_rate = static_cast<double>(sub_m) * sub_r / slow_seconds;
    const double bits_rate = bits_per_permutation(*planes) * r / (fast_seconds - mask_seconds);

    std::printf("%s bit-plane engine: %.3e marker-permutations/s per process (target 2e7; best pass %.3f s, masks %.3f s, checksum %.3f)\n",
                name, fast_rate, fast_seconds, mask_seconds, checksum);
    std::printf("%s per-sample engine: %.3e marker-permutations/s per process (%d x %d subset)\n", name, slow_rate,
                sub_m, sub_r);
    std::printf("%s engine ratio: %.1f (target 50)\n", name, fast_rate / slow_rate);
    std::printf("%s plane bits ANDed and counted: %.3e/s, kernel from cache %.3e/s\n", name, bits_rate, cache_bits);
    std::printf("%s statistics differing between engines on the subset: %lld\n", name,
                static_cast<long long>(mismatches));

    // The compute run's counting, alone and as eight ranks at once, each
    // with planes of its own; then the same without tiles.
    const int32_t rows = std::min(r, 1024);
    const double target = model == GenotypeModel::Trend ? 0.70 : 0.60;
    const double bits = tallied_bits_per_marker(*planes, st.samples, model, s.min_cell_count);
    for (const bool tiled : {true, false}) {
      const bench::Rate alone = counting_rate(*planes, st.samples, model, s.min_cell_count, st.table, rows, 3, tiled);
      const auto at_once = bench::rates_at_once(8, [&]() -> std::function<bench::Rate()> {
        auto own = std::make_shared<association::ModelPlanes>(*planes);
        return [own, &st, model, &s, rows, tiled] {
          return counting_rate(*own, st.samples, model, s.min_cell_count, st.table, rows, 1, tiled);
        };
      });
      const std::string label = std::string(name) + (tiled ? "" : " untiled");
      bench::print_kernel_shares(label.c_str(), bits, limit, alone, at_once, 8, target);
    }
  }
  example_study_shares(chromosomes);

  if (std::getenv("GWAS_BENCH_ENGINES_ONLY") != nullptr) {
    common::free_chromosome_table(chromosomes);
    return 0;
  }
  // The whole trend run, and the same launches on a tiny study.
  Study tiny = make_study(64, 4, 8, 0);
  char tmpl[] = "/tmp/genotype_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string master = dir + "master/";
  fs::create_directories(master);
  for (const auto& [id, study] : {std::pair<const char*, const Study*>{"b", &st}, {"t", &tiny}}) {
    if (!bench::write_study_files(master + id, *study)) return 1;
  }
  bench::WholeRun w;
  w.mpirun = env_or("GWAS_MPIRUN", GWAS_BENCH_MPIRUN);
  w.program = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/genotypetests";
  const bench::WorkInputs inputs = {"bmap", "samples", "sped", "perm"};
  w.files = {".bmap.dat", ".samples.dat", ".sped.dat", ".perm.dat"};
  w.compute_args = [&inputs](const std::string& rd, const std::string& ld, const std::string& id) {
    return bench::work_file_args(inputs, rd, ld, id, " --trend");
  };
  w.merge_args = [](const std::string& rd, const std::string& ld, const std::string& id) {
    return " --merge --id " + id + " --rdir " + rd + " --ldir " + ld;
  };
  w.table = association::kModelSuffix;
  const auto f = bench::time_whole_runs(w, dir, master);
  if (!f) {
    std::printf("genotypetests run failed\n");
    fs::remove_all(dir);
    return 1;
  }

  // Rank 0 of 8 of the trend run in this process, as the compute run does it.
  bench::RankSplit split;
  {
    common::RunSettings s = settings_for(GenotypeModel::Trend);
    const std::string rdir = dir + "split/", ldir = dir + "splitl/";
    if (!bench::link_run_files(master, rdir, ldir, "b", w.files) ||
        !bench::point_settings_at(s, inputs, rdir, ldir, "b")) {
      return 1;
    }
    t0 = Clock::now();
    auto work = association::read_compute_work_files(s);
    if (!work) return 1;
    split.reading = seconds_since(t0);
    common::set_case_flags(work->samples);
    association::set_self_sources(work->samples);
    t0 = Clock::now();
    auto p = association::build_model_planes(work->genotypes, work->samples, work->markers, chromosomes);
    if (!p) return 1;
    work->genotypes = {};
    split.planes = seconds_since(t0);
    if (!bench::time_rank_counting(split, s, association::kModelSuffix, work->table, static_cast<std::size_t>(m), [&] {
          return association::model_engine(*p, work->samples, GenotypeModel::Trend, s.min_cell_count);
        })) {
      return 1;
    }
  }
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  common::free_chromosome_table(chromosomes);
  const double packed_mb = (12.0 + static_cast<double>(st.genotypes.data.size())) / 1e6;
  const double table_mb = 4.0 * static_cast<double>(st.table.donors.size()) / 1e6;
  const double blocks[2] = {table_mb, table_mb / 8};
  std::printf("trend run: packed genotype file %.1f MB, permutation table %.1f MB (a rank of 8 needs %.1f MB of it)\n",
              packed_mb, table_mb, table_mb / 8);
  bench::print_whole_runs("trend run: ", *f, static_cast<double>(r) * m, packed_mb, blocks);
  bench::print_split("trend run: ", split, *f);
  return 0;
}
