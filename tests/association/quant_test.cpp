#include "association/quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "association/run_protocol.h"
#include "common/records.h"

namespace gwas::association {
namespace {

using common::kPackedHet;
using common::kPackedHom1;
using common::kPackedHom2;
using common::kPackedMissing;
using common::SampleRecord;

struct Person {
  uint8_t code;
  double y;
  bool missing = false;
};

struct Fixture {
  std::vector<SampleRecord> samples;
  std::vector<uint8_t> row;

  explicit Fixture(const std::vector<Person>& people) {
    row.assign(static_cast<std::size_t>(common::packed_row_bytes(static_cast<int32_t>(people.size()))), 0);
    for (std::size_t i = 0; i < people.size(); ++i) {
      SampleRecord r{};
      r.missing = people[i].missing ? 1 : 0;
      r.male = i % 2 == 0 ? 1 : 0;
      r.phenotype = people[i].y;
      r.source = static_cast<int64_t>(i);
      r.stratum = -1;
      samples.push_back(r);
      common::set_packed_genotype(row.data(), static_cast<int64_t>(i), people[i].code);
    }
  }
  int64_t count() const { return static_cast<int64_t>(samples.size()); }
  double statistic(AdjustRecord* adjust = nullptr) const {
    return test_quantitative_regression(row.data(), samples.data(), count(), nullptr, nullptr, 0.0, 0.0, adjust);
  }
  std::string table_row(const common::MarkerRecord& marker, double emp1, double emp2,
                        const AdjustRecord& adjust) const {
    std::FILE* f = std::tmpfile();
    AdjustRecord copy = adjust;
    (void)test_quantitative_regression(row.data(), samples.data(), count(), &marker, f, emp1, emp2, &copy);
    EXPECT_EQ(copy.statistic, adjust.statistic);  // the row mode stores nothing
    std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
  }
};

common::MarkerRecord marker_on(int16_t chromosome) {
  common::MarkerRecord m{};
  std::snprintf(m.name, sizeof m.name, "rs77");
  m.position = 123456;
  m.chromosome = chromosome;
  return m;
}

// Ordinary least squares of y on x from the normal equations, with the
// two-sided p of the slope from the t distribution.
struct Ols {
  int n = 0;
  double beta = 0.0, se = 0.0, t = 0.0, p = 0.0, r2 = 0.0;
};
Ols least_squares(const std::vector<double>& x, const std::vector<double>& y) {
  Ols o;
  o.n = static_cast<int>(x.size());
  long double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += static_cast<long double>(x[i]) * x[i];
    sxy += static_cast<long double>(x[i]) * y[i];
    syy += static_cast<long double>(y[i]) * y[i];
  }
  const long double n = o.n;
  const long double cxx = sxx - sx * sx / n, cxy = sxy - sx * sy / n, cyy = syy - sy * sy / n;
  const long double b = cxy / cxx;
  const long double a = (sy - b * sx) / n;
  long double rss = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const long double e = y[i] - a - b * x[i];
    rss += e * e;
  }
  o.beta = static_cast<double>(b);
  o.se = static_cast<double>(std::sqrt(rss / (n - 2) / cxx));
  o.t = o.beta / o.se;
  o.r2 = static_cast<double>(cxy * cxy / (cxx * cyy));
  const boost::math::students_t dist(o.n - 2);
  o.p = 2.0 * boost::math::cdf(boost::math::complement(dist, std::fabs(o.t)));
  return o;
}

// The sign of a printed NaN is the platform's.
std::string unsigned_nan(std::string text) {
  for (std::size_t at = text.find("-nan"); at != std::string::npos; at = text.find("-nan", at)) text.erase(at, 1);
  return text;
}

