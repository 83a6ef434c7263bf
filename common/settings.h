#pragma once
// The settings record shared by every program of the suite but cellclean.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace gwas::common {

// Text fields are NUL-terminated texts in fixed arrays: text(256) holds at
// most 255 characters, text(80) 79, text(83) 82.
struct RunSettings {
  uint8_t map_generic;
  uint8_t map_no_columns;
  uint8_t map_three_fields;
  uint8_t map_cm_scaled;
  uint8_t snp_major;
  char ped[256];
  char map[256];
  char phe[256];
  char perm[256];
  char samples[256];
  char bmap[256];
  char iped[256];
  char sped[256];
  char bped[256];
  char exclude_list[256];
  char missingness[256];
  char founders[256];
  char rseed_path[256];
  char sol[256];
  char adjust_path[256];
  char sort_by[83];
  int32_t mpheno;
  uint8_t ped_no_fid;
  uint8_t ped_no_parents;
  uint8_t ped_no_sex;
  uint8_t ped_no_phenotype;
  char missing_allele[80];
  char missing_phenotype[80];
  uint8_t phenotype_01;
  uint8_t ped_extra_field;
  uint8_t keep_ambiguous_sex_phenotype;
  uint8_t preserve;
  uint8_t quantitative;
  uint8_t binary_trait;
  char ldir[256];
  char rdir[256];
  char id[80];
  uint8_t filter_switch_1;
  uint8_t filter_switch_2;
  uint8_t filter_switch_3;
  double mind;
  double geno;
  double maf_margin;
  double maf;
  double max_allele_freq;
  int32_t min_cell_count;
  int32_t nperm;
  uint8_t genotypic;
  uint8_t dominant;
  uint8_t recessive;
  uint8_t trend;
  uint8_t allelic;
  uint8_t verbose;
  double epi_alpha1;
  double epi_alpha2;
  double perm_floor;
  int32_t male_x_coding;
  uint8_t sex_effect;
  uint8_t hwe_on;
  uint8_t hwe_chisq;
  uint8_t hwe_all_persons;
  double hwe_limit;
  int32_t strata_count;
  double ci;
  uint8_t breslow_day_columns;
  char pheno_name[80];
  char covar_name[83];
  int32_t ld_window;
  int32_t ld_window_kb;
};

// Writes every default into the record (id "run_<seconds>", ldir "./",
// sort_by "EMP1", perm_floor |inverse_normal_cdf(0.475)|, ...). Returns 1.
int init_run_settings(RunSettings& settings);

// Copies text into a fixed field when it fits (at most N-1 characters) and
// returns true; a text that does not fit leaves the field unchanged and
// returns false: such option values are refused, never cut.
template <std::size_t N>
[[nodiscard]] bool set_text_field(char (&field)[N], std::string_view text) {
  if (text.size() >= N) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

template <std::size_t N>
void clear_text_field(char (&field)[N]) {
  std::memset(field, 0, N);
}

}  // namespace gwas::common
