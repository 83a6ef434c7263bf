// Quantitative regression over permutations: the per-sample engine against
// the batched one on the same synthetic study, best of three each.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "association/quant.h"
#include "association/run_protocol.h"
#include "common/records.h"

int main() {
  using namespace gwas;
  constexpr int32_t kSamples = 4000, kMarkers = 1000, kRows = 32;
  std::mt19937 rng(4242u);
  std::vector<common::SampleRecord> samples(kSamples);
  for (int32_t i = 0; i < kSamples; ++i) {
    auto& r = samples[static_cast<std::size_t>(i)];
    r = {};
    r.missing = rng() % 20 == 0 ? 1 : 0;
    r.phenotype = static_cast<double>(rng() % 10000) / 100.0;
    r.source = i;
  }
  common::PackedGenotypeMatrix g = common::make_packed_matrix(kMarkers, kSamples);
  for (auto& b : g.data) b = static_cast<uint8_t>(rng());
  std::vector<int32_t> donors;
  for (int32_t k = 0; k < kRows; ++k) {
    std::vector<int32_t> row(kSamples);
    for (int32_t i = 0; i < kSamples; ++i) row[static_cast<std::size_t>(i)] = i;
    std::shuffle(row.begin(), row.end(), rng);
    donors.insert(donors.end(), row.begin(), row.end());
  }
  std::vector<const int32_t*> rows;
  for (int32_t k = 0; k < kRows; ++k) rows.push_back(donors.data() + static_cast<std::ptrdiff_t>(k) * kSamples);

  std::vector<common::SampleRecord> own = samples;
  const association::MarkerStatistics per_sample =
      association::per_sample_statistics(own, kMarkers, [&](int32_t j, association::AdjustRecord* adjust) {
        return association::test_quantitative_regression(g.row(j), own.data(), kSamples, nullptr, nullptr, 0.0, 0.0,
                                                         adjust);
      });
  const association::MarkerStatistics batched = association::quantitative_statistics(g, samples, kMarkers);
  std::vector<double> stats(static_cast<std::size_t>(kMarkers) * kRows);
  auto best_of_three = [&](const association::MarkerStatistics& engine) {
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int32_t k = 0; k < kRows; k += engine.batch) {
        const int32_t n = std::min(engine.batch, kRows - k);
        engine.permuted(std::span<const int32_t* const>(rows.data() + k, static_cast<std::size_t>(n)),
                        std::span<double>(stats).subspan(static_cast<std::size_t>(k) * kMarkers,
                                                         static_cast<std::size_t>(n) * kMarkers));
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  const double a = best_of_three(per_sample);
  const double b = best_of_three(batched);
  const double cells = static_cast<double>(kSamples) * kMarkers * kRows;
  std::printf("quant per-sample engine: %.3f s, %.1f M sample-tests/s\n", a, cells / a / 1e6);
  std::printf("quant batched engine: %.3f s, %.1f M sample-tests/s\n", b, cells / b / 1e6);
  std::printf("quant batched speed-up: %.2f\n", a / b);
  return 0;
}