TEST(QuantitativeRegression, AgreesWithLeastSquaresAndSkipsUnusedSamples) {
  // A missing genotype and a missing phenotype (the "-9" of a quantitative
  // trait) leave their samples out; the first sample is a male on X with
  // two copies of allele 1 and counts 2.
  const Fixture fx({{kPackedHom1, 3.5},
                    {kPackedHet, 2.25},
                    {kPackedHom2, 1.0},
                    {kPackedMissing, 100.0},
                    {kPackedHet, -9.0, true},
                    {kPackedHom1, 4.75},
                    {kPackedHom2, 0.5},
                    {kPackedHet, 1.5},
                    {kPackedHom1, 2.0}});
  const Ols ols = least_squares({2, 1, 0, 2, 0, 1, 2}, {3.5, 2.25, 1.0, 4.75, 0.5, 1.5, 2.0});

  AdjustRecord stored;
  const double t2 = fx.statistic(&stored);
  EXPECT_NEAR(t2, ols.t * ols.t, 1e-9 * ols.t * ols.t);
  EXPECT_EQ(stored.df, 5);
  EXPECT_DOUBLE_EQ(stored.statistic, t2);
  EXPECT_EQ(fx.statistic(), t2);

  AdjustRecord adjusted;
  adjusted.bonf = 0.25;
  adjusted.holm = 0.125;
  adjusted.fdr_bh = 0.0625;
  const std::string line = fx.table_row(marker_on(23), 0.5, 0.75, adjusted);
  char expected[256];
  std::snprintf(expected, sizeof expected, "23,123456,rs77,7,%f,%f,%f,%f,%f,0.500000,0.750000,0.250000,0.125000,0.062500\n",
                ols.beta, ols.se, ols.r2, ols.t, ols.p);
  EXPECT_EQ(line, expected);
}

TEST(QuantitativeRegression, PermutedDonorsCarryPhenotypeAndMissingFlag) {
  Fixture fx({{kPackedHom1, 1.0}, {kPackedHet, 5.0}, {kPackedHom2, 2.0}, {kPackedHet, 7.0, true}, {kPackedHom1, 3.0}});
  // Sample 0 takes the excluded sample's value and drops out, whatever its
  // own flag; sample 3 takes sample 0's phenotype and enters.
  const int64_t donors[] = {3, 2, 4, 0, 1};
  for (std::size_t i = 0; i < fx.samples.size(); ++i) fx.samples[i].source = donors[i];
  const Ols ols = least_squares({1, 0, 1, 2}, {2.0, 3.0, 1.0, 5.0});
  AdjustRecord stored;
  const double t2 = fx.statistic(&stored);
  EXPECT_NEAR(t2, ols.t * ols.t, 1e-9 * ols.t * ols.t);
  EXPECT_EQ(stored.df, 2);
}

TEST(QuantitativeRegression, DegenerateDataPrintNotAvailable) {
  struct Case {
    const char* what;
    std::vector<Person> people;
    std::string row;  // after "1,123456,rs77,"
  };
  const Case cases[] = {
      {"perfect fit: T infinite, P at the floor",
       {{kPackedHom2, 1.0}, {kPackedHet, 2.0}, {kPackedHom1, 3.0}},
       "3,1.000000,0.000000,1.000000,inf,0.000000,"},
      {"no sample", {{kPackedMissing, 1.0}, {kPackedHet, 2.0, true}}, "0,NA,NA,NA,NA,NA,"},
      {"one sample", {{kPackedHet, 1.0}}, "1,NA,NA,NA,NA,NA,"},
      {"two samples: SE not finite", {{kPackedHet, 1.0}, {kPackedHom1, 2.0}}, "2,1.000000,nan,1.000000,NA,NA,"},
      {"one genotype only", {{kPackedHet, 1.0}, {kPackedHet, 2.0}, {kPackedHet, 4.0}}, "3,NA,NA,NA,NA,NA,"},
      {"constant phenotype", {{kPackedHet, 2.0}, {kPackedHom1, 2.0}, {kPackedHom2, 2.0}},
       "3,0.000000,0.000000,nan,NA,NA,"},
  };
  AdjustRecord adjusted;  // all 1: what the adjustment leaves for an unstored marker
  for (const Case& c : cases) {
    const Fixture fx(c.people);
    AdjustRecord stored;
    EXPECT_FALSE(std::isfinite(fx.statistic(&stored))) << c.what;
    EXPECT_EQ(stored.statistic, -1.0) << c.what;
    EXPECT_EQ(stored.df, 0) << c.what;
    EXPECT_EQ(unsigned_nan(fx.table_row(marker_on(1), 1.0, 1.0, adjusted)),
              "1,123456,rs77," + c.row + "1.000000,1.000000,1.000000,1.000000,1.000000\n")
        << c.what;
  }
}

