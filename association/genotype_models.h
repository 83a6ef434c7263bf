#pragma once
// Genotype-model tests of one marker on its 2x3 table of case/control
// genotype counts: the Cochran-Armitage trend test (TREND), the allele-count
// 2x2 test (ALLELIC), the 2-df genotype test (GENO) and the 2x2 tests of the
// dominant (DOM) and recessive (REC) coding of allele 1; the results row of
// ".model.csv"; and the model-flag file ".options.txt" through which a
// compute run tells its merge run which model it computed.
//
// The statistics are inline so that the per-sample engine and the bit-plane
// engine run the same floating-point operations on the same counts.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "association/adjust.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::association {

inline constexpr const char* kModelSuffix = ".model.csv";

// Genotype counts of cases (a) and controls (u): index 0 two copies of
// allele 1, 1 heterozygous, 2 two copies of allele 2.
struct GenotypeCounts {
  int32_t a0 = 0, a1 = 0, a2 = 0;
  int32_t u0 = 0, u1 = 0, u2 = 0;
  bool operator==(const GenotypeCounts&) const = default;
};

enum class GenotypeModel : uint8_t { Trend, Allelic, Genotypic, Dominant, Recessive };

// The one model whose flag is on; nullopt for none or several.
std::optional<GenotypeModel> enabled_model(const common::RunSettings& settings);
// Degrees of freedom of a model's chi-square: 2 for GENO, else 1.
inline int model_df(GenotypeModel model) { return model == GenotypeModel::Genotypic ? 2 : 1; }
// The AdjustRecord df under which a model's statistic is adjusted: GENO
// as a chi-square with its own 2 degrees of freedom, like the P of its row.
inline int32_t model_adjust_df(GenotypeModel model) { return model == GenotypeModel::Genotypic ? -2 : 0; }

// Per-sample counting of a packed ".sped.dat" row: a sample whose donor is
// excluded is skipped, and so is a male on X; the donor's case flag picks
// the side; missing genotypes count nowhere.
GenotypeCounts count_genotypes(bool x_flag, const uint8_t* row, std::span<const common::SampleRecord> samples);

// A table is small when any of its six counts is below min_cell_count (a
// count equal to it is enough).
inline bool small_table(const GenotypeCounts& k, int32_t min_cell_count) {
  return k.a0 < min_cell_count || k.a1 < min_cell_count || k.a2 < min_cell_count || k.u0 < min_cell_count ||
         k.u1 < min_cell_count || k.u2 < min_cell_count;
}

namespace model_detail {
// Pearson term (observed - expected)^2 / expected.
inline double term(double observed, double expected) {
  return (observed - expected) * (observed - expected) / expected;
}

// Case total t, control total v, all samples w, and the genotype columns'
// totals n0, n1, n2 of a 2x3 table.
struct Margins {
  double t, v, w, n0, n1, n2;
};
inline Margins margins(const GenotypeCounts& k) {
  const double t = static_cast<double>(int64_t{k.a0} + k.a1 + k.a2);
  const double v = static_cast<double>(int64_t{k.u0} + k.u1 + k.u2);
  return {t,
          v,
          t + v,
          static_cast<double>(int64_t{k.a0} + k.u0),
          static_cast<double>(int64_t{k.a1} + k.u1),
          static_cast<double>(int64_t{k.a2} + k.u2)};
}
}  // namespace model_detail

// Cochran-Armitage trend test, scores 0, 1, 2 for the copies of allele 2,
// without continuity correction; NaN when every sample has one genotype.
inline double trend_chi_square(const GenotypeCounts& k) {
  const double a1 = k.a1, a2 = k.a2, u1 = k.u1, u2 = k.u2;
  const auto [t, v, w, n0, c1, c2] = model_detail::margins(k);
  const double h = 2.0 * (a2 * v / w - u2 * t / w) + (a1 * v / w - u1 * t / w);
  const double d = ((4.0 * c2 + c1) * w - (2.0 * c2 + c1) * (2.0 * c2 + c1)) / (w * w * w) * v * t;
  return h * h / d;
}

