/*
 * Checks the human chromosome table through its life: built once, extended with an alias, freed
 * and allocated again. Lookups turn alias text into a code, and the X, Y and haploid tests work on
 * that code.
 */
#include "common/chromosomes.h"

#include <gtest/gtest.h>

namespace gc = gwas::common;

TEST(Chromosomes, HumanTableAliasesInOrder) {
  gc::ChromosomeTable t;
  ASSERT_EQ(gc::init_human_chromosomes(t), 1);
  EXPECT_EQ(t.code_count, 27);
  EXPECT_EQ(t.built, 1);
  ASSERT_EQ(t.alias_count, 37);
  std::vector<std::string> expected;
  for (int i = 0; i <= 22; ++i) expected.push_back(std::to_string(i));
  // Codes 23 to 25 have three spellings each and 26 has five, so 23 + 14 = 37 aliases. From index
  // 24 on, an alias index no longer equals its code.
  for (const char* a : {"X", "x", "23", "Y", "y", "24", "XY", "xy", "25", "MT", "mt", "m", "M", "26"})
    expected.push_back(a);
  EXPECT_EQ(t.alias_texts, expected);
  EXPECT_EQ(t.alias_codes[22], 22);
  EXPECT_EQ(t.alias_codes[23], 23);
  EXPECT_EQ(t.alias_codes[36], 26);
  EXPECT_EQ(t.names[0], "0");
  EXPECT_EQ(t.names[22], "22");
  EXPECT_EQ(t.names[23], "X");
  EXPECT_EQ(t.names[25], "XY");
  EXPECT_EQ(t.names[26], "MT");

  struct Case {
    const char* text;
    int code;
  } cases[] = {{"1", 1},   {"22", 22}, {"x", 23},  {"X", 23},   {"23", 23}, {"y", 24}, {"XY", 25},
               {"xy", 25}, {"M", 26},  {"m", 26},  {"mt", 26},  {"26", 26}, {"0", 0},  {"Mt", 0},
               {"chr1", 0}, {"01", 0}, {"", 0},   {"27", 0},   {"1 ", 0}};
  // Matching is exact, with no trimming or case folding: "mt" is listed but "Mt" is not. Unknown
  // text gives 0, the same answer as the real alias "0".
  for (const auto& c : cases) EXPECT_EQ(gc::lookup_chromosome(t, c.text), c.code) << c.text;

  for (int code = 0; code < 27; ++code) {
    EXPECT_EQ(gc::chromosome_is_x(t, code), code == 23) << code;
    EXPECT_EQ(gc::chromosome_is_y(t, code), code == 24) << code;
    EXPECT_EQ(gc::chromosome_is_haploid(t, code), code == 24 || code == 26) << code;
  }
  for (int code : {-1, 27, 1000}) {
    EXPECT_FALSE(gc::chromosome_is_x(t, code));
    EXPECT_FALSE(gc::chromosome_is_haploid(t, code));
  }
}

TEST(Chromosomes, BuildOnceAliasesAndFree) {
  gc::ChromosomeTable t;
  ASSERT_EQ(gc::init_human_chromosomes(t), 1);
  EXPECT_EQ(gc::init_human_chromosomes(t), 0);
  EXPECT_EQ(t.alias_count, 37);
  EXPECT_EQ(gc::add_chromosome_alias("chrX", 23, t), 1);
  EXPECT_EQ(gc::add_chromosome_alias("0123456789", 1, t), 0);  // longer than 9
  EXPECT_EQ(t.alias_count, 38);
  EXPECT_EQ(gc::lookup_chromosome(t, "chrX"), 23);
  // The return values differ by function: alloc gives 1 for a built table and 0 for a freed one,
  // while init gives 1 on the first build and 0 on a repeat.
  EXPECT_EQ(gc::alloc_chromosome_table(t), 1);  // already built: nothing to do

  EXPECT_EQ(gc::free_chromosome_table(t), 1);
  EXPECT_EQ(t.code_count, 0);
  EXPECT_EQ(t.built, 0);
  EXPECT_EQ(gc::lookup_chromosome(t, "X"), 0);
  EXPECT_FALSE(gc::chromosome_is_x(t, 23));
  EXPECT_EQ(gc::free_chromosome_table(t), 0);
  EXPECT_EQ(gc::alloc_chromosome_table(t), 0);
}
