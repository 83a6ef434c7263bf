/*
 * Tests genotype models one marker at a time from a single set of case and control genotype
 * counts. Flags in the run settings switch the models on: test_genotype_models returns a statistic
 * only for a lone enabled model, while write_model_row reports each enabled one. A value of -9
 * marks a result that cannot be given. write_model_options and read_model_options carry the same
 * five flags through a small text file, so their field order must agree.
 */
#include "association/genotype_models.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/distributions.h"
#include "common/files.h"
#include "common/text_io.h"

namespace gwas::association {

namespace {

// A blank id, ldir or rdir ends both option functions before any file is opened.
bool names_present(const common::RunSettings& s) {
  return s.id[0] != '\0' && s.ldir[0] != '\0' && s.rdir[0] != '\0';
}

bool model_on(const common::RunSettings& s, GenotypeModel model) {
  switch (model) {
    case GenotypeModel::Trend: return s.trend != 0;
    case GenotypeModel::Allelic: return s.allelic != 0;
    case GenotypeModel::Genotypic: return s.genotypic != 0;
    case GenotypeModel::Dominant: return s.dominant != 0;
    default: return s.recessive != 0;
  }
}

// The statistic part of a row: "CHISQ,DF,P,EMP1,EMP2," or, without a
// p-value, "NA,NA,NA,1,1,".
void write_test_part(std::FILE* f, GenotypeModel model, const GenotypeCounts& k, int32_t min_cell_count,
                     double emp1, double emp2) {
  const double x = model_chi_square(model, k, min_cell_count);
  const double p = model_p_value(model, k, min_cell_count, x);
  // Real p-values are never negative, so this catches the -9 that model_p_value returns. Both
  // forms write five fields, which keeps the columns aligned.
  if (p < -1.0) {
    std::fputs("NA,NA,NA,1,1,", f);
    return;
  }
  std::fprintf(f, "%f,%s,%f,%f,%f,", x, model == GenotypeModel::Genotypic ? "2" : "1", p, emp1, emp2);
}

// "CHR,BP,SNP,TEST,a/b,c/d,OR,L,U," of a 2x2 part.
void write_two_by_two(std::FILE* f, const char* prefix, const char* test, int64_t a, int64_t b, int64_t c,
                      int64_t d, double z) {
  double odds = 0.0, lower = 0.0, upper = 0.0;
  (void)odds_ratio_ci(static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c),
                      static_cast<int32_t>(d), odds, lower, upper, z);
  std::fprintf(f, "%s%s,%i/%i,%i/%i,%f,%f,%f,", prefix, test, static_cast<int>(a), static_cast<int>(b),
               static_cast<int>(c), static_cast<int>(d), odds, lower, upper);
}

}  // namespace

std::optional<GenotypeModel> enabled_model(const common::RunSettings& s) {
  std::optional<GenotypeModel> found;
  for (GenotypeModel m : {GenotypeModel::Trend, GenotypeModel::Allelic, GenotypeModel::Genotypic,
                          GenotypeModel::Dominant, GenotypeModel::Recessive}) {
    if (!model_on(s, m)) continue;
    // Two enabled models give the same empty answer as none, since one statistic cannot stand for
    // both.
    if (found) return std::nullopt;
    found = m;
  }
  return found;
}

GenotypeCounts count_genotypes(bool x_flag, const uint8_t* row, std::span<const common::SampleRecord> samples) {
  GenotypeCounts k;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Case status and exclusion follow the phenotype source; genotype and sex stay with the sample
    // itself.
    const common::SampleRecord& source = samples[static_cast<std::size_t>(samples[i].source)];
    if (source.missing != 0) continue;
    // Males carry one X allele and so have no three-way genotype; they are left out entirely.
    if (x_flag && samples[i].male != 0) continue;
    const uint8_t g = common::get_packed_genotype(row, static_cast<int64_t>(i));
    int32_t* side = source.is_case != 0 ? &k.a0 : &k.u0;
    switch (g) {
      case common::kPackedHom1: side[0] += 1; break;
      case common::kPackedHet: side[1] += 1; break;
      case common::kPackedHom2: side[2] += 1; break;
      default: break;
    }
  }
  return k;
}

double model_p_value(GenotypeModel model, const GenotypeCounts& k, int32_t min_cell_count, double statistic) {
  // A table that is too small under the cell rule gets -9 whatever statistic was passed in.
  if (has_cell_rule(model) && small_table(k, min_cell_count)) {
    return -9.0;
  }
  return common::chi_square_p_value(statistic, static_cast<double>(model_df(model)));
}

