#include "association/quant.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace gwas::association {

namespace {

// Allele-1 count of sample i, or -1 when the sample does not take part.
inline int used_count(const uint8_t* row, const common::SampleRecord* samples, int64_t i) {
  if (samples[samples[i].source].missing != 0) return -1;
  return common::allele1_count(common::get_packed_genotype(row, i));
}

}  // namespace

Regression regression_from_sums(int64_t n, double sxx, double syy, double sxy) {
  const double nd = static_cast<double>(n);
  const double varx = sxx / (nd - 1.0), vary = syy / (nd - 1.0), cov = sxy / (nd - 1.0);
  Regression r;
  r.df = static_cast<int32_t>(n - 2);
  r.beta = cov / varx;
  r.se = std::sqrt((vary / varx - cov * cov / (varx * varx)) / static_cast<double>(r.df));
  r.t = r.beta / r.se;
  r.r2 = cov * cov / (vary * varx);
  return r;
}

namespace {

// T^2 of the regression for L permutations of one marker at once, their
// phenotypes interleaved (y[i * L + b]): the same additions in the same
// order per permutation, with an unused sample adding +0.0 (which leaves
// every sum as it is), so the L chains run side by side.
template <int L>
void t_squared_lanes(const int8_t* x, const double* y, const uint8_t* y_missing, int64_t sample_count, double* out) {
  // Counts kept as doubles (exact far beyond any sample count) so that the
  // lanes stay in one register type.
  double sx[L] = {}, sy[L] = {}, n[L] = {};
  for (int64_t i = 0; i < sample_count; ++i) {
    const double xd = x[i];
    const bool genotyped = x[i] >= 0;
    for (int b = 0; b < L; ++b) {
      const std::size_t k = static_cast<std::size_t>(i) * L + static_cast<std::size_t>(b);
      const bool used = genotyped && y_missing[k] == 0;
      sx[b] += used ? xd : 0.0;
      sy[b] += used ? y[k] : 0.0;
      n[b] += used ? 1.0 : 0.0;
    }
  }
  double mean_x[L], mean_y[L];
  for (int b = 0; b < L; ++b) {
    mean_x[b] = sx[b] / n[b];
    mean_y[b] = sy[b] / n[b];
  }
  double sxx[L] = {}, syy[L] = {}, sxy[L] = {};
  for (int64_t i = 0; i < sample_count; ++i) {
    const double xd = x[i];
    const bool genotyped = x[i] >= 0;
    for (int b = 0; b < L; ++b) {
      const std::size_t k = static_cast<std::size_t>(i) * L + static_cast<std::size_t>(b);
      const bool used = genotyped && y_missing[k] == 0;
      const double dx = used ? xd - mean_x[b] : 0.0;
      const double dy = used ? y[k] - mean_y[b] : 0.0;
      sxx[b] += dx * dx;
      syy[b] += dy * dy;
      sxy[b] += dy * dx;
    }
  }
  for (int b = 0; b < L; ++b) {
    const double t = regression_from_sums(static_cast<int64_t>(n[b]), sxx[b], syy[b], sxy[b]).t;
    out[b] = t * t;
  }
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
  const Regression r = regression_from_sums(n, sxx, syy, sxy);
  const int32_t df = r.df;
  const double beta = r.beta, se = r.se, t = r.t, r2 = r.r2;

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

MarkerStatistics quantitative_statistics(const common::PackedGenotypeMatrix& genotypes,
                                         std::vector<common::SampleRecord>& samples, int32_t snps) {
  constexpr std::size_t kLanes = 8;
  const int64_t n = static_cast<int64_t>(samples.size());
  const std::size_t nu = samples.size();
  MarkerStatistics engine;
  engine.markers = snps;
  engine.batch = kQuantBatch;
  engine.observed = [&genotypes, &samples, n](std::span<double> observed, std::vector<AdjustRecord>* adjust) {
    set_self_sources(samples);
    for (std::size_t j = 0; j < observed.size(); ++j) {
      observed[j] = test_quantitative_regression(genotypes.row(static_cast<int64_t>(j)), samples.data(), n, nullptr,
                                                 nullptr, 0.0, 0.0, adjust != nullptr ? &(*adjust)[j] : nullptr);
    }
  };
  // Scratch shared by the calls of one engine: the unpacked marker and the
  // permuted phenotypes of a batch, in groups of kLanes interleaved rows.
  auto x = std::make_shared<std::vector<int8_t>>(nu);
  auto y = std::make_shared<std::vector<double>>();
  auto y_missing = std::make_shared<std::vector<uint8_t>>();
  engine.permuted = [&genotypes, &samples, n, nu, snps, x, y, y_missing](std::span<const int32_t* const> rows,
                                                                         std::span<double> statistics) {
    const std::size_t batch = rows.size();
    if (batch == 0) return;
    const std::size_t groups = (batch + kLanes - 1) / kLanes;
    y->resize(groups * nu * kLanes);
    y_missing->resize(groups * nu * kLanes);
    for (std::size_t b = 0; b < groups * kLanes; ++b) {
      // Lanes past the batch repeat its last row; their results are dropped.
      const int32_t* donors = rows[std::min(b, batch - 1)];
      double* gy = y->data() + (b / kLanes) * nu * kLanes + b % kLanes;
      uint8_t* gm = y_missing->data() + (b / kLanes) * nu * kLanes + b % kLanes;
      for (std::size_t i = 0; i < nu; ++i) {
        const common::SampleRecord& donor = samples[static_cast<std::size_t>(donors[i])];
        gy[i * kLanes] = donor.phenotype;
        gm[i * kLanes] = donor.missing;
      }
    }
    const std::size_t ms = static_cast<std::size_t>(snps);
    for (int32_t j = 0; j < snps; ++j) {
      const uint8_t* row = genotypes.row(j);
      for (int64_t i = 0; i < n; ++i) {
        (*x)[static_cast<std::size_t>(i)] = static_cast<int8_t>(common::allele1_count(common::get_packed_genotype(row, i)));
      }
      for (std::size_t g = 0; g < groups; ++g) {
        double t2[kLanes];
        t_squared_lanes<kLanes>(x->data(), y->data() + g * nu * kLanes, y_missing->data() + g * nu * kLanes, n, t2);
        for (std::size_t l = 0; l < kLanes && g * kLanes + l < batch; ++l) {
          statistics[(g * kLanes + l) * ms + static_cast<std::size_t>(j)] = t2[l];
        }
      }
    }
  };
  return engine;
}

}  // namespace gwas::association
