/*
 * Counts one marker's alleles stratum by stratum, forms the stratified statistics from those
 * tables and writes the results row. read_strata and exclude_unstratified prepare the sample
 * records first; test_cmh then has count_cmh_tables fill a local table array and hands the part in
 * use to the statistics. Without an output file it takes the short path through cmh_chi_square;
 * with one, cmh_statistics adds the odds ratio, its interval and the optional homogeneity test.
 * NaN marks a value that cannot be formed and becomes NA in the row.
 */
#include "association/cmh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/distributions.h"
#include "qc/inputs.h"

namespace gwas::association {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds one sample's call (first, second bits) to one side of a table.
inline void add_alleles(bool haploid, bool first, bool second, int32_t& allele1, int32_t& allele2) {
  if (first && !second) return;  // missing
  if (haploid) {
    if (!first) {
      allele1 += 1;
    } else {
      allele2 += 1;
    }
    return;
  }
  if (!first && !second) {
    allele1 += 2;
  } else if (!first) {
    allele1 += 1;
    allele2 += 1;
  } else {
    allele2 += 2;
  }
}

// Cells and margins are held as doubles because the variance multiplies four margins, which would
// overflow 32-bit integers at a few hundred alleles each.
struct Margins {
  double a, b, c, d, n1, n2, m1, m2, n;
};

inline Margins margins_of(const CmhTable& t) {
  Margins g;
  g.a = t.a;
  g.b = t.b;
  g.c = t.c;
  g.d = t.d;
  g.n1 = g.a + g.b;
  g.n2 = g.c + g.d;
  g.m1 = g.a + g.c;
  g.m2 = g.b + g.d;
  g.n = g.n1 + g.n2;
  return g;
}

// N - 1 divides the variance, so a stratum with a single allele, or none, must stay out. The sum
// is widened to 64 bits before the first addition.
inline bool used(const CmhTable& t) { return static_cast<int64_t>(t.a) + t.b + t.c + t.d >= 2; }

void put_value(std::FILE* file, double v) {
  if (is_finite(v)) {
    std::fprintf(file, "%10.16f,", v);
  } else {
    std::fputs("NA,", file);
  }
}

}  // namespace

int read_strata(common::RunSettings& settings, std::vector<common::SampleRecord>& samples, int32_t missing_value) {
  if (samples.empty() || settings.sol[0] == '\0') return 0;
  const int32_t n = static_cast<int32_t>(samples.size());
  // The reader takes its path from the phenotype slot and may change the
  // column and trait fields: it works on a copy, so the settings keep theirs.
  common::RunSettings reading = settings;
  if (!common::set_text_field(reading.phe, std::string_view(settings.sol))) return 0;
  reading.mpheno = 1;
  reading.pheno_name[0] = '\0';
  std::vector<uint8_t> missing(static_cast<std::size_t>(n), 0);
  const auto values = qc::read_phenotypes(reading, n, missing);
  if (!values) return 0;

  std::vector<int32_t> strata(static_cast<std::size_t>(n));
  // Every value is checked before any sample is touched, so a bad line leaves the records as they
  // were. The negated range test also turns away NaN, which fails both comparisons.
  for (int32_t i = 0; i < n; ++i) {
    const double v = (*values)[static_cast<std::size_t>(i)];
    // Checked before truncating, so that no value is wrapped into range.
    if (!(v > -10.0 && v < static_cast<double>(kMaxStrata))) return 0;
    // Truncation goes toward zero: 2.9 becomes 2 and -0.5 becomes stratum 0, while -1.5 becomes
    // -1, no stratum.
    const int32_t s = static_cast<int32_t>(v);
    if (s < 0 && s != kNoStratum && s != missing_value) return 0;
    strata[static_cast<std::size_t>(i)] = s;
  }
  int32_t largest = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t s = strata[static_cast<std::size_t>(i)];
    if (s == missing_value) continue;
    samples[static_cast<std::size_t>(i)].stratum = s;
    largest = std::max(largest, s);
  }
  // Labels may have gaps: strata 0 and 3 give a count of 4, and the empty tables 1 and 2 are later
  // skipped by the statistics.
  settings.strata_count = largest + 1;
  return 1;
}

void exclude_unstratified(std::vector<common::SampleRecord>& samples) {
  for (auto& s : samples) {
    if (s.stratum == kNoStratum) s.missing = 1;
  }
}

