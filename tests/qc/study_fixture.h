#pragma once
// Writes the import files of a synthetic study (".bped.dat", ".bmap.dat",
// ".pm.dat", ".ff.dat") and its phenotype file directly, byte by byte, so
// that quality control can be run without the import program.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/binary_io.h"

namespace gwas::qc::fixture {

struct Study {
  int32_t markers = 0;
  int32_t persons = 0;
  std::vector<std::string> genotypes;  // per marker, one letter per person: 0 h 2 .
  std::vector<int16_t> chromosomes;
  std::vector<uint8_t> male, founder;
  std::vector<double> missingness;
  std::vector<std::string> phenotypes;  // texts of the phenotype column
};

// Random genotypes with a per-marker allele frequency (half of them above
// 0.5, so the flip is exercised) and a little missingness.
inline Study random_study(int32_t markers, int32_t persons, uint32_t seed) {
  Study s;
  s.markers = markers;
  s.persons = persons;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int32_t m = 0; m < markers; ++m) {
    const double p = 0.15 + 0.7 * unit(gen);
    std::string g(static_cast<std::size_t>(persons), '0');
    for (auto& c : g) {
      const double u = unit(gen);
      if (unit(gen) < 0.03)
        c = '.';
      else
        c = u < p * p ? '0' : u < p * p + 2 * p * (1 - p) ? 'h' : '2';
    }
    s.genotypes.push_back(g);
    s.chromosomes.push_back(static_cast<int16_t>(1 + m % 3));
  }
  for (int32_t i = 0; i < persons; ++i) {
    s.male.push_back(static_cast<uint8_t>(i % 2));
    s.founder.push_back(1);
    s.missingness.push_back(0.01);
    s.phenotypes.push_back(i % 3 == 0 ? "2" : "1");
  }
  return s;
}

inline std::string marker_name(int32_t m) { return "rs" + std::to_string(m); }

inline void write_file(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Writes <prefix>.bped.dat, .bmap.dat, .pm.dat, .ff.dat and .phe.
inline void write_study(const Study& s, const std::string& prefix) {
  using namespace common;
  {
    std::FILE* f = std::fopen((prefix + ".bped.dat").c_str(), "wb");
    if (f == nullptr) return;
    Bytes head;
    put_i32(head, s.markers);
    put_i32(head, s.persons);
    std::fwrite(head.data(), 1, head.size(), f);
    std::vector<uint8_t> row(2 * static_cast<std::size_t>(s.persons));
    for (const std::string& g : s.genotypes) {
      for (std::size_t i = 0; i < g.size(); ++i) {
        row[2 * i] = g[i] == '2' || g[i] == '.';
        row[2 * i + 1] = g[i] == '2' || g[i] == 'h';
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
  }
  Bytes map;
  put_i32(map, static_cast<int32_t>(s.chromosomes.size()));
  for (std::size_t m = 0; m < s.chromosomes.size(); ++m) {
    put_fixed_text(map, marker_name(static_cast<int32_t>(m)).c_str(), 12);
    put_i32(map, 1000 * static_cast<int32_t>(m + 1));
    put_i16(map, s.chromosomes[m]);
    put_u8(map, 1);
    put_u8(map, 1);
    put_fixed_text(map, "A", 2);
    put_fixed_text(map, "G", 2);
  }
  write_file(prefix + ".bmap.dat", std::string(map.begin(), map.end()));

  std::string pm = std::to_string(s.missingness.size()) + "\n";
  for (double v : s.missingness) {
    char line[64];
    std::snprintf(line, sizeof line, "%2.16f\n", v);
    pm += line;
  }
  write_file(prefix + ".pm.dat", pm);

  Bytes ff;
  put_i32(ff, static_cast<int32_t>(s.male.size()));
  put_bytes(ff, s.male.data(), s.male.size());
  put_bytes(ff, s.founder.data(), s.founder.size());
  write_file(prefix + ".ff.dat", std::string(ff.begin(), ff.end()));

  std::string phe;
  for (std::size_t i = 0; i < s.phenotypes.size(); ++i) {
    phe += "F" + std::to_string(i) + " I" + std::to_string(i) + " " + s.phenotypes[i] + "\n";
  }
  write_file(prefix + ".phe", phe);
}

// The options that name the study's files.
inline std::string input_options(const std::string& prefix, const std::string& bmap) {
  return "--bmap " + bmap + " --bped " + prefix + ".bped.dat --phe " + prefix + ".phe --missingness " + prefix +
         ".pm.dat --founders " + prefix + ".ff.dat";
}

}  // namespace gwas::qc::fixture
