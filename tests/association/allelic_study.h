/*
 * Builds a small random study from a fixed seed and writes its marker, sample, genotype and
 * permutation files under one directory. Samples, genotypes and donor rows take their numbers from
 * one generator in that order, so adding, dropping or moving a draw changes the data after it, and
 * with it the golden table. A flaw alters one dimension or one donor index, for tests that expect
 * the input to be refused.
 */
#pragma once
// The study of the allelictest program tests and of the golden allelic
// table: written as the shared directory of a run under the id "study".

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "association/run_protocol.h"
#include "common/records.h"

namespace gwas::association {

inline constexpr int32_t kAllelicStudySamples = 150;
inline constexpr int32_t kAllelicStudyMarkers = 40;
// Not a multiple of 2, 3 or 4, so runs on that many processes get blocks of unequal size.
inline constexpr int32_t kAllelicStudyPermutations = 23;

enum class AllelicStudyFlaw { None, ExtraPermutationColumn, DonorOutOfRange, ExtraGenotypePerson };

// A small study with excluded samples, both sexes, X/Y/MT/unplaced markers,
// missing genotypes, a monomorphic and an all-missing marker.
inline void write_allelic_study(const std::string& rdir, AllelicStudyFlaw flaw = AllelicStudyFlaw::None) {
  std::mt19937 rng(97531u);
  std::vector<common::SampleRecord> samples(kAllelicStudySamples);
  for (auto& s : samples) {
    s = {};
    s.missing = rng() % 20 == 0 ? 1 : 0;
    s.male = rng() % 2 == 0 ? 1 : 0;
    s.phenotype = rng() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
  }
  std::vector<common::MarkerRecord> markers(kAllelicStudyMarkers);
  const int32_t persons = flaw == AllelicStudyFlaw::ExtraGenotypePerson ? kAllelicStudySamples + 1 : kAllelicStudySamples;
  common::PackedGenotypeMatrix g = common::make_packed_matrix(kAllelicStudyMarkers, persons);
  for (int32_t j = 0; j < kAllelicStudyMarkers; ++j) {
    common::MarkerRecord& m = markers[static_cast<std::size_t>(j)];
    m = {};
    std::snprintf(m.name, sizeof m.name, "rs%d", 100 + j);
    m.position = 1000 * j + 17;
    // The first match wins: markers 9, 19, 29 and 39 get 23, while 13, 17 and 21 get 24, 26 and 0.
    // The rest cycle through 1 to 22, so marker 25 gets 4.
    m.chromosome = static_cast<int16_t>(j % 10 == 9 ? 23 : j == 13 ? 24 : j == 17 ? 26 : j == 21 ? 0 : 1 + j % 22);
    m.flag_a = m.flag_b = 1;
    m.allele1[0] = 'A';
    m.allele2[0] = 'G';
    const uint32_t freq = 10 + rng() % 80;  // percent of allele 1
    for (int32_t i = 0; i < persons; ++i) {
      const bool first1 = rng() % 100 < freq, second1 = rng() % 100 < freq;
      uint8_t code = first1 && second1 ? common::kPackedHom1 : first1 || second1 ? common::kPackedHet : common::kPackedHom2;
      if (j == 7) code = common::kPackedHom1;
      // Marker 11 skips the draw by short-circuit, so swapping the two conditions would shift the
      // random stream for the markers after it. Marker 7 can still lose a genotype here.
      if (j == 11 || rng() % 50 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(g.row(j), i, code);
    }
  }
  PermutationTable table;
  table.rows = kAllelicStudyPermutations;
  table.columns = flaw == AllelicStudyFlaw::ExtraPermutationColumn ? kAllelicStudySamples + 1 : kAllelicStudySamples;
  for (int32_t k = 0; k < kAllelicStudyPermutations; ++k) {
    std::vector<int32_t> row(static_cast<std::size_t>(table.columns));
    for (int32_t i = 0; i < table.columns; ++i) row[static_cast<std::size_t>(i)] = i;
    for (int32_t i = table.columns - 1; i > 0; --i) {
      std::swap(row[static_cast<std::size_t>(i)], row[rng() % (static_cast<uint32_t>(i) + 1)]);
    }
    table.donors.insert(table.donors.end(), row.begin(), row.end());
  }
  // Entry 5 is sample 5 of the first row; 150 is one past the last sample index.
  if (flaw == AllelicStudyFlaw::DonorOutOfRange) table.donors[5] = kAllelicStudySamples;
  ASSERT_TRUE(common::write_marker_records(rdir + "study.bmap.dat", markers));
  ASSERT_TRUE(common::write_sample_records(rdir + "study.samples.dat", samples));
  ASSERT_TRUE(common::write_packed_genotype_file(rdir + "study.sped.dat", g));
  ASSERT_TRUE(write_permutation_table(rdir + "study.perm.dat", table));
}

}  // namespace gwas::association
