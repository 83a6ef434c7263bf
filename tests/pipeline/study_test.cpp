// The example study generator: the same options give the same bytes, and
// the study looks like a real one to the import and quality control
// (consistent PED/MAP shapes, haploid calls where biology has them,
// Mendelian trios, a phenotype file with the header the reader wants).

#include <gtest/gtest.h>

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

TEST(ExampleStudy, RefusesBadOptions) {
  TempDir dir;
  for (const char* args : {"--persons 10", "--markers 12x", "--seed -1", "--out ''", "--colour red", "stray"}) {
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