TEST(QuantitativeRegression, FileWithoutAdjustmentRecordWritesNothing) {
  const Fixture fx({{kPackedHom2, 1.0}, {kPackedHet, 2.5}, {kPackedHom1, 3.0}, {kPackedHet, 1.0}});
  std::FILE* f = std::tmpfile();
  const common::MarkerRecord marker = marker_on(5);
  const double t2 = test_quantitative_regression(fx.row.data(), fx.samples.data(), fx.count(), &marker, f, 1.0, 1.0, nullptr);
  EXPECT_TRUE(std::isfinite(t2));
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

// Random study with missing calls, missing phenotypes, an all-heterozygous
// marker, a marker with two calls left, and phenotypes far from zero.
struct EngineStudy {
  int32_t n = 0, m = 0;
  std::vector<SampleRecord> samples;
  common::PackedGenotypeMatrix g;
  std::vector<int32_t> donors;
  std::vector<const int32_t*> rows;

  EngineStudy(int32_t persons, int32_t markers, int32_t permutations, bool with_missing, uint32_t seed)
      : n(persons), m(markers) {
    std::mt19937 rng(seed);
    samples.resize(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      SampleRecord& r = samples[static_cast<std::size_t>(i)];
      r = {};
      r.missing = with_missing && rng() % 9 == 0 ? 1 : 0;
      r.phenotype = r.missing != 0 ? -9.0 : 1000.0 + static_cast<double>(rng() % 100000) / 977.0;
      r.source = i;
    }
    g = common::make_packed_matrix(m, n);
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < n; ++i) {
        uint8_t code = static_cast<uint8_t>(rng() % 4);
        if (!with_missing && code == kPackedMissing) code = kPackedHom2;
        if (j == 4) code = kPackedHet;
        if (j == 5 && i > 1) code = kPackedMissing;
        common::set_packed_genotype(g.row(j), i, code);
      }
    }
    for (int32_t k = 0; k < permutations; ++k) {
      std::vector<int32_t> row(static_cast<std::size_t>(n));
      for (int32_t i = 0; i < n; ++i) row[static_cast<std::size_t>(i)] = i;
      if (k > 0) std::shuffle(row.begin(), row.end(), rng);  // row 0 reproduces the data
      donors.insert(donors.end(), row.begin(), row.end());
    }
    for (int32_t k = 0; k < permutations; ++k) rows.push_back(donors.data() + static_cast<std::ptrdiff_t>(k) * n);
  }
};

bool close_statistics(double expected, double actual) {
  if (std::isnan(expected) || std::isnan(actual)) return std::isnan(expected) && std::isnan(actual);
  return std::fabs(expected - actual) <= 1e-12 * std::max(1.0, std::fabs(expected));
}

TEST(QuantitativeRegression, BatchedEngineAgreesWithThePerSampleOneAndKeepsTies) {
  for (const bool with_missing : {true, false}) {
    // 70 rows: a full batch of the engine and a short remainder.
    EngineStudy st(203 + (with_missing ? 0 : 64), 12, kQuantBatch + 6, with_missing, with_missing ? 1357u : 2468u);
    const int32_t rows = static_cast<int32_t>(st.rows.size());
    std::vector<SampleRecord> reference_samples = st.samples;
    const MarkerStatistics reference =
        per_sample_statistics(reference_samples, st.m, [&](int32_t j, AdjustRecord* adjust) {
          return test_quantitative_regression(st.g.row(j), reference_samples.data(), st.n, nullptr, nullptr, 0.0,
                                              0.0, adjust);
        });
    const MarkerStatistics batched = quantitative_statistics(st.g, st.samples, st.m);
    const std::size_t mu = static_cast<std::size_t>(st.m);
    std::vector<double> expected(mu * static_cast<std::size_t>(rows)), actual(expected.size(), -1.0);
    reference.permuted(st.rows, expected);
    batched.permuted(std::span<const int32_t* const>(st.rows.data(), kQuantBatch), actual);
    batched.permuted(std::span<const int32_t* const>(st.rows.data() + kQuantBatch, rows - kQuantBatch),
                     std::span<double>(actual).subspan(mu * kQuantBatch));
    for (std::size_t k = 0; k < expected.size(); ++k) {
      // Marker 5 keeps two calls: no error term, no statistic.
      if (k % mu == 5) {
        EXPECT_TRUE(std::isnan(actual[k])) << k;
        continue;
      }
      EXPECT_TRUE(close_statistics(expected[k], actual[k])) << k << ": " << expected[k] << " vs " << actual[k];
    }
    EXPECT_TRUE(std::isnan(actual[4]));

    std::vector<double> observed(mu);
    std::vector<AdjustRecord> stored(mu);
    batched.observed(observed, &stored);
    for (std::size_t j = 0; j < mu; ++j) {
      // Row 0 hands every sample its own phenotype: a tie to the last bit.
      if (!std::isnan(observed[j])) {
        EXPECT_EQ(std::memcmp(&observed[j], &actual[j], sizeof(double)), 0) << j;
      }
      AdjustRecord own;
      const double t2 =
          test_quantitative_regression(st.g.row(static_cast<int64_t>(j)), st.samples.data(), st.n, nullptr, nullptr,
                                       0.0, 0.0, &own);
      if (j != 5) {
        EXPECT_TRUE(close_statistics(t2, observed[j])) << j;
      }
      EXPECT_EQ(stored[j].df, own.df) << j;
      EXPECT_EQ(stored[j].statistic, own.statistic) << j;
    }
  }
}

