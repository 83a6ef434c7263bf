// The allelic engines and allelictest on a generated study (default 2000
// samples x 20000 markers x 10000 permutations): marker-permutations per
// second of the bit-plane kernel (on the first 2000 permutations) beside the
// popcount limit of one core and the per-sample engine; the whole run
// (compute + merge) on 1 and 8 processes with its ratio, the merge's share,
// the time split of one rank, the peak memory of a rank; and the merge run
// on a large study (default 4000 x 100000).
//   allelic_bench [samples] [markers] [permutations] [excluded samples per mille, default 10]
//                 [large samples] [large markers]
// Environment: GWAS_BIN_DIR (allelictest), GWAS_MPIRUN (the project's wrapper),
// GWAS_BENCH_ENGINES_ONLY (kernel only), GWAS_BENCH_SKIP_LARGE (no large
// merge), GWAS_BENCH_KEEP (keep the work files).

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

#include "association/allelic.h"
#include "association/allelic_perm.h"
#include "association/allelic_program.h"
#include "association/run_protocol.h"
#include "bench/kernel_share.h"
#include "bench/study.h"
#include "bench/whole_run.h"
#include "bench/work_files.h"
#include "common/chromosomes.h"
#include "common/random.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;
using namespace gwas;
using bench::Clock;

using bench::env_or;
using bench::seconds_since;
using bench::Study;

const bench::WorkInputs kInputs = {"bmap", "samples", "sped", "perm"};
const std::vector<std::string> kFiles = {".bmap.dat", ".samples.dat", ".sped.dat", ".perm.dat"};

// Some excluded samples, half male, 40% cases; markers on 1-22 with every
// twentieth on X; 1% missing genotypes.
Study make_study(int32_t n, int32_t m, int32_t r, uint32_t excluded_per_mille) {
  return bench::make_case_control_study(n, m, r, excluded_per_mille, 0x2545F4914F6CDD1Dull);
}

// The compute run's counting (step 7) of the first `rows` rows:
// marker-permutations per second, best of `passes`.
bench::Rate counting_rate(const association::AllelicBitPlanes& planes, const std::vector<common::SampleRecord>& samples,
                          const association::PermutationTable& table, int32_t rows, int passes, bool tiled = true) {
  association::MarkerStatistics engine = association::allelic_engine(planes, samples);
  if (!tiled) {
    // The counting as it was before tiles: batches of whole passes over
    // every marker, the statistics of each permutation counted afterwards.
    engine.tile = nullptr;
    engine.batch = association::kAllelicBatch;
  }
  return bench::engine_counting_rate(engine, table, rows, passes);
}

// Plane bits the engine ANDs and counts per marker-permutation: the case
// masks (males and females apart on X) against the planes it reads.
double bits_per_marker_permutation(const association::AllelicBitPlanes& p) {
  double bits = 0.0;
  for (int64_t j = 0; j < p.markers; ++j) {
    const std::size_t ju = static_cast<std::size_t>(j);
    const bool diploid = p.kind[ju] == association::AllelicBitPlanes::kDiploid;
    const double planes = diploid && p.complete[ju] != 0 ? 2.0 : 3.0;
    bits += planes * (p.kind[ju] == association::AllelicBitPlanes::kX ? 2.0 : 1.0) * 64.0 * p.words;
  }
  return bits / static_cast<double>(p.markers);
}

