/*
 * Checks the rules for growing, allocating and freeing without reading any file. Growing,
 * allocating and freeing a whole store or list return 1 when done, and the refused calls return 0.
 * Count and capacity are fields of their own next to the vectors, so the growth test sets them by
 * hand to match its entries.
 */
#include <gtest/gtest.h>

#include "import/store.h"

namespace gwas::imp {
namespace {

TEST(MarkerStore, GrowsByWholeStepsAndKeepsEntries) {
  MarkerStore store;
  EXPECT_EQ(grow_marker_list(kMarkerGrowth, store), 0);  // capacity 0: not started
  store.capacity = kMarkerGrowth;
  store.entries.reserve(kMarkerGrowth);
  for (int32_t i = 0; i < kMarkerGrowth; ++i) {
    auto e = std::make_unique<MarkerEntry>();
    e->position = i;
    store.entries.push_back(std::move(e));
  }
  store.count = kMarkerGrowth;
  EXPECT_EQ(grow_marker_list(0, store), 0);
  EXPECT_EQ(grow_marker_list(-5, store), 0);
  EXPECT_EQ(grow_marker_list(kMarkerGrowth - 1, store), 0);  // would lose entries
  // The argument is the new total capacity, not the increase: 500000 + 500000 = 1000000.
  ASSERT_EQ(grow_marker_list(store.capacity + kMarkerGrowth, store), 1);
  EXPECT_EQ(store.capacity, 1000000);
  EXPECT_GE(store.entries.capacity(), 1000000u);
  ASSERT_EQ(store.entries.size(), static_cast<std::size_t>(kMarkerGrowth));
  EXPECT_EQ(store.entries[0]->position, 0);
  EXPECT_EQ(store.entries[kMarkerGrowth - 1]->position, kMarkerGrowth - 1);
  EXPECT_EQ(free_marker_store(store), 1);
  EXPECT_EQ(store.count, 0);
  EXPECT_EQ(store.capacity, 0);
  EXPECT_TRUE(store.entries.empty());
}

TEST(Store, FreeingEmptyStoreAndListSucceeds) {
  MarkerStore store;
  IndividualList list;
  EXPECT_EQ(free_marker_store(store), 1);
  EXPECT_EQ(free_individual_list(list), 1);
  EXPECT_EQ(store.count + store.capacity + store.column_count, 0);
  EXPECT_EQ(list.count + list.capacity + list.pair_count, 0);
}

TEST(Store, AllocationRules) {
  IndividualList list;
  EXPECT_EQ(alloc_individual_list(list, 0), 0);
  ASSERT_EQ(alloc_individual_list(list, 3), 1);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(list.capacity, 3);
  EXPECT_EQ(alloc_individual_list(list, 3), 0);  // already allocated

  GenotypeColumn column;
  EXPECT_EQ(alloc_column_one(column, 0), 0);
  ASSERT_EQ(alloc_column_one(column, 4), 1);
  EXPECT_EQ(alloc_column_one(column, 4), 0);  // already sized
  ASSERT_EQ(alloc_column_two(column, 4), 1);
  EXPECT_EQ(column.first, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(column.second_size, 4);

  auto record = new_individual_record();
  EXPECT_EQ(record->phenotype, -9.0);
  EXPECT_EQ(record->founder, 1);
  // A new record is its own phenotype source. The pointer holds an address, so moving the contents
  // into another record would leave it aimed at the old one; handing on the unique_ptr keeps it
  // right.
  EXPECT_EQ(record->phenotype_source, record.get());
  EXPECT_EQ(set_individual_iid(*record, "P1"), 1);
  EXPECT_EQ(set_individual_iid(*record, "P2"), 1);
  EXPECT_EQ(record->individual_id, "P2");
  EXPECT_EQ(set_individual_sex_text(*record, std::string_view()), 0);
  // Returns 0 here, unlike the store and list versions. It clears the contents only: the
  // unique_ptr still owns the record, so its fields can be read afterwards.
  EXPECT_EQ(free_individual_record(*record), 0);
  EXPECT_EQ(record->phenotype_source, nullptr);
  EXPECT_TRUE(record->individual_id.empty());
}

}  // namespace
}  // namespace gwas::imp