void write_model_row(std::FILE* f, const common::MarkerRecord& marker, const common::RunSettings& s,
                     const GenotypeCounts& k, double emp1, double emp2, double z, const AdjustRecord& adjust) {
  char name[sizeof marker.name + 1];
  std::memcpy(name, marker.name, sizeof marker.name);
  name[sizeof marker.name] = '\0';
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%i,%i,%s,", static_cast<int>(marker.chromosome), marker.position, name);
  const int32_t min = s.min_cell_count;
  if (s.genotypic != 0) {
    std::fprintf(f, "%s%s,%i/%i/%i,%i/%i/%i,", prefix, "GENO", k.a0, k.a1, k.a2, k.u0, k.u1, k.u2);
    write_test_part(f, GenotypeModel::Genotypic, k, min, emp1, emp2);
  }
  // The trend and allelic parts print this same allele table; only the model handed to the test
  // differs.
  const ModelAlleleCounts n = model_allele_counts(k);
  if (s.trend != 0) {
    write_two_by_two(f, prefix, "TREND", n.x1, n.x2, n.y1, n.y2, z);
    write_test_part(f, GenotypeModel::Trend, k, min, emp1, emp2);
  }
  if (s.allelic != 0) {
    write_two_by_two(f, prefix, "ALLELIC", n.x1, n.x2, n.y1, n.y2, z);
    write_test_part(f, GenotypeModel::Allelic, k, min, emp1, emp2);
  }
  if (s.dominant != 0) {
    // Dominant joins the first two genotype classes, recessive the last two: case counts 40, 50,
    // 10 print as 90/10 here and 40/60 below.
    write_two_by_two(f, prefix, "DOM", int64_t{k.a0} + k.a1, k.a2, int64_t{k.u0} + k.u1, k.u2, z);
    write_test_part(f, GenotypeModel::Dominant, k, min, emp1, emp2);
  }
  if (s.recessive != 0) {
    write_two_by_two(f, prefix, "REC", k.a0, int64_t{k.a1} + k.a2, k.u0, int64_t{k.u1} + k.u2, z);
    write_test_part(f, GenotypeModel::Recessive, k, min, emp1, emp2);
  }
  // This is the only line end: the parts of all enabled models share one line and one set of
  // adjusted values.
  std::fprintf(f, "%f,%f,%f\n", adjust.bonf, adjust.holm, adjust.fdr_bh);
}

double test_genotype_models(bool x_flag, bool haploid_flag, const uint8_t* row,
                            std::span<const common::SampleRecord> samples, const common::RunSettings& settings,
                            const common::MarkerRecord* marker, std::FILE* file, double emp1, double emp2,
                            AdjustRecord* adjust, double z, CellRule rule) {
  const std::optional<GenotypeModel> model = enabled_model(settings);
  double result = 0.0;
  if (!haploid_flag) {
    const GenotypeCounts k = count_genotypes(x_flag, row, samples);
    // Without exactly one enabled model the result is -9, though a row is still written for those
    // that are on. On a haploid marker the result stays 0 and no row appears.
    result = model ? model_result(*model, k, settings.min_cell_count, rule) : -9.0;
    if (file != nullptr && marker != nullptr && adjust != nullptr) {
      write_model_row(file, *marker, settings, k, emp1, emp2, z, *adjust);
    }
  }
  // The observed pass stores the result as it is, including 0 for haploid markers and -9.
  if (file == nullptr && adjust != nullptr) {
    adjust->statistic = result;
    adjust->df = model ? model_adjust_df(*model) : 0;
  }
  return result;
}

int write_model_options(const common::RunSettings& s) {
  if (!names_present(s)) return 0;
  const std::string local = common::whole_run_name(s.ldir, s.id, ".options.txt");
  common::FilePtr f(std::fopen(local.c_str(), "w"));
  if (!f) return 0;
  auto bit = [](uint8_t flag) { return flag != 0 ? 1 : 0; };
  // Flags are reduced to 0 or 1 and written as dominant, recessive, trend, genotypic, allelic;
  // read_model_options assigns them by position.
  std::fprintf(f.get(), "%i,%i,%i,%i,%i\n", bit(s.dominant), bit(s.recessive), bit(s.trend), bit(s.genotypic),
               bit(s.allelic));
  // The close is checked before the transfer, since buffered data may fail to reach the disk only
  // then; on failure the local file is deleted.
  if (!common::close_written_file(f)) {
    (void)common::delete_file(local);
    return 0;
  }
  return common::transfer_file(local, common::whole_run_name(s.rdir, s.id, ".options.txt")) ? 1 : 0;
}

int read_model_options(common::RunSettings& s) {
  if (!names_present(s)) return 0;
  common::FilePtr f(std::fopen(common::whole_run_name(s.rdir, s.id, ".options.txt").c_str(), "r"));
  if (!f) return 0;
  char line[1024];
  if (std::fgets(line, sizeof line, f.get()) == nullptr) return 0;
  f.reset();
  const std::size_t length = std::strcspn(line, "\r\n");
  // All failures return before the first flag is set, so the settings keep their old values.
  if (length == 0) return 0;
  uint8_t* flags[5] = {&s.dominant, &s.recessive, &s.trend, &s.genotypic, &s.allelic};
  const char* field = line;
  const char* end = line + length;
  for (uint8_t* flag : flags) {
    *flag = std::atoi(field) != 0 ? 1 : 0;
    // Past the last field the same field serves the remaining flags.
    const char* stop = field;
    while (stop < end && *stop != ',') ++stop;
    if (stop < end) field = stop + 1;
  }
  return 1;
}

}  // namespace gwas::association