// The compute run's counting on the example generator's studies as the
// demo prepares them (2,000 x 20,000, and 4,000 x 100,000 when bench/run
// asks for the large study), alone and as eight ranks at once.
void example_study_shares(const common::ChromosomeTable& chromosomes) {
  bench::for_each_example_case_control_study([&](long persons, long markers, const Study& st) {
    const auto planes = association::build_allelic_planes(st.genotypes, st.samples, st.markers, chromosomes);
    if (!planes) return;
    const int32_t rows = std::min(st.table.rows, 1024);
    const double limit = bench::popcount_limit_bits(*planes);
    const bench::Rate alone = counting_rate(*planes, st.samples, st.table, rows, 3);
    const auto at_once = bench::rates_at_once(8, [&]() -> std::function<bench::Rate()> {
      auto own = std::make_shared<association::AllelicBitPlanes>(*planes);
      return [own, &st, rows] { return counting_rate(*own, st.samples, st.table, rows, 1); };
    });
    const std::string name = "example study " + std::to_string(persons) + " x " + std::to_string(markers) + " (" +
                             std::to_string(st.samples.size()) + " x " + std::to_string(st.markers.size()) +
                             " kept): allelic";
    bench::print_kernel_shares(name.c_str(), bits_per_marker_permutation(*planes), limit, alone, at_once, 8, 0.70);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int32_t r = argc > 3 ? std::atoi(argv[3]) : 10000;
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
  const int32_t kernel_r = std::min(r, 2000);
  double checksum = 0.0;
  double fast_seconds = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    t0 = Clock::now();
    for (int32_t k = 0; k < kernel_r; k += batch) {
      const int32_t b = std::min(batch, kernel_r - k);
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
  const double fast_rate = static_cast<double>(m) * kernel_r / fast_seconds;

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

  // Popcount limit of one core from cache: one marker's planes against
  // eight masks, over and over.
  {
    const uint64_t* eight[8];
    for (int q = 0; q < 8; ++q) eight[q] = masks[0].cases.data();
    association::PlaneCounts tallies[8];
    int64_t sink = 0;
    const int64_t reps = 400000;
    t0 = Clock::now();
    for (int64_t rep = 0; rep < reps; ++rep) {
      const int64_t j = rep & 15;
      association::tally_planes(planes->hom1(j), planes->het(j), planes->hom2(j), planes->words, eight, 8, true,
                                tallies);
      sink += tallies[7].hom2;
    }
    const double limit_bits = static_cast<double>(reps) * 8 * 3 * planes->words * 64 / seconds_since(t0);
    const double kernel_bits = fast_rate * 3 * planes->words * 64;
    std::printf("popcount path: %s\n", association::plane_kernel_name());
    std::printf("popcount limit from cache: %.3e bits ANDed and counted/s per process (checksum %lld)\n", limit_bits,
                static_cast<long long>(sink % 1000));
    std::printf("kernel: %.3e bits ANDed and counted/s per process, %.0f%% of the limit\n", kernel_bits,
                100.0 * kernel_bits / limit_bits);
  }
  std::printf("kernel target 8e7 marker-permutations/s per process: %s\n", fast_rate >= 8e7 ? "met" : "missed");
  {
    // The compute run's counting, alone and as eight ranks at once, each
    // with planes of its own.
    const int32_t rows = std::min(r, 1024);
    const double limit = bench::popcount_limit_bits(*planes);
    const bench::Rate alone = counting_rate(*planes, st.samples, st.table, rows, 3);
    const auto at_once = bench::rates_at_once(8, [&]() -> std::function<bench::Rate()> {
      auto own = std::make_shared<association::AllelicBitPlanes>(*planes);
      return [own, &st, rows] { return counting_rate(*own, st.samples, st.table, rows, 1); };
    });
    const bench::Rate untiled = counting_rate(*planes, st.samples, st.table, rows, 3, false);
    const auto untiled_at_once = bench::rates_at_once(8, [&]() -> std::function<bench::Rate()> {
      auto own = std::make_shared<association::AllelicBitPlanes>(*planes);
      return [own, &st, rows] { return counting_rate(*own, st.samples, st.table, rows, 1, false); };
    });
    std::printf("compute-run counting, popcount limit from cache %.3e bits/s per process\n", limit);
    const double bits = bits_per_marker_permutation(*planes);
    bench::print_kernel_shares("allelic", bits, limit, alone, at_once, 8, 0.70);
    bench::print_kernel_shares("allelic untiled", bits, limit, untiled, untiled_at_once, 8, 0.70);
  }
  example_study_shares(chromosomes);

  if (std::getenv("GWAS_BENCH_ENGINES_ONLY") != nullptr) {
    common::free_chromosome_table(chromosomes);
    return 0;
  }
  char tmpl[] = "/tmp/allelic_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const std::string master = dir + "master/";
  fs::create_directories(master);
  Study tiny = make_study(64, 4, 8, 0);
  if (!bench::write_study_files(master + "b", st) || !bench::write_study_files(master + "t", tiny)) return 1;
  const std::string mpirun = env_or("GWAS_MPIRUN", GWAS_BENCH_MPIRUN);
  const std::string program = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/allelictest";
  const double packed_mb = static_cast<double>(st.genotypes.data.size()) / 1e6;
  const double table_mb = static_cast<double>(st.table.donors.size()) * 4 / 1e6;

  // Whole runs, best of two each: compute on 1 and 8 processes, then the merge.
  bench::WholeRun run;
  run.mpirun = mpirun;
  run.program = program;
  run.files = kFiles;
  run.compute_args = [](const std::string& rd, const std::string& ld, const std::string& id) {
    return bench::work_file_args(kInputs, rd, ld, id);
  };
  run.merge_args = [](const std::string& rd, const std::string& ld, const std::string& id) {
    return " --merge --id " + id + " --rdir " + rd + " --ldir " + ld;
  };
  run.table = ".assoc.csv";
  const auto whole = bench::time_whole_runs(run, dir, master);
  if (!whole) {
    std::printf("whole run failed\n");
    fs::remove_all(dir);
    common::free_chromosome_table(chromosomes);
    return 1;
  }
  const double run_blocks[2] = {table_mb, table_mb / 8};
  std::printf("packed genotypes %.1f MB, permutation table %.1f MB (a rank of 8 needs %.1f MB of it)\n", packed_mb,
              table_mb, table_mb / 8);
  bench::print_whole_runs("", *whole, static_cast<double>(r) * m, packed_mb, run_blocks);

  // The split of one rank of an 8-process run, in this process: reading,
  // planes, kernel (observed pass and the rank's block), count file.
  {
    bench::RankSplit split;
    common::RunSettings s{};
    (void)common::init_run_settings(s);
    const std::string rdir = dir + "split/", ldir = dir + "splitl/";
    if (!bench::link_run_files(master, rdir, ldir, "b", kFiles) || !bench::point_settings_at(s, kInputs, rdir, ldir, "b")) {
      return 1;
    }
    t0 = Clock::now();
    auto work = association::read_compute_work_files(s, 8, 0);
    if (!work) return 1;
    split.reading = seconds_since(t0);
    common::set_case_flags(work->samples);
    association::set_self_sources(work->samples);
    t0 = Clock::now();
    auto p = association::build_allelic_planes(work->genotypes, work->samples, work->markers, chromosomes);
    if (!p) return 1;
    work->genotypes = {};
    split.planes = seconds_since(t0);
    if (!bench::time_rank_counting(split, s, association::kAssocSuffix, work->table, static_cast<std::size_t>(m),
                                   [&] { return association::allelic_engine(*p, work->samples); })) {
      return 1;
    }
    bench::print_split("", split, *whole);
    fs::remove_all(rdir);
    fs::remove_all(ldir);
  }

  // allelictestperm: the same kernel on permutations each rank draws from
  // its seed, its counts in the binary rank files; the same study and
  // permutation count.
  if (std::getenv("GWAS_BENCH_SKIP_PERM") == nullptr) {
    const std::vector<uint32_t> seeds = {11, 12, 13, 14, 15, 16, 17, 18};
    if (!common::write_random_seeds(master + "b.rseed.dat", seeds) ||
        !common::write_random_seeds(master + "t.rseed.dat", seeds)) {
      return 1;
    }
    bench::WholeRun w;
    const bench::WorkInputs inputs = {"bmap", "samples", "sped"};
    w.mpirun = mpirun;
    w.program = env_or("GWAS_BIN_DIR", GWAS_BENCH_BIN_DIR) + "/allelictestperm";
    w.files = {".bmap.dat", ".samples.dat", ".sped.dat", ".rseed.dat"};
    w.compute_args = [r, &inputs](const std::string& rd, const std::string& ld, const std::string& id) {
      return bench::work_file_args(inputs, rd, ld, id, " --nperm " + std::to_string(id == "t" ? 8 : r));
    };
    w.merge_args = [](const std::string& rd, const std::string& ld, const std::string& id) {
      return " --merge --id " + id + " --rdir " + rd + " --ldir " + ld;
    };
    w.table = ".assoc.csv";
    const auto f = bench::time_whole_runs(w, dir, master);
    if (!f) {
      std::printf("allelictestperm: whole run failed\n");
      fs::remove_all(dir);
      return 1;
    }
    // Rank 0 of 8 in this process: reading, planes, the draws and the
    // kernel over its block, the binary count file.
    bench::RankSplit split;
    common::RunSettings s{};
    (void)common::init_run_settings(s);
    const std::string rdir = dir + "psplit/", ldir = dir + "psplitl/";
    if (!bench::link_run_files(master, rdir, ldir, "b", w.files) || !bench::point_settings_at(s, inputs, rdir, ldir, "b")) {
      return 1;
    }
    t0 = Clock::now();
    auto pm = common::read_marker_records(s);
    auto ps = common::read_sample_records(s);
    auto pg = common::read_sped_file(s);
    const auto pseeds = common::read_random_seeds(s);
    if (!pm || !ps || !pg || !pseeds) return 1;
    split.reading = seconds_since(t0);
    common::set_case_flags(*ps);
    association::set_self_sources(*ps);
    t0 = Clock::now();
    auto pp = association::build_allelic_planes(*pg, *ps, *pm, chromosomes);
    if (!pp) return 1;
    pg.reset();
    split.planes = seconds_since(t0);
    const association::PermutationBlock block = association::permutation_block(r, 8, 0);
    const std::size_t mu = static_cast<std::size_t>(m);
    std::vector<double> observed(mu), permuted(mu * static_cast<std::size_t>(batch));
    std::vector<int32_t> vectors(static_cast<std::size_t>(n) * static_cast<std::size_t>(batch));
    association::ExceedanceCounts counts(mu);
    double draws = 0.0;
    t0 = Clock::now();
    common::seed_random_generator(seeds[0]);
    association::build_allelic_masks(*pp, *ps, nullptr, masks[0]);
    association::allelic_statistics(*pp, std::span<const association::AllelicMasks>(masks.data(), 1), observed);
    for (int64_t k = block.start; k < block.end;) {
      const int64_t b = std::min<int64_t>(batch, block.end - k);
      const auto td = Clock::now();
      for (int64_t i = 0; i < b; ++i) {
        int32_t* v = vectors.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
        (void)common::random_permutation(v, n);
      }
      draws += seconds_since(td);
      for (int64_t i = 0; i < b; ++i) {
        association::build_allelic_masks(*pp, *ps, vectors.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(n),
                                         masks[static_cast<std::size_t>(i)]);
      }
      const std::span<double> block_stats(permuted.data(), mu * static_cast<std::size_t>(b));
      association::allelic_statistics(*pp, std::span<const association::AllelicMasks>(masks.data(), static_cast<std::size_t>(b)), block_stats);
      for (int64_t i = 0; i < b; ++i) {
        (void)association::update_exceedance_counts(block_stats.subspan(static_cast<std::size_t>(i) * mu, mu), observed, counts);
      }
      k += b;
    }
    split.kernel = seconds_since(t0);
    split.permutations = block.count();
    t0 = Clock::now();
    if (association::write_rank_counts_binary(s, 0, 8, block.count(), counts) == 0) return 1;
    split.count_file = seconds_since(t0);
    fs::remove_all(rdir);
    fs::remove_all(ldir);
    const double kernel_rate = static_cast<double>(block.count()) * m / split.kernel;
    std::printf("allelictestperm: kernel with the draws: %.3e marker-permutations/s per process (draws %.3f s of %.3f s)\n",
                kernel_rate, draws, split.kernel);
    std::fflush(stdout);
    // The shared lines, each prefixed with the program.
    const double blocks[2] = {0.0, 0.0};
    bench::print_whole_runs("allelictestperm: ", *f, static_cast<double>(r) * m, packed_mb, blocks);
    bench::print_split("allelictestperm: ", split, *f);
  }

  // The merge on a large study (4,000 x 100,000 by default), after an
  // 8-process compute run of a few permutations.
  if (std::getenv("GWAS_BENCH_SKIP_LARGE") == nullptr) {
    const int32_t big_n = argc > 5 ? std::atoi(argv[5]) : 4000;
    const int32_t big_m = argc > 6 ? std::atoi(argv[6]) : 100000;
    Study big = make_study(big_n, big_m, 16, excluded);
    const std::string bdir = dir + "big/", rdir = dir + "bigr/", ldir = dir + "bigl/";
    fs::create_directories(bdir);
    long kb = 0;
    int status = 0;
    if (!bench::write_study_files(bdir + "g", big) || !bench::link_run_files(bdir, rdir, ldir, "g", kFiles) ||
        (bench::run_ranks(mpirun, 8, program + bench::work_file_args(kInputs, rdir, ldir, "g"), dir + "rss", status, kb),
         status != 0)) {
      std::printf("large compute run failed (status %d)\n", status);
      fs::remove_all(dir);
      return 1;
    }
    const double big_merge =
        bench::run_ranks(mpirun, 1, program + " --merge --id g --rdir " + rdir + " --ldir " + ldir, dir + "rss", status, kb);
    if (status != 0 || !fs::exists(rdir + "g.assoc.csv")) {
      std::printf("large merge run failed (status %d)\n", status);
      fs::remove_all(dir);
      return 1;
    }
    // Its parts in this process: reading, counting, writing the rows.
    common::set_case_flags(big.samples);
    association::set_self_sources(big.samples);
    t0 = Clock::now();
    const auto counts = association::count_allelic_rows(big.genotypes, big.samples, big.markers, chromosomes);
    const double counting = seconds_since(t0);
    std::FILE* sink = std::tmpfile();
    const std::size_t bm = static_cast<std::size_t>(big_m);
    const std::vector<double> half(bm, 0.5);
    const std::vector<association::AdjustRecord> adjust(bm);
    t0 = Clock::now();
    if (counts && sink != nullptr) {
      (void)association::write_allelic_rows(sink, big.markers, *counts, half, half, 1.96, adjust,
                                             association::kAllelicMergeThreads);
    }
    const double writing = seconds_since(t0);
    if (sink != nullptr) std::fclose(sink);
    std::printf("merge of %d x %d: %.3f s wall (target <= 1 s), %.1f MB peak; counting %.3f s, writing rows %.3f s in process; the launch alone %.3f s\n",
                big_n, big_m, big_merge, static_cast<double>(kb) / 1e3, counting, writing, whole->startup[0]);
  }
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) {
    fs::remove_all(dir);
  } else {
    std::printf("work files kept in %s\n", dir.c_str());
  }
  common::free_chromosome_table(chromosomes);
  return 0;
}
