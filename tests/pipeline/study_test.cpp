// The example study generator: the same options give the same bytes, and
// the study looks like a real one to the import and quality control
// (consistent PED/MAP shapes, haploid calls where biology has them,
// Mendelian trios, a phenotype file with the header the reader wants).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using gwas::testing::CommandResult;
using gwas::testing::read_bytes;
using gwas::testing::read_text;
using gwas::testing::run_command;
using gwas::testing::TempDir;

std::vector<std::vector<std::string>> split_lines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  std::string line, word;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    lines.emplace_back();
    while (words >> word) lines.back().push_back(word);
  }
  return lines;
}

CommandResult make(const std::string& args) { return run_command(std::string(MAKE_STUDY_PATH) + " " + args); }

TEST(ExampleStudy, SameOptionsGiveSameBytes) {
  TempDir dir;
  const std::string opts = " --persons 90 --markers 120 --seed ";
  ASSERT_EQ(make(opts + "3 --out " + dir.file("a")).exit_code, 0);
  ASSERT_EQ(make(opts + "3 --out " + dir.file("b")).exit_code, 0);
  ASSERT_EQ(make(opts + "4 --out " + dir.file("c")).exit_code, 0);
  for (const char* sfx : {".ped", ".map", ".phe", ".truth.txt"}) {
    EXPECT_EQ(read_bytes(dir.file("a") + sfx), read_bytes(dir.file("b") + sfx)) << sfx;
  }
  EXPECT_NE(read_bytes(dir.file("a") + ".ped"), read_bytes(dir.file("c") + ".ped"));

  // Without the header line the phenotype file suits mpheno; nothing else changes.
  ASSERT_EQ(make(opts + "3 --no-header --out " + dir.file("d")).exit_code, 0);
  const std::string with = read_text(dir.file("a.phe"));
  EXPECT_EQ(read_text(dir.file("d.phe")), with.substr(with.find('\n') + 1));
  EXPECT_EQ(read_bytes(dir.file("a.ped")), read_bytes(dir.file("d.ped")));
}

// The two options that change what is planted touch nothing else: the
// case/control pair draws from its own stream, and a study without
// effects keeps every genotype and the list of planted markers.
TEST(ExampleStudy, PlantingOptionsChangeOnlyWhatTheySay) {
  TempDir dir;
  const std::string opts = "--persons 180 --markers 400 --seed 9 --out ";
  ASSERT_EQ(make(opts + dir.file("plain")).exit_code, 0);
  ASSERT_EQ(make(opts + dir.file("pair") + " --cc-interaction").exit_code, 0);
  ASSERT_EQ(make(opts + dir.file("null") + " --no-effects").exit_code, 0);
  const auto map = split_lines(read_text(dir.file("plain.map")));
  const auto plain = split_lines(read_text(dir.file("plain.ped")));
  const auto plain_phe = split_lines(read_text(dir.file("plain.phe")));
  const std::string plain_truth = read_text(dir.file("plain.truth.txt"));
  EXPECT_EQ(read_bytes(dir.file("pair.map")), read_bytes(dir.file("plain.map")));
  EXPECT_EQ(read_bytes(dir.file("null.map")), read_bytes(dir.file("plain.map")));

  // The pair: one more truth line naming two autosomal markers on two
  // chromosomes; only their genotypes and the case/control column differ
  // (allele order within a heterozygous call may differ: it is drawn).
  const auto truth = split_lines(read_text(dir.file("pair.truth.txt")));
  std::vector<std::string> pair;
  std::string rest;
  for (const auto& line : truth) {
    if (!line.empty() && line[0] == "cc_interaction") {
      pair.assign(line.begin() + 1, line.end());
      continue;
    }
    for (const auto& w : line) rest += w + " ";
    rest += "\n";
  }
  ASSERT_EQ(pair.size(), 2u);
  std::string plain_rest;
  for (const auto& line : split_lines(plain_truth)) {
    for (const auto& w : line) plain_rest += w + " ";
    plain_rest += "\n";
  }
  EXPECT_EQ(rest, plain_rest);
  std::map<std::string, std::size_t> index;
  for (std::size_t j = 0; j < map.size(); ++j) index[map[j][1]] = j;
  ASSERT_TRUE(index.count(pair[0]) && index.count(pair[1]));
  const std::string c0 = map[index[pair[0]]][0], c1 = map[index[pair[1]]][0];
  EXPECT_NE(c0, c1);
  for (const std::string& c : {c0, c1}) EXPECT_TRUE(c != "X" && c != "Y" && c != "MT") << c;
  const auto with_pair = split_lines(read_text(dir.file("pair.ped")));
  const auto pair_phe = split_lines(read_text(dir.file("pair.phe")));
  ASSERT_EQ(with_pair.size(), plain.size());
  int changed_genotypes = 0, changed_status = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(with_pair[i].size(), plain[i].size());
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(with_pair[i][k], plain[i][k]);
    changed_status += with_pair[i][5] != plain[i][5];
    for (std::size_t j = 0; j < map.size(); ++j) {
      const std::size_t k = 6 + 2 * j;
      const bool same = std::minmax(plain[i][k], plain[i][k + 1]) == std::minmax(with_pair[i][k], with_pair[i][k + 1]);
      if (j == index[pair[0]] || j == index[pair[1]]) {
        changed_genotypes += !same;
      } else {
        EXPECT_TRUE(same) << plain[i][1] << " marker " << j;
      }
    }
    // Quantitative trait and site stay; the case/control column follows the PED.
    EXPECT_EQ(pair_phe[i + 1][3], plain_phe[i + 1][3]);
    EXPECT_EQ(pair_phe[i + 1][4], plain_phe[i + 1][4]);
    EXPECT_EQ(pair_phe[i + 1][2], with_pair[i][5]);
  }
  EXPECT_GT(changed_genotypes, 0);
  EXPECT_GT(changed_status, 0);

  // No effects: the same persons, genotypes and truth; other traits.
  EXPECT_EQ(read_text(dir.file("null.truth.txt")), plain_truth);
  const auto null_ped = split_lines(read_text(dir.file("null.ped")));
  const auto null_phe = split_lines(read_text(dir.file("null.phe")));
  int changed_traits = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    std::vector<std::string> a = plain[i], b = null_ped[i];
    changed_traits += a[5] != b[5];
    a[5] = b[5] = "";
    EXPECT_EQ(a, b) << plain[i][1];
    changed_traits += null_phe[i + 1][3] != plain_phe[i + 1][3];
    EXPECT_EQ(null_phe[i + 1][4], plain_phe[i + 1][4]);
  }
  EXPECT_GT(changed_traits, static_cast<int>(plain.size()) / 2);
}

