#pragma once
// Deterministic study data for the pair-scan tests and benchmark: marker
// map, sample records and ".iped.dat" rows, with a planted interaction and
// markers that make pairs collinear or degenerate.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "common/records.h"

namespace gwas::pairscan::testing {

struct PairFixture {
  std::vector<common::MarkerRecord> markers;
  std::vector<common::SampleRecord> samples;
  common::PackedGenotypeMatrix genotypes;  // one row per sample
};

struct FixtureShape {
  int samples = 500;
  int markers = 20;
  uint32_t seed = 7;
  double missing_rate = 0.02;
  double excluded_rate = 0.03;
  bool degenerate_markers = true;  // markers 2..6 are special, see below
  int planted_first = 0;           // y = 0.4 g_i + 0.2 g_j + 0.6 g_i g_j + noise
  int planted_second = 1;
  double phenotype_mean = 50.0;
};

// Uniform in (0, 1) from the raw generator output (portable across
// standard libraries, unlike the distributions).
inline double fixture_uniform(std::mt19937& rng) { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; }

inline int fixture_genotype(std::mt19937& rng, double maf) {
  const double u = fixture_uniform(rng);
  const double a = maf * maf;
  const double b = a + 2 * maf * (1 - maf);
  return u < a ? 2 : u < b ? 1 : 0;
}

inline uint8_t packed_of(int g) {
  return g == 2 ? common::kPackedHom1 : g == 1 ? common::kPackedHet : g == 0 ? common::kPackedHom2
                                                                            : common::kPackedMissing;
}

// Genotype values g (allele-1 counts 0..2, -1 missing) marker by marker.
inline PairFixture make_pair_fixture(const FixtureShape& shape, std::vector<std::vector<int>>* values = nullptr) {
  std::mt19937 rng(shape.seed);
  const int n = shape.samples;
  const int m = shape.markers;
  std::vector<std::vector<int>> g(static_cast<std::size_t>(m), std::vector<int>(static_cast<std::size_t>(n), 0));
  for (int k = 0; k < m; ++k) {
    double maf = 0.05 + 0.4 * fixture_uniform(rng);
    if (k == shape.planted_first || k == shape.planted_second) maf = 0.3;
    for (int s = 0; s < n; ++s) g[k][s] = fixture_genotype(rng, maf);
  }
  if (shape.degenerate_markers && m > 6) {
    for (int s = 0; s < n; ++s) {
      g[2][s] = 1;                 // monomorphic: every pair with it is invalid
      g[3][s] = g[0][s];           // duplicate of marker 0: correlation 1
      g[4][s] = 2 - g[1][s];       // mirror of marker 1: correlation -1
      g[5][s] = fixture_genotype(rng, 0.01);  // rare allele
      g[6][s] = s % 3 == 0 ? 1 : 0;           // few classes with marker 5
    }
  }
  for (int k = 0; k < m; ++k)
    for (int s = 0; s < n; ++s)
      if (fixture_uniform(rng) < shape.missing_rate) g[k][s] = -1;

  PairFixture f;
  for (int k = 0; k < m; ++k) {
    common::MarkerRecord r{};
    std::snprintf(r.name, sizeof r.name, "rs%d", 1000 + k);
    r.position = 10000 + 137 * k;
    r.chromosome = static_cast<int16_t>(1 + k % 3);
    r.flag_a = r.flag_b = 1;
    r.allele1[0] = 'A';
    r.allele2[0] = 'G';
    f.markers.push_back(r);
  }
  f.genotypes = common::make_packed_matrix(n, m);
  for (int s = 0; s < n; ++s)
    for (int k = 0; k < m; ++k) common::set_packed_genotype(f.genotypes.row(s), k, packed_of(g[k][s]));
  const int pi = shape.planted_first;
  const int pj = shape.planted_second;
  for (int s = 0; s < n; ++s) {
    common::SampleRecord r{};
    r.missing = fixture_uniform(rng) < shape.excluded_rate ? 1 : 0;
    r.male = fixture_uniform(rng) < 0.5 ? 1 : 0;
    const double u1 = fixture_uniform(rng);
    const double u2 = fixture_uniform(rng);
    const double noise = std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    const double gi = std::max(g[pi][s], 0);
    const double gj = std::max(g[pj][s], 0);
    r.phenotype = shape.phenotype_mean + 0.4 * gi + 0.2 * gj + 0.6 * gi * gj + 0.3 * r.male + noise;
    if (r.missing) r.phenotype = -9;
    r.source = s;
    r.stratum = -1;
    f.samples.push_back(r);
  }
  if (values) *values = g;
  return f;
}

// The genotypes marker by marker, as ".sped.dat" holds them.
inline common::PackedGenotypeMatrix marker_major_genotypes(const std::vector<std::vector<int>>& g) {
  const int m = static_cast<int>(g.size());
  const int n = m > 0 ? static_cast<int>(g[0].size()) : 0;
  common::PackedGenotypeMatrix out = common::make_packed_matrix(m, n);
  for (int k = 0; k < m; ++k)
    for (int s = 0; s < n; ++s) common::set_packed_genotype(out.row(k), s, packed_of(g[k][s]));
  return out;
}

// Case (phenotype 2) or control (1) with odds rising with the planted
// pair's product of allele-1 counts; excluded samples keep -9.
inline void make_case_control(PairFixture& f, const std::vector<std::vector<int>>& g, const FixtureShape& shape) {
  std::mt19937 rng(shape.seed + 1);
  for (std::size_t s = 0; s < f.samples.size(); ++s) {
    const double gi = std::max(g[static_cast<std::size_t>(shape.planted_first)][s], 0);
    const double gj = std::max(g[static_cast<std::size_t>(shape.planted_second)][s], 0);
    const double eta = -0.8 + 0.9 * gi * gj;
    const bool is_case = fixture_uniform(rng) < 1.0 / (1.0 + std::exp(-eta));
    if (!f.samples[s].missing) f.samples[s].phenotype = is_case ? 2.0 : 1.0;
  }
}

}  // namespace gwas::pairscan::testing