// The markers side by side give each marker the regression of the one-
// marker form to the bit: with missing calls and phenotypes, donors other
// than the samples themselves, and short last groups.
TEST(QuantitativeRegression, SideBySideRegressionsAreTheOneMarkerOnes) {
  EngineStudy st(203, 11, 2, true, 4242u);
  set_donor_sources(st.samples, st.rows[1]);
  for (int count = 1; count <= kQuantSide; ++count) {
    for (int32_t j0 = 0; j0 + count <= st.m; j0 += count) {
      const uint8_t* rows[kQuantSide];
      for (int k = 0; k < count; ++k) rows[k] = st.g.row(j0 + k);
      QuantFit fits[kQuantSide];
      quantitative_regressions(rows, count, st.samples.data(), st.n, fits);
      for (int k = 0; k < count; ++k) {
        AdjustRecord one, side;
        const double t2 = test_quantitative_regression(rows[k], st.samples.data(), st.n, nullptr, nullptr, 0.0, 0.0, &one);
        store_quantitative_statistic(fits[k], side);
        const double side_t2 = fits[k].r.t * fits[k].r.t;
        EXPECT_EQ(std::memcmp(&t2, &side_t2, sizeof t2), 0) << j0 + k;
        EXPECT_EQ(one.df, side.df) << j0 + k;
        EXPECT_EQ(std::memcmp(&one.statistic, &side.statistic, sizeof one.statistic), 0) << j0 + k;
        // The same row of the table.
        const common::MarkerRecord marker = marker_on(3);
        one.bonf = 0.25;
        std::FILE* f = std::tmpfile();
        (void)test_quantitative_regression(rows[k], st.samples.data(), st.n, &marker, f, 0.5, 0.75, &one);
        write_quantitative_row(f, marker, fits[k], 0.5, 0.75, one);
        std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
        std::rewind(f);
        ASSERT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
        const std::size_t half = text.find('\n') + 1;
        EXPECT_EQ(text.substr(0, half), text.substr(half)) << j0 + k;
      }
    }
  }
}

