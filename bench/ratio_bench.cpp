// Pairs per second per process of the odds-ratio contrast: the bit-plane
// kernel over every pair against the per-sample form on a subset (with
// the count of subset pairs whose z differ, which must be 0), and the
// batched kernel of mode 4 in pair-permutations per second; then the road
// of pairscanratio on the scaling markers (mode 1 on 1 and 8 processes,
// then modes 2 and 3 on the raw files, with the peak memory of mode 2).
//   ratio_bench [samples] [markers] [scaling markers]   (defaults 2000, 2000, 3000)
// Environment: GWAS_BIN_DIR (pairscanratio), GWAS_MPIRUN (the wrapper).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include <unistd.h>
#include <vector>

#include "bench/pair_road.h"
#include "common/random.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/ratio.h"
#include "tests/pairscan/pair_fixture.h"

namespace {

using namespace gwas;
using bench::Clock;

using bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int markers = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int scaling_markers = argc > 3 ? std::atoi(argv[3]) : 3000;
  pairscan::testing::FixtureShape shape;
  shape.samples = samples;
  shape.markers = markers;
  shape.degenerate_markers = false;
  shape.missing_rate = 0.01;
  std::vector<std::vector<int>> g;
  auto f = pairscan::testing::make_pair_fixture(shape, &g);
  pairscan::testing::make_case_control(f, g, shape);
  common::set_case_flags(f.samples);
  const auto sped = pairscan::testing::marker_major_genotypes(g);
  g.clear();
  const int64_t pairs = pairscan::pair_count(markers);
  const std::vector<uint8_t> testable(static_cast<std::size_t>(markers), 1);

  const auto t_setup = Clock::now();
  pairscan::RatioPairScan scan;
  if (!pairscan::setup_ratio_pair_scan(scan, sped, markers, samples)) return 1;
  const double setup_seconds = seconds_since(t_setup);
  pairscan::RatioMasks masks;
  pairscan::build_ratio_masks(scan, f.samples, nullptr, masks);

  // The best of three scans: the machine is shared.
  std::vector<double> z_of(static_cast<std::size_t>(pairs), -9.0);
  double fast_seconds = 0.0;
  int64_t valid = 0;
  for (int rep = 0; rep < 3; ++rep) {
    valid = 0;
    const auto t0 = Clock::now();
    pairscan::scan_ratio_pairs(scan, masks, testable, 0, pairs - 1, [&](int32_t i, int32_t j, double z, double) {
      z_of[static_cast<std::size_t>(pairscan::pair_number(i, j, markers))] = z;
      ++valid;
    });
    const double sec = seconds_since(t0);
    if (rep == 0 || sec < fast_seconds) fast_seconds = sec;
  }
  const double fast_rate = static_cast<double>(pairs) / fast_seconds;

  // The per-sample form on the first pairs, and the pairs whose z differ.
  const int64_t subset = std::min<int64_t>(pairs, 40000);
  int64_t differ = 0;
  const auto t1 = Clock::now();
  pairscan::PairIndex at = pairscan::pair_from_number(0, markers);
  for (int64_t c = 0; c < subset; ++c) {
    int ok = 0;
    const double z = pairscan::test_odds_ratio_contrast(at.first, sped.row(at.first), at.second, sped.row(at.second),
                                                        f.samples, samples, ok);
    if (z != z_of[static_cast<std::size_t>(c)]) ++differ;
    if (++at.second >= markers) {
      ++at.first;
      at.second = at.first + 1;
    }
  }
  const double reference_rate = static_cast<double>(subset) / seconds_since(t1);

  // Mode 4: batches of 8 permutations over every pair.
  constexpr int kBatch = 8;
  common::seed_random_generator(1);
  std::vector<pairscan::RatioMasks> batch(kBatch);
  std::vector<int32_t> perm(static_cast<std::size_t>(samples));
  for (auto& m : batch) {
    if (!common::random_permutation(perm.data(), samples)) return 1;
    pairscan::build_ratio_masks(scan, f.samples, perm.data(), m);
  }
  std::vector<pairscan::PairResult> kept(1);
  kept[0].first = 0;
  kept[0].second = 1;
  std::vector<double> largest, kept_z;
  const auto t2 = Clock::now();
  pairscan::permute_ratio_pairs(scan, batch, testable, kept, largest, kept_z);
  const double perm_rate = static_cast<double>(pairs) * kBatch / seconds_since(t2);

  std::printf("samples %d markers %d pairs %lld valid %lld plane setup %.3f s\n", samples, markers,
              static_cast<long long>(pairs), static_cast<long long>(valid), setup_seconds);
  std::printf("bit-plane pairs per second per process %.4g (target 2e7)\n", fast_rate);
  std::printf("per-sample pairs per second per process %.4g (first %lld pairs)\n", reference_rate,
              static_cast<long long>(subset));
  std::printf("bit-plane / per-sample %.1f (target 50)\n", fast_rate / reference_rate);
  std::printf("subset pairs whose z differ %lld of %lld\n", static_cast<long long>(differ),
              static_cast<long long>(subset));
  std::printf("mode-4 pair permutations per second per process %.4g (batches of %d)\n", perm_rate, kBatch);
  if (differ != 0) return 1;

  // The road on the scaling markers, from the files a user gives.
  char tmpl[] = "/tmp/ratio_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = std::string(tmpl) + "/";
  shape.markers = scaling_markers;
  std::vector<std::vector<int>> g2;
  auto f2 = pairscan::testing::make_pair_fixture(shape, &g2);
  pairscan::testing::make_case_control(f2, g2, shape);
  const auto sped2 = pairscan::testing::marker_major_genotypes(g2);
  if (!common::write_marker_records(dir + "b.bmap.dat", f2.markers) ||
      !common::write_sample_records(dir + "b.samples.dat", f2.samples) ||
      !common::write_packed_genotype_file(dir + "b.sped.dat", sped2)) {
    return 1;
  }
  const bench::PairRoad road = bench::make_pair_road("pairscanratio", dir, true);
  const bool road_ok = bench::bench_pair_road(road, dir, scaling_markers);
  if (std::getenv("GWAS_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  return road_ok ? 0 : 1;
}