TEST(ExampleStudy, RefusesBadOptions) {
  TempDir dir;
  for (const char* args :
       {"--persons 10", "--markers 12x", "--seed -1", "--out ''", "--colour red", "stray", "--no-effects=1"}) {
    EXPECT_NE(make("--out " + dir.file("s") + " " + args).exit_code, 0) << args;
  }
}

TEST(ExampleStudy, GenotypesFollowSexAndPedigree) {
  TempDir dir;
  const int persons = 240, markers = 300;
  ASSERT_EQ(make("--persons 240 --markers 300 --seed 5 --out " + dir.file("s")).exit_code, 0);
  const auto map = split_lines(read_text(dir.file("s.map")));
  const auto ped = split_lines(read_text(dir.file("s.ped")));
  const auto phe = split_lines(read_text(dir.file("s.phe")));
  ASSERT_EQ(map.size(), static_cast<std::size_t>(markers));
  ASSERT_EQ(ped.size(), static_cast<std::size_t>(persons));
  ASSERT_EQ(phe.size(), static_cast<std::size_t>(persons) + 1);
  EXPECT_EQ(phe[0], (std::vector<std::string>{"FID", "IID", "cc", "qt", "site"}));

  std::map<std::string, int> chromosomes;
  for (const auto& m : map) {
    ASSERT_EQ(m.size(), 4u);
    EXPECT_LE(m[1].size(), 11u);
    ++chromosomes[m[0]];
  }
  EXPECT_EQ(chromosomes.size(), 25u);  // 1-22, X, Y, MT

  std::map<std::string, std::size_t> row_of;
  int trios = 0, males = 0, hets = 0;
  for (std::size_t i = 0; i < ped.size(); ++i) {
    const auto& p = ped[i];
    ASSERT_EQ(p.size(), 6u + 2u * markers);
    row_of[p[1]] = i;
    EXPECT_EQ(phe[i + 1][0], p[0]);
    EXPECT_EQ(phe[i + 1][1], p[1]);
    const bool male = p[4] == "1";
    males += male;
    for (int j = 0; j < markers; ++j) {
      const std::string& a = p[6 + 2 * j];
      const std::string& b = p[7 + 2 * j];
      const std::string& chr = map[static_cast<std::size_t>(j)][0];
      EXPECT_EQ(a == "0", b == "0");
      if (chr == "Y" && !male) {
        EXPECT_EQ(a + b, "00") << p[1] << " " << j;
      }
      if (chr == "MT" || ((chr == "X" || chr == "Y") && male)) {
        EXPECT_EQ(a, b) << p[1] << " " << j;
      }
      if (chr != "X" && chr != "Y" && chr != "MT") hets += a != b;
    }
    if (p[2] == "0") continue;
    ++trios;
    // Each called autosomal genotype of a child shares one allele with each
    // called parent.
    const auto& dad = ped[row_of.at(p[2])];
    const auto& mum = ped[row_of.at(p[3])];
    EXPECT_EQ(dad[4], "1");
    EXPECT_EQ(mum[4], "2");
    for (int j = 0; j < markers; ++j) {
      const std::string& chr = map[static_cast<std::size_t>(j)][0];
      if (chr == "X" || chr == "Y" || chr == "MT") continue;
      const std::size_t k = 6 + 2 * static_cast<std::size_t>(j);
      if (p[k] == "0" || dad[k] == "0" || mum[k] == "0") continue;
      auto has = [&](const std::vector<std::string>& q, const std::string& x) { return q[k] == x || q[k + 1] == x; };
      const bool ok = (has(dad, p[k]) && has(mum, p[k + 1])) || (has(dad, p[k + 1]) && has(mum, p[k]));
      EXPECT_TRUE(ok) << p[1] << " marker " << j;
    }
  }
  EXPECT_EQ(trios, persons / 6);
  EXPECT_GT(males, persons / 4);
  EXPECT_LT(males, 3 * persons / 4);
  EXPECT_GT(hets, 0);
}

}  // namespace
