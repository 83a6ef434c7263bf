/*
 * Checks allele counting, the output row, the single-marker test and the bit-plane engine against
 * worked numbers or a plain per-sample count. Where counts are compared, the samples first get
 * their case flags and then themselves as source. A donor row replaces those sources, so a sample
 * keeps its genotype and sex but takes the phenotype and exclusion of its donor. The large
 * comparison test runs the fast and slow paths on the same random data and demands equal results.
 * The last test reads blocks of a permutation table back from disk.
 */
#include "association/allelic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "association/run_protocol.h"
#include "common/chromosomes.h"
#include "common/records.h"

namespace gwas::association {
namespace {

using common::kPackedHet;
using common::kPackedHom1;
using common::kPackedHom2;
using common::kPackedMissing;
using common::SampleRecord;

// Phenotype 2 makes a case and 1 a control, but only once common::set_case_flags has run; the
// source is filled separately by set_self_sources. Stratum -1 puts the sample in no stratum.
SampleRecord sample(bool is_case, bool male = false, bool missing = false) {
  SampleRecord r{};
  r.missing = missing ? 1 : 0;
  r.male = male ? 1 : 0;
  r.phenotype = is_case ? 2.0 : 1.0;
  r.stratum = -1;
  return r;
}

std::vector<uint8_t> packed_row(const std::vector<uint8_t>& codes) {
  std::vector<uint8_t> row(static_cast<std::size_t>(common::packed_row_bytes(static_cast<int32_t>(codes.size()))), 0);
  for (std::size_t i = 0; i < codes.size(); ++i) common::set_packed_genotype(row.data(), static_cast<int64_t>(i), codes[i]);
  return row;
}

std::string captured(const std::function<void(std::FILE*)>& write) {
  std::FILE* f = std::tmpfile();
  write(f);
  // Moving back to the start is required between writing and reading the same stream, and it also
  // flushes what was written.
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
  std::memcpy(m.name, name, std::min(std::strlen(name), sizeof m.name - 1));
  m.chromosome = static_cast<int16_t>(chromosome);
  m.position = position;
  m.flag_a = m.flag_b = 1;
  return m;
}

TEST(AllelicCounting, HaploidXMaleAndDonorRules) {
  struct Case {
    const char* what;
    // With x set, sex decides per sample: a male counts as haploid and a female as diploid. With
    // haploid set, females too count one allele.
    bool x, haploid;
    std::vector<SampleRecord> samples;
    std::vector<uint8_t> codes;
    std::vector<int64_t> sources;  // empty: every sample its own
    // The order is case allele 1, case allele 2, control allele 1, control allele 2. In the X row
    // below, the heterozygous male adds nothing, the Hom1 male 1 and the heterozygous female 1 and
    // 1, so cases have 2 and 1. The control female with Hom2 adds 2 and the male 1, so controls
    // have 0 and 3.
    AllelicCounts expected;
  };
  const std::vector<Case> cases = {
      {"autosome", false, false,
       {sample(true), sample(true), sample(false), sample(false), sample(false)},
       {kPackedHom1, kPackedHet, kPackedHom2, kPackedMissing, kPackedHet}, {}, {3, 1, 1, 3}},
      {"haploid: heterozygote and missing add nothing", false, true,
       {sample(true), sample(true), sample(false), sample(false)},
       {kPackedHom1, kPackedHet, kPackedHom2, kPackedMissing}, {}, {1, 0, 0, 1}},
      {"X: males haploid, females diploid", true, false,
       {sample(true, true), sample(true, true), sample(true, false), sample(false, false), sample(false, true)},
       {kPackedHet, kPackedHom1, kPackedHet, kPackedHom2, kPackedHom2}, {}, {2, 1, 0, 3}},
      {"excluded samples and excluded donors", false, false,
       {sample(true, false, true), sample(false), sample(true)},
       {kPackedHom1, kPackedHom1, kPackedHom2}, {}, {0, 2, 2, 0}},
      // Sample 0 (excluded itself) takes control donor 1; sample 1 takes the
      // excluded donor 0 and is skipped; sample 2 takes case donor 2.
      {"donor flags travel, genotype and sex stay", false, false,
       {sample(true, false, true), sample(false), sample(true)},
       {kPackedHom1, kPackedHom1, kPackedHom2}, {1, 0, 2}, {0, 2, 2, 0}},
  };
  for (const Case& c : cases) {
    std::vector<SampleRecord> samples = c.samples;
    common::set_case_flags(samples);
    set_self_sources(samples);
    // Listed donors overwrite the self sources, so this must follow set_self_sources; an empty
    // list leaves them in place.
    for (std::size_t i = 0; i < c.sources.size(); ++i) samples[i].source = c.sources[i];
    const auto row = packed_row(c.codes);
    EXPECT_EQ(count_allelic(c.x, c.haploid, row.data(), samples), c.expected) << c.what;
  }
}

TEST(AllelicRow, FormatAndNARules) {
  AdjustRecord adjust;
  adjust.fdr_bh = 0.3;
  adjust.bonf = 0.4;
  adjust.holm = 0.35;
  struct Case {
    AllelicCounts counts;
    common::MarkerRecord m;
    const char* expected;
  };
  // Worked for the first row: 10/30 and 30/70 are the case and control frequencies, and
  // 10*40/(20*30) = 0.666667 is the odds ratio. Its log has standard error sqrt(1/10 + 1/20 + 1/30
  // + 1/40) = 0.456435, and 1.96 of these either way give the limits 0.272515 and 1.630900. The
  // statistic is 100*(400 - 600)^2/(30*70*40*60) = 0.793651.
  const Case cases[] = {
      {{10, 20, 30, 40}, marker("rs42", 5, 12345),
       "5,12345,rs42,0.333333,0.428571,0.666667,0.272515,1.630900,0.793651,0.372998,"
       "0.5000000000000000,0.2500000000000000,0.400000,0.350000,0.300000\n"},
      // One allele only: frequencies print, OR and the statistic do not.
      {{10, 0, 6, 0}, marker("rs1", 23, 100),
       "23,100,rs1,1.000000,1.000000,NA,NA,NA,NA,NA,"
       "0.5000000000000000,0.2500000000000000,0.400000,0.350000,0.300000\n"},
      // A frequency of 0 prints NA, and so does the OR of a table with a 0.
      {{0, 8, 4, 4}, marker("m2", 26, 7),
       "26,7,m2,NA,0.500000,NA,NA,NA,5.333333,0.020921,"
       "0.5000000000000000,0.2500000000000000,0.400000,0.350000,0.300000\n"},
      {{0, 0, 0, 0}, marker("abcdefghijk", 0, -5),
       "0,-5,abcdefghijk,NA,NA,NA,NA,NA,NA,NA,"
       "0.5000000000000000,0.2500000000000000,0.400000,0.350000,0.300000\n"},
  };
  for (const Case& c : cases) {
    const std::string row = captured([&](std::FILE* f) {
      write_allelic_row(f, c.m, c.counts, allelic_chi_square(c.counts), 0.5, 0.25, 1.959963984540054, adjust);
    });
    EXPECT_EQ(row, c.expected);
  }
}

TEST(AllelicTest, CallModes) {
  std::vector<SampleRecord> samples = {sample(true), sample(false), sample(true), sample(false)};
  common::set_case_flags(samples);
  set_self_sources(samples);
  const auto mono = packed_row({kPackedHom1, kPackedHom1, kPackedHom1, kPackedHom1});
  const auto poly = packed_row({kPackedHom1, kPackedHom2, kPackedHet, kPackedHom2});
  const auto m = marker("rs9", 3, 9);

  AdjustRecord record;
  EXPECT_TRUE(std::isnan(test_allelic(false, false, mono.data(), samples, nullptr, nullptr, 1, 1, 1.96, &record)));
  // The undefined statistic reaches the caller as NaN but stands as -1 in the record.
  EXPECT_EQ(record.statistic, -1.0);
  const double stat = test_allelic(false, false, poly.data(), samples, nullptr, nullptr, 1, 1, 1.96, &record);
  EXPECT_EQ(record.statistic, stat);
  // Cases are samples 0 and 2 with Hom1 and Het, so 3 and 1; both controls are Hom2, so 0 and 4.
  EXPECT_EQ(stat, allelic_chi_square({3, 1, 0, 4}));

  AdjustRecord untouched;
  const std::string row = captured([&](std::FILE* f) {
    (void)test_allelic(false, false, poly.data(), samples, &m, f, 1, 1, 1.96, &untouched);
  });
  // Searching from position 0 matches only a prefix, so the rest of the row is left open. The case
  // frequency is 3/4; the control frequency is 0 and prints NA, as do the odds ratio and its
  // limits.
  EXPECT_EQ(row.rfind("3,9,rs9,0.750000,NA,NA,NA,NA,", 0), 0u) << row;
  // With a marker and a file the call prints a row and leaves the record's statistic alone.
  EXPECT_EQ(untouched.statistic, -1.0);
  const std::string nothing = captured([&](std::FILE* f) {
    (void)test_allelic(false, false, poly.data(), samples, &m, f, 1, 1, 1.96, nullptr);
  });
  // Without a record no row is printed, even with a marker and a file.
  EXPECT_EQ(nothing, "");
}

TEST(UnpackGenotypeRows, LayoutAndRefusals) {
  const auto row = packed_row({kPackedHom1, kPackedHet, kPackedHom2, kPackedMissing, kPackedHet});
  std::vector<uint8_t> two_rows = row;
  two_rows.insert(two_rows.end(), row.begin(), row.end());
  const int32_t bytes = static_cast<int32_t>(row.size());
  const auto u = unpack_genotype_rows(two_rows, 2, 5, bytes);
  ASSERT_TRUE(u.has_value());
  // Two bytes per person: Hom1 is 0 0, Het 0 1, Hom2 1 1 and missing 1 0. The second row is the
  // one compared, so a wrong distance between rows would show.
  const std::vector<uint8_t> expected = {0, 0, 0, 1, 1, 1, 1, 0, 0, 1};
  EXPECT_EQ(std::vector<uint8_t>(u->row(1), u->row(1) + 10), expected);
  EXPECT_FALSE(unpack_genotype_rows(two_rows, 3, 5, bytes).has_value());  // data for two rows only
  // Four genotypes share a byte, so this is one person more than a row of that many bytes can
  // hold.
  EXPECT_FALSE(unpack_genotype_rows(two_rows, 2, 4 * bytes + 1, bytes).has_value());
  EXPECT_FALSE(unpack_genotype_rows(two_rows, 0, 5, bytes).has_value());
}

// NaN equals NaN whatever its bits; other values must match bit for bit, so 0.0 and -0.0 differ
// and no rounding difference is let through.
bool same_double(double x, double y) { return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0; }

// The bit-plane engine against the per-sample one on random studies:
// autosomes, X, Y, MT, missing genotypes, excluded samples, permutations and
// donor rows with repeats.
TEST(AllelicFastEngine, MatchesThePerSampleEngine) {
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);
  std::mt19937 rng(20240611u);
  // The cycle of 7 and the missing-genotype cycle of 3 share no factor, so over 300 markers each
  // chromosome here occurs both with and without a chance of missing genotypes.
  const int chromosome_cycle[] = {1, 23, 24, 26, 25, 0, 7};
  // 63, 64 and 65 samples end just before, at and just after a 64-bit word boundary.
  for (int32_t s : {1, 63, 64, 65, 200, 1000}) {
    for (int excluded_per_mille : {0, 10, 300}) {
      std::vector<SampleRecord> samples(static_cast<std::size_t>(s));
      for (auto& r : samples) r = sample(rng() % 2 == 0, rng() % 2 == 0, static_cast<int>(rng() % 1000) < excluded_per_mille);
      common::set_case_flags(samples);
      set_self_sources(samples);
      // Three tiles of the compute run's 128-marker blocks, the last one short.
      const int32_t m = 300;
      std::vector<common::MarkerRecord> markers;
      common::PackedGenotypeMatrix g = common::make_packed_matrix(m, s);
      for (int32_t j = 0; j < m; ++j) {
        markers.push_back(marker("m", chromosome_cycle[j % 7], j));
        const uint32_t missing_per_mille = j % 3 == 0 ? 0 : 50;
        for (int32_t i = 0; i < s; ++i) {
          // Marker 5 is fixed at Hom1, which leaves its statistic undefined; elsewhere the two
          // draws give each genotype a chance of one third.
          uint8_t code = static_cast<uint8_t>(j == 5 ? kPackedHom1 : rng() % 3 == 0 ? kPackedHom1 : rng() % 2 == 0 ? kPackedHet : kPackedHom2);
          if (rng() % 1000 < missing_per_mille) code = kPackedMissing;
          common::set_packed_genotype(g.row(j), i, code);
        }
      }
      const auto planes = build_allelic_planes(g, samples, markers, chromosomes);
      ASSERT_TRUE(planes.has_value());
      const auto unpacked = unpack_genotype_rows(g.data, m, s, g.row_bytes);
      ASSERT_TRUE(unpacked.has_value());
      // The merge run's counts, row by row with the samples' own phenotypes.
      const auto own = count_allelic_rows(g, samples, markers, chromosomes);
      ASSERT_TRUE(own.has_value());
      for (int32_t j = 0; j < m; ++j) {
        const AllelicFlags f = allelic_flags(chromosomes, markers[static_cast<std::size_t>(j)].chromosome);
        ASSERT_EQ((*own)[static_cast<std::size_t>(j)], count_allelic(f.x_flag, f.haploid_flag, g.row(j), samples));
      }

      std::vector<std::vector<int32_t>> rows;
      std::vector<int32_t> identity(static_cast<std::size_t>(s));
      for (int32_t i = 0; i < s; ++i) identity[static_cast<std::size_t>(i)] = i;
      // The identity and the five shuffles must stay the first six rows, because the span below
      // takes exactly those as permutations.
      rows.push_back(identity);
      for (int k = 0; k < 5; ++k) {
        std::vector<int32_t> perm = identity;
        for (int32_t i = s - 1; i > 0; --i) std::swap(perm[static_cast<std::size_t>(i)], perm[rng() % (static_cast<uint32_t>(i) + 1)]);
        rows.push_back(perm);
      }
      for (int k = 0; k < 2; ++k) {
        std::vector<int32_t> any(static_cast<std::size_t>(s));
        // Donors are drawn with repeats, so the number of cases in such a row can differ from that
        // in the study.
        for (auto& d : any) d = static_cast<int32_t>(rng() % static_cast<uint32_t>(s));
        rows.push_back(any);
      }

      std::vector<AllelicMasks> masks(rows.size());
      for (std::size_t k = 0; k < rows.size(); ++k) build_allelic_masks(*planes, samples, rows[k].data(), masks[k]);
      std::vector<double> batch(rows.size() * static_cast<std::size_t>(m));
      allelic_statistics(*planes, masks, batch);
      // The permutation rows alone: without excluded donors their margins
      // are fixed, and complete markers take their statistic from the
      // count table (the rows with repeated donors above do not).
      const std::span<const AllelicMasks> permutations(masks.data(), 6);
      AllelicBatchPlan fixed;
      plan_allelic_batch(*planes, permutations, fixed);
      const bool none_excluded =
          std::none_of(samples.begin(), samples.end(), [](const SampleRecord& r) { return r.missing != 0; });
      // A negative fixed_cases means the plan has no fixed margin to use. The expectation reads
      // the samples and not the exclusion rate, because a small study at 10 per mille may exclude
      // nobody.
      ASSERT_EQ(fixed.chunks[0].fixed_cases >= 0, none_excluded);
      std::vector<double> by_count(permutations.size() * static_cast<std::size_t>(m));
      allelic_statistics(*planes, permutations, fixed, 0, m, by_count);
      for (std::size_t k = 0; k < by_count.size(); ++k) ASSERT_TRUE(same_double(by_count[k], batch[k])) << "S=" << s << " at " << k;
      AllelicBatchPlan plan;
      plan_allelic_batch(*planes, masks, plan);
      for (int32_t first = 0; first < m; first += 128) {
        const int32_t end = std::min(m, first + 128);
        const std::size_t width = static_cast<std::size_t>(end - first);
        // A tile is stored with its own width, not m. Marker 130 of row 1 is the third value in
        // the tile starting at 128, so it is at 128 + 2 = 130 there and at 300 + 128 + 2 = 430 in
        // the batch.
        std::vector<double> tile(rows.size() * width);
        allelic_statistics(*planes, masks, plan, first, end, tile);
        for (std::size_t k = 0; k < rows.size(); ++k) {
          for (std::size_t j = 0; j < width; ++j) {
            ASSERT_TRUE(same_double(tile[k * width + j], batch[k * static_cast<std::size_t>(m) + static_cast<std::size_t>(first) + j]))
                << "S=" << s << " row " << k << " marker " << first + static_cast<int32_t>(j);
          }
        }
      }
      for (std::size_t k = 0; k < rows.size(); ++k) {
        // Rewrites the sources in samples, so from here the per-sample counters take phenotype and
        // exclusion from the donor row, as the masks already do.
        set_donor_sources(samples, rows[k].data());
        for (int32_t j = 0; j < m; ++j) {
          const AllelicFlags f = allelic_flags(chromosomes, markers[static_cast<std::size_t>(j)].chromosome);
          const AllelicCounts reference = count_allelic(f.x_flag, f.haploid_flag, g.row(j), samples);
          ASSERT_EQ(count_allelic_fast(*planes, masks[k], j), reference) << "S=" << s << " row " << k << " marker " << j;
          ASSERT_EQ(count_allelic_unpacked(f.x_flag, f.haploid_flag, unpacked->row(j), samples), reference);
          const double stat = test_allelic(f.x_flag, f.haploid_flag, g.row(j), samples, nullptr, nullptr, 1, 1, 1, nullptr);
          ASSERT_TRUE(same_double(batch[k * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)], stat));
        }
      }
    }
  }
  common::free_chromosome_table(chromosomes);
}

