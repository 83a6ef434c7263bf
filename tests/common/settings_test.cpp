/*
 * Checks the values that init_run_settings gives a settings object and the length limits that
 * set_text_field keeps for its character arrays. The expected defaults are written out here, so
 * changing one means changing this test as well.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

namespace gc = gwas::common;

TEST(Settings, Defaults) {
  gc::RunSettings s;
  // Filling the object with a non-zero pattern first exposes any checked field that initialisation
  // leaves alone, including those whose default is zero.
  std::memset(&s, 0x5A, sizeof s);
  const auto before = static_cast<int32_t>(std::time(nullptr));
  ASSERT_EQ(gc::init_run_settings(s), 1);
  const auto after = static_cast<int32_t>(std::time(nullptr));

  const std::string id = s.id;
  ASSERT_EQ(id.rfind("run_", 0), 0u) << id;
  // The id is "run_" followed by the time in seconds. The clock is read before and after the call
  // because the second may change in between.
  const int stamp = std::stoi(id.substr(4));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  EXPECT_STREQ(s.ldir, "./");
  EXPECT_STREQ(s.rdir, "");
  EXPECT_STREQ(s.sort_by, "EMP1");
  EXPECT_STREQ(s.missing_allele, "0");
  EXPECT_STREQ(s.missing_phenotype, "-9");
  for (const char* text : {s.ped, s.map, s.phe, s.perm, s.samples, s.bmap, s.iped, s.sped, s.bped, s.exclude_list,
                           s.missingness, s.founders, s.rseed_path, s.sol, s.adjust_path, s.pheno_name,
                           s.covar_name})
    EXPECT_STREQ(text, "");
  EXPECT_EQ(s.map_generic + s.map_no_columns + s.map_three_fields + s.map_cm_scaled, 0);
  EXPECT_EQ(s.snp_major, 1);
  EXPECT_EQ(s.mpheno, 1);
  EXPECT_EQ(s.ped_no_fid + s.ped_no_parents + s.ped_no_sex + s.ped_no_phenotype, 0);
  EXPECT_EQ(s.phenotype_01 + s.ped_extra_field + s.preserve + s.quantitative, 0);
  EXPECT_EQ(s.keep_ambiguous_sex_phenotype, 1);
  EXPECT_EQ(s.binary_trait, 1);
  EXPECT_EQ(s.filter_switch_1 + s.filter_switch_2 + s.filter_switch_3, 0);
  EXPECT_EQ(s.mind, 1.0);
  EXPECT_EQ(s.geno, 1.0);
  EXPECT_EQ(s.maf_margin, 0.0);
  EXPECT_EQ(s.maf, 0.01);
  EXPECT_EQ(s.max_allele_freq, 1.0);
  EXPECT_EQ(s.min_cell_count, 5);
  EXPECT_EQ(s.nperm, 10000);
  EXPECT_EQ(s.genotypic + s.dominant + s.recessive + s.trend + s.allelic, 0);
  EXPECT_EQ(s.verbose, 1);
  EXPECT_EQ(s.epi_alpha1, 0.01);
  EXPECT_EQ(s.epi_alpha2, 0.01);
  EXPECT_EQ(s.perm_floor, 0.06270677799691156);
  // Scaled by 1e8 the value is 6270677.8, which rounds to 6270678.
  EXPECT_EQ(std::round(s.perm_floor * 1e8), 6270678.0);
  EXPECT_EQ(s.male_x_coding, 1);
  EXPECT_EQ(s.sex_effect + s.hwe_on + s.hwe_chisq + s.hwe_all_persons, 0);
  EXPECT_EQ(s.hwe_limit, 0.001);
  EXPECT_EQ(s.strata_count, 0);
  EXPECT_EQ(s.ci, 0.95);
  EXPECT_EQ(s.breslow_day_columns, 1);
  EXPECT_EQ(s.ld_window, 10);
  EXPECT_EQ(s.ld_window_kb, 1000000);
}

TEST(Settings, TextFieldsRefuseWhatDoesNotFit) {
  gc::RunSettings s;
  gc::init_run_settings(s);
  EXPECT_TRUE(gc::set_text_field(s.id, std::string(79, 'a')));
  EXPECT_EQ(std::string(s.id), std::string(79, 'a'));
  // One character more than fits, counting the terminator, must be refused whole. The check after
  // it shows that the earlier text is neither cut nor overwritten.
  EXPECT_FALSE(gc::set_text_field(s.id, std::string(80, 'b')));
  EXPECT_EQ(std::string(s.id), std::string(79, 'a'));
  // The limit follows the field: 79 characters for id, 82 for sort_by and 255 for ldir.
  EXPECT_TRUE(gc::set_text_field(s.sort_by, std::string(82, 'c')));
  EXPECT_FALSE(gc::set_text_field(s.sort_by, std::string(83, 'c')));
  EXPECT_TRUE(gc::set_text_field(s.ldir, std::string(255, 'd')));
  EXPECT_FALSE(gc::set_text_field(s.ldir, std::string(256, 'd')));
}
