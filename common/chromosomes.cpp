/*
 * Builds the table that maps input texts to chromosome codes and holds a name and flags for each
 * code. init_human_chromosomes sizes the per-code vectors, fills them and registers the aliases
 * that lookup_chromosome later scans in order. The built flag guards a filled table against a
 * second initialisation until free_chromosome_table resets it.
 */
#include "common/chromosomes.h"

#include <algorithm>
#include <string>

namespace gwas::common {

namespace {
constexpr int32_t kHumanCodeCount = 27;
constexpr std::size_t kAliasMaxChars = 9;
}  // namespace

int alloc_chromosome_table(ChromosomeTable& table) {
  if (table.code_count <= 0) return 0;
  // A built table counts as success and keeps its contents; the assigns below would blank its
  // flags and names.
  if (table.built) return 1;
  const auto n = static_cast<std::size_t>(table.code_count);
  table.haploid.assign(n, 0);
  table.is_x.assign(n, 0);
  table.is_y.assign(n, 0);
  table.names.assign(n, std::string());
  return 1;
}

int init_human_chromosomes(ChromosomeTable& table) {
  if (table.built) return 0;
  // Must be set before the allocation, which refuses a count of 0 and sizes the vectors from it,
  // so that codes 0 to 26 are valid indexes.
  table.code_count = kHumanCodeCount;
  if (!alloc_chromosome_table(table)) return 0;
  table.alias_texts.clear();
  table.alias_codes.clear();
  table.alias_count = 0;
  for (int code = 0; code <= 22; ++code) {
    table.names[static_cast<std::size_t>(code)] = std::to_string(code);
    add_chromosome_alias(std::to_string(code), code, table);
  }
  table.names[kChromosomeX] = std::string("X");
  table.names[kChromosomeY] = std::string("Y");
  table.names[kChromosomeXY] = std::string("XY");
  table.names[kChromosomeMT] = std::string("MT");
  // X is not marked haploid, and XY gets no flag at all, so chromosome_is_x is false for code 25.
  table.is_x[kChromosomeX] = 1;
  table.is_y[kChromosomeY] = 1;
  table.haploid[kChromosomeY] = 1;
  table.haploid[kChromosomeMT] = 1;
  for (const char* t : {"X", "x", "23"}) add_chromosome_alias(t, kChromosomeX, table);
  for (const char* t : {"Y", "y", "24"}) add_chromosome_alias(t, kChromosomeY, table);
  for (const char* t : {"XY", "xy", "25"}) add_chromosome_alias(t, kChromosomeXY, table);
  for (const char* t : {"MT", "mt", "m", "M", "26"}) add_chromosome_alias(t, kChromosomeMT, table);
  table.built = 1;
  return 1;
}

// Texts and codes are parallel vectors and grow together. A repeated text is accepted, but lookup
// returns the code of the earlier entry.
int add_chromosome_alias(std::string_view text, int32_t code, ChromosomeTable& table) {
  if (text.size() > kAliasMaxChars) return 0;
  table.alias_texts.emplace_back(text);
  table.alias_codes.push_back(code);
  table.alias_count = static_cast<int32_t>(table.alias_codes.size());
  return 1;
}

int free_chromosome_table(ChromosomeTable& table) {
  if (table.code_count <= 0) return 0;
  table.haploid.clear();
  table.is_x.clear();
  table.is_y.clear();
  table.names.clear();
  table.alias_codes.clear();
  table.alias_texts.clear();
  table.built = 0;
  table.code_count = 0;
  return 1;
}

// "x" and "23" both give 23, while "chrX" or "01" matches nothing and gives 0, the same result as
// the text "0".
int32_t lookup_chromosome(const ChromosomeTable& table, std::string_view text) {
  const std::size_t n = std::min(table.alias_texts.size(), table.alias_codes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (table.alias_texts[i] == text) return table.alias_codes[i];
  }
  return 0;
}

namespace {
bool flag_of(const std::vector<uint8_t>& flags, int code) {
  return code >= 0 && static_cast<std::size_t>(code) < flags.size() && flags[static_cast<std::size_t>(code)] != 0;
}
}  // namespace

bool chromosome_is_x(const ChromosomeTable& table, int code) { return flag_of(table.is_x, code); }
bool chromosome_is_y(const ChromosomeTable& table, int code) { return flag_of(table.is_y, code); }
bool chromosome_is_haploid(const ChromosomeTable& table, int code) { return flag_of(table.haploid, code); }

}  // namespace gwas::common
