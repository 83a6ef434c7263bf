#include "association/quant_program.h"

#include <cstdio>
#include <string>
#include <vector>

#include "association/quant.h"
#include "association/run_protocol.h"
#include "common/files.h"
#include "common/records.h"

namespace gwas::association {

namespace {

constexpr const char* kQuantSuffix = ".assoc.csv";

}  // namespace

int run_quant_compute(common::ProgramContext& ctx) {
  common::RunSettings& s = ctx.settings;
  const auto markers = common::read_marker_records(s);
  if (!markers) return -1;
  auto samples = common::read_sample_records(s);
  if (!samples) return -1;
  const auto table = read_permutation_table(s.perm);
  if (!table) return -1;
  if (s.sped[0] == '\0') return -1;
  const auto genotypes = common::read_sped_file(s);
  if (!genotypes) return -1;
  const int64_t n = static_cast<int64_t>(samples->size());
  const int32_t snps = genotypes->rows;
  // The engine reads one genotype per sample and indexes samples by donor,
  // so the genotype file must hold exactly the samples of ".samples.dat".
  if (markers->empty() || table->rows <= 0 || table->columns != n || snps <= 0 || genotypes->inner != n) return -1;

  const MarkerStatistics engine = quantitative_statistics(*genotypes, *samples, snps);
  return run_compute_protocol(s, kQuantSuffix, ctx.rank, ctx.procs, *table, engine) ? 0 : -1;
}

int run_quant_merge(common::ProgramContext& ctx) {
  if (ctx.procs != 1) return -1;
  common::RunSettings& s = ctx.settings;
  auto work = read_merge_work_files(s);
  if (!work) return -1;
  const std::vector<common::MarkerRecord>& markers = work->markers;
  const common::PackedGenotypeMatrix& genotypes = work->genotypes;
  std::vector<common::SampleRecord>& samples = work->samples;
  const int64_t m = static_cast<int64_t>(markers.size());
  const int64_t n = static_cast<int64_t>(samples.size());
  const TableWriter write_table = [&](std::FILE* f, std::span<const double> emp1, std::span<const double> emp2,
                                      std::span<const AdjustRecord> adjust) {
    set_self_sources(samples);
    std::fputs(kQuantHeader, f);
    for (int64_t j = 0; j < m; ++j) {
      const std::size_t ju = static_cast<std::size_t>(j);
      AdjustRecord record = adjust[ju];
      (void)test_quantitative_regression(genotypes.row(j), samples.data(), n, &markers[ju], f, emp1[ju],
                                         emp2[ju], &record);
    }
    return true;
  };
  return run_merge_protocol(s, kQuantSuffix, static_cast<int32_t>(m), write_table) ? 0 : -1;
}

}  // namespace gwas::association