void count_cmh_tables(bool x_flag, bool haploid_flag, const uint8_t* row,
                      std::span<const common::SampleRecord> samples, int32_t strata_count, CmhTables& tables) {
  const int32_t k = std::clamp(strata_count, 0, kMaxStrata);
  std::fill(tables.begin(), tables.begin() + k, CmhTable{});
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Phenotype and genotype can come from different records, so a sample marked missing is still
    // counted when its donor is not.
    const common::SampleRecord& donor = samples[static_cast<std::size_t>(samples[i].source)];
    if (donor.missing != 0 || donor.stratum < 0 || donor.stratum >= k) continue;
    const uint8_t code = common::get_packed_genotype(row, static_cast<int64_t>(i));
    const bool first = (code & 1u) != 0;
    const bool second = (code & 2u) != 0;
    const bool haploid = haploid_flag || (x_flag && samples[i].male != 0);
    CmhTable& t = tables[static_cast<std::size_t>(donor.stratum)];
    if (donor.is_case != 0) {
      add_alleles(haploid, first, second, t.a, t.b);
    } else {
      add_alleles(haploid, first, second, t.c, t.d);
    }
  }
}

double cmh_chi_square(std::span<const CmhTable> tables) {
  double deviation = 0.0;
  double variance = 0.0;
  int32_t strata = 0;
  for (const CmhTable& t : tables) {
    if (!used(t)) continue;
    const Margins g = margins_of(t);
    // Deviations keep their sign until the final square, so opposite effects in two strata cancel.
    // For a, b, c, d = 10, 20, 5, 25 the expected a is 30 * 15 / 60 = 7.5, the deviation 2.5, the
    // variance about 2.86 and the chi-square about 2.19.
    deviation += g.a - g.n1 * g.m1 / g.n;
    variance += g.m1 * g.m2 * g.n1 * g.n2 / (g.n * g.n * (g.n - 1.0));
    ++strata;
  }
  // The variance is zero when each used stratum has an empty margin, for example only one allele
  // or only cases.
  if (strata == 0 || variance == 0.0) return kNaN;
  return deviation * deviation / variance;
}

void cmh_chi_square_sets(const double* a, const double* b, const double* c, const double* d, int32_t strata,
                         std::size_t sets, double* out) {
  constexpr std::size_t kChunk = 64;
  for (std::size_t first = 0; first < sets; first += kChunk) {
    const std::size_t n = std::min(kChunk, sets - first);
    double deviation[kChunk], variance[kChunk];
    int32_t used_strata[kChunk];
    for (std::size_t s = 0; s < n; ++s) {
      deviation[s] = 0.0;
      variance[s] = 0.0;
      used_strata[s] = 0;
    }
    for (int32_t k = 0; k < strata; ++k) {
      // Stratum k's counts of all sets lie side by side, so the inner loop reads consecutive
      // entries while each set still adds its strata in ascending order.
      const std::size_t at = static_cast<std::size_t>(k) * sets + first;
      // A stratum that is not used adds +0.0, which leaves a sum as it is
      // (neither sum is ever -0.0).
      for (std::size_t s = 0; s < n; ++s) {
        const double n1 = a[at + s] + b[at + s], n2 = c[at + s] + d[at + s];
        const double m1 = a[at + s] + c[at + s], m2 = b[at + s] + d[at + s];
        const double total = n1 + n2;
        const bool use = total >= 2.0;
        // For a total of 0 or 1 a division by zero happens in this pair; the values are formed
        // anyway and dropped by the selection below.
        const double dev = a[at + s] - n1 * m1 / total;
        const double var = m1 * m2 * n1 * n2 / (total * total * (total - 1.0));
        deviation[s] += use ? dev : 0.0;
        variance[s] += use ? var : 0.0;
        used_strata[s] += use ? 1 : 0;
      }
    }
    for (std::size_t s = 0; s < n; ++s) {
      out[first + s] = used_strata[s] == 0 || variance[s] == 0.0 ? kNaN
                                                                 : deviation[s] * deviation[s] / variance[s];
    }
  }
}

