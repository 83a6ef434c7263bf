#pragma once
// Chromosome codes of the marker map: 0 unplaced, 1-22, 23 X, 24 Y, 25 XY,
// 26 MT, with their flags, display names and the texts accepted on input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gwas::common {

inline constexpr int kChromosomeX = 23;
inline constexpr int kChromosomeY = 24;
inline constexpr int kChromosomeXY = 25;
inline constexpr int kChromosomeMT = 26;

struct ChromosomeTable {
  int32_t code_count = 0;
  uint8_t built = 0;
  std::vector<std::string> alias_texts;  // at most 9 characters each
  std::vector<int32_t> alias_codes;
  int32_t alias_count = 0;
  std::vector<uint8_t> haploid;
  std::vector<uint8_t> is_x;
  std::vector<uint8_t> is_y;
  std::vector<std::string> names;
};

int alloc_chromosome_table(ChromosomeTable& table);
// Fills the 27 human codes and their 37 aliases; 0 (and no change) when the
// table is already built.
int init_human_chromosomes(ChromosomeTable& table);
int add_chromosome_alias(std::string_view text, int32_t code, ChromosomeTable& table);
int free_chromosome_table(ChromosomeTable& table);
// Exact, case-sensitive match in alias order; no match gives 0 (unplaced).
int32_t lookup_chromosome(const ChromosomeTable& table, std::string_view text);

// Flags of a code; codes outside the table are neither X, Y nor haploid.
bool chromosome_is_x(const ChromosomeTable& table, int code);
bool chromosome_is_y(const ChromosomeTable& table, int code);
bool chromosome_is_haploid(const ChromosomeTable& table, int code);

}  // namespace gwas::common
