#include "association/quant.h"

#include <cmath>

namespace gwas::association {

namespace {

// Allele-1 count of sample i, or -1 when the sample does not take part.
inline int used_count(const uint8_t* row, const common::SampleRecord* samples, int64_t i) {
  if (samples[samples[i].source].missing != 0) return -1;
  return common::allele1_count(common::get_packed_genotype(row, i));
}

}  // namespace

double test_quantitative_regression(const uint8_t* row, const common::SampleRecord* samples, int64_t sample_count,
                                    const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2,
                                    AdjustRecord* adjust) {
  double sx = 0.0, sy = 0.0;
  int64_t n = 0;
  for (int64_t i = 0; i < sample_count; ++i) {
    const int x = used_count(row, samples, i);
    if (x < 0) continue;
    sx += x;
    sy += samples[samples[i].source].phenotype;
    ++n;
  }
  const double nd = static_cast<double>(n);
  const double mean_x = sx / nd, mean_y = sy / nd;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (int64_t i = 0; i < sample_count; ++i) {
    const int x = used_count(row, samples, i);
    if (x < 0) continue;
    const double dx = x - mean_x;
    const double dy = samples[samples[i].source].phenotype - mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dy * dx;
  }
  const double varx = sxx / (nd - 1.0), vary = syy / (nd - 1.0), cov = sxy / (nd - 1.0);
  const int32_t df = static_cast<int32_t>(n - 2);
  const double beta = cov / varx;
  const double se = std::sqrt((vary / varx - cov * cov / (varx * varx)) / static_cast<double>(df));
  const double t = beta / se;
  const double r2 = cov * cov / (vary * varx);

  if (file != nullptr && adjust != nullptr && marker != nullptr) {
    const double p = t_p_value(t, df);
    std::fprintf(file, "%i,%i,%s,%i,", static_cast<int>(marker->chromosome), static_cast<int>(marker->position),
                 marker->name, static_cast<int>(n));
    if (is_finite(beta)) {
      std::fprintf(file, "%f,%f,%f,", beta, se, r2);
    } else {
      std::fputs("NA,NA,NA,", file);
    }
    if (p >= 0.0) {
      std::fprintf(file, "%f,%f,", t, p);
    } else {
      std::fputs("NA,NA,", file);
    }
    std::fprintf(file, "%f,%f,%f,%f,%f\n", emp1, emp2, adjust->bonf, adjust->holm, adjust->fdr_bh);
  } else if (adjust != nullptr && file == nullptr && is_finite(t)) {
    adjust->df = df;
    adjust->statistic = t * t;
  }
  return t * t;
}

}  // namespace gwas::association
