// Pair fits per second per process of the tallied scan and of the direct
// n x p model (timed on a subset), their ratio; the road of pairscanlinear
// (mode 1 on 1 and 8 processes, then modes 2 and 3) on the scaling markers;
// then mode 2 on 4.5 million generated raw pairs of 3000 markers and mode 3.
//   pairscan_bench [samples] [markers] [scaling markers]
//   (defaults 2000, 1000 and 3000)
//   pairscan_bench selection [markers]   (the selection step alone)
// Environment: GWAS_BIN_DIR (pairscanlinear), GWAS_MPIRUN (the wrapper).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <random>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/pair_road.h"
#include "common/distributions.h"
#include "common/files.h"
#include "common/frame.h"
#include "common/random.h"
#include "common/settings.h"
#include "pairscan/bit_planes.h"
#include "pairscan/driver.h"
#include "pairscan/linear_model.h"
#include "pairscan/linear_scan.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/pair_results.h"
#include "tests/pairscan/pair_fixture.h"

namespace {

using namespace gwas;
using bench::Clock;

using bench::seconds_since;

pairscan::testing::PairFixture fixture(int samples, int markers) {
  pairscan::testing::FixtureShape shape;
  shape.samples = samples;
  shape.markers = markers;
  shape.degenerate_markers = false;
  return pairscan::testing::make_pair_fixture(shape);
}

// Mode 2 on the raw files of an 8-rank scan of `markers` markers (every
// pair valid, |z| of a standard normal), then mode 3: wall times, peak
// memory of mode 2 against the raw files' size; the writing rate of the
// raw files and mode 2's intake in process; and the adjustment of the kept
// pairs against the adjustment over all records, in process.
int bench_selection(int markers) {
  const char* bin = std::getenv("GWAS_BIN_DIR");
  const char* mpirun = std::getenv("GWAS_MPIRUN");
  if (bin == nullptr || mpirun == nullptr) return 1;
  char tmpl[] = "/tmp/pairscan_select_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  std::filesystem::create_directories(dir + "shared");
  std::filesystem::create_directories(dir + "local");
  common::RunSettings s{};
  (void)common::init_run_settings(s);
  (void)common::set_text_field(s.id, "b");
  (void)common::set_text_field(s.ldir, dir + "local/");
  (void)common::set_text_field(s.rdir, dir + "shared/");
  const auto f = fixture(2, markers);
  if (!common::write_marker_records(dir + "shared/b.bmap.dat", f.markers)) return 1;
  constexpr int kProcs = 8;
  std::mt19937_64 rng(9);
  std::normal_distribution<double> normal;
  std::vector<double> all_z;
  std::vector<std::vector<pairscan::RawPairResult>> rank_records(kProcs);
  double raw_bytes = 0;
  for (int r = 0; r < kProcs; ++r) {
    const pairscan::WorkSlice slice = pairscan::pair_slice(markers, kProcs, r);
    pairscan::for_each_numbered_pair(markers, slice.first, slice.last, [&](int32_t i, int32_t j) {
      const double z = std::fabs(normal(rng));
      rank_records[static_cast<std::size_t>(r)].push_back({i, j, z, normal(rng)});
      all_z.push_back(z);
    });
    raw_bytes += 8.0 + 24.0 * static_cast<double>(rank_records[static_cast<std::size_t>(r)].size());
  }
  // The rank files, written as mode 1 writes them; seconds without the
  // pauses of the moves (their draws are known from the seed).
  auto write_rank_files = [&]() {
    common::seed_random_generator(21);
    double pauses = 0.0;
    for (int r = 0; r < kProcs; ++r) pauses += common::transfer_pause_ms(common::next_random_u32()) / 1000.0;
    common::seed_random_generator(21);
    const auto t = Clock::now();
    for (int r = 0; r < kProcs; ++r)
      if (!pairscan::write_raw_pair_file(kProcs, r, rank_records[static_cast<std::size_t>(r)], s)) return -1.0;
    return seconds_since(t) - pauses;
  };
  const double write_seconds = write_rank_files();
  if (write_seconds < 0) return 1;
  const std::string common_args = " --id b --ldir " + dir + "local/ --rdir " + dir + "shared/ --bmap " + dir +
                                  "shared/b.bmap.dat --epi_alpha1 0.01";
  long kb[4] = {0, 0, 0, 0};
  auto timed = [&](int mode) {
    int rc = 0;
    const double t = bench::run_ranks(mpirun, 1, std::string(bin) + "/pairscanlinear --mode " + std::to_string(mode) +
                                                     common_args,
                                      dir + "rss", rc, kb[mode]);
    return rc == 0 ? t : -1.0;
  };
  // The wrapper alone, to take its start-up out of the figures.
  const auto t_empty = Clock::now();
  (void)std::system((std::string(mpirun) + " -np 1 true >/dev/null 2>&1").c_str());
  const double launch = seconds_since(t_empty);
  const double mode2 = timed(2);
  const double peak = static_cast<double>(kb[2]) * 1e3;
  const double mode3 = timed(3);
  const bool published = std::filesystem::exists(dir + "shared/b.fepi.csv");
  // Mode 2 once more, in this process, on the same files: its intake
  // without the launch and without the pause of its one move.
  double intake = -1.0;
  if (published && common::write_marker_records(dir + "shared/b.bmap.dat", f.markers) && write_rank_files() >= 0) {
    common::ProgramContext ctx;
    ctx.settings = s;
    (void)common::set_text_field(ctx.settings.bmap, dir + "shared/b.bmap.dat");
    common::seed_random_generator(22);
    const double pause = common::transfer_pause_ms(common::next_random_u32()) / 1000.0;
    common::seed_random_generator(22);
    pairscan::PairScanOptions options;
    options.mode = 2;
    const auto t = Clock::now();
    if (pairscan::run_pair_scan_linear(ctx, options) == 0)
      intake = static_cast<double>(all_z.size()) / (seconds_since(t) - pause);
  }
  // The deletion of the raw files alone, on files written the same way: a
  // floor of the step that no reading or adjustment can lower.
  double deletion = -1.0;
  if (intake >= 0 && write_rank_files() >= 0) {
    const auto t = Clock::now();
    pairscan::delete_work_files(s, 2, kProcs, false);
    deletion = seconds_since(t);
  }
  std::filesystem::remove_all(dir);
  if (mode2 < 0 || mode3 < 0 || !published || intake < 0) {
    std::printf("mode 2 or 3 run failed\n");
    return 1;
  }
  std::printf("mode 1 raw writing of the %d rank files %.2f GB/s per process (target >= 1), with the durable moves "
              "but without their pauses\n",
              kProcs, raw_bytes / 1e9 / write_seconds);
  std::printf("mode 2 in process: intake %.3g pairs/s (target >= 3e7), without the launch and the pause\n", intake);
  if (deletion > 0)
    std::printf("mode 2's deletion of its %.0f MB of raw files alone: %.3f s, a ceiling of %.3g pairs/s\n",
                raw_bytes / 1e6, deletion, static_cast<double>(all_z.size()) / deletion);
  std::printf("mode 2 on %zu raw pairs (%d ranks, %.0f MB): %.3f s wall, %.3f s without the launcher's %.3f s\n",
              all_z.size(), kProcs, raw_bytes / 1e6, mode2, mode2 - launch, launch);
  std::printf("mode 2 peak memory %.0f MB, %.2f x its raw files\n", peak / 1e6, peak / raw_bytes);
  std::printf("mode 3 %.3f s wall\n", mode3);

  // In process: the kept pairs' adjustment against the one over all.
  const double zcrit = 2.5758293035489004;
  std::vector<pairscan::PairResult> every(all_z.size()), kept_pairs;
  const auto t1 = Clock::now();
  for (std::size_t k = 0; k < all_z.size(); ++k) {
    every[k].z = all_z[k];
    every[k].p = common::chi_square_p_value(all_z[k] * all_z[k], 1.0);
  }
  if (!pairscan::adjust_pair_pvalues(every)) return 1;
  const double over_all = seconds_since(t1);
  const auto t2 = Clock::now();
  for (double z : all_z)
    if (z >= zcrit) {
      pairscan::PairResult r;
      r.z = z;
      kept_pairs.push_back(r);
    }
  std::vector<double> statistics = all_z;
  if (!pairscan::adjust_kept_pair_pvalues(statistics, kept_pairs, pairscan::chi_square_rule())) return 1;
  const double kept_only = seconds_since(t2);
  std::printf("adjustment of %zu records: over all with exact p-values %.3f s, kept pairs only %.3f s, ratio %.1f\n",
              all_z.size(), over_all, kept_only, over_all / kept_only);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "pairscan_bench selection [markers]" times the selection step alone.
  if (argc > 1 && std::string(argv[1]) == "selection") return bench_selection(argc > 2 ? std::atoi(argv[2]) : 3000);
  const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int markers = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int scaling_markers = argc > 3 ? std::atoi(argv[3]) : 3000;
  common::RunSettings settings{};
  (void)common::init_run_settings(settings);
  const auto f = fixture(samples, markers);
  const std::vector<uint8_t> testable(static_cast<std::size_t>(markers), 1);
  const int64_t pairs = pairscan::pair_count(markers);

  pairscan::LinearPairScan scan;
  if (!pairscan::setup_linear_pair_scan(scan, settings, f.samples, f.genotypes, markers)) return 1;
  // The best of three scans: the machine is shared, and the slowest runs
  // measure the neighbours.
  int64_t valid = 0;
  double fast_seconds = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    valid = 0;
    const auto t = Clock::now();
    pairscan::scan_linear_pairs(scan, settings, f.samples, f.genotypes, testable, 0, pairs - 1,
                                [&](int32_t, int32_t, double, double) { ++valid; });
    const double sec = seconds_since(t);
    if (rep == 0 || sec < fast_seconds) fast_seconds = sec;
  }
  const double fast_rate = static_cast<double>(pairs) / fast_seconds;
  auto t0 = Clock::now();

