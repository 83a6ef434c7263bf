/*
 * Checks the stratified Cochran-Mantel-Haenszel test from allele counting to the printed row, and
 * the reading of the strata file. Small packed genotype rows and sample records are counted into
 * one 2x2 table per stratum, and the tables are turned into statistics that are held against
 * reference values, hand-worked tables or a slow bisection. The per-sample engine, checked that
 * way, then serves as the reference for the bit-plane engine on random studies. Counting takes
 * status and stratum from the record that a sample's source points to, so sources must be set
 * before each count.
 */
#include "association/cmh.h"
#include "association/cmh_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "association/run_protocol.h"
#include "common/chromosomes.h"
#include "common/records.h"
#include "common/settings.h"
#include "tests/support/test_support.h"

namespace gwas::association {
namespace {

using common::kPackedHet;
using common::kPackedHom1;
using common::kPackedHom2;
using common::kPackedMissing;
using common::SampleRecord;

// The 97.5 percent point of the standard normal distribution, which gives two-sided 95 percent
// confidence limits.
constexpr double kZ95 = 1.959963984540054;

// Phenotype and case flag are set to agree, so a later set_case_flags gives the same status. The
// source is not set here: tests call set_self_sources or assign donors before they count.
SampleRecord sample(bool is_case, int32_t stratum, bool male = false, bool missing = false) {
  SampleRecord r{};
  r.missing = missing ? 1 : 0;
  r.male = male ? 1 : 0;
  r.is_case = is_case ? 1 : 0;
  r.phenotype = is_case ? 2.0 : 1.0;
  r.stratum = stratum;
  return r;
}

// Several samples share a byte, so the row is sized by packed_row_bytes and each code is put in
// its place by set_packed_genotype.
std::vector<uint8_t> packed_row(const std::vector<uint8_t>& codes) {
  std::vector<uint8_t> row(static_cast<std::size_t>(common::packed_row_bytes(static_cast<int32_t>(codes.size()))), 0);
  for (std::size_t i = 0; i < codes.size(); ++i) common::set_packed_genotype(row.data(), static_cast<int64_t>(i), codes[i]);
  return row;
}

// Returns what a writer prints to a FILE*. The rewind is needed not only to start at the
// beginning: C requires a repositioning between writing and reading on one stream. Closing the
// temporary file also deletes it.
std::string captured(const std::function<void(std::FILE*)>& write) {
  std::FILE* f = std::tmpfile();
  write(f);
  std::rewind(f);
  std::string text;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

common::MarkerRecord marker(const char* name, int chromosome, int position) {
  common::MarkerRecord m{};
  // The terminating zero is not copied; it comes from the zeroed record, so a name must be shorter
  // than the field.
  std::memcpy(m.name, name, std::strlen(name));
  m.chromosome = static_cast<int16_t>(chromosome);
  m.position = position;
  m.flag_a = m.flag_b = 1;
  return m;
}

// Three strata (a, b, c, d): case allele 1, case allele 2, control allele 1,
// control allele 2.
const CmhTable kThree[3] = {{20, 10, 15, 25}, {12, 18, 8, 22}, {30, 6, 20, 16}};

// One haploid sample per allele: a table becomes its own counts.
void haploid_study(std::vector<SampleRecord>& samples, std::vector<uint8_t>& codes) {
  // Cells run in the order a, b, c, d: the first two are cases, and the even ones carry allele 1.
  // Stratum 0 gives 20 + 10 + 15 + 25 = 70 samples, and the three strata 202 in all.
  for (int32_t k = 0; k < 3; ++k) {
    const CmhTable& t = kThree[k];
    const int32_t counts[4] = {t.a, t.b, t.c, t.d};
    for (int cell = 0; cell < 4; ++cell) {
      for (int32_t i = 0; i < counts[cell]; ++i) {
        // The male flag alternates within a cell and must not matter, because a haploid marker
        // counts one allele for either sex.
        samples.push_back(sample(cell < 2, k, i % 2 == 0));
        codes.push_back(cell % 2 == 0 ? kPackedHom1 : kPackedHom2);
      }
    }
  }
}

// The Breslow-Day expectation found the slow way: bisection of
// A (n2 - m1 + A) = OR (n1 - A)(m1 - A) on the admissible range.
double breslow_day_by_bisection(const CmhTable* tables, int n, double odds_ratio) {
  double total = 0.0;
  for (int k = 0; k < n; ++k) {
    const double a = tables[k].a, n1 = tables[k].a + tables[k].b, n2 = tables[k].c + tables[k].d;
    const double m1 = tables[k].a + tables[k].c;
    // Within these bounds no expected cell is negative. For the first table n1 = 30, n2 = 40 and
    // m1 = 35, so the range is 0 to 30.
    double lo = std::max(0.0, m1 - n2), hi = std::min(n1, m1);
    auto f = [&](double x) { return x * (n2 - m1 + x) - odds_ratio * (n1 - x) * (m1 - x); };
    // f is negative at the lower end and positive at the upper: for the first table f(0) = -1050
    // OR and f(30) = 1050. 200 halvings go well beyond the precision of a double.
    for (int it = 0; it < 200; ++it) {
      const double mid = 0.5 * (lo + hi);
      // The half whose ends differ in sign is kept, so the root stays between lo and hi.
      if ((f(mid) < 0) == (f(lo) < 0)) lo = mid; else hi = mid;
    }
    const double x = 0.5 * (lo + hi);
    // The variance of the cell is the reciprocal of the summed reciprocals of the four expected
    // counts.
    const double v = 1.0 / (1.0 / x + 1.0 / (n1 - x) + 1.0 / (m1 - x) + 1.0 / (n2 - m1 + x));
    total += (a - x) * (a - x) / v;
  }
  return total;
}

TEST(CmhStatistics, ThreeStrataAgainstAnIndependentComputation) {
  std::vector<SampleRecord> samples;
  std::vector<uint8_t> codes;
  haploid_study(samples, codes);
  set_self_sources(samples);
  const auto row = packed_row(codes);
  CmhTables tables;
  count_cmh_tables(false, true, row.data(), samples, 3, tables);
  // Checked before any statistic, so that a counting error is not taken for an error in the
  // formulas.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(tables[static_cast<std::size_t>(k)], kThree[k]) << k;

  // Reference values computed at 40 digits (uncorrected CMH, MH odds ratio,
  // Robins-Breslow-Greenland interval, Breslow-Day by root finding).
  const CmhResult r = cmh_statistics(std::span<const CmhTable>(tables.data(), 3), kZ95, true);
  EXPECT_NEAR(r.chisq, 12.402143607392674369, 1e-12);
  EXPECT_NEAR(r.odds_ratio, 2.9325153374233128834, 1e-13);
  EXPECT_NEAR(r.lower, 1.6003101198214575379, 1e-12);
  EXPECT_NEAR(r.upper, 5.3737373136041949831, 1e-12);
  EXPECT_NEAR(r.bd_chisq, 1.0914401082666354748, 1e-11);
  EXPECT_NEAR(r.bd_chisq, breslow_day_by_bisection(kThree, 3, r.odds_ratio), 1e-9);
  EXPECT_EQ(r.bd_df, 2);
  EXPECT_EQ(r.used_strata, 3);
  // The permutation statistic has its own function and must agree with the full result.
  EXPECT_DOUBLE_EQ(cmh_chi_square(std::span<const CmhTable>(tables.data(), 3)), r.chisq);

  const common::MarkerRecord m = marker("rs7", 24, 1234);
  AdjustRecord adjust;
  adjust.bonf = 0.5;
  adjust.holm = 0.25;
  adjust.fdr_bh = 0.125;
  const std::string line = captured([&](std::FILE* f) {
    (void)test_cmh(kZ95, 3, false, true, row.data(), samples, &m, f, 0.5, 0.75, true, &adjust);
  });
  std::vector<std::string> fields;
  // The bound includes line.size(), so the last field is kept even if it is empty. After the last
  // comma find returns npos, which min turns into the end of the line; the last field therefore
  // still holds the newline.
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t comma = std::min(line.find(',', at), line.size());
    fields.push_back(line.substr(at, comma - at));
    at = comma + 1;
  }
  ASSERT_EQ(fields.size(), 15u) << line;
  auto printed = [](double v) {
    char text[64];
    // The width of 10 never pads, since 16 decimals already make at least 18 characters.
    std::snprintf(text, sizeof text, "%10.16f", v);
    return std::string(text);
  };
  EXPECT_EQ(fields[0] + "," + fields[1] + "," + fields[2], "24,1234,rs7");
  EXPECT_EQ(fields[3], printed(r.chisq));
  // P is compared as a number because its reference is not computed by the code under test. The
  // tolerance is wider than the rounding to 16 decimals.
  EXPECT_NEAR(std::atof(fields[4].c_str()), 0.00042884127975939960934, 1e-15);
  EXPECT_EQ(fields[5], printed(r.odds_ratio));
  EXPECT_EQ(fields[6], printed(r.lower));
  EXPECT_EQ(fields[7], printed(r.upper));
  EXPECT_EQ(fields[8], printed(r.bd_chisq));
  EXPECT_NEAR(std::atof(fields[9].c_str()), 0.57942441614860074635, 1e-14);
  // Stepping back one character from field 10 takes in its comma. The two empirical values have 16
  // decimals, the three adjusted ones six.
  EXPECT_EQ(line.substr(line.find(fields[10]) - 1), ",0.5000000000000000,0.7500000000000000,0.500000,0.250000,0.125000\n");
}

TEST(CmhCounting, DonorDecidesStatusStratumAndExclusionPloidyStaysWithTheSample) {
  struct Case {
    const char* what;
    bool x, haploid;
    std::vector<SampleRecord> samples;
    std::vector<uint8_t> codes;
    std::vector<int64_t> sources;  // empty: every sample its own
    std::vector<CmhTable> expected;  // strata 0 and 1
  };
  // In the donor case the two samples swap records. Sample 0 is male, so on X it adds one allele
  // 1, counted for donor 1, a control in stratum 1: c = 1. Sample 1 is female and adds two,
  // counted for donor 0, a case in stratum 0: a = 2.
  const std::vector<Case> cases = {
      {"autosome: het one of each, missing nothing", false, false,
       {sample(true, 0), sample(true, 0), sample(false, 1), sample(false, 1)},
       {kPackedHom1, kPackedHet, kPackedHom2, kPackedMissing}, {}, {{3, 1, 0, 0}, {0, 0, 0, 2}}},
      {"X male het adds one allele 1, female one of each", true, false,
       {sample(true, 0, true), sample(true, 0, false), sample(false, 1, true), sample(false, 1, true)},
       {kPackedHet, kPackedHet, kPackedHom2, kPackedHom1}, {}, {{2, 1, 0, 0}, {0, 0, 1, 1}}},
      {"haploid chromosome: het counts as allele 1", false, true,
       {sample(true, 0), sample(false, 0)}, {kPackedHet, kPackedHom2}, {}, {{1, 0, 0, 1}, {}}},
      {"donor brings case flag and stratum; male flag stays", true, false,
       {sample(true, 0, true), sample(false, 1, false)}, {kPackedHom1, kPackedHom1}, {1, 0},
       {{2, 0, 0, 0}, {0, 0, 1, 0}}},
      {"an excluded donor excludes its receiver", false, false,
       {sample(true, 0, false, true), sample(false, 1)}, {kPackedHom1, kPackedHom2}, {1, 0}, {{}, {0, 0, 2, 0}}},
      {"stratum -1 excluded, and so is every sample it donates to", false, false,
       {sample(true, -1), sample(false, 1), sample(true, 0)}, {kPackedHom1, kPackedHom2, kPackedHet}, {0, 0, 2},
       {{1, 1, 0, 0}, {}}},
  };
  for (const Case& c : cases) {
    std::vector<SampleRecord> samples = c.samples;
    set_self_sources(samples);
    exclude_unstratified(samples);
    // Donors are assigned last, over the self sources. A case without a list keeps every sample as
    // its own source.
    for (std::size_t i = 0; i < c.sources.size(); ++i) samples[i].source = c.sources[i];
    const auto row = packed_row(c.codes);
    CmhTables tables;
    // The nines show that counting clears the tables it uses instead of adding to what they held.
    tables.fill({9, 9, 9, 9});
    count_cmh_tables(c.x, c.haploid, row.data(), samples, 2, tables);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(tables[k], c.expected[k]) << c.what << " stratum " << k;
  }
}

TEST(CmhStatistics, UsedStrataAndNotAvailableValues) {
  const common::MarkerRecord m = marker("rs1", 1, 10);
  const AdjustRecord adjust;
  // Runs the tables through the statistics and the row writer, so the NA rules are checked in the
  // printed text.
  auto row_of = [&](std::vector<CmhTable> tables) {
    const CmhResult r = cmh_statistics(tables, kZ95, true);
    return captured([&](std::FILE* f) { write_cmh_row(f, m, r, true, 1.0, 1.0, adjust); });
  };
  // The end of every row: the two empirical values passed as 1.0, then the three adjusted values
  // of a default AdjustRecord, which print as 1.
  const std::string tail = "1.0000000000000000,1.0000000000000000,1.000000,1.000000,1.000000\n";
  // N = 1 is not used: no stratum left, everything NA.
  EXPECT_EQ(row_of({{1, 0, 0, 0}, {0, 0, 0, 1}}), "1,10,rs1,NA,NA,NA,NA,NA,NA,NA," + tail);
  // N = 2 is used (one diploid call): (1 - 1/2)^2 / (1/4); b*c = 0 leaves
  // the odds ratio infinite.
  const CmhResult two = cmh_statistics(std::vector<CmhTable>{{1, 0, 0, 1}, {0, 0, 0, 1}}, kZ95, true);
  EXPECT_EQ(two.used_strata, 1);
  EXPECT_DOUBLE_EQ(two.chisq, 1.0);
  EXPECT_FALSE(is_finite(two.odds_ratio));  // b*c = 0
  // One used stratum with a finite odds ratio: BD has df 0 and is NA.
  const std::string one = row_of({{3, 1, 2, 2}});
  EXPECT_NE(one.find(",NA,NA,1.0000000000000000,"), std::string::npos) << one;
  EXPECT_EQ(one.find("NA,NA,NA"), std::string::npos) << one;
  // Two strata, common odds ratio exactly 1: both roots divide by zero.
  const std::string even = row_of({{2, 2, 2, 2}, {3, 3, 3, 3}});
  EXPECT_NE(even.find(",0.0000000000000000,1.0000000000000000,1.0000000000000000,"), std::string::npos) << even;
  EXPECT_EQ(even.substr(even.size() - tail.size() - 7), ",NA,NA," + tail) << even;
  // sum V = 0 (no controls anywhere): CHISQ and P are NA.
  const std::string cases_only = row_of({{3, 1, 0, 0}, {2, 2, 0, 0}});
  EXPECT_EQ(cases_only.substr(0, 15), "1,10,rs1,NA,NA,") << cases_only;
  // The observed pass stores only a finite statistic.
  AdjustRecord observed;
  std::vector<SampleRecord> samples = {sample(true, 0), sample(true, 0)};
  set_self_sources(samples);
  const auto codes = packed_row({kPackedHom1, kPackedHom2});
  // Without a marker and a file nothing is printed, and the statistic is only returned. Two cases
  // and no control give no variance, hence NaN, and the record keeps its initial -1.
  EXPECT_TRUE(std::isnan(test_cmh(kZ95, 1, false, false, codes.data(), samples, nullptr, nullptr, 0, 0, true, &observed)));
  EXPECT_EQ(observed.statistic, -1.0);
}

// Random studies: autosomes, X, Y and MT markers, complete and incomplete
// markers, males, excluded samples, samples in no stratum, strata that
// nobody holds, and donor rows that repeat donors. The bit-plane engine must
// give the per-sample engine's tables and the same statistic bits.
TEST(CmhFastEngine, EqualsThePerSampleEngine) {
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);
  std::mt19937 rng(4242u);
  // The sizes lie around multiples of 64, where a 64-bit word is nearly full, full or just begun:
  // 63, 64 and 65, and 513 = 8 * 64 + 1.
  for (int32_t n : {1, 5, 63, 64, 65, 200, 513}) {
    const int32_t strata = 1 + static_cast<int32_t>(rng() % 6);
    const int32_t markers = 24;
    std::vector<SampleRecord> samples(static_cast<std::size_t>(n));
    for (auto& r : samples) {
      // One sample in ten gets no stratum. The conditional turns -1 into an unsigned value,
      // because its other branch is unsigned; the cast to int32_t brings -1 back.
      r = sample(rng() % 3 == 0, static_cast<int32_t>(rng() % 10 == 0 ? -1 : rng() % static_cast<uint32_t>(strata)),
                 rng() % 2 == 0, rng() % 12 == 0);
      // Cleared so that the status comes from set_case_flags and the phenotype, as for records
      // read from a file.
      r.is_case = 0;
    }
    common::set_case_flags(samples);
    set_self_sources(samples);
    // Must run before the planes and masks are built, so that both engines see the same samples as
    // excluded.
    exclude_unstratified(samples);
    std::vector<common::MarkerRecord> map;
    common::PackedGenotypeMatrix g = common::make_packed_matrix(markers, n);
    const int chromosome_of[6] = {1, 23, 24, 26, 5, 23};
    for (int32_t j = 0; j < markers; ++j) {
      map.push_back(marker("m", chromosome_of[j % 6], j));
      // Every fourth marker has no missing call. With the chromosome pattern of six these fall on
      // chromosomes 1, 5 and 24.
      const bool complete = j % 4 == 0;
      for (int32_t i = 0; i < n; ++i) {
        uint8_t code = static_cast<uint8_t>(rng() % 4);
        if (complete && code == kPackedMissing) code = kPackedHet;
        common::set_packed_genotype(g.row(j), i, code);
      }
    }
    const auto planes = build_cmh_planes(g, samples, map, chromosomes, strata);
    ASSERT_TRUE(planes.has_value()) << n;
    // Rows 0-2 draw donors from anywhere; rows 3-5 from the sample's own
    // stratum (the unstratified from the unstratified), repeats allowed.
    std::vector<std::vector<int32_t>> members(static_cast<std::size_t>(strata) + 1);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t k = samples[static_cast<std::size_t>(i)].stratum;
      // The slot after the last stratum collects the unstratified samples.
      members[static_cast<std::size_t>(k < 0 ? strata : k)].push_back(i);
    }
    std::vector<std::vector<int32_t>> rows(6, std::vector<int32_t>(static_cast<std::size_t>(n)));
    for (std::size_t v = 0; v < rows.size(); ++v) {
      for (int32_t i = 0; i < n; ++i) {
        const int32_t k = samples[static_cast<std::size_t>(i)].stratum;
        const auto& own = members[static_cast<std::size_t>(k < 0 ? strata : k)];
        // own is never empty, since it holds at least sample i itself.
        rows[v][static_cast<std::size_t>(i)] = v < 3 ? static_cast<int32_t>(rng() % static_cast<uint32_t>(n))
                                                     : own[rng() % own.size()];
      }
    }
    // Set 0 is the observed data, built without donors, so donor row b belongs to masks[b + 1].
    std::vector<CmhMasks> masks(rows.size() + 1);
    build_cmh_masks(*planes, samples, nullptr, masks[0]);
    for (std::size_t b = 0; b < rows.size(); ++b) build_cmh_masks(*planes, samples, rows[b].data(), masks[b + 1]);
    EXPECT_TRUE(masks[0].strata_kept);
    // masks[4] comes from rows[3], the first row drawn within strata, so every sample keeps its
    // stratum.
    EXPECT_TRUE(masks[4].strata_kept);
    // With few samples, donors drawn from anywhere may keep all strata by chance, so this is asked
    // only of the larger studies.
    if (n > 20) {
      EXPECT_FALSE(masks[1].strata_kept) << n;
    }
    // One row of markers per set: marker j of set b is at b * markers + j.
    std::vector<double> fast(masks.size() * static_cast<std::size_t>(markers));
    cmh_statistics_fast(*planes, masks, fast);
    // Tiles of the compute run: markers [first, end) alone.
    for (const auto& [first, end] : {std::pair{0, 3}, std::pair{3, markers}}) {
      const std::size_t width = static_cast<std::size_t>(end - first);
      std::vector<double> tile(masks.size() * width);
      // A tile is packed to its own width, so its rows are width apart and its first column is
      // marker first. The values must be those of the full pass, wherever the range is cut.
      cmh_statistics_fast(*planes, masks, first, end, tile);
      for (std::size_t b = 0; b < masks.size(); ++b) {
        for (std::size_t j = 0; j < width; ++j) {
          const double whole = fast[b * static_cast<std::size_t>(markers) + static_cast<std::size_t>(first) + j];
          // NaN is unequal to itself, so two undefined statistics need their own test.
          ASSERT_TRUE(tile[b * width + j] == whole || (std::isnan(whole) && std::isnan(tile[b * width + j])));
        }
      }
    }
    for (std::size_t b = 0; b < masks.size(); ++b) {
      if (b == 0) {
        set_self_sources(samples);
      } else {
        // The per-sample engine reads donors from the records. They can be overwritten here
        // because all masks have been built.
        for (int32_t i = 0; i < n; ++i) samples[static_cast<std::size_t>(i)].source = rows[b - 1][static_cast<std::size_t>(i)];
      }
      for (int32_t j = 0; j < markers; ++j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        // The flags are written out by hand for the reference, while the bit-plane engine takes
        // them from the chromosome table.
        const bool x = chromosome_of[j % 6] == 23, haploid = chromosome_of[j % 6] == 24 || chromosome_of[j % 6] == 26;
        CmhTables slow, quick;
        count_cmh_tables(x, haploid, g.row(j), samples, strata, slow);
        count_cmh_tables_fast(*planes, masks[b], j, quick.data());
        for (int32_t k = 0; k < strata; ++k) {
          const std::size_t ku = static_cast<std::size_t>(k);
          EXPECT_EQ(quick[ku], slow[ku]) << "n " << n << " set " << b << " marker " << j << " stratum " << k;
        }
        const double reference =
            test_cmh(kZ95, strata, x, haploid, g.row(j), samples, nullptr, nullptr, 0, 0, false, nullptr);
        const double got = fast[b * static_cast<std::size_t>(markers) + ju];
        if (std::isnan(reference)) {
          EXPECT_TRUE(std::isnan(got)) << "n " << n << " set " << b << " marker " << j;
        } else {
          // Exact equality is asked for, not closeness: a permuted statistic is compared with the
          // observed one, where a difference in the last bit could change a count.
          EXPECT_EQ(got, reference) << "n " << n << " set " << b << " marker " << j;
        }
      }
    }
  }
  common::free_chromosome_table(chromosomes);
}

