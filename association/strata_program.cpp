/*
 * Runs the stratified test in two stages. The compute run turns the genotypes into bit planes,
 * wraps them in an engine and lets run_compute_protocol count permuted statistics against the
 * observed ones. The merge run reads the inputs again and hands run_merge_protocol a callback that
 * tests each marker per sample and writes its row with the empirical p-values. In both,
 * read_strata has to come before prepare_samples, which takes samples without a stratum out of the
 * test.
 */
#include "association/strata_program.h"

#include <cstdio>
#include <string>
#include <vector>

#include "association/allelic.h"
#include "association/cmh.h"
#include "association/cmh_fast.h"
#include "association/run_protocol.h"
#include "association/single_marker_options.h"
#include "common/distributions.h"
#include "common/option_values.h"
#include "common/records.h"

namespace gwas::association {

namespace {

// The strata file's value for "no stratum given".
constexpr int32_t kMissingStratum = -9;

// Two-sided normal quantile: half of the mass outside the interval lies in the upper tail. A ci of
// 0.95 gives 1 - 0.05 * 0.5 = 0.975, hence about 1.96.
double interval_quantile(double ci) { return common::inverse_normal_cdf(1.0 - (1.0 - ci) * 0.5); }

// Keeps one entry per marker in map order, so flags[j] belongs to genotype row j.
std::vector<AllelicFlags> marker_flags(const common::ChromosomeTable& chromosomes,
                                       const std::vector<common::MarkerRecord>& markers) {
  std::vector<AllelicFlags> flags;
  flags.reserve(markers.size());
  for (const auto& m : markers) flags.push_back(allelic_flags(chromosomes, m.chromosome));
  return flags;
}

// Case flags, every sample its own source, and the samples in no stratum
// out of the test.
void prepare_samples(std::vector<common::SampleRecord>& samples) {
  common::set_case_flags(samples);
  set_self_sources(samples);
  exclude_unstratified(samples);
}

}  // namespace

// Differs from single_marker_options in its letters: S is sol here and sort-by moves to t. The
// number of entries marked true has to stay equal to kStrataCounted.
std::vector<common::ProgramOption> strata_options() {
  using common::OptionRole;
  return {
      {"bmap", 1, 'm', true},
      {"samples", 1, 's', true},
      {"sped", 1, 'p', true},
      {"id", 1, 'i', true},
      {"rdir", 1, 'r', true},
      {"ldir", 1, 'l', true},
      {"perm", 1, 'P', true},
      {"sol", 1, 'S', true},
      {"merge", 2, 'M', false},
      {"missed-rank", 1, 'n', false, OptionRole::MissedRank},
      {"missed-procs", 1, 'o', false, OptionRole::MissedProcs},
      {"ci", 1, 'c', false},
      {"sort-by", 1, 't', false},
  };
}

bool take_strata_option(common::ProgramContext& ctx, bool& merge, int letter, const char* arg) {
  auto& s = ctx.settings;
  switch (letter) {
    case 'S': return common::take_text_option(s.sol, arg);
    case 'c': {
      const auto ci = common::parse_real_option(arg);
      if (!ci) return false;
      // Levels outside [0.5, 1] keep the default interval.
      if (*ci >= 0.5 && *ci <= 1.0) s.ci = *ci;
      return true;
    }
    case 't':
      // An empty column name keeps the default.
      if (arg == nullptr || arg[0] == '\0') return true;
      return common::take_text_option(s.sort_by, arg);
    // Letters with the same meaning in both tables are forwarded by name. S must not join them:
    // the shared function would store the strata path as the sort column.
    case 'm':
    case 's':
    case 'p':
    case 'i':
    case 'r':
    case 'l':
    case 'P':
    case 'M': return take_single_marker_option(ctx, merge, letter, arg);
    default: return true;
  }
}

MarkerStatistics cmh_engine(const CmhPlanes& planes, std::span<const common::SampleRecord> samples) {
  const int32_t m = planes.planes.markers;
  // The first lambda runs once per permutation row, and with a null row for the observed pass; the
  // second then covers a range of markers under the whole batch of masks. Observed and permuted
  // statistics thus come from the same code.
  return plane_engine<CmhMasks>(
      m, kCmhBatch, plane_tile_markers(planes.planes.words, m),
      [&planes, samples](const int32_t* row, CmhMasks& mk) { build_cmh_masks(planes, samples, row, mk); },
      [&planes](std::span<const CmhMasks> mk, int32_t first, int32_t end, std::span<double> out) {
        cmh_statistics_fast(planes, mk, first, end, out);
      },
      record_finite_statistics);
}

int run_strata_compute(common::ProgramContext& ctx) {
  common::RunSettings& s = ctx.settings;
  auto work = read_compute_work_files(s, ctx.procs, ctx.rank);
  if (!work) return -1;
  const std::vector<common::MarkerRecord>& markers = work->markers;
  std::vector<common::SampleRecord>& samples = work->samples;
  const int64_t m = static_cast<int64_t>(markers.size());
  if (work->genotypes.rows != m) return -1;
  // A single stratum is refused like a failed read. This also sets the strata_count that
  // build_cmh_planes is given below.
  if (read_strata(s, samples, kMissingStratum) == 0 || s.strata_count <= 1) return -1;
  prepare_samples(samples);

  const auto planes = build_cmh_planes(work->genotypes, samples, markers, ctx.chromosomes, s.strata_count);
  if (!planes) return -1;
  work->genotypes = {};  // the planes hold everything the permutations need

  // The engine refers to the planes and to the samples inside work, so both locals must live until
  // the protocol returns.
  const MarkerStatistics engine = cmh_engine(*planes, samples);
  return run_compute_protocol(s, kCmhSuffix, ctx.rank, ctx.procs, work->table, engine) ? 0 : -1;
}

int run_strata_merge(common::ProgramContext& ctx) {
  if (ctx.procs != 1) return -1;
  common::RunSettings& s = ctx.settings;
  // The merge reads the map, genotypes, samples and strata from the paths
  // on its command line, as the compute run did.
  auto markers = common::read_marker_records(s);
  auto genotypes = common::read_sped_file(s);
  auto samples = common::read_sample_records(s);
  if (!markers || !genotypes || !samples) return -1;
  const int64_t m = static_cast<int64_t>(markers->size());
  const int64_t n = static_cast<int64_t>(samples->size());
  // Row j is tested with marker j and the full sample list, so both counts must match for them to
  // line up.
  if (m <= 0 || genotypes->rows != m || n <= 0 || genotypes->inner != n) return -1;
  if (read_strata(s, *samples, kMissingStratum) == 0) return -1;

  const double z = interval_quantile(s.ci);
  // Cut to a whole percent for the column names: 0.95 gives L95 and U95, 0.975 gives L97.
  const int label = static_cast<int>(s.ci * 100.0);
  const bool breslow_day = s.breslow_day_columns != 0;
  const int32_t strata = s.strata_count;
  const std::vector<AllelicFlags> flags = marker_flags(ctx.chromosomes, *markers);
  const TableWriter write_table = [&](std::FILE* f, std::span<const double> emp1, std::span<const double> emp2,
                                      std::span<const AdjustRecord> adjust) {
    prepare_samples(*samples);
    std::fprintf(f, "CHR,BP,SNP,CHISQ,P,OR,L%i,U%i,", label, label);
    if (breslow_day) std::fputs("CHISQ_BD,P_BD,", f);
    std::fputs("EMP1,EMP2,BONF,HOLM,FDR_BH\n", f);
    for (int64_t j = 0; j < m; ++j) {
      const std::size_t ju = static_cast<std::size_t>(j);
      // The span holds const records, so test_cmh gets a pointer to a copy. Its return value is
      // dropped because the call is made for the row it writes to f.
      AdjustRecord record = adjust[ju];
      (void)test_cmh(z, strata, flags[ju].x_flag, flags[ju].haploid_flag, genotypes->row(j), *samples,
                     &(*markers)[ju], f, emp1[ju], emp2[ju], breslow_day, &record);
    }
    return true;
  };
  return run_merge_protocol(s, kCmhSuffix, static_cast<int32_t>(m), write_table) ? 0 : -1;
}

}  // namespace gwas::association