  pairscan::LinearModel model;
  pairscan::init_linear_model(model);
  model.design.p = 4;
  if (!pairscan::alloc_linear_model(model, samples)) return 1;
  const int64_t subset = std::min<int64_t>(pairs, 3000);
  t0 = Clock::now();
  pairscan::scan_linear_pairs_direct(model, settings, f.samples, f.genotypes, testable, 0, subset - 1,
                                     [](int32_t, int32_t, double, double) {});
  const double direct_rate = static_cast<double>(subset) / seconds_since(t0);

  std::printf("samples %d markers %d pairs %lld valid %lld fallbacks %lld\n", samples, markers,
              static_cast<long long>(pairs), static_cast<long long>(valid), static_cast<long long>(scan.fallbacks / 3));
  std::printf("class counter %s\n", pairscan::class_counter_name());
  std::printf("tallied pair fits per second per process %.4g (target 3e6)\n", fast_rate);
  std::printf("direct pair fits per second per process %.4g (first %lld pairs)\n", direct_rate,
              static_cast<long long>(subset));
  std::printf("tallied / direct %.1f\n", fast_rate / direct_rate);

  char tmpl[] = "/tmp/pairscan_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const auto g = fixture(samples, scaling_markers);
  if (!common::write_marker_records(dir + "in.bmap.dat", g.markers) ||
      !common::write_sample_records(dir + "in.samples.dat", g.samples) ||
      !common::write_packed_genotype_file(dir + "in.iped.dat", g.genotypes))
    return 1;
  const bench::PairRoad road = bench::make_pair_road("pairscanlinear", dir, false);
  for (const char* sfx : {".bmap.dat", ".samples.dat", ".iped.dat"})
    std::filesystem::copy_file(dir + "in" + sfx, dir + "b" + sfx);
  const bool road_ok = bench::bench_pair_road(road, dir, scaling_markers);
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  if (!road_ok) return 1;
  return bench_selection(3000);
}