TEST(SharedBitPlanes, ReorderedPlanesEqualPlanesOfReorderedSamples) {
  std::mt19937 rng(77u);
  // 600 = 9 * 64 + 24, so the last 64-bit word of a plane is only partly used.
  const int32_t n = 600, markers = 5;
  std::vector<SampleRecord> samples(static_cast<std::size_t>(n));
  for (auto& r : samples) r = sample(false, 0, rng() % 2 == 0);
  common::PackedGenotypeMatrix g = common::make_packed_matrix(markers, n);
  for (int32_t j = 0; j < markers; ++j) {
    for (int32_t i = 0; i < n; ++i) common::set_packed_genotype(g.row(j), i, static_cast<uint8_t>(rng() % 4));
  }
  std::vector<int32_t> order(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<SampleRecord> moved(samples.size());
  common::PackedGenotypeMatrix h = common::make_packed_matrix(markers, n);
  for (int32_t k = 0; k < n; ++k) {
    // order maps new positions to old ones: position k receives sample order[k], its record and
    // its genotypes alike.
    const int32_t i = order[static_cast<std::size_t>(k)];
    moved[static_cast<std::size_t>(k)] = samples[static_cast<std::size_t>(i)];
    for (int32_t j = 0; j < markers; ++j) common::set_packed_genotype(h.row(j), k, common::get_packed_genotype(g.row(j), i));
  }
  auto planes = build_bit_planes(g, samples);
  const auto expected = build_bit_planes(h, moved);
  ASSERT_TRUE(planes && expected);
  ASSERT_TRUE(reorder_bit_planes(*planes, order));
  EXPECT_EQ(planes->planes, expected->planes);
  EXPECT_EQ(planes->male, expected->male);
  EXPECT_EQ(planes->valid, expected->valid);
  EXPECT_EQ(planes->complete, expected->complete);
  // Not a permutation: refused, the planes unchanged.
  std::vector<int32_t> twice = order;
  // One sample now appears twice and another not at all, while the length and the range of the
  // values are still right.
  twice[3] = twice[4];
  EXPECT_FALSE(reorder_bit_planes(*planes, twice));
  // One entry too few is refused as well, although no value repeats.
  EXPECT_FALSE(reorder_bit_planes(*planes, std::vector<int32_t>(order.begin(), order.end() - 1)));
  EXPECT_EQ(planes->planes, expected->planes);
}

TEST(ReadStrata, StrataNumbersAndRefusedFiles) {
  struct Case {
    const char* what;
    std::string text;
    int result;
    std::vector<int32_t> strata;  // when read
    int32_t count;
  };
  // In the first case the count is the largest stratum read plus one, 2 + 1 = 3; the 7 left by a
  // missing value does not enter it. -0.5 is cut to 0 and so accepted, while -2 is refused.
  // 4294967297 is 2^32 + 1 and would become stratum 1 if it were wrapped to 32 bits.
  const std::vector<Case> cases = {
      {"third field, blank lines skipped, commas and tabs separate", "a 1 2\n\nb,1,0\nc\t1\t-9\nd 1 -1\n", 1,
       {2, 0, 7, -1}, 3},
      {"values are truncated", "a 1 3.7\nb 1 -0.5\nc 1 99\nd 1 -9\n", 1, {3, 0, 99, 7}, 100},
      {"all missing: one stratum", "a 1 -9\nb 1 -9\nc 1 -9\nd 1 -9\n", 1, {7, 7, 7, 7}, 1},
      {"later lines are ignored", "a 1 1\nb 1 1\nc 1 1\nd 1 1\ne 1 5000\n", 1, {1, 1, 1, 1}, 2},
      {"fewer lines than samples", "a 1 1\nb 1 1\nc 1 1\n", 0, {}, 0},
      {"a line of two fields", "a 1 1\nb 1\nc 1 1\nd 1 1\ne 1 1\n", 0, {}, 0},
      {"stratum 100", "a 1 1\nb 1 100\nc 1 1\nd 1 1\n", 0, {}, 0},
      {"stratum -2", "a 1 1\nb 1 -2\nc 1 1\nd 1 1\n", 0, {}, 0},
      {"a huge stratum is not wrapped", "a 1 1\nb 1 4294967297\nc 1 1\nd 1 1\n", 0, {}, 0},
      {"a stratum that is no finite number", "a 1 1\nb 1 nan\nc 1 1\nd 1 1\n", 0, {}, 0},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_text(dir.file("s.sol.dat"), c.text);
    common::RunSettings s;
    (void)common::init_run_settings(s);
    ASSERT_TRUE(common::set_text_field(s.sol, dir.file("s.sol.dat")));
    ASSERT_TRUE(common::set_text_field(s.phe, "pheno.txt"));
    // The starting stratum 7 is a marker value: where it is still there, nothing was written. A
    // missing value of -9 leaves it in place.
    std::vector<SampleRecord> samples(4, sample(false, 7));
    EXPECT_EQ(read_strata(s, samples, -9), c.result) << c.what;
    // Reading strata must leave the phenotype file and column settings as they were.
    EXPECT_STREQ(s.phe, "pheno.txt") << c.what;
    EXPECT_EQ(s.mpheno, 1) << c.what;
    if (c.result != 1) {
      // A refused file changes no record, not even those whose lines came before the bad one: with
      // stratum 100 on the second line, sample 0 keeps its 7.
      for (const auto& r : samples) EXPECT_EQ(r.stratum, 7) << c.what;
      continue;
    }
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(samples[i].stratum, c.strata[i]) << c.what << " sample " << i;
    EXPECT_EQ(s.strata_count, c.count) << c.what;
  }
}

}  // namespace
}  // namespace gwas::association
