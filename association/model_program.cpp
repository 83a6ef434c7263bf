/*
 * Runs the compute and the merge step of a genotype-model permutation test. The compute step wants
 * exactly one model, builds the bit planes and passes an engine over them to the compute protocol,
 * along with a callback that writes the model file. The merge step takes the model back from that
 * file and has the merge protocol call a table writer, which recounts each marker's observed table
 * sample by sample and writes its row with the empirical and adjusted p-values.
 */
#include "association/model_program.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "association/genotype_models.h"
#include "association/genotype_models_fast.h"
#include "association/run_protocol.h"
#include "common/distributions.h"
#include "common/records.h"

namespace gwas::association {

namespace {

// Two-sided normal quantile: ci = 0.95 asks for the point at 1 - 0.05 * 0.5 = 0.975, about 1.96.
double interval_quantile(double ci) { return common::inverse_normal_cdf(1.0 - (1.0 - ci) * 0.5); }

// Y and MT are haploid; X never is (its males are left out instead).
struct MarkerFlags {
  std::vector<uint8_t> x;
  std::vector<uint8_t> haploid;
};
MarkerFlags marker_flags(const common::ChromosomeTable& table, const std::vector<common::MarkerRecord>& markers) {
  MarkerFlags f;
  f.x.resize(markers.size());
  f.haploid.resize(markers.size());
  for (std::size_t j = 0; j < markers.size(); ++j) {
    const bool x = common::chromosome_is_x(table, markers[j].chromosome);
    f.x[j] = x ? 1 : 0;
    f.haploid[j] = !x && common::chromosome_is_haploid(table, markers[j].chromosome) ? 1 : 0;
  }
  return f;
}

}  // namespace

// The engine keeps a reference to planes and a view of samples, so both must outlive it. The
// observed pass has to run before the permutations: until then observed_results is empty and each
// table is judged by its own cells.
MarkerStatistics model_engine(const ModelPlanes& planes, std::span<const common::SampleRecord> samples,
                              GenotypeModel model, int32_t min_cell_count) {
  // Shared ownership, because two of the engine's functions use this vector after model_engine has
  // returned, and copies of them must see the same results.
  auto observed_results = std::make_shared<std::vector<double>>();
  const int32_t m = planes.planes.markers;
  MarkerStatistics engine = plane_engine<ModelMasks>(
      m, kPlaneTileBatch, plane_tile_markers(planes.planes.words, m),
      [&planes, samples](const int32_t* row, ModelMasks& mk) { build_model_masks(planes, samples, row, mk); },
      [&planes, model, min_cell_count, observed_results](std::span<const ModelMasks> mk, int32_t first, int32_t end,
                                                         std::span<double> out) {
        model_statistics(planes, model, min_cell_count, mk, first, end, out, *observed_results);
      },
      [model](std::span<const double> observed, std::vector<AdjustRecord>& adjust) {
        for (std::size_t j = 0; j < observed.size(); ++j) {
          adjust[j].statistic = observed[j];
          adjust[j].df = model_adjust_df(model);
        }
      });
  // Wraps the original pass, which the capture copies before the assignment replaces it. Clearing
  // first lets the observed tables follow their own cells even on a repeated pass; the stored
  // results then fix each marker's verdict, -9 meaning failed and 3.2 passed.
  engine.observed = [pass = engine.observed, observed_results](std::span<double> out,
                                                               std::vector<AdjustRecord>* adjust) {
    observed_results->clear();
    pass(out, adjust);
    observed_results->assign(out.begin(), out.end());
  };
  return engine;
}

int run_model_compute(common::ProgramContext& ctx, int model_options) {
  if (model_options != 1) return -1;
  common::RunSettings& s = ctx.settings;
  const std::optional<GenotypeModel> model = enabled_model(s);
  if (!model) return -1;
  auto work = read_compute_work_files(s, ctx.procs, ctx.rank);
  if (!work) return -1;
  const std::vector<common::MarkerRecord>& markers = work->markers;
  std::vector<common::SampleRecord>& samples = work->samples;
  const int64_t m = static_cast<int64_t>(markers.size());
  if (work->genotypes.rows != m) return -1;

  // The case flags must be set before the planes are built, which read the groups and the excluded
  // samples from the records.
  common::set_case_flags(samples);
  set_self_sources(samples);
  const auto planes = build_model_planes(work->genotypes, samples, markers, ctx.chromosomes);
  if (!planes) return -1;
  // Only the matrix is released; markers and samples still refer into work, which has to live
  // until the protocol ends.
  work->genotypes = {};  // the planes hold everything the permutations need

  const MarkerStatistics engine = model_engine(*planes, samples, *model, s.min_cell_count);
  const auto options_file = [&s] { return write_model_options(s) == 1; };
  return run_compute_protocol(s, kModelSuffix, ctx.rank, ctx.procs, work->table, engine, options_file) ? 0 : -1;
}

int run_model_merge(common::ProgramContext& ctx, int model_options) {
  // Unlike the compute step, 0 is accepted here, since the model can come from the model file
  // alone.
  if (model_options > 1 || ctx.procs != 1) return -1;
  common::RunSettings& s = ctx.settings;
  auto work = read_merge_work_files(s);
  if (!work) return -1;
  // The compute run's model replaces the command line's. A merge left with
  // no model, or with several (an edited file), has no single test to
  // write: it is refused before anything is read or deleted.
  const bool model_file_read = read_model_options(s) == 1;
  // A model file that could not be read leaves the command line's flags in place, so the merge
  // still goes on if they name exactly one model.
  if (!enabled_model(s)) {
    // Rank 0 writes the model file after its count file: when both are
    // lost, the merge still names the lost ranks in ".mlog.txt" (its
    // table writer refuses, so no table is made) before it fails.
    if (!model_file_read) {
      const TableWriter no_table = [](std::FILE*, std::span<const double>, std::span<const double>,
                                      std::span<const AdjustRecord>) { return false; };
      (void)run_merge_protocol(s, kModelSuffix, static_cast<int32_t>(work->markers.size()), no_table);
    }
    return -1;
  }
  const std::vector<common::MarkerRecord>& markers = work->markers;
  const common::PackedGenotypeMatrix& genotypes = work->genotypes;
  std::vector<common::SampleRecord>& samples = work->samples;
  const int64_t m = static_cast<int64_t>(markers.size());
  const MarkerFlags flags = marker_flags(ctx.chromosomes, markers);
  const double z = interval_quantile(s.ci);
  // Truncated to a whole number for the column names: ci = 0.975 gives L97 and U97.
  const int label = static_cast<int>(s.ci * 100.0);
  const TableWriter write_table = [&](std::FILE* f, std::span<const double> emp1, std::span<const double> emp2,
                                      std::span<const AdjustRecord> adjust) {
    common::set_case_flags(samples);
    // The rows show observed tables, so every sample must be its own phenotype source before the
    // recount.
    set_self_sources(samples);
    // GENO has no odds ratio or interval, so its table has 14 columns and the others 17; the
    // header must match the rows of write_model_row.
    if (s.genotypic != 0) {
      std::fputs("CHR,BP,SNP,TEST,AFF,UNAFF,CHISQ,DF,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n", f);
    } else {
      std::fprintf(f, "CHR,BP,SNP,TEST,AFF,UNAFF,OR,L%i,U%i,CHISQ,DF,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n", label, label);
    }
    for (int64_t j = 0; j < m; ++j) {
      const std::size_t ju = static_cast<std::size_t>(j);
      // A copy, because adjust is read-only here and test_genotype_models takes a mutable record.
      // Given file, marker and record together, it writes the row; Y and MT markers write none, so
      // the table can have fewer rows than there are markers.
      AdjustRecord record = adjust[ju];
      (void)test_genotype_models(flags.x[ju] != 0, flags.haploid[ju] != 0, genotypes.row(j), samples, s,
                                 &markers[ju], f, emp1[ju], emp2[ju], &record, z);
    }
    return true;
  };
  return run_merge_protocol(s, kModelSuffix, static_cast<int32_t>(m), write_table) ? 0 : -1;
}

}  // namespace gwas::association
