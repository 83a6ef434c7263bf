/*
 * Resets a caller's settings record in place, zeroing it and then writing individual defaults on
 * top, so options must be stored after this call.
 */
#include "common/settings.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/distributions.h"

namespace gwas::common {

int init_run_settings(RunSettings& s) {
  // Must come first: texts not set below stay empty and switches not set below stay off.
  std::memset(&s, 0, sizeof s);
  s.snp_major = 1;
  std::snprintf(s.sort_by, sizeof s.sort_by, "%s", "EMP1");
  s.mpheno = 1;
  std::snprintf(s.missing_allele, sizeof s.missing_allele, "%s", "0");
  std::snprintf(s.missing_phenotype, sizeof s.missing_phenotype, "%s", "-9");
  s.keep_ambiguous_sex_phenotype = 1;
  s.binary_trait = 1;
  std::snprintf(s.ldir, sizeof s.ldir, "%s", "./");
  // Runs started within the same second get the same default id.
  std::snprintf(s.id, sizeof s.id, "run_%i", static_cast<int32_t>(std::time(nullptr)));
  s.mind = 1.0;
  s.geno = 1.0;
  s.maf_margin = 0.0;
  s.maf = 0.01;
  s.max_allele_freq = 1.0;
  s.min_cell_count = 5;
  s.nperm = 10000;
  s.verbose = 1;
  s.epi_alpha1 = 0.01;
  s.epi_alpha2 = 0.01;
  // The 0.475 normal quantile is negative, about -0.063, so the floor becomes about 0.063.
  s.perm_floor = std::fabs(inverse_normal_cdf(0.475));
  s.male_x_coding = 1;
  s.hwe_limit = 0.001;
  s.strata_count = 0;
  s.ci = 0.95;
  s.breslow_day_columns = 1;
  s.ld_window = 10;
  s.ld_window_kb = 1000000;
  return 1;
}

}  // namespace gwas::common