// Allele counts: X1, X2 of cases and Y1, Y2 of controls (alleles 1 and 2).
struct ModelAlleleCounts {
  int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};
inline ModelAlleleCounts model_allele_counts(const GenotypeCounts& k) {
  return {2 * int64_t{k.a0} + k.a1, 2 * int64_t{k.a2} + k.a1, 2 * int64_t{k.u0} + k.u1, 2 * int64_t{k.u2} + k.u1};
}

// Pearson chi-square of the allele-count 2x2 table, expected counts from
// the allele totals and the sample counts of each side.
inline double allelic_model_chi_square(const GenotypeCounts& k) {
  using model_detail::term;
  const ModelAlleleCounts n = model_allele_counts(k);
  const auto [t, v, w, n0, n1, n2] = model_detail::margins(k);
  const double j = static_cast<double>(n.x1 + n.y1);
  const double kk = static_cast<double>(n.x2 + n.y2);
  return term(static_cast<double>(n.x1), j * t / w) + term(static_cast<double>(n.x2), kk * t / w) +
         term(static_cast<double>(n.y1), j * v / w) + term(static_cast<double>(n.y2), kk * v / w);
}

// The 2x3 chi-square.
inline double genotypic_chi_square(const GenotypeCounts& k) {
  using model_detail::term;
  const auto [t, v, w, n0, n1, n2] = model_detail::margins(k);
  return term(k.a0, n0 * t / w) + term(k.a1, n1 * t / w) + term(k.a2, n2 * t / w) + term(k.u0, n0 * v / w) +
         term(k.u1, n1 * v / w) + term(k.u2, n2 * v / w);
}

namespace model_detail {
// Pearson chi-square of a 2x2 table of merged genotype columns (cases in,
// out; controls in, out), its expected counts from its own margins: two 2x3
// tables that merge into the same 2x2 table give the same bits, so a
// permutation that reproduces the observed table ties with it.
inline double merged_chi_square(int64_t case_in, int64_t case_out, int64_t control_in, int64_t control_out) {
  const double t = static_cast<double>(case_in + case_out);
  const double v = static_cast<double>(control_in + control_out);
  const double w = t + v;
  const double in = static_cast<double>(case_in + control_in);
  const double out = static_cast<double>(case_out + control_out);
  return term(static_cast<double>(case_in), in * t / w) + term(static_cast<double>(case_out), out * t / w) +
         term(static_cast<double>(control_in), in * v / w) + term(static_cast<double>(control_out), out * v / w);
}
}  // namespace model_detail

// Carriers of allele 1 against allele-2 homozygotes.
inline double dominant_chi_square(const GenotypeCounts& k) {
  return model_detail::merged_chi_square(int64_t{k.a0} + k.a1, k.a2, int64_t{k.u0} + k.u1, k.u2);
}

// Allele-1 homozygotes against the rest.
inline double recessive_chi_square(const GenotypeCounts& k) {
  return model_detail::merged_chi_square(k.a0, int64_t{k.a1} + k.a2, k.u0, int64_t{k.u1} + k.u2);
}

// Whether a model is tested only on tables without a small cell.
inline bool has_cell_rule(GenotypeModel model) {
  return model == GenotypeModel::Genotypic || model == GenotypeModel::Dominant || model == GenotypeModel::Recessive;
}

// A model's chi-square of a table, whatever its cells.
inline double table_chi_square(GenotypeModel model, const GenotypeCounts& k) {
  switch (model) {
    case GenotypeModel::Trend: return trend_chi_square(k);
    case GenotypeModel::Allelic: return allelic_model_chi_square(k);
    case GenotypeModel::Genotypic: return genotypic_chi_square(k);
    case GenotypeModel::Dominant: return dominant_chi_square(k);
    default: return recessive_chi_square(k);
  }
}

// A model's statistic as its row shows it; GENO, DOM and REC are 0 on a
// small table (their p-value is then -9, see model_p_value).
inline double model_chi_square(GenotypeModel model, const GenotypeCounts& k, int32_t min_cell_count) {
  if (has_cell_rule(model) && small_table(k, min_cell_count)) return 0.0;
  return table_chi_square(model, k);
}

