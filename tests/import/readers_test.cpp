/*
 * Runs the MAP and PED readers on short and very long texts and checks what they leave in memory.
 * Each text goes to a file in a temporary directory, its path goes into the settings, and the
 * reader picks it up from there. The map comes first: it fills the marker store, and the PED
 * reader then learns each marker's two alleles, codes the genotypes into the store's columns and
 * adds the persons to the list. Both readers return 1 on success and 0 on refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/chromosomes.h"
#include "common/settings.h"
#include "import/import.h"
#include "tests/support/test_support.h"

namespace gwas::imp {
namespace {

using gwas::testing::TempDir;
using gwas::testing::write_text;

// The tests take a fresh Study per input, so no markers, persons or learnt alleles carry over from
// one case to the next.
struct Study {
  TempDir dir;
  RunSettings settings{};
  ChromosomeTable table;
  MarkerStore store;
  IndividualList list;

  Study() {
    common::init_run_settings(settings);
    settings.verbose = 0;
    common::init_human_chromosomes(table);
  }
  ~Study() {
    free_marker_store(store);
    free_individual_list(list);
  }
  int read_map(const std::string& text) {
    write_text(dir.file("s.map"), text);
    EXPECT_TRUE(common::set_text_field(settings.map, dir.file("s.map")));
    return read_marker_map(store, settings, table);
  }
  int read_ped(const std::string& text) {
    write_text(dir.file("s.ped"), text);
    EXPECT_TRUE(common::set_text_field(settings.ped, dir.file("s.ped")));
    return read_ped_file(list, store, settings);
  }
  // Genotypes are held per marker, so the marker picks the column and the person the row in its
  // two code vectors.
  std::pair<int, int> code(int marker, int person) const {
    const GenotypeColumn& c = *store.columns[static_cast<std::size_t>(marker)];
    return {c.first[static_cast<std::size_t>(person)], c.second[static_cast<std::size_t>(person)]};
  }
  const MarkerEntry& marker(int j) const { return *store.entries[static_cast<std::size_t>(j)]; }
};

// 0 stands for allele 1 and 1 for allele 2. A heterozygote is stored as (0, 1) whichever allele
// the file names first, which leaves (1, 0) free to mean missing.
const std::pair<int, int> kHom1{0, 0}, kHet{0, 1}, kHom2{1, 1}, kMissing{1, 0};

TEST(MapReader, SeparatorsGiveTheSameMarker) {
  for (const char* line : {"1 rs1 0 1000\n", "1,rs1,0,1000\n", "1\t  \trs1\t0\t1000\r\n", "1 rs1 0 1000"}) {
    SCOPED_TRACE(line);
    Study s;
    ASSERT_EQ(s.read_map(line), 1);
    ASSERT_EQ(s.store.count, 1);
    EXPECT_EQ(s.store.column_count, 1);
    EXPECT_EQ(s.marker(0).name, "rs1");
    EXPECT_EQ(s.marker(0).chromosome, 1);
    EXPECT_EQ(s.marker(0).genetic_position, 0.0);
    EXPECT_EQ(s.marker(0).position, 1000);
  }
}

TEST(MapReader, ChromosomesOrdinalsAndDroppedLines) {
  Study s;
  // A line with one field is malformed and has no name: dropped, but it
  // still takes an ordinal. Blank lines take none. A line far longer than
  // 255 characters is read whole.
  const std::string map = "X rs1 0.5 10\n\n   \n1\nchrX rs3 0 30\n" + std::string(400, ' ') + "MT rs4 1 40\nM rs5 0 50\n";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(s.read_map(map), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: Problem with map file line:1\n\n");
  ASSERT_EQ(s.store.count, 4);
  // X becomes 23, and MT and M both become 26; the spelling "chrX" is not recognised and gives 0,
  // but the marker is kept.
  const std::vector<std::pair<std::string, int>> expected = {{"rs1", 23}, {"rs3", 0}, {"rs4", 26}, {"rs5", 26}};
  // The one-field line "1" uses up ordinal 1, so rs3 gets 2 although it is entry 1 in the store.
  const std::vector<double> ordinals = {0, 2, 3, 4};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(s.marker(j).name, expected[static_cast<std::size_t>(j)].first);
    EXPECT_EQ(s.marker(j).chromosome, expected[static_cast<std::size_t>(j)].second);
    EXPECT_EQ(s.marker(j).ordinal, ordinals[static_cast<std::size_t>(j)]);
  }
  EXPECT_EQ(s.marker(0).genetic_position, 0.5);
}

TEST(MapReader, FiveFieldsAreReportedAndUsed) {
  Study s;
  ::testing::internal::CaptureStderr();
  // The fifth field brings the message, yet the first four are used and the read succeeds.
  ASSERT_EQ(s.read_map("2 rs9 1.5 900 extra\n"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: Problem with map file line:2 rs9 1.5 900 extra\n\n");
  EXPECT_EQ(s.marker(0).name, "rs9");
  EXPECT_EQ(s.marker(0).position, 900);
}

TEST(MapReader, RefusedMaps) {
  const std::string name12 = "rs3456789012";
  const struct {
    const char* what;
    std::string map;
    const char* message = nullptr;
  } cases[] = {
      {"blank lines only", "\n  \n\t\n"},
      {"name of 12 characters", "1 " + name12 + " 0 1\n"},
      {"field of 80 characters", "1 rs1 " + std::string(80, '1') + " 1\n"},
      // A position that does not fit its int32 would be stored wrapped.
      {"position 99999999999", "1 rs1 0 1000\n1 rs2 0 99999999999\n",
       "ERROR: Problem with map file line:1 rs2 0 99999999999\n\n"},
      {"position 2147483648", "1 rs1 0 2147483648\n"},
      {"position -2147483649x", "1 rs1 0 -2147483649x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Study s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.read_map(c.map), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.message != nullptr) {
      EXPECT_EQ(err, c.message);
    }
  }
  Study fits;
  // Limits that still pass: a name of 11 characters and both ends of the int32 range.
  ASSERT_EQ(fits.read_map("1 rs345678901 0 2147483647\n2 rs2 0 -2147483648\n3 rs3 0 12x\n"), 1);
  EXPECT_EQ(fits.marker(0).name, "rs345678901");  // 11 characters fit
  EXPECT_EQ(fits.marker(0).position, 2147483647);
  // Written as a subtraction because 2147483648 is too large for a literal of type int.
  EXPECT_EQ(fits.marker(1).position, -2147483647 - 1);
  EXPECT_EQ(fits.marker(2).position, 12);  // the leading number, as before
}

TEST(PedReader, AllelesAreLearntAndCoded) {
  Study s;
  ASSERT_EQ(s.read_map("1 m1 0 1\n1 m2 0 2\n1 m3 0 3\n"), 1);
  // One "0" token makes the whole genotype missing, but the other token is still learnt: "0 T"
  // gives person a no genotype at m2 and makes T its allele 1.
  ASSERT_EQ(s.read_ped("F a 0 0 1 1  A G  0 T  AB AB\n"
                       "F b 0 0 1 1  G G  T C  0 AB\n"
                       "F c 0 0 1 1  0 0  C C  AB CD\n"
                       "F d 0 0 1 1  A 0  T T  CD AB\n"
                       "F e 0 0 1 1  A A  0 0  CD CD\n"),
            1);
  ASSERT_EQ(s.list.count, 5);
  EXPECT_EQ(s.list.pair_count, 10);
  EXPECT_STREQ(s.marker(0).allele1, "A");
  EXPECT_STREQ(s.marker(0).allele2, "G");
  EXPECT_STREQ(s.marker(1).allele1, "T");  // "0" is never learnt
  EXPECT_STREQ(s.marker(1).allele2, "C");
  EXPECT_STREQ(s.marker(2).allele1, "AB");
  EXPECT_STREQ(s.marker(2).allele2, "CD");
  const std::vector<std::vector<std::pair<int, int>>> codes = {
      {kHet, kHom2, kMissing, kMissing, kHom1},
      {kMissing, kHet, kHom2, kHom1, kMissing},
      {kHom1, kMissing, kHet, kHet, kHom2},
  };
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(s.code(j, i), codes[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)])
          << "marker " << j << " person " << i;
    }
  }
}

TEST(PedReader, SexFounderAndTraitKind) {
  Study s;
  ASSERT_EQ(s.read_map("1 m1 0 1\n"), 1);
  ASSERT_EQ(s.read_ped("F a 0 0 1 2 A A\nF b 0 a 2 -9 A A\nF c a b 0 1.5 A A\nF d x 0 other 1 A A\n"), 1);
  // Only sex "1" sets male, and a founder needs "0" for both parents: b has a mother and d a
  // father, so neither is one.
  const int male[] = {1, 0, 0, 0};
  const int founder[] = {1, 0, 0, 0};
  const int missing[] = {0, 1, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const IndividualRecord& r = *s.list.slots[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.male, male[i]) << i;
    EXPECT_EQ(r.founder, founder[i]) << i;
    EXPECT_EQ(r.phenotype_missing, missing[i]) << i;
  }
  EXPECT_EQ(s.list.slots[1]->phenotype, -9.0);
  EXPECT_EQ(s.list.slots[2]->phenotype, 1.5);
  EXPECT_EQ(s.list.slots[2]->paternal_id, "a");
  EXPECT_EQ(s.settings.quantitative, 0);  // integer parts 2, 1 and 1 only

  Study q;
  ASSERT_EQ(q.read_map("1 m1 0 1\n"), 1);
  ASSERT_EQ(q.read_ped("F a 0 0 1 3.25 A A\n"), 1);
  // 3.25 has the integer part 3, which turns the trait quantitative, while 1.5 above counted as 1.
  EXPECT_EQ(q.settings.quantitative, 1);
  EXPECT_EQ(q.settings.binary_trait, 0);
}

TEST(PedReader, BlankAndCommentLinesAreSkipped) {
  Study s;
  ASSERT_EQ(s.read_map("1 m1 0 1\n"), 1);
  // Everything after a blank or blank-led line used to be dropped.
  ASSERT_EQ(s.read_ped("# header\n\nF a 0 0 1 1 A G\n   \n\t\r\n  F b 0 0 2 1 G G\r\n#F c\n\nF c 0 0 1 1 A A"), 1);
  // The two comment lines and the blank ones add no person, while the line led by spaces does.
  ASSERT_EQ(s.list.count, 3);
  EXPECT_EQ(s.list.slots[1]->individual_id, "b");
  EXPECT_EQ(s.list.slots[2]->individual_id, "c");
  EXPECT_EQ(s.code(0, 0), kHet);
  EXPECT_EQ(s.code(0, 1), kHom2);
  EXPECT_EQ(s.code(0, 2), kHom1);
}

TEST(PedReader, RefusedFiles) {
  // With two markers a line needs 6 + 2 * 2 = 10 tokens. In "0 C" the genotype would be missing
  // anyway, but C is still a third allele next to A and G, and the file is refused.
  const struct {
    const char* what;
    std::string ped;
  } cases[] = {
      {"comments only", "#F a 0 0 1 1 A G A G\n# more\n"},
      {"third allele", "F a 0 0 1 1 A G A G\nF b 0 0 1 1 A T A G\n"},
      {"third allele second token", "F a 0 0 1 1 A G A G\nF b 0 0 1 1 A G 0 C\n"},
      {"one token too many", "F a 0 0 1 1 A G A G A\n"},
      {"one token too few", "F a 0 0 1 1 A G A\n"},
      {"leading fields only", "F a 0 0 1\n"},
      {"reserved family id", "F a 0 0 1 1 A G A G\nFIDX b 0 0 1 1 A G A G\n"},
      {"allele of three characters", "F a 0 0 1 1 A G AAA G\n"},
      {"field of 80 characters", "F " + std::string(80, 'p') + " 0 0 1 1 A G A G\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Study s;
    ASSERT_EQ(s.read_map("1 m1 0 1\n1 m2 0 2\n"), 1);
    EXPECT_EQ(s.read_ped(c.ped), 0);
  }
  Study fits;
  ASSERT_EQ(fits.read_map("1 m1 0 1\n1 m2 0 2\n"), 1);
  EXPECT_EQ(fits.read_ped("F " + std::string(79, 'p') + " 0 0 1 1 A G A G\n"), 1);
}

TEST(PedReader, LinesLongerThanAReadBlockAndMapsBeyondFirstCapacity) {
  Study s;
  const int markers = kMarkerGrowth + 100000;
  std::string map;
  for (int j = 0; j < markers; ++j) map += "1 m" + std::to_string(j) + " 0 " + std::to_string(j) + "\n";
  ASSERT_EQ(s.read_map(map), 1);
  ASSERT_EQ(s.store.count, markers);
  // kMarkerGrowth is the first capacity, so 100000 markers more take exactly one further step.
  EXPECT_EQ(s.store.capacity, 2 * kMarkerGrowth);
  std::string ped;
  const char* genotypes[] = {" A G", " G G", " A A"};
  // Person 0 is A G at every marker, which makes A allele 1 everywhere. Without that, markers
  // where person 1 has G G would learn G first and swap the codes.
  for (int i = 0; i < 3; ++i) {
    ped += "F p" + std::to_string(i) + " 0 0 1 1";
    for (int j = 0; j < markers; ++j) ped += genotypes[i == 0 ? 0 : (i + j) % 3];  // A is always learnt first
    ped += "\n";
  }
  ASSERT_EQ(s.read_ped(ped), 1);
  ASSERT_EQ(s.list.count, 3);
  // Same order as the genotypes array, so one index formula serves both the text and the expected
  // code.
  const std::pair<int, int> expected[] = {kHet, kHom2, kHom1};
  // Samples the start, the first marker past the initial capacity, and the end.
  for (int j : {0, 1, 2, kMarkerGrowth, markers - 2, markers - 1}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.code(j, i), expected[i == 0 ? 0 : (i + j) % 3]) << j << " " << i;
  }
  EXPECT_EQ(s.marker(markers - 1).name, std::string("m").append(std::to_string(markers - 1)));
}

}  // namespace
}  // namespace gwas::imp
