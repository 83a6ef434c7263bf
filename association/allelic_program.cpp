/*
 * Runs the allelic test in two stages, a compute run on several processes and a merge run on one.
 * The compute run turns packed genotypes into bit planes, wraps them in an engine and hands it to
 * run_compute_protocol with this rank's block of permutations. The merge run counts alleles again
 * from the work files and writes the table through a callback given to run_merge_protocol. Both
 * report failure as -1.
 */
#include "association/allelic_program.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "association/allelic.h"
#include "association/run_protocol.h"
#include "common/distributions.h"
#include "common/files.h"
#include "common/records.h"

namespace gwas::association {

namespace {

// Two-sided: half of what lies outside the interval goes to the upper tail. For ci = 0.95 the
// argument is 1 - 0.05 * 0.5 = 0.975, whose quantile is about 1.96.
double interval_quantile(double ci) { return common::inverse_normal_cdf(1.0 - (1.0 - ci) * 0.5); }

}  // namespace

MarkerStatistics allelic_engine(const AllelicBitPlanes& planes, std::span<const common::SampleRecord> samples) {
  // The plan callback fills this and the statistics callback reads it. Both hold the shared_ptr
  // because the returned engine still needs the plan after this function has ended.
  auto plan = std::make_shared<AllelicBatchPlan>();
  return plane_engine<AllelicMasks>(
      planes.markers, kPlaneTileBatch, plane_tile_markers(planes.words, planes.markers),
      [&planes, samples](const int32_t* row, AllelicMasks& mk) { build_allelic_masks(planes, samples, row, mk); },
      [&planes, plan](std::span<const AllelicMasks> mk, int32_t first, int32_t end, std::span<double> out) {
        allelic_statistics(planes, mk, *plan, first, end, out);
      },
      record_finite_statistics, [&planes, plan](std::span<const AllelicMasks> mk) { plan_allelic_batch(planes, mk, *plan); });
}

int run_allelic_compute(common::ProgramContext& ctx) {
  common::RunSettings& s = ctx.settings;
  // Only this rank's block of the permutation table.
  auto work = read_compute_work_files(s, ctx.procs, ctx.rank);
  if (!work) return -1;
  const std::vector<common::MarkerRecord>& markers = work->markers;
  std::vector<common::SampleRecord>& samples = work->samples;
  const PermutationTable& table = work->table;
  common::PackedGenotypeMatrix& genotypes = work->genotypes;
  const int64_t m = static_cast<int64_t>(markers.size());
  if (genotypes.rows != m) return -1;

  // build_allelic_masks takes is_case from the donor's record, and the donor from
  // samples[i].source when it gets no donor row, so both are set before the engine runs.
  common::set_case_flags(samples);
  set_self_sources(samples);
  const auto planes = build_allelic_planes(genotypes, samples, markers, ctx.chromosomes);
  if (!planes) return -1;
  genotypes = {};  // the planes hold everything the permutations need

  const MarkerStatistics engine = allelic_engine(*planes, samples);
  return run_compute_protocol(s, kAssocSuffix, ctx.rank, ctx.procs, table, engine) ? 0 : -1;
}

int run_allelic_merge(common::ProgramContext& ctx) {
  if (ctx.procs != 1) return -1;
  common::RunSettings& s = ctx.settings;
  auto work = read_merge_work_files(s);
  if (!work) return -1;
  const std::vector<common::MarkerRecord>& markers = work->markers;
  const common::PackedGenotypeMatrix& genotypes = work->genotypes;
  std::vector<common::SampleRecord>& samples = work->samples;
  const int64_t m = static_cast<int64_t>(markers.size());
  const double z = interval_quantile(s.ci);
  // For ci = 0.95 this is 95, and the header names the columns L95 and U95.
  const int label = static_cast<int>(s.ci * 100.0);
  const TableWriter write_table = [&](std::FILE* f, std::span<const double> emp1, std::span<const double> emp2,
                                      std::span<const AdjustRecord> adjust) {
    common::set_case_flags(samples);
    set_self_sources(samples);
    const auto counts = count_allelic_rows(genotypes, samples, markers, ctx.chromosomes);
    if (!counts) return false;
    std::fprintf(f, "CHR,BP,SNP,F_A,F_U,OR,L%i,U%i,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n", label, label);
    return write_allelic_rows(f, markers, *counts, emp1, emp2, z, adjust, kAllelicMergeThreads);
  };
  return run_merge_protocol(s, kAssocSuffix, static_cast<int32_t>(m), write_table) ? 0 : -1;
}

}  // namespace gwas::association