// chi_square_p_value of the statistic with the model's df; -9 for a small
// table (GENO, DOM, REC) or a statistic that is not finite.
double model_p_value(GenotypeModel model, const GenotypeCounts& k, int32_t min_cell_count, double statistic);

// Which table decides the cell rule of GENO, DOM and REC. The marker's
// observed table alone decides whether it is tested; its permuted tables
// take that verdict whatever their own cells. Were a permuted table below
// the rule left without a statistic, it could never reach the observed one,
// and a marker near the threshold would get an EMP1 that measures how often
// the rule passes rather than how often the statistic is reached.
enum class CellRule : uint8_t {
  kOwnCells,        // an observed table: its cells decide
  kObservedPassed,  // a permuted table of a marker that is tested
  kObservedFailed,  // a permuted table of a marker that is not
};

// What the run permutes and adjusts: the statistic when it has a p-value,
// else -9. chi_square_p_value gives one exactly for finite statistics >= 0,
// so the permutation loop needs no p-value.
inline double model_result(GenotypeModel model, const GenotypeCounts& k, int32_t min_cell_count,
                           CellRule rule = CellRule::kOwnCells) {
  if (has_cell_rule(model) && (rule == CellRule::kObservedFailed ||
                               (rule == CellRule::kOwnCells && small_table(k, min_cell_count)))) {
    return -9.0;
  }
  const double x = table_chi_square(model, k);
  return std::isfinite(x) && x >= 0.0 ? x : -9.0;
}

// The rule of a permuted table of a marker whose observed result is given.
inline CellRule permuted_cell_rule(double observed_result) {
  return observed_result >= 0.0 ? CellRule::kObservedPassed : CellRule::kObservedFailed;
}

// One line of ".model.csv" for every enabled model's part, in the order
// GENO, TREND, ALLELIC, DOM, REC, then BONF, HOLM, FDR_BH:
//   GENO:  CHR,BP,SNP,GENO,a0/a1/a2,u0/u1/u2,
//   other: CHR,BP,SNP,TEST,AFF,UNAFF,OR,L,U,   (the part's 2x2 counts)
//   then   CHISQ,DF,P,EMP1,EMP2,  or "NA,NA,NA,1,1," without a p-value
void write_model_row(std::FILE* file, const common::MarkerRecord& marker, const common::RunSettings& settings,
                     const GenotypeCounts& counts, double emp1, double emp2, double z, const AdjustRecord& adjust);

// One marker: its counts under the samples' current phenotype sources, the
// result of the enabled model (model_result under `rule`; -9 unless exactly
// one model is on). Y and MT markers (haploid) count nothing, write nothing and give 0.0.
// With a file, a marker and an AdjustRecord the marker's row is written;
// with an AdjustRecord only (rank 0's observed pass) the result is stored
// in it with the model's adjustment df.
double test_genotype_models(bool x_flag, bool haploid_flag, const uint8_t* row,
                            std::span<const common::SampleRecord> samples, const common::RunSettings& settings,
                            const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2,
                            AdjustRecord* adjust, double z, CellRule rule = CellRule::kOwnCells);

// <dir><id>.options.txt, text, one line "%i,%i,%i,%i,%i\n": the flags
// dominant, recessive, trend, genotypic, allelic, each 0 or 1.
// Written under ldir and moved to rdir; 0 on an empty id, ldir or rdir, a
// file that cannot be written or a failed move.
[[nodiscard]] int write_model_options(const common::RunSettings& settings);
// Reads the first line (at most 1023 characters) of <rdir><id>.options.txt
// and replaces the five flags: field k (ended by ',', CR, LF or the end)
// gives flag k through atoi, a line of fewer fields repeating its last one
// ("1" sets all five). 0, flags untouched, on an empty id, ldir or rdir, a
// missing file or an empty first line.
[[nodiscard]] int read_model_options(common::RunSettings& settings);

}  // namespace gwas::association
