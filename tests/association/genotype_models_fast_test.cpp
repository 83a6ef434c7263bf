/*
 * Checks that statistics and genotype counts evaluated in batches equal, to the last bit, those of
 * the engine that takes the sample records one set at a time, and that a permuted table merging
 * into the observed one ties with it. Planes are built once per study, and each donor row then
 * becomes one mask set. The reference engine reads its donors from the sample records instead, so
 * these must be pointed at the right row before each comparison. Observed statistics come first,
 * because permuted ones take their cell rule from them.
 */
#include "association/genotype_models_fast.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "association/run_protocol.h"
#include "common/chromosomes.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::association {
namespace {

// The sample records change during a test, as their donor sources are reset for each set; markers
// and genotypes stay as built.
struct Study {
  std::vector<common::SampleRecord> samples;
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
};

// Both sexes, `excluded_percent` excluded samples, markers on autosomes, X,
// Y, MT and 0, missing calls, complete, monomorphic and all-missing markers.
Study random_study(std::mt19937& rng, int32_t n, int32_t m, uint32_t excluded_percent) {
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng() % 100 < excluded_percent ? 1 : 0;
    s.male = rng() % 2 == 0 ? 1 : 0;
    s.phenotype = rng() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
  }
  // Follows the loop because the phenotypes must be final, and precedes any building of planes or
  // masks from these records.
  common::set_case_flags(st.samples);
  set_self_sources(st.samples);
  st.markers.resize(static_cast<std::size_t>(m));
  st.genotypes = common::make_packed_matrix(m, n);
  // X is listed twice, so about a quarter of the markers fall on it and both sexes' rules are well
  // covered.
  const int16_t chromosomes[] = {1, 7, 22, 23, 23, 24, 26, 0};
  for (int32_t j = 0; j < m; ++j) {
    common::MarkerRecord& mk = st.markers[static_cast<std::size_t>(j)];
    mk = {};
    std::snprintf(mk.name, sizeof mk.name, "rs%d", j);
    mk.chromosome = chromosomes[rng() % 8];
    const uint32_t freq = 5 + rng() % 90;
    // Markers with j % 3 == 0 make no draw here, so this condition also shapes the random sequence
    // that follows.
    const uint32_t missing = j % 3 == 0 ? 0 : rng() % 10;  // percent; every third marker complete
    for (int32_t i = 0; i < n; ++i) {
      const bool first = rng() % 100 < freq, second = rng() % 100 < freq;
      uint8_t code = first && second ? common::kPackedHom1 : first || second ? common::kPackedHet : common::kPackedHom2;
      if (rng() % 100 < missing) code = common::kPackedMissing;
      // These overrides come after the missing draw: marker 4 is therefore one genotype without
      // gaps, and marker 5 has no call at all.
      if (j == 4) code = common::kPackedHom2;
      if (j == 5) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
    }
  }
  return st;
}

// Permutations, and rows whose donors repeat (drawn with replacement).
std::vector<std::vector<int32_t>> donor_rows(std::mt19937& rng, int32_t n, int count) {
  std::vector<std::vector<int32_t>> rows;
  for (int r = 0; r < count; ++r) {
    std::vector<int32_t> row(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) row[static_cast<std::size_t>(i)] = i;
    // Even rows are shuffles and odd ones draw each donor independently, so a row for three
    // samples may read 2, 2, 0 and the number of cases can change.
    if (r % 2 == 0) {
      std::shuffle(row.begin(), row.end(), rng);
    } else {
      for (auto& d : row) d = static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
    }
    rows.push_back(row);
  }
  return rows;
}

// Turns on exactly one model. The other settings, among them min_cell_count, keep what
// init_run_settings gives them.
common::RunSettings settings_for(GenotypeModel model) {
  common::RunSettings s;
  (void)common::init_run_settings(s);
  s.trend = model == GenotypeModel::Trend;
  s.allelic = model == GenotypeModel::Allelic;
  s.genotypic = model == GenotypeModel::Genotypic;
  s.dominant = model == GenotypeModel::Dominant;
  s.recessive = model == GenotypeModel::Recessive;
  return s;
}

