/*
 * Allocates, fills and releases the in-memory marker and person lists. The grow and alloc
 * functions report a refusal or lack of memory as 0 and record the new size only once the memory
 * is there. Freeing an IndividualList sets its capacity back to 0, which is what lets
 * alloc_individual_list accept it again.
 */
#include "import/store.h"

#include <new>

namespace gwas::imp {

std::unique_ptr<IndividualRecord> new_individual_record() {
  auto record = std::make_unique<IndividualRecord>();
  record->phenotype = -9.0;
  record->founder = 1;
  // Points at the heap object, so it stays valid when the returned unique_ptr is moved; copying
  // the record by value would leave the copy pointing at the original.
  record->phenotype_source = record.get();
  return record;
}

int grow_marker_list(int32_t new_capacity, MarkerStore& store) {
  if (new_capacity <= 0 || store.capacity == 0) return 0;
  // Shrinking below the stored count would drop entries.
  if (new_capacity < store.count) return 0;
  try {
    store.entries.reserve(static_cast<std::size_t>(new_capacity));
  } catch (const std::bad_alloc&) {
    return 0;  // reserve gives the strong guarantee: the old entries stay
  } catch (const std::length_error&) {
    return 0;
  }
  // reserve never shrinks, so a value between count and the old capacity only lowers this limit:
  // with count 10 and capacity 100, asking for 50 returns 1 and keeps the memory.
  store.capacity = new_capacity;
  return 1;
}

int alloc_individual_list(IndividualList& list, int32_t n) {
  if (n <= 0 || list.capacity > 0) return 0;
  try {
    list.slots.clear();
    // The n slots are null pointers at this point, although count becomes n; they have to be
    // filled before list_holds accepts the list.
    list.slots.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    list.slots.clear();
    return 0;
  }
  list.count = n;
  list.capacity = n;
  return 1;
}

static int alloc_bit_array(std::vector<uint8_t>& bits, int32_t& size, int32_t n) {
  if (n <= 0 || size > 0) return 0;
  try {
    // Zero in both arrays is the pair (0, 0), which is_missing does not count, so an unfilled
    // column does not show up as missing data.
    bits.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    bits.clear();
    return 0;
  }
  size = n;
  return 1;
}

int alloc_column_one(GenotypeColumn& column, int32_t n) { return alloc_bit_array(column.first, column.first_size, n); }

int alloc_column_two(GenotypeColumn& column, int32_t n) {
  return alloc_bit_array(column.second, column.second_size, n);
}

static int replace_text(std::string& field, std::string_view text) {
  // A default string_view has null data and is refused; an empty text with a real pointer clears
  // the field.
  if (text.data() == nullptr) return 0;
  try {
    field.assign(text);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int set_marker_name(MarkerEntry& entry, std::string_view text) { return replace_text(entry.name, text); }
int set_individual_iid(IndividualRecord& record, std::string_view text) {
  return replace_text(record.individual_id, text);
}
int set_individual_paternal_id(IndividualRecord& record, std::string_view text) {
  return replace_text(record.paternal_id, text);
}
int set_individual_maternal_id(IndividualRecord& record, std::string_view text) {
  return replace_text(record.maternal_id, text);
}
int set_individual_sex_text(IndividualRecord& record, std::string_view text) {
  return replace_text(record.sex_text, text);
}

int free_marker_entry(MarkerEntry& entry) {
  // Swapping with a temporary gives up the string's heap memory, where clear() would normally keep
  // it reserved.
  std::string().swap(entry.name);
  return 1;
}

int free_marker_store(MarkerStore& store) {
  for (auto& entry : store.entries) {
    if (entry) free_marker_entry(*entry);
  }
  std::vector<std::unique_ptr<MarkerEntry>>().swap(store.entries);
  store.count = 0;
  store.capacity = 0;
  for (auto& column : store.columns) {
    if (!column) continue;
    std::vector<uint8_t>().swap(column->first);
    std::vector<uint8_t>().swap(column->second);
    column->first_size = column->second_size = 0;
    column->first_fill = column->second_fill = 0;
  }
  std::vector<std::unique_ptr<GenotypeColumn>>().swap(store.columns);
  store.column_count = 0;
  return 1;
}

int free_individual_record(IndividualRecord& record) {
  std::string().swap(record.family_id);
  std::string().swap(record.individual_id);
  std::string().swap(record.paternal_id);
  std::string().swap(record.maternal_id);
  std::string().swap(record.sex_text);
  std::vector<uint8_t>().swap(record.first);
  std::vector<uint8_t>().swap(record.second);
  record.first_size = record.second_size = 0;
  record.phenotype_source = nullptr;
  return 0;
}

int free_individual_list(IndividualList& list) {
  for (auto& slot : list.slots) {
    if (slot) free_individual_record(*slot);
  }
  std::vector<std::unique_ptr<IndividualRecord>>().swap(list.slots);
  list.count = 0;
  list.capacity = 0;
  list.pair_count = 0;
  return 1;
}

}  // namespace gwas::imp