// The statistic in the order of additions the published counts follow:
// each receiver's y is its donor's phenotype less the mean of the present
// ones (0 for a missing donor); sum(x * y) adds the heterozygous and the
// allele-1 homozygous receivers' y in two alternating chains each, which
// restart every 256 receivers; sum(y) and sum(y^2) are those of every
// receiver less those of the missing calls.
double sample_order_statistic(const EngineStudy& st, int32_t j, const int32_t* donors) {
  double present_sum = 0.0;
  int64_t present = 0;
  for (const SampleRecord& r : st.samples) {
    if (r.missing == 0) {
      present_sum += r.phenotype;
      ++present;
    }
  }
  const double shift = present_sum / static_cast<double>(present);
  double total = 0.0, total_squares = 0.0, miss = 0.0, miss_squares = 0.0;
  double het[2] = {0.0, 0.0}, hom[2] = {0.0, 0.0};
  int next_het = 0, next_hom = 0;
  int64_t n = 0, sx = 0, sxx = 0;
  for (int32_t i = 0; i < st.n; ++i) {
    const SampleRecord& d = st.samples[static_cast<std::size_t>(donors[i])];
    const double y = d.missing != 0 ? 0.0 : d.phenotype - shift;
    total += y;
    total_squares += y * y;
  }
  for (int32_t i = 0; i < st.n; ++i) {
    const SampleRecord& d = st.samples[static_cast<std::size_t>(donors[i])];
    const double y = d.missing != 0 ? 0.0 : d.phenotype - shift;
    if (i % 256 == 0) next_het = next_hom = 0;
    const uint8_t code = common::get_packed_genotype(st.g.row(j), i);
    if (code == kPackedMissing) {
      miss += y;
      miss_squares += y * y;
      continue;
    }
    if (code == kPackedHet) {
      het[next_het] += y;
      next_het ^= 1;
    } else if (code == kPackedHom1) {
      hom[next_hom] += y;
      next_hom ^= 1;
    }
    if (d.missing != 0) continue;
    const int x = common::allele1_count(code);
    ++n;
    sx += x;
    sxx += x * x;
  }
  const double nd = static_cast<double>(n);
  const double sy = total - miss;
  const double syy = total_squares - miss_squares;
  const double sxy = (het[0] + het[1]) + 2.0 * (hom[0] + hom[1]);
  const double nxx = static_cast<double>(n * sxx - sx * sx);
  const double nyy = nd * syy - sy * sy;
  const double nxy = nd * sxy - static_cast<double>(sx) * sy;
  const double rest = nxx * nyy - nxy * nxy;
  const double t2 = (nd - 2.0) * (nxy * nxy) / rest;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  return n < 3 || nxx == 0.0 ? kNaN : rest > 0.0 ? t2 : nxy != 0.0 ? std::numeric_limits<double>::infinity() : kNaN;
}

// A phenotype of two or three levels gives many permutations a statistic
// equal to the observed one in exact arithmetic, and orders of additions
// decide those ties differently: the engine's counts must be those of the
// sample order, observed and permuted, for every marker.
TEST(QuantitativeRegression, BatchedEngineCountsAsTheSampleOrderDecidesTies) {
  for (const int levels : {2, 3}) {
    // More than 256 samples, so that the chains restart.
    EngineStudy st(300, 40, 8 * kQuantBatch + 11, true, 97u + static_cast<uint32_t>(levels));
    std::mt19937 rng(levels);
    for (SampleRecord& r : st.samples) {
      r.missing = rng() % 30u == 0 ? 1 : 0;
      r.phenotype = r.missing != 0 ? -9.0 : 1.3 + 0.7 * static_cast<double>(rng() % static_cast<unsigned>(levels));
    }
    // Rare alleles past the two degenerate markers: few carriers, few values
    // of the statistic.
    for (int32_t j = 6; j < st.m; ++j) {
      const unsigned carriers = 40u;  // per 1000
      for (int32_t i = 0; i < st.n; ++i) {
        const unsigned draw = rng() % 1000u;
        const uint8_t carrier = draw % 5u == 0 ? kPackedHom1 : kPackedHet;
        const uint8_t code = draw < 15u ? kPackedMissing : draw < 15u + carriers ? carrier : kPackedHom2;
        common::set_packed_genotype(st.g.row(j), i, code);
      }
    }
    const std::size_t mu = static_cast<std::size_t>(st.m);
    const int32_t rows = static_cast<int32_t>(st.rows.size());
    std::vector<double> expected_observed(mu);
    for (int32_t j = 0; j < st.m; ++j) {
      expected_observed[static_cast<std::size_t>(j)] = sample_order_statistic(st, j, st.rows[0]);
    }
    ExceedanceCounts expected(mu);
    int64_t rounding_ties = 0;
    std::vector<double> expected_tops;
    std::vector<double> row(mu);
    for (int32_t k = 0; k < rows; ++k) {
      for (int32_t j = 0; j < st.m; ++j) {
        const double v = sample_order_statistic(st, j, st.rows[static_cast<std::size_t>(k)]);
        const double o = expected_observed[static_cast<std::size_t>(j)];
        row[static_cast<std::size_t>(j)] = v;
        if (v != o && std::fabs(v - o) <= 1e-9 * std::fabs(o)) ++rounding_ties;
      }
      double top = 0.0;
      for (const double v : row) top = std::isfinite(v) && v > top ? v : top;
      expected_tops.push_back(top);
      ASSERT_EQ(update_exceedance_counts(row, expected_observed, expected), 1);
    }
    // The study is one where the order decides: ties that rounding breaks.
    EXPECT_GT(rounding_ties, 0);

    const MarkerStatistics batched = quantitative_statistics(st.g, st.samples, st.m);
    std::vector<double> observed(mu);
    batched.observed(observed, nullptr);
    for (std::size_t j = 0; j < mu; ++j) {
      if (!std::isnan(expected_observed[j])) {
        EXPECT_EQ(std::memcmp(&observed[j], &expected_observed[j], sizeof(double)), 0) << j;
      }
    }
    ExceedanceCounts actual(mu);
    std::vector<double> stats(mu * kQuantBatch);
    int64_t top_mismatches = 0;
    for (int32_t k = 0; k < rows; k += kQuantBatch) {
      const std::size_t count = static_cast<std::size_t>(std::min(kQuantBatch, rows - k));
      batched.permuted(std::span<const int32_t* const>(st.rows.data() + k, count),
                       std::span<double>(stats).first(count * mu));
      for (std::size_t b = 0; b < count; ++b) {
        const std::span<const double> statistics = std::span<const double>(stats).subspan(b * mu, mu);
        ASSERT_EQ(update_exceedance_counts(statistics, observed, actual), 1);
        // Each permutation's largest is the sample order's to the bit.
        double top = 0.0;
        for (const double v : statistics) top = std::isfinite(v) && v > top ? v : top;
        top_mismatches += std::memcmp(&top, &expected_tops[static_cast<std::size_t>(k) + b], sizeof top) != 0;
      }
    }
    EXPECT_EQ(top_mismatches, 0);
    EXPECT_EQ(actual.exceed_count, expected.exceed_count) << levels << " levels";
    EXPECT_EQ(actual.max_exceed_count, expected.max_exceed_count) << levels << " levels";
  }
}