TEST(AllelicFastEngine, RefusesAGenotypeMatrixOfAnotherShape) {
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);
  std::vector<SampleRecord> samples(10, sample(true));
  std::vector<common::MarkerRecord> markers(3, marker("m", 1, 1));
  EXPECT_TRUE(build_allelic_planes(common::make_packed_matrix(3, 10), samples, markers, chromosomes).has_value());
  EXPECT_FALSE(build_allelic_planes(common::make_packed_matrix(3, 11), samples, markers, chromosomes).has_value());
  EXPECT_FALSE(build_allelic_planes(common::make_packed_matrix(2, 10), samples, markers, chromosomes).has_value());
  EXPECT_TRUE(count_allelic_rows(common::make_packed_matrix(3, 10), samples, markers, chromosomes).has_value());
  EXPECT_FALSE(count_allelic_rows(common::make_packed_matrix(3, 11), samples, markers, chromosomes).has_value());
  EXPECT_FALSE(count_allelic_rows(common::make_packed_matrix(2, 10), samples, markers, chromosomes).has_value());
  common::free_chromosome_table(chromosomes);
}

// The shared planes and group masks, against a per-sample tally: strata and
// case flags through the donor, genotypes with the sample, any number of
// masks per call (across the kernel's group sizes).
TEST(SharedBitPlanes, CountsEveryGroupOfEveryDonorRow) {
  std::mt19937 rng(7321u);
  // 511 and 513 lie on either side of eight full 64-bit words.
  for (int32_t s : {1, 64, 511, 513, 2000}) {
    const int32_t strata = 7, m = 9;  // 14 groups
    std::vector<SampleRecord> samples(static_cast<std::size_t>(s));
    for (auto& r : samples) {
      r = sample(rng() % 2 == 0, rng() % 2 == 0, rng() % 10 == 0);
      r.stratum = static_cast<int32_t>(rng() % (strata + 1)) - 1;  // -1 and 0..6
    }
    common::set_case_flags(samples);
    set_self_sources(samples);
    common::PackedGenotypeMatrix g = common::make_packed_matrix(m, s);
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < s; ++i) common::set_packed_genotype(g.row(j), i, static_cast<uint8_t>(rng() % 4));
    }
    const auto planes = build_bit_planes(g, samples);
    ASSERT_TRUE(planes.has_value());
    // The word count is padded to a multiple, so buffers for masks and missing bits must take
    // their length from planes->words and not from the sample count.
    ASSERT_EQ(planes->words % kPlaneWordAlign, 0);
    const auto group_of = stratum_case_control_groups(samples, strata);
    const std::size_t words = static_cast<std::size_t>(planes->words);
    std::vector<int32_t> donors(static_cast<std::size_t>(s));
    for (auto& d : donors) d = static_cast<int32_t>(rng() % static_cast<uint32_t>(s));
    for (const int32_t* row : {static_cast<const int32_t*>(nullptr), static_cast<const int32_t*>(donors.data())}) {
      // Masks lie end to end, one run of words per group, with the cases of stratum t in group 2t
      // and its controls in 2t + 1; a control of stratum 3 is in group 7.
      std::vector<uint64_t> masks(2 * strata * words);
      std::vector<int32_t> sizes(2 * strata);
      build_group_masks(*planes, samples, row, group_of, 2 * strata, masks, sizes);
      std::vector<const uint64_t*> ptr;
      for (int32_t k = 0; k < 2 * strata; ++k) ptr.push_back(masks.data() + static_cast<std::size_t>(k) * words);
      std::vector<uint64_t> missing(words);
      for (int32_t j = 0; j < m; ++j) {
        std::vector<PlaneCounts> expected(2 * strata);
        std::vector<int32_t> expected_sizes(2 * strata), expected_missing(2 * strata);
        for (int32_t i = 0; i < s; ++i) {
          const SampleRecord& d = samples[static_cast<std::size_t>(row != nullptr ? row[i] : i)];
          if (d.missing != 0 || d.stratum < 0) continue;
          const std::size_t k = static_cast<std::size_t>(2 * d.stratum + (d.is_case != 0 ? 0 : 1));
          // Counted before the genotype is looked at, so group sizes include samples whose
          // genotype is missing.
          ++expected_sizes[k];
          switch (common::get_packed_genotype(g.row(j), i)) {
            case kPackedHom1: ++expected[k].hom1; break;
            case kPackedHet: ++expected[k].het; break;
            case kPackedHom2: ++expected[k].hom2; break;
            default: ++expected_missing[k]; break;
          }
        }
        EXPECT_EQ(sizes, expected_sizes);
        missing_plane(*planes, j, missing.data());
        for (int n = 0; n <= 2 * strata; ++n) {
          // One extra element holds -1 values and must come back unchanged, which shows that n
          // masks write no result past the first n, and none at all for n = 0.
          std::vector<PlaneCounts> out(static_cast<std::size_t>(n) + 1, PlaneCounts{-1, -1, -1});
          count_plane_masks(*planes, j, ptr.data(), n, out.data());
          for (int q = 0; q < n; ++q) ASSERT_EQ(out[static_cast<std::size_t>(q)], expected[static_cast<std::size_t>(q)]) << "S=" << s << " n=" << n << " q=" << q;
          EXPECT_EQ(out[static_cast<std::size_t>(n)], (PlaneCounts{-1, -1, -1}));
        }
        for (std::size_t k = 0; k < expected.size(); ++k) {
          int32_t under = 0;
          // The overlap of the missing bits with a group's mask gives that group's missing
          // genotypes, the part of its size that hom1, het and hom2 do not cover.
          for (std::size_t w = 0; w < words; ++w) under += std::popcount(missing[w] & ptr[k][w]);
          EXPECT_EQ(under, expected_missing[k]);
        }
      }
    }
  }
}

