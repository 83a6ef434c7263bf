#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <tuple>

#include "common/random.h"
#include "common/settings.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/ratio.h"
#include "pairscan/ratio_program.h"
#include "tests/pairscan/pair_fixture.h"

namespace gwas::pairscan {
namespace {

// Two-marker rows from allele-1 counts (-1 missing), one sample a column.
struct TwoMarkers {
  common::PackedGenotypeMatrix rows;
  std::vector<SampleRecord> samples;
  TwoMarkers(const std::vector<std::array<int, 2>>& g, const std::vector<int>& is_case,
             const std::vector<int>& excluded) {
    const int n = static_cast<int>(g.size());
    rows = common::make_packed_matrix(2, n);
    for (int s = 0; s < n; ++s) {
      for (int k = 0; k < 2; ++k) common::set_packed_genotype(rows.row(k), s, testing::packed_of(g[s][k]));
      SampleRecord r{};
      r.missing = static_cast<uint8_t>(excluded[s]);
      r.phenotype = is_case[s] ? 2.0 : 1.0;
      r.source = s;
      samples.push_back(r);
    }
    common::set_case_flags(samples);
  }
  double test(int& valid, RatioCells* cells) const {
    return test_odds_ratio_contrast(0, rows.row(0), 1, rows.row(1), samples, static_cast<int64_t>(samples.size()),
                                    valid, cells);
  }
};

TEST(OddsRatioContrast, HandCountedPair) {
  // Cases: (2,2) adds 4 to AA; (1,1) 1 to each cell; (2,1) 2 to AA and AB.
  // Controls: (0,0) 4 to BB; (1,2) 2 to AA and BA; (0,1) 2 to BA and BB;
  // (2,0) 4 to AB. A sample missing at one marker and an excluded one
  // count nowhere.
  const TwoMarkers t({{2, 2}, {1, 1}, {2, 1}, {0, 0}, {1, 2}, {0, 1}, {2, 0}, {1, -1}, {2, 2}},
                     {1, 1, 1, 0, 0, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1});
  int valid = -1;
  RatioCells cells;
  const double z = t.test(valid, &cells);
  EXPECT_EQ(std::vector<int64_t>(cells.cases, cells.cases + 4), (std::vector<int64_t>{7, 1, 3, 1}));
  EXPECT_EQ(std::vector<int64_t>(cells.controls, cells.controls + 4), (std::vector<int64_t>{2, 4, 4, 6}));
  const double l_cases = std::log(7.0 / 3.0);
  const double l_controls = std::log(12.0 / 16.0);
  const double se = std::sqrt(1 / 7.0 + 1 + 1 / 3.0 + 1 + 1 / 2.0 + 1 / 4.0 + 1 / 4.0 + 1 / 6.0);
  EXPECT_EQ(valid, 1);
  EXPECT_NEAR(z, std::fabs(l_cases - l_controls) / se, 1e-14);
}

TEST(OddsRatioContrast, EmptyCellsAndHeterozygousGroups) {
  int valid = -1;
  // Markers in perfect agreement among the cases: BA = AB = 0 there.
  const TwoMarkers agree({{2, 2}, {0, 0}, {2, 2}, {2, 1}, {1, 0}, {0, 2}, {1, 1}}, {1, 1, 1, 0, 0, 0, 0},
                         {0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(agree.test(valid, nullptr), -9.0);
  EXPECT_EQ(valid, 0);
  // Every case heterozygous at both markers: four equal cells, L = 0.
  const TwoMarkers het({{1, 1}, {1, 1}, {1, 1}, {2, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 2}}, {1, 1, 1, 0, 0, 0, 0, 0},
                       {0, 0, 0, 0, 0, 0, 0, 0});
  RatioCells cells;
  const double z = het.test(valid, &cells);
  EXPECT_EQ(std::vector<int64_t>(cells.cases, cells.cases + 4), (std::vector<int64_t>{3, 3, 3, 3}));
  const int64_t* c = cells.controls;
  double sum = 4 / 3.0;
  for (int k = 0; k < 4; ++k) sum += 1.0 / static_cast<double>(c[k]);
  const double l_controls = std::log(static_cast<double>(c[3] * c[0]) / static_cast<double>(c[1] * c[2]));
  EXPECT_EQ(valid, 1);
  EXPECT_NEAR(z, std::fabs(0.0 - l_controls) / std::sqrt(sum), 1e-14);
}

// Every product kernel against a count bit by bit, on group runs long
// enough for the vector kernels' byte counters to fill and with tails past
// whole vectors; mostly two copies, and every sample two copies at both
// markers, where the bytes fill fastest.
TEST(OddsRatioContrast, ProductKernelsCountSumA1A2) {
  common::seed_random_generator(9);
  for (const auto& [words0, words1, full] :
       std::vector<std::tuple<int, int, bool>>{{64, 64, true}, {64, 64, false}, {37, 21, false}, {0, 5, false}}) {
    const auto words = static_cast<std::size_t>(words0 + words1);
    std::vector<uint64_t> x1(words), d1(words), x2(words), d2(words);
    for (std::size_t w = 0; w < words; ++w) {
      const uint64_t r[4] = {common::next_random_u32(), common::next_random_u32(), common::next_random_u32(),
                             common::next_random_u32()};
      // d within x; most samples with two copies.
      x1[w] = ~(r[0] & r[1] & 0xffffull);
      d1[w] = x1[w] & ~(r[2] & 0xfffull);
      x2[w] = ~(r[3] << 32);
      d2[w] = x2[w] & ~(r[1] << 7);
      if (full) x1[w] = d1[w] = x2[w] = d2[w] = ~uint64_t{0};
    }
    int64_t expected[2] = {0, 0};
    for (std::size_t w = 0; w < words; ++w)
      for (int b = 0; b < 64; ++b) {
        const auto a = [&](const std::vector<uint64_t>& x, const std::vector<uint64_t>& d) {
          return static_cast<int64_t>((x[w] >> b & 1) + (d[w] >> b & 1));
        };
        expected[w < static_cast<std::size_t>(words0) ? 0 : 1] += a(x1, d1) * a(x2, d2);
      }
    for (const RatioProductKernel kernel : ratio_product_kernels()) {
      int64_t aa[2] = {-1, -1};
      kernel(x1.data(), d1.data(), x2.data(), d2.data(), words0, words1, aa);
      EXPECT_EQ(aa[0], expected[0]) << words0 << "," << words1;
      EXPECT_EQ(aa[1], expected[1]) << words0 << "," << words1;
    }
  }
}

// The kernel against the per-sample form on every pair of a study with
// missing genotypes and excluded samples, unpermuted and permuted: equal
// cells, so equal z, bit for bit; and 4 per complete sample in each group.
// Planes are padded to whole 512-bit vectors: 333 samples leave the last
// two words of the vector empty, 1000 put samples in the last padded word.
TEST(OddsRatioContrast, BitPlaneKernelCountsAsThePerSampleForm) {
  for (int sample_count : {333, 1000}) {
    SCOPED_TRACE(sample_count);
    testing::FixtureShape shape;
    shape.samples = sample_count;
    shape.markers = 14;
    shape.missing_rate = 0.05;
    shape.excluded_rate = 0.1;
    std::vector<std::vector<int>> g;
    auto f = testing::make_pair_fixture(shape, &g);
    testing::make_case_control(f, g, shape);
    common::set_case_flags(f.samples);
    const auto sped = testing::marker_major_genotypes(g);
    RatioPairScan scan;
    ASSERT_EQ(setup_ratio_pair_scan(scan, sped, shape.markers, shape.samples), 1);

    std::vector<int32_t> perm(static_cast<std::size_t>(shape.samples));
    std::iota(perm.begin(), perm.end(), 0);
    common::seed_random_generator(5);
    std::vector<int32_t> shuffled = perm;
    ASSERT_EQ(common::random_permutation(shuffled.data(), shape.samples), 1);
    int own_excluded_counted = 0;
    for (const auto& p : {perm, shuffled}) {
      std::vector<SampleRecord> samples = f.samples;
      for (std::size_t k = 0; k < samples.size(); ++k) samples[k].source = p[k];
      RatioMasks masks;
      build_ratio_masks(scan, samples, nullptr, masks);
      RatioMasks from_perm;
      build_ratio_masks(scan, f.samples, p.data(), from_perm);
      EXPECT_EQ(masks.cases, from_perm.cases);
      EXPECT_EQ(masks.controls, from_perm.controls);
      for (std::size_t k = 0; k < samples.size(); ++k)
        if (samples[k].missing && !samples[static_cast<std::size_t>(p[k])].missing) ++own_excluded_counted;
      std::vector<RawPairResult> fast;
      std::vector<uint8_t> testable(static_cast<std::size_t>(shape.markers), 1);
      using Record = std::tuple<int32_t, int32_t, double, double>;
      const auto scan_with = [&](RatioProductKernel counter, int64_t first, int64_t last) {
        std::vector<Record> out;
        scan_ratio_pairs(
            scan, masks, testable, first, last,
            [&](int32_t i, int32_t j, double z, double c) { out.emplace_back(i, j, z, c); }, counter);
        return out;
      };
      for (const auto& [i, j, z, c] : scan_with(nullptr, 0, pair_count(shape.markers) - 1))
        fast.push_back({i, j, z, c});
      // Every product kernel, and ranges that start and end inside a row, as a
      // rank's slice does: the same records as the whole scan's.
      for (const RatioProductKernel counter : ratio_product_kernels()) {
        const int64_t first = pair_number(3, 9, shape.markers), last = pair_number(10, 12, shape.markers);
        std::vector<Record> whole, slice;
        for (const RawPairResult& r : fast) {
          whole.emplace_back(r.first, r.second, r.z, r.coefficient);
          const int64_t c = pair_number(r.first, r.second, shape.markers);
          if (c >= first && c <= last) slice.push_back(whole.back());
        }
        EXPECT_EQ(scan_with(counter, 0, pair_count(shape.markers) - 1), whole);
        EXPECT_EQ(scan_with(counter, first, last), slice);
      }
      std::size_t at = 0;
      int invalid = 0;
      for (int32_t i = 0; i < shape.markers; ++i)
        for (int32_t j = i + 1; j < shape.markers; ++j) {
          int valid = -1;
          RatioCells ref;
          const double z =
              test_odds_ratio_contrast(i, sped.row(i), j, sped.row(j), samples, shape.samples, valid, &ref);
          const RatioCells cells = count_ratio_cells(scan, masks, i, j);
          EXPECT_EQ(std::vector<int64_t>(cells.cases, cells.cases + 4), std::vector<int64_t>(ref.cases, ref.cases + 4));
          EXPECT_EQ(std::vector<int64_t>(cells.controls, cells.controls + 4),
                    std::vector<int64_t>(ref.controls, ref.controls + 4));
          int64_t complete[2] = {0, 0};
          for (int s = 0; s < shape.samples; ++s) {
            const SampleRecord& d = samples[static_cast<std::size_t>(samples[static_cast<std::size_t>(s)].source)];
            if (!d.missing && g[static_cast<std::size_t>(i)][static_cast<std::size_t>(s)] >= 0 &&
                g[static_cast<std::size_t>(j)][static_cast<std::size_t>(s)] >= 0)
              ++complete[d.is_case ? 0 : 1];
          }
          EXPECT_EQ(std::accumulate(ref.cases, ref.cases + 4, int64_t{0}), 4 * complete[0]);
          EXPECT_EQ(std::accumulate(ref.controls, ref.controls + 4, int64_t{0}), 4 * complete[1]);
          if (!valid) {
            ++invalid;
            continue;
          }
          ASSERT_LT(at, fast.size());
          EXPECT_EQ(fast[at].first, i);
          EXPECT_EQ(fast[at].second, j);
          EXPECT_EQ(fast[at].z, z) << i << "," << j;
          ++at;
        }
      EXPECT_EQ(at, fast.size());
      EXPECT_GT(invalid, 0);  // the monomorphic marker's pairs
    }
    // The permutation moved excluded flags onto non-excluded receivers and
    // back: both directions were exercised.
    EXPECT_GT(own_excluded_counted, 0);

    // The batch kernel gives each entry the largest z and the kept pairs' z.
    std::vector<RatioMasks> batch(2);
    build_ratio_masks(scan, f.samples, perm.data(), batch[0]);
    build_ratio_masks(scan, f.samples, shuffled.data(), batch[1]);
    std::vector<PairResult> kept(2);
    kept[0].first = 0, kept[0].second = 1;
    kept[1].first = 7, kept[1].second = 9;
    std::vector<double> largest, kept_z;
    std::vector<uint8_t> testable(static_cast<std::size_t>(shape.markers), 1);
    testable[8] = 0;
    permute_ratio_pairs(scan, batch, testable, kept, largest, kept_z);
    for (int b = 0; b < 2; ++b) {
      double top = -1000.0;
      scan_ratio_pairs(scan, batch[static_cast<std::size_t>(b)], testable, 0, pair_count(shape.markers) - 1,
                       [&](int32_t i, int32_t j, double z, double) {
                         top = std::max(top, z);
                         for (int k = 0; k < 2; ++k) {
                           const PairResult& r = kept[static_cast<std::size_t>(k)];
                           if (r.first == i && r.second == j) {
                             EXPECT_EQ(kept_z[static_cast<std::size_t>(k) * 2 + static_cast<std::size_t>(b)], z);
                           }
                         }
                       });
      EXPECT_EQ(largest[static_cast<std::size_t>(b)], top);
    }
  }
}

TEST(PairScanRatioOptions, ValueRules) {
  struct Case {
    int letter;
    const char* arg;
    bool accepted;
    int32_t nperm;
    double alpha;
  };
  const Case cases[] = {
      {'P', "0", true, 10000, 0.05},      {'P', "-5", true, 10000, 0.05},  {'P', "7", true, 7, 0.05},
      {'P', "12x", false, 0, 0.05},       {'e', "0.95", true, 0, 0.95},    {'e', "0.96", true, 0, 0.01},
      {'e', "0", true, 0, 0.01},          {'e', "-0.2", true, 0, 0.01},    {'e', "1e-3", true, 0, 0.001},
      {'e', "abc", false, 0, 0.05},
  };
  for (const Case& c : cases) {
    common::ProgramContext ctx;
    (void)common::init_run_settings(ctx.settings);
    ctx.settings.nperm = 0;
    ctx.settings.epi_alpha1 = 0.05;
    PairScanOptions options;
    EXPECT_EQ(take_ratio_scan_option(ctx, options, c.letter, c.arg), c.accepted) << c.arg;
    if (!c.accepted) continue;
    EXPECT_EQ(ctx.settings.nperm, c.nperm) << c.arg;
    EXPECT_EQ(ctx.settings.epi_alpha1, c.alpha) << c.arg;
  }
  // Twelve options; the genotype path goes to `sped`.
  EXPECT_EQ(ratio_scan_options().size(), 12u);
  common::ProgramContext ctx;
  (void)common::init_run_settings(ctx.settings);
  PairScanOptions options;
  ASSERT_TRUE(take_ratio_scan_option(ctx, options, 'p', "/x/r.sped.dat"));
  EXPECT_STREQ(ctx.settings.sped, "/x/r.sped.dat");
}

}  // namespace
}  // namespace gwas::pairscan
