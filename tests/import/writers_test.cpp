/*
 * Checks the import's output files byte by byte or as whole text. Filled builds the settings,
 * store and list by hand, so the writers run without the readers. The publish functions leave
 * their file in the shared directory under the id "t" and nothing in the local one; the write
 * functions get a path as argument or work it out from the settings. A return of 1 means written,
 * 0 refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/chromosomes.h"
#include "common/settings.h"
#include "import/import.h"
#include "tests/support/test_support.h"

namespace gwas::imp {
namespace {

using gwas::testing::read_bytes;
using gwas::testing::read_text;
using gwas::testing::TempDir;
using Bytes = std::vector<uint8_t>;

struct Marker {
  const char* name;
  int chromosome;
  int position;
  const char* allele1;
  const char* allele2;
};

// A store and list built by hand: codes[j][i] is the (first, second) pair
// of person i at marker j.
struct Filled {
  TempDir dir;
  std::string shared;
  RunSettings settings{};
  ChromosomeTable table;
  MarkerStore store;
  IndividualList list;

  // codes needs one row per marker and one pair per entry of male, whose length sets the number of
  // persons.
  Filled(const std::vector<Marker>& markers, const std::vector<int>& male,
         const std::vector<std::vector<std::pair<int, int>>>& codes) {
    common::init_run_settings(settings);
    common::init_human_chromosomes(table);
    shared = dir.make_dir("shared");
    EXPECT_TRUE(common::set_text_field(settings.ldir, dir.make_dir("local")));
    EXPECT_TRUE(common::set_text_field(settings.rdir, shared));
    EXPECT_TRUE(common::set_text_field(settings.id, "t"));
    const int n = static_cast<int>(male.size());
    EXPECT_EQ(alloc_individual_list(list, n), 1);
    for (int i = 0; i < n; ++i) {
      auto r = new_individual_record();
      r->male = static_cast<uint8_t>(male[static_cast<std::size_t>(i)]);
      r->founder = static_cast<uint8_t>(i % 2 == 0);
      list.slots[static_cast<std::size_t>(i)] = std::move(r);
    }
    store.capacity = kMarkerGrowth;
    for (std::size_t j = 0; j < markers.size(); ++j) {
      auto e = std::make_unique<MarkerEntry>();
      e->name = markers[j].name;
      e->chromosome = markers[j].chromosome;
      e->position = markers[j].position;
      std::strcpy(e->allele1, markers[j].allele1);
      std::strcpy(e->allele2, markers[j].allele2);
      store.entries.push_back(std::move(e));
      auto c = std::make_unique<GenotypeColumn>();
      EXPECT_EQ(alloc_column_one(*c, n), 1);
      EXPECT_EQ(alloc_column_two(*c, n), 1);
      for (int i = 0; i < n; ++i) {
        c->first[static_cast<std::size_t>(i)] = static_cast<uint8_t>(codes[j][static_cast<std::size_t>(i)].first);
        c->second[static_cast<std::size_t>(i)] = static_cast<uint8_t>(codes[j][static_cast<std::size_t>(i)].second);
      }
      store.columns.push_back(std::move(c));
    }
    // The vectors were filled directly, so the counts have to be set to match them.
    store.count = store.column_count = static_cast<int32_t>(markers.size());
  }
  ~Filled() {
    free_marker_store(store);
    free_individual_list(list);
  }
};

TEST(ImportWriters, OnePersonThreeMarkers) {
  Filled f({{"a", 1, 1, "A", "G"}, {"b", 1, 2, "", ""}, {"c", 1, 3, "", ""}}, {1}, {{{0, 0}}, {{1, 0}}, {{1, 0}}});
  ASSERT_EQ(publish_person_missingness(f.store, f.list, f.settings, f.table, 0), 1);
  // Two of three genotypes are missing. 2 / 3 as a double lies just below the true value, so
  // sixteen decimals end in 6, not 7.
  EXPECT_EQ(read_text(f.shared + "t.pm.dat"), "1\n0.6666666666666666\n");
  ASSERT_EQ(publish_bped_file(f.settings, f.store, 0), 1);
  // Two little-endian int32 values, 3 markers and 1 person, then the code pairs marker by marker.
  EXPECT_EQ(read_bytes(f.shared + "t.bped.dat"), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0}));
  ASSERT_EQ(publish_founder_flags(f.list, f.settings, 0), 1);
  EXPECT_EQ(read_bytes(f.shared + "t.ff.dat"), (Bytes{1, 0, 0, 0, 1, 1}));
  // Local copies are moved, not left behind.
  EXPECT_TRUE(gwas::testing::list_dir(f.settings.ldir).empty());
}

TEST(ImportWriters, YRuleAndTruncatedMedians) {
  // Missing counts per person 0, 1, 2, 2 (person median (1 + 2) / 2 -> 1),
  // per marker 3 and 2 (median (2 + 3) / 2 -> 2). Person 2 is female: her
  // missing Y genotype counts in the summary but not in ".pm.dat".
  const std::pair<int, int> ok{0, 1}, miss{1, 0};
  Filled f({{"a", 1, 1, "A", "G"}, {"y", common::kChromosomeY, 2, "C", ""}}, {1, 1, 0, 1},
           {{ok, miss, miss, miss}, {ok, ok, miss, miss}});
  ASSERT_EQ(publish_person_missingness(f.store, f.list, f.settings, f.table, 0), 1);
  // Person 2 is left with marker a alone, and that is missing: 1 of 1 gives 1.0, so the Y marker
  // drops out of her divisor too. Person 1 lacks 1 of 2, person 3 both.
  EXPECT_EQ(read_text(f.shared + "t.pm.dat"),
            "4\n0.0000000000000000\n0.5000000000000000\n1.0000000000000000\n1.0000000000000000\n");
  ASSERT_EQ(write_missingness_summary(f.settings, f.store), 1);
  // The markers lack 3 and 2 of 4 calls, giving 0.75 and 0.5. Medians are taken from the counts
  // and then divided: 2 / 4 for markers and 1 / 2 for persons.
  EXPECT_EQ(read_text(f.shared + "t.summary.txt"),
            "SNP_MIN_MISSINGNESS=0.5000000000\nSNP_MAX_MISSINGNESS=0.7500000000\n"
            "SNP_MEDIAN_MISSINGNESS=0.5000000000\nPERSON_MIN_MISSINGNESS=0.0000000000\n"
            "PERSON_MAX_MISSINGNESS=1.0000000000\nPERSON_MEDIAN_MISSINGNESS=0.5000000000\n");
  ASSERT_EQ(publish_founder_flags(f.list, f.settings, 0), 1);
  // After the person count come the male flags of all four persons, 1 1 0 1, and then their
  // founder flags, 1 0 1 0; the two are not interleaved.
  EXPECT_EQ(read_bytes(f.shared + "t.ff.dat"), (Bytes{4, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0}));
}

TEST(ImportWriters, Medians) {
  const struct {
    std::vector<int32_t> sorted;
    // An even length averages the middle two and drops the fraction: 1 and 2 give 1, 2 and 5 give
    // 3. An empty list gives 0.
    int32_t median;
  } cases[] = {{{0, 1, 5}, 1}, {{0, 1, 2, 2}, 1}, {{3}, 3}, {{2, 5}, 3}, {{}, 0}};
  for (const auto& c : cases) EXPECT_EQ(median_of_sorted(c.sorted.data(), c.sorted.size()), c.median);
  EXPECT_EQ(compare_int32(-1, 2), -1);
  EXPECT_EQ(compare_int32(2, -1), 1);
  EXPECT_EQ(compare_int32(7, 7), 0);
}

TEST(ImportWriters, MarkerMapRecords) {
  Filled f({{"rs345678901", common::kChromosomeX, 0x01020304, "A", "GT"}, {"b", 0, -1, "", ""}}, {1},
           {{{0, 0}}, {{0, 0}}});
  const std::string path = f.dir.file("m.bmap.dat");
  ASSERT_TRUE(common::set_text_field(f.settings.bmap, path));
  ASSERT_EQ(write_bmap_file(f.store, f.table, f.settings), 1);
  // Each record takes 24 bytes: 12 for the name, 4 position, 2 chromosome, two flags of 1, and 2
  // for each allele. The position 0x01020304 has four different bytes, which makes the
  // little-endian order visible, and "GT" fills its field with no closing zero.
  const Bytes expected = {2,   0,   0,   0,                                              // M
                          'r', 's', '3', '4', '5', '6', '7', '8', '9', '0', '1', 0,      // name
                          4,   3,   2,   1,   23,  0,   1,   1,   'A', 0,   'G', 'T',    // rest
                          'b', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,      // name
                          255, 255, 255, 255, 0,   0,   1,   1,   0,   0,   0,   0};
  EXPECT_EQ(read_bytes(path), expected);

  f.store.entries[1]->name = "rs3456789012";  // 12 characters do not fit
  EXPECT_EQ(write_bmap_file(f.store, f.table, f.settings), 0);
}

TEST(ImportWriters, RefuseEmptyInputs) {
  Filled f({{"a", 1, 1, "A", "G"}}, {1}, {{{0, 0}}});
  MarkerStore empty_store;
  IndividualList empty_list;
  EXPECT_EQ(write_person_missingness(empty_store, f.list, f.settings, f.table, f.dir.file("x")), 0);
  EXPECT_EQ(write_founder_flags(empty_list, f.settings, f.dir.file("x")), 0);
  EXPECT_EQ(write_bped_file(f.settings, empty_store, f.dir.file("x")), 0);
  // A column without its marker entry is refused, not read past.
  MarkerStore no_entry;
  // The columns are lent to a store without entries and moved back below, so that the last call
  // sees a full store and the cleared rdir is what makes it fail.
  no_entry.columns = std::move(f.store.columns);
  no_entry.count = no_entry.column_count = 1;
  EXPECT_EQ(write_person_missingness(no_entry, f.list, f.settings, f.table, f.dir.file("x")), 0);
  f.store.columns = std::move(no_entry.columns);
  f.settings.rdir[0] = '\0';
  EXPECT_EQ(write_missingness_summary(f.settings, f.store), 0);
  // None of the refused calls that were given this path created the file.
  EXPECT_FALSE(gwas::testing::file_exists(f.dir.file("x")));
}

}  // namespace
}  // namespace gwas::imp