CmhResult cmh_statistics(std::span<const CmhTable> tables, double z, bool breslow_day) {
  CmhResult r;
  r.chisq = cmh_chi_square(tables);
  double sum_r = 0.0, sum_s = 0.0, sum_pr = 0.0, sum_ps_qr = 0.0, sum_qs = 0.0;
  for (const CmhTable& t : tables) {
    if (!used(t)) continue;
    const Margins g = margins_of(t);
    // The ratio of the summed a d / N and b c / N is the common odds ratio, so a zero cell in one
    // stratum need not spoil it. The table 10, 20, 5, 25 gives (250 / 60) / (100 / 60) = 2.5.
    const double rk = g.a * g.d / g.n;
    const double sk = g.b * g.c / g.n;
    const double pk = (g.a + g.d) / g.n;
    const double qk = (g.b + g.c) / g.n;
    sum_r += rk;
    sum_s += sk;
    sum_pr += pk * rk;
    sum_ps_qr += pk * sk + qk * rk;
    sum_qs += qk * sk;
    ++r.used_strata;
  }
  if (r.used_strata == 0) {
    r.odds_ratio = r.lower = r.upper = r.bd_chisq = kNaN;
    return r;
  }
  // With sum_s zero this is infinite, or NaN when sum_r is zero too, and put_value later writes
  // NA.
  r.odds_ratio = sum_r / sum_s;
  // Variance of the log odds ratio. With a single stratum it reduces to 1/a + 1/b + 1/c + 1/d: for
  // 10, 20, 5, 25 that is 0.39, and z = 1.96 gives limits of about 0.74 and 8.50.
  const double var = sum_pr / (2.0 * sum_r * sum_r) + sum_ps_qr / (2.0 * sum_r * sum_s) + sum_qs / (2.0 * sum_s * sum_s);
  const double log_or = std::log(r.odds_ratio);
  const double half = z * std::sqrt(var);
  r.lower = std::exp(log_or - half);
  r.upper = std::exp(log_or + half);
  if (!breslow_day) return r;

  // Expected case allele-1 count of each stratum under the common odds
  // ratio: the root of (1 - OR) A^2 + K A - OR n1 m1 = 0 that lies in
  // [0, min(n1, m1)], else the other root as it comes.
  const double orr = r.odds_ratio;
  double bd = 0.0;
  for (const CmhTable& t : tables) {
    if (!used(t)) continue;
    const Margins g = margins_of(t);
    const double k = g.n1 * orr + g.n2 - (1.0 - orr) * g.m1;
    const double d = std::sqrt(4.0 * orr * (1.0 - orr) * g.n1 * g.m1 + k * k);
    double a = (-k - d) / (2.0 - 2.0 * orr);
    // With the table 10, 20, 5, 25 and an odds ratio of 2.5, k is 127.5 and d is 97.5. The first
    // root is 75, above min(30, 15), so the second, 10, is taken; it equals the observed a, as it
    // must with a single stratum.
    if (!(a >= 0.0 && a <= std::min(g.n1, g.m1))) a = (d - k) / (2.0 - 2.0 * orr);
    const double v = 1.0 / (1.0 / a + 1.0 / (g.n1 - a) + 1.0 / (g.m1 - a) + 1.0 / (g.n2 - g.m1 + a));
    bd += (g.a - a) * (g.a - a) / v;
  }
  r.bd_chisq = bd;
  r.bd_df = r.used_strata - 1;
  return r;
}

void write_cmh_row(std::FILE* file, const common::MarkerRecord& marker, const CmhResult& r, bool breslow_day,
                   double emp1, double emp2, const AdjustRecord& adjust) {
  // The copy is one byte longer than the field and terminated here, so a name that fills its field
  // still prints correctly.
  char name[sizeof marker.name + 1];
  std::memcpy(name, marker.name, sizeof marker.name);
  name[sizeof marker.name] = '\0';
  std::fprintf(file, "%i,%i,%s,", static_cast<int>(marker.chromosome), marker.position, name);
  if (is_finite(r.chisq)) {
    std::fprintf(file, "%10.16f,%10.16f,", r.chisq, common::chi_square_p_value(r.chisq, 1.0));
  } else {
    std::fputs("NA,NA,", file);
  }
  put_value(file, r.odds_ratio);
  put_value(file, r.lower);
  put_value(file, r.upper);
  if (breslow_day) {
    const double p = is_finite(r.bd_chisq) ? common::chi_square_p_value(r.bd_chisq, r.bd_df) : -9.0;
    if (is_finite(r.bd_chisq) && p > -1.0) {
      std::fprintf(file, "%10.16f,%10.16f,", r.bd_chisq, p);
    } else {
      std::fputs("NA,NA,", file);
    }
  }
  std::fprintf(file, "%10.16f,%10.16f,%f,%f,%f\n", emp1, emp2, adjust.bonf, adjust.holm, adjust.fdr_bh);
}

double test_cmh(double z, int32_t strata_count, bool x_flag, bool haploid_flag, const uint8_t* row,
                std::span<const common::SampleRecord> samples, const common::MarkerRecord* marker, std::FILE* file,
                double emp1, double emp2, bool breslow_day, AdjustRecord* adjust) {
  CmhTables tables;
  count_cmh_tables(x_flag, haploid_flag, row, samples, strata_count, tables);
  const std::span<const CmhTable> used_tables(tables.data(), static_cast<std::size_t>(std::clamp(strata_count, 0, kMaxStrata)));
  if (file == nullptr) {
    const double chisq = cmh_chi_square(used_tables);
    // A NaN is not stored: the record then keeps the statistic it had.
    if (adjust != nullptr && is_finite(chisq)) adjust->statistic = chisq;
    return chisq;
  }
  const CmhResult r = cmh_statistics(used_tables, z, breslow_day);
  if (marker != nullptr && adjust != nullptr) write_cmh_row(file, *marker, r, breslow_day, emp1, emp2, *adjust);
  return r.chisq;
}

}  // namespace gwas::association
