/*
 * Runs the regression of a quantitative phenotype through the shared run protocol. The compute run
 * loads one rank's work files, builds the statistics engine over them and hands it over for
 * permutation counting. The merge run gives the protocol a callback that refits each marker on
 * unpermuted phenotypes and writes its row beside the merged empirical p-values.
 */
#include "association/quant_program.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "association/quant.h"
#include "association/run_protocol.h"
#include "common/files.h"
#include "common/records.h"

namespace gwas::association {

namespace {

// Both runs pass this suffix: the merge looks for rank files under the names the compute run gave
// them.
constexpr const char* kQuantSuffix = ".assoc.csv";

}  // namespace

int run_quant_compute(common::ProgramContext& ctx) {
  common::RunSettings& s = ctx.settings;
  auto work = read_compute_work_files(s, ctx.procs, ctx.rank);
  if (!work) return -1;
  // The engine refers to the samples inside work, so work has to stay alive until the protocol
  // returns.
  const MarkerStatistics engine = quantitative_statistics(work->genotypes, work->samples, work->genotypes.rows);
  return run_compute_protocol(s, kQuantSuffix, ctx.rank, ctx.procs, work->table, engine) ? 0 : -1;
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
    // The regression reads phenotypes through each sample's source, so every sample must point at
    // itself here.
    set_self_sources(samples);
    std::fputs(kQuantHeader, f);
    for (int64_t j0 = 0; j0 < m; j0 += kQuantSide) {
      // The last group may be short: 10 markers go as 4, 4 and 2.
      const int count = static_cast<int>(std::min<int64_t>(kQuantSide, m - j0));
      const uint8_t* rows[kQuantSide];
      QuantFit fits[kQuantSide];
      for (int k = 0; k < count; ++k) rows[k] = genotypes.row(j0 + k);
      quantitative_regressions(rows, count, samples.data(), n, fits);
      for (int k = 0; k < count; ++k) {
        const std::size_t ju = static_cast<std::size_t>(j0 + k);
        write_quantitative_row(f, markers[ju], fits[k], emp1[ju], emp2[ju], adjust[ju]);
      }
    }
    return true;
  };
  return run_merge_protocol(s, kQuantSuffix, static_cast<int32_t>(m), write_table) ? 0 : -1;
}

}  // namespace gwas::association