// A rank reads only its block of the permutation table, with the checks of
// the whole table: the file must hold every row, and the donors read must
// name samples.
TEST(PermutationRows, ReadsOneBlockOfTheTable) {
  const std::string path = ::testing::TempDir() + "allelic_block.perm.dat";
  PermutationTable table;
  table.rows = 7;
  table.columns = 3;
  for (int32_t k = 0; k < 21; ++k) table.donors.push_back(k % 3);
  table.donors[3 * 5 + 1] = 2;  // row 5 differs from the others
  table.donors[3 * 5 + 2] = 1;
  ASSERT_TRUE(write_permutation_table(path, table));
  const auto whole = read_permutation_table(path);
  ASSERT_TRUE(whole.has_value());
  // The last rank also takes the remainder, so seven rows on three processes split 2, 2 and 3, and
  // on nine processes rank 3 gets an empty block and rank 8 all seven. An empty block must still
  // read successfully.
  for (const auto& [procs, rank] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 1}, {3, 2}, {9, 3}, {9, 8}}) {
    const PermutationBlock block = permutation_block(table.rows, procs, rank);
    const auto part = read_permutation_rows(path, block.start, block.end - block.start);
    ASSERT_TRUE(part.has_value());
    // The row count stays that of the whole table while donors holds the block alone, and row(k)
    // takes the table's row number, not an offset into the block.
    EXPECT_EQ(part->rows, 7);
    EXPECT_EQ(part->donors.size(), static_cast<std::size_t>(3 * block.count()));
    for (int64_t k = block.start; k < block.end; ++k) {
      EXPECT_TRUE(std::equal(part->row(k), part->row(k) + 3, whole->row(k))) << procs << " " << rank << " " << k;
    }
  }
  // A row that is no permutation of the samples refuses its block; one
  // outside the block does not concern this rank, but a table shorter than
  // its rows refuses every block.
  table.donors[3 * 6 + 2] = 3;
  ASSERT_TRUE(write_permutation_table(path, table));
  // Row 6 now ends in 3, while three samples allow only 0 to 2; rows 0 to 5 remain readable.
  EXPECT_FALSE(read_permutation_rows(path, 6, 1).has_value());
  EXPECT_TRUE(read_permutation_rows(path, 0, 6).has_value());
  EXPECT_FALSE(read_permutation_table(path).has_value());
  table.donors[3 * 6 + 2] = 0;
  ASSERT_TRUE(write_permutation_table(path, table));
  // After 8 leading bytes come 21 donors of 4 bytes, and this cuts off the last one. Row 0 is
  // still complete in the file, yet reading it must fail.
  std::filesystem::resize_file(path, 8 + 4 * 20);
  EXPECT_FALSE(read_permutation_rows(path, 0, 1).has_value());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace gwas::association
