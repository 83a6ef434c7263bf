#include "association/allelic_program.h"

#include <cstdio>
#include <vector>

#include "association/allelic.h"
#include "association/run_protocol.h"
#include "common/distributions.h"
#include "common/files.h"
#include "common/records.h"

namespace gwas::association {

namespace {

double interval_quantile(double ci) { return common::inverse_normal_cdf(1.0 - (1.0 - ci) * 0.5); }

}  // namespace

int run_allelic_compute(common::ProgramContext& ctx) {
  common::RunSettings& s = ctx.settings;
  auto work = read_compute_work_files(s);
  if (!work) return -1;
  const std::vector<common::MarkerRecord>& markers = work->markers;
  std::vector<common::SampleRecord>& samples = work->samples;
  const PermutationTable& table = work->table;
  common::PackedGenotypeMatrix& genotypes = work->genotypes;
  const int64_t m = static_cast<int64_t>(markers.size());
  if (genotypes.rows != m) return -1;

  common::set_case_flags(samples);
  set_self_sources(samples);
  const auto planes = build_allelic_planes(genotypes, samples, markers, ctx.chromosomes);
  if (!planes) return -1;
  genotypes = {};  // the planes hold everything the permutations need

  std::vector<AllelicMasks> masks(static_cast<std::size_t>(kAllelicBatch));
  MarkerStatistics engine;
  engine.markers = static_cast<int32_t>(m);
  engine.batch = kAllelicBatch;
  engine.observed = [&](std::span<double> observed, std::vector<AdjustRecord>* adjust) {
    build_allelic_masks(*planes, samples, nullptr, masks[0]);
    allelic_statistics(*planes, std::span<const AllelicMasks>(masks.data(), 1), observed);
    if (adjust == nullptr) return;
    for (std::size_t j = 0; j < observed.size(); ++j) {
      if (is_finite(observed[j])) (*adjust)[j].statistic = observed[j];
    }
  };
  engine.permuted = [&](std::span<const int32_t* const> rows, std::span<double> statistics) {
    for (std::size_t b = 0; b < rows.size(); ++b) build_allelic_masks(*planes, samples, rows[b], masks[b]);
    allelic_statistics(*planes, std::span<const AllelicMasks>(masks.data(), rows.size()), statistics);
  };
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
  const int label = static_cast<int>(s.ci * 100.0);
  const TableWriter write_table = [&](std::FILE* f, std::span<const double> emp1, std::span<const double> emp2,
                                      std::span<const AdjustRecord> adjust) {
    common::set_case_flags(samples);
    set_self_sources(samples);
    const auto counts = count_allelic_rows(genotypes, samples, markers, ctx.chromosomes);
    if (!counts) return false;
    std::fprintf(f, "CHR,BP,SNP,F_A,F_U,OR,L%i,U%i,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n", label, label);
    for (int64_t j = 0; j < m; ++j) {
      const std::size_t ju = static_cast<std::size_t>(j);
      const AllelicCounts& c = (*counts)[ju];
      write_allelic_row(f, markers[ju], c, allelic_chi_square(c), emp1[ju], emp2[ju], z, adjust[ju]);
    }
    return true;
  };
  return run_merge_protocol(s, kAssocSuffix, static_cast<int32_t>(m), write_table) ? 0 : -1;
}

}  // namespace gwas::association