TEST(GenotypeModelsFast, EqualsThePerSampleEngine) {
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);
  std::mt19937 rng(24680u);
  struct Shape {
    int32_t samples;
    uint32_t excluded_percent;
  };
  // Word and 512-bit boundaries; with and without excluded samples.
  const Shape shapes[] = {{1, 0}, {30, 10}, {63, 0}, {64, 5}, {65, 20}, {200, 0}, {513, 3}, {700, 40}};
  const GenotypeModel models[] = {GenotypeModel::Trend, GenotypeModel::Allelic, GenotypeModel::Genotypic,
                                  GenotypeModel::Dominant, GenotypeModel::Recessive};
  for (const Shape& shape : shapes) {
    // 37 markers are enough to include the two special ones, 4 and 5, and to split into uneven
    // tiles.
    Study st = random_study(rng, shape.samples, 37, shape.excluded_percent);
    const int32_t m = static_cast<int32_t>(st.markers.size());
    auto planes = build_model_planes(st.genotypes, st.samples, st.markers, chromosomes);
    ASSERT_TRUE(planes.has_value());
    // 70 sets: more than one pass of 64; the first set is every sample's own.
    const auto rows = donor_rows(rng, shape.samples, 69);
    std::vector<ModelMasks> masks(rows.size() + 1);
    build_model_masks(*planes, st.samples, nullptr, masks[0]);
    // Donor row b becomes mask set b + 1, since set 0 is the observed one; this shift by one
    // returns wherever rows and masks meet.
    for (std::size_t b = 0; b < rows.size(); ++b) build_model_masks(*planes, st.samples, rows[b].data(), masks[b + 1]);

    std::vector<GenotypeCounts> fast(masks.size());
    for (GenotypeModel model : models) {
      const common::RunSettings s = settings_for(model);
      // Set 0 is the observed pass; the others are permutations that follow
      // its cell rule.
      std::vector<double> statistics(masks.size() * static_cast<std::size_t>(m), 1234.5);
      // A view of the first m slots, not a copy: the next call fills it and the one after reads it
      // as the observed input, so their order matters.
      const std::span<double> observed(statistics.data(), static_cast<std::size_t>(m));
      model_statistics(*planes, model, s.min_cell_count, std::span<const ModelMasks>(masks.data(), 1), observed);
      model_statistics(*planes, model, s.min_cell_count, std::span<const ModelMasks>(masks).subspan(1),
                       std::span<double>(statistics).subspan(static_cast<std::size_t>(m)), observed);
      // Tiles of the compute run: markers [first, end) alone.
      const std::span<const ModelMasks> permuted = std::span<const ModelMasks>(masks).subspan(1);
      for (const auto& [first, end] : {std::pair{0, 10}, std::pair{10, m}}) {
        const std::size_t width = static_cast<std::size_t>(end - first);
        std::vector<double> tile(permuted.size() * width);
        // The tile holds only its own markers, while observed still spans all m of them.
        model_statistics(*planes, model, s.min_cell_count, permuted, first, end, tile, observed);
        for (std::size_t b = 0; b < permuted.size(); ++b) {
          for (std::size_t j = 0; j < width; ++j) {
            // For the tile from 10 to 37, marker 12 of the first permuted set is tile[2] and
            // statistics[37 + 10 + 2].
            const double whole = statistics[(b + 1) * static_cast<std::size_t>(m) + static_cast<std::size_t>(first) + j];
            // NaN never equals itself, so a pair of NaN values is accepted explicitly.
            ASSERT_TRUE(tile[b * width + j] == whole || (std::isnan(whole) && std::isnan(tile[b * width + j])));
          }
        }
      }
      for (std::size_t b = 0; b < masks.size(); ++b) {
        // The reference engine takes its phenotypes through these sources, so they must match mask
        // set b before anything is compared.
        if (b == 0) {
          set_self_sources(st.samples);
        } else {
          set_donor_sources(st.samples, rows[b - 1].data());
        }
        for (int32_t j = 0; j < m; ++j) {
          const common::MarkerRecord& mk = st.markers[static_cast<std::size_t>(j)];
          const bool x = common::chromosome_is_x(chromosomes, mk.chromosome);
          // X is excluded first, so a marker is treated as X or as haploid but never as both.
          const bool haploid = !x && common::chromosome_is_haploid(chromosomes, mk.chromosome);
          const CellRule rule =
              b == 0 ? CellRule::kOwnCells : permuted_cell_rule(observed[static_cast<std::size_t>(j)]);
          const double expected = test_genotype_models(x, haploid, st.genotypes.row(j), st.samples, s, nullptr,
                                                       nullptr, 0.0, 0.0, nullptr, 1.96, rule);
          // Exact equality without a tolerance: a difference in the order of rounding steps would
          // already fail.
          ASSERT_EQ(statistics[b * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)], expected)
              << shape.samples << " samples, set " << b << ", marker " << j;
          // Genotype counts do not depend on the model, so comparing them during one model's turn
          // is enough.
          if (model != GenotypeModel::Trend) continue;
          // Haploid markers are expected to have value-initialised counts and not those of a
          // diploid count.
          const GenotypeCounts want = haploid ? GenotypeCounts{} : count_genotypes(x, st.genotypes.row(j), st.samples);
          count_model_batch(*planes, masks, j, fast.data());
          ASSERT_EQ(fast[b], want) << shape.samples << " samples, set " << b << ", marker " << j;
        }
      }
    }
  }
}


