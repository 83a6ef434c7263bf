// Logistic pair fits per second per process of the tallied scan and of the
// direct n x p model (timed on a subset), their ratio, the share of pairs
// each hand-over takes, and the road of pairscanlogit (mode 1 on 1 and 8
// processes, then modes 2 and 3 with the peak memory of mode 2), on the
// example generator's case/control study as the demo prepares it (so the
// share of pairs replayed is the one users see).
//   logit_bench [persons] [markers] [scaling markers]
//   (defaults 2000, 1000 and 3000, before quality control)
// Environment: GWAS_BIN_DIR (pairscanlogit), GWAS_MPIRUN (the wrapper),
// GWAS_MAKE_STUDY and GWAS_BENCH_STUDIES (bench/study.h).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/pair_road.h"
#include "common/settings.h"
#include "pairscan/logistic_model.h"
#include "pairscan/logistic_scan.h"
#include "pairscan/pair_numbering.h"

namespace {

using namespace gwas;
using bench::Clock;

using bench::seconds_since;

std::optional<pairscan::PairScanData> study(long persons, long markers) {
  const auto p = bench::prepared_study(persons, markers, 7, "cc", 'i', 100);
  if (!p) return std::nullopt;
  return bench::load_pair_study(*p, 'i');
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int markers = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int scaling_markers = argc > 3 ? std::atoi(argv[3]) : 3000;
  common::RunSettings settings{};
  (void)common::init_run_settings(settings);
  const auto study_data = study(samples, markers);
  if (!study_data) {
    std::printf("the example study could not be prepared\n");
    return 1;
  }
  const auto& f = *study_data;
  const std::vector<uint8_t>& testable = f.testable;
  const int kept = static_cast<int>(f.markers.size());
  const int64_t pairs = pairscan::pair_count(kept);

  pairscan::LogisticPairScan scan;
  if (!pairscan::setup_logistic_pair_scan(scan, settings, f.samples, f.genotypes, kept)) return 1;
  // The best of three scans: the machine is shared, and the slowest runs
  // measure the neighbours.
  int64_t valid = 0;
  double fast_seconds = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    valid = 0;
    const auto t = Clock::now();
    pairscan::scan_logistic_pairs(scan, settings, f.samples, f.genotypes, testable, 0, pairs - 1,
                                  [&](int32_t, int32_t, double, double) { ++valid; });
    const double sec = seconds_since(t);
    if (rep == 0 || sec < fast_seconds) fast_seconds = sec;
  }
  const double fast_rate = static_cast<double>(pairs) / fast_seconds;
  const double replayed = static_cast<double>(scan.replays) / 3.0 / static_cast<double>(pairs);
  const double handed = static_cast<double>(scan.direct_fits) / 3.0 / static_cast<double>(pairs);

  // One pass under permuted outcomes (a mode-4 permutation) and one with
  // the sex column.
  auto permuted = f.samples;
  for (std::size_t s = 0; s < permuted.size(); ++s)
    permuted[s].source = static_cast<int64_t>((s * 7919 + 13) % permuted.size());
  auto t1 = Clock::now();
  pairscan::scan_logistic_pairs(scan, settings, permuted, f.genotypes, testable, 0, pairs - 1,
                                [](int32_t, int32_t, double, double) {});
  const double permuted_rate = static_cast<double>(pairs) / seconds_since(t1);
  common::RunSettings sex_settings = settings;
  sex_settings.sex_effect = 1;
  pairscan::LogisticPairScan sex_scan;
  if (!pairscan::setup_logistic_pair_scan(sex_scan, sex_settings, f.samples, f.genotypes, kept)) return 1;
  t1 = Clock::now();
  pairscan::scan_logistic_pairs(sex_scan, sex_settings, f.samples, f.genotypes, testable, 0, pairs - 1,
                                [](int32_t, int32_t, double, double) {});
  const double sex_rate = static_cast<double>(pairs) / seconds_since(t1);

  pairscan::LogisticModel model;
  model.design.p = 4;
  if (!pairscan::alloc_logistic_model(model, static_cast<int>(f.samples.size()))) return 1;
  const int64_t subset = std::min<int64_t>(pairs, 1000);
  const auto t0 = Clock::now();
  pairscan::scan_logistic_pairs_direct(model, settings, f.samples, f.genotypes, testable, 0, subset - 1,
                                       [](int32_t, int32_t, double, double) {});
  const double direct_rate = static_cast<double>(subset) / seconds_since(t0);

  std::printf("example study of %d persons x %d markers: %zu samples x %d markers kept, pairs %lld valid %lld\n",
              samples, markers, f.samples.size(), kept, static_cast<long long>(pairs), static_cast<long long>(valid));
  std::printf("class counter %s\n", pairscan::class_counter_name());
  std::printf("pairs replayed exactly through the direct model %.3f%% (selection level epi_alpha1 %.3g, near "
              "thresholds)\n",
              100.0 * replayed, settings.epi_alpha1);
  std::printf("pairs to the direct model %.3f%%\n", 100.0 * handed);
  std::printf("tallied pair fits per second per process %.4g (target 5e5)\n", fast_rate);
  std::printf("tallied pair fits per second per process, permuted outcomes %.4g\n", permuted_rate);
  std::printf("tallied pair fits per second per process, sex-effect %.4g\n", sex_rate);
  std::printf("direct pair fits per second per process %.4g (first %lld pairs)\n", direct_rate,
              static_cast<long long>(subset));
  std::printf("tallied / direct %.1f (target 100)\n", fast_rate / direct_rate);

  char tmpl[] = "/tmp/logit_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  const auto road_study = bench::prepared_study(samples, scaling_markers, 7, "cc", 'i', 100);
  if (!road_study) return 1;
  for (const char* sfx : {".bmap.dat", ".samples.dat", ".iped.dat"})
    std::filesystem::copy_file(road_study->base() + sfx, dir + "in" + sfx);
  const auto road_map = common::read_marker_records_file(dir + "in.bmap.dat");
  if (!road_map) return 1;
  const int road_markers = static_cast<int>(road_map->size());
  const bench::PairRoad road = bench::make_pair_road("pairscanlogit", dir, false);
  for (const char* sfx : {".bmap.dat", ".samples.dat", ".iped.dat"})
    std::filesystem::copy_file(dir + "in" + sfx, dir + "b" + sfx);
  // Rank 0's part of an 8-process mode 1, in this process: reading its
  // inputs, its slice of the pairs.
  bench::ScanParts parts;
  {
    auto t = Clock::now();
    const auto rd = bench::load_pair_study(*road_study, 'i');
    if (!rd) return 1;
    parts.reading = seconds_since(t);
    pairscan::LogisticPairScan road_scan;
    if (!pairscan::setup_logistic_pair_scan(road_scan, settings, rd->samples, rd->genotypes, road_markers)) return 1;
    const int64_t per = pairscan::pair_count(road_markers) / 8;
    t = Clock::now();
    pairscan::scan_logistic_pairs(road_scan, settings, rd->samples, rd->genotypes, rd->testable, 0, per - 1,
                                  [](int32_t, int32_t, double, double) {});
    parts.kernel = seconds_since(t);
  }
  const bool road_ok = bench::bench_pair_road(road, dir, road_markers, 1, parts);
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  if (!road_ok) return 1;
  return 0;
}