// A perfect fit has an infinite T in both engines, observed and permuted,
// so a permutation that fits perfectly reaches every observed value.
TEST(QuantitativeRegression, BatchedEngineGivesAPerfectFitAnInfiniteStatistic) {
  // x = 0, 1, 2, 1 with y = 1, 2, 3, 2: y = x + 1.
  const uint8_t codes[] = {kPackedHom2, kPackedHet, kPackedHom1, kPackedHet};
  const double phenotypes[] = {1.0, 2.0, 3.0, 2.0};
  std::vector<SampleRecord> samples(4);
  common::PackedGenotypeMatrix g = common::make_packed_matrix(1, 4);
  for (int32_t i = 0; i < 4; ++i) {
    samples[static_cast<std::size_t>(i)] = {};
    samples[static_cast<std::size_t>(i)].phenotype = phenotypes[i];
    samples[static_cast<std::size_t>(i)].source = i;
    common::set_packed_genotype(g.row(0), i, codes[i]);
  }
  // Own phenotypes, y reversed (a perfect fit of slope -1), and a shuffle
  // that fits no line.
  const std::vector<int32_t> donors = {0, 1, 2, 3, 2, 1, 0, 3, 1, 0, 2, 3};
  const std::vector<const int32_t*> rows = {donors.data(), donors.data() + 4, donors.data() + 8};
  std::vector<SampleRecord> own = samples;
  const double reference = test_quantitative_regression(g.row(0), own.data(), 4, nullptr, nullptr, 0.0, 0.0, nullptr);
  ASSERT_TRUE(std::isinf(reference));
  const MarkerStatistics batched = quantitative_statistics(g, samples, 1);
  std::vector<double> observed(1), permuted(3);
  batched.observed(observed, nullptr);
  batched.permuted(rows, permuted);
  EXPECT_TRUE(std::isinf(observed[0]) && observed[0] > 0);
  EXPECT_TRUE(std::isinf(permuted[0]) && permuted[0] > 0);
  EXPECT_TRUE(std::isinf(permuted[1]) && permuted[1] > 0);
  EXPECT_TRUE(std::isfinite(permuted[2]));
}

}  // namespace
}  // namespace gwas::association