// With a sample whose phenotype is missing, a permutation can give the
// observed 2x2 table of merged columns from another 2x3 table: the excluded
// sample takes the phenotype of a heterozygous case, which takes the
// missing one. The permuted statistic must tie with the observed one and
// count (these tables are ones where summing the merged cells' expected
// counts from the two column totals gave a smaller last bit).
TEST(GenotypeModelsFast, PermutedTableThatMergesToTheObservedOneReachesIt) {
  common::ChromosomeTable chromosomes;
  common::init_human_chromosomes(chromosomes);
  struct Case {
    GenotypeModel model;
    GenotypeCounts observed;
    uint8_t excluded_code;  // genotype of the excluded sample
    GenotypeCounts permuted;
  };
  // In the dominant case the merged case cells are 5 + 6 = 11 and then 6 + 5 = 11; in the
  // recessive case 6 + 5 and then 5 + 6. The controls do not change.
  const Case cases[] = {
      {GenotypeModel::Dominant, {5, 6, 5, 5, 8, 10}, common::kPackedHom1, {6, 5, 5, 5, 8, 10}},
      {GenotypeModel::Recessive, {5, 6, 5, 5, 5, 9}, common::kPackedHom2, {5, 5, 6, 5, 5, 9}},
  };
  for (const Case& c : cases) {
    const GenotypeCounts& k = c.observed;
    Study st;
    std::vector<uint8_t> codes;
    // Appends n equal samples and keeps codes in step with st.samples, so position i in both is
    // the same sample.
    const auto add = [&](int32_t n, bool is_case, uint8_t code, bool missing) {
      for (int32_t i = 0; i < n; ++i) {
        common::SampleRecord r{};
        r.missing = missing ? 1 : 0;
        r.phenotype = is_case ? 2.0 : 1.0;
        r.stratum = -1;
        st.samples.push_back(r);
        codes.push_back(code);
      }
    };
    add(1, true, common::kPackedHet, false);  // sample 0: the case that gives its phenotype away
    add(k.a0, true, common::kPackedHom1, false);
    // One fewer than a1, because sample 0 is already a heterozygous case.
    add(k.a1 - 1, true, common::kPackedHet, false);
    add(k.a2, true, common::kPackedHom2, false);
    add(k.u0, false, common::kPackedHom1, false);
    add(k.u1, false, common::kPackedHet, false);
    add(k.u2, false, common::kPackedHom2, false);
    add(1, false, c.excluded_code, true);  // the last sample: phenotype missing
    const int32_t n = static_cast<int32_t>(st.samples.size());
    common::set_case_flags(st.samples);
    set_self_sources(st.samples);
    st.markers.resize(1);
    st.markers[0] = {};
    // An autosome, so every sample is counted as diploid whatever its sex.
    st.markers[0].chromosome = 1;
    st.genotypes = common::make_packed_matrix(1, n);
    for (int32_t i = 0; i < n; ++i) {
      common::set_packed_genotype(st.genotypes.row(0), i, codes[static_cast<std::size_t>(i)]);
    }

    std::vector<int32_t> swap(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) swap[static_cast<std::size_t>(i)] = i;
    // Swapping the ends gives sample 0 the missing phenotype and the last sample that of a case;
    // everyone else keeps their own.
    std::swap(swap.front(), swap.back());
    auto planes = build_model_planes(st.genotypes, st.samples, st.markers, chromosomes);
    ASSERT_TRUE(planes.has_value());
    std::vector<ModelMasks> masks(2);
    build_model_masks(*planes, st.samples, nullptr, masks[0]);
    build_model_masks(*planes, st.samples, swap.data(), masks[1]);
    GenotypeCounts counts[2];
    count_model_batch(*planes, masks, 0, counts);
    // Both count tables are confirmed first, so a later mismatch lies in the statistic and not in
    // the setup.
    ASSERT_EQ(counts[0], c.observed);
    ASSERT_EQ(counts[1], c.permuted);

    const common::RunSettings s = settings_for(c.model);
    std::vector<double> observed(1), permuted(1);
    model_statistics(*planes, c.model, s.min_cell_count, std::span<const ModelMasks>(masks.data(), 1), observed);
    model_statistics(*planes, c.model, s.min_cell_count, std::span<const ModelMasks>(masks.data() + 1, 1), permuted,
                     observed);
    // Rules out a tie between two zeros, which would prove nothing about rounding.
    ASSERT_GT(observed[0], 0.0);
    // Compared bit for bit on purpose: a permuted value lower in the last place would not reach
    // the observed one and its permutation would go uncounted.
    EXPECT_EQ(permuted[0], observed[0]);
    ExceedanceCounts exceed(1);
    ASSERT_EQ(update_exceedance_counts(permuted, observed, exceed), 1);
    // With one marker the largest statistic is that marker's own, so the tie has to raise both
    // counts.
    EXPECT_EQ(exceed.exceed_count[0], 1);
    EXPECT_EQ(exceed.max_exceed_count[0], 1);
  }
}

}  // namespace
}  // namespace gwas::association
