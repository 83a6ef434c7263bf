#pragma once
// The in-memory individual and marker store: what the import reads from the
// MAP and PED files, and what quality control rebuilds from the import
// files. Genotypes are held marker by marker (GenotypeColumn) or, after a
// transposition, person by person (IndividualRecord's bit arrays), both in
// the two-bit code (first bit, second bit).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gwas::imp {

inline constexpr int32_t kMarkerGrowth = 500000;

struct MarkerEntry {
  int32_t chromosome = 0;
  double ordinal = 0.0;           // running number of the map line, from 0
  double genetic_position = 0.0;  // cM
  int32_t position = 0;           // base pairs
  std::string name;
  char allele1[3] = {0, 0, 0};    // at most 2 characters, empty until learnt
  char allele2[3] = {0, 0, 0};
  uint8_t generic = 0;
};

struct GenotypeColumn {
  std::vector<uint8_t> first;   // first genotype bit, one byte per person
  std::vector<uint8_t> second;  // second genotype bit
  int32_t first_size = 0;
  int32_t second_size = 0;
  int32_t first_fill = 0;   // used when columns are filled part by part
  int32_t second_fill = 0;
};

struct MarkerStore {
  std::vector<std::unique_ptr<MarkerEntry>> entries;  // count used, capacity reserved
  int32_t count = 0;
  int32_t capacity = 0;  // kMarkerGrowth when the map reader starts
  std::vector<std::unique_ptr<GenotypeColumn>> columns;
  int32_t column_count = 0;
};

struct IndividualRecord {
  std::string family_id;
  std::string individual_id;
  std::string paternal_id;
  std::string maternal_id;
  IndividualRecord* phenotype_source = nullptr;  // the record itself after construction
  uint8_t male = 0;
  std::string sex_text;
  double phenotype = -9.0;
  uint8_t is_case = 0;
  uint8_t phenotype_missing = 0;
  uint8_t founder = 1;
  std::vector<uint8_t> first;   // one byte per marker, when held person by person
  std::vector<uint8_t> second;
  int32_t first_size = 0;
  int32_t second_size = 0;
};

struct IndividualList {
  std::vector<std::unique_ptr<IndividualRecord>> slots;
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t pair_count = 0;  // N(N-1)/2
};

// A new record: empty texts, phenotype -9.0, founder 1, source itself.
std::unique_ptr<IndividualRecord> new_individual_record();

int grow_marker_list(int32_t new_capacity, MarkerStore& store);
int alloc_individual_list(IndividualList& list, int32_t n);
int alloc_column_one(GenotypeColumn& column, int32_t n);
int alloc_column_two(GenotypeColumn& column, int32_t n);
int set_marker_name(MarkerEntry& entry, std::string_view text);
int set_individual_iid(IndividualRecord& record, std::string_view text);
int set_individual_paternal_id(IndividualRecord& record, std::string_view text);
int set_individual_maternal_id(IndividualRecord& record, std::string_view text);
int set_individual_sex_text(IndividualRecord& record, std::string_view text);
int free_marker_entry(MarkerEntry& entry);
int free_marker_store(MarkerStore& store);
int free_individual_record(IndividualRecord& record);
int free_individual_list(IndividualList& list);

}  // namespace gwas::imp
