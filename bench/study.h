#pragma once
// The generated studies of the single-marker benchmarks: samples, markers
// with their packed genotypes, and a permutation table, drawn from one fast
// generator so that every run of a benchmark sees the same study.

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "association/run_protocol.h"
#include "common/records.h"

namespace gwas::bench {

// Xorshift: fast and the same on every machine.
struct BenchRng {
  uint64_t s;
  explicit BenchRng(uint64_t seed) : s(seed) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 32);
  }
};

struct Study {
  std::vector<common::SampleRecord> samples;
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
  association::PermutationTable table;
};

// Markers 0..m-1 over n samples: "rs<j>" at 1000 + 37 j on chromosome
// chromosome(j), allele 1 at 5-50%, 1% missing calls.
template <class Chromosome>
void add_markers(Study& st, int32_t m, int32_t n, BenchRng& rng, const Chromosome& chromosome) {
  st.markers.resize(static_cast<std::size_t>(m));
  st.genotypes = common::make_packed_matrix(m, n);
  for (int32_t j = 0; j < m; ++j) {
    auto& mk = st.markers[static_cast<std::size_t>(j)];
    mk = {};
    std::snprintf(mk.name, sizeof mk.name, "rs%d", j);
    mk.position = 1000 + 37 * j;
    mk.chromosome = static_cast<int16_t>(chromosome(j));
    mk.flag_a = mk.flag_b = 1;
    mk.allele1[0] = 'A';
    mk.allele2[0] = 'C';
    const uint32_t p = 5 + rng.next() % 45;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t x = rng.next();
      const bool a = x % 100 < p, b = (x >> 8) % 100 < p;
      uint8_t code = a && b ? common::kPackedHom1 : a || b ? common::kPackedHet : common::kPackedHom2;
      if ((x >> 16) % 100 == 0) code = common::kPackedMissing;
      common::set_packed_genotype(st.genotypes.row(j), i, code);
    }
  }
}

// Autosomes 1-22 in map order over m markers.
inline int autosome_of(int32_t j, int32_t m) { return 1 + static_cast<int>(static_cast<int64_t>(j) * 22 / m); }

// r rows, each a shuffle of the n samples.
inline void add_shuffled_table(Study& st, int32_t r, int32_t n, BenchRng& rng) {
  st.table.rows = r;
  st.table.columns = n;
  st.table.donors.resize(static_cast<std::size_t>(r) * static_cast<std::size_t>(n));
  for (int32_t k = 0; k < r; ++k) {
    int32_t* row = st.table.donors.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(n);
    for (int32_t i = 0; i < n; ++i) row[i] = i;
    for (int32_t i = n - 1; i > 0; --i) std::swap(row[i], row[rng.next() % static_cast<uint32_t>(i + 1)]);
  }
}

// A case/control study: some excluded samples, half male, 40% cases;
// markers on 1-22 with every twentieth on X.
inline Study make_case_control_study(int32_t n, int32_t m, int32_t r, uint32_t excluded_per_mille, uint64_t seed) {
  BenchRng rng(seed);
  Study st;
  st.samples.resize(static_cast<std::size_t>(n));
  for (auto& s : st.samples) {
    s = {};
    s.missing = rng.next() % 1000 < excluded_per_mille ? 1 : 0;
    s.male = rng.next() % 2 == 0 ? 1 : 0;
    s.phenotype = rng.next() % 5 < 2 ? 2.0 : 1.0;
    s.stratum = -1;
  }
  add_markers(st, m, n, rng, [m](int32_t j) { return j % 20 == 19 ? 23 : autosome_of(j, m); });
  add_shuffled_table(st, r, n, rng);
  return st;
}

}  // namespace gwas::bench
