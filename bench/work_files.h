#pragma once
// Work files of the single-marker benchmarks: a study written under one
// name, the options that name its files, a run's settings pointed at them,
// and a rank's permutation block counted as the compute run counts it.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "association/adjust.h"
#include "association/run_protocol.h"
#include "bench/whole_run.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::bench {

// The files a run names, by option: "bmap", "samples", "sped", "perm",
// "sol"; option x names <dir><id>.x.dat.
using WorkInputs = std::vector<std::string>;

// Map, samples, packed genotypes and permutation table of `study` under
// `base` (a directory and a run id).
template <class Study>
bool write_study_files(const std::string& base, const Study& study) {
  return common::write_marker_records(base + ".bmap.dat", study.markers) &&
         common::write_sample_records(base + ".samples.dat", study.samples) &&
         common::write_packed_genotype_file(base + ".sped.dat", study.genotypes) &&
         association::write_permutation_table(base + ".perm.dat", study.table);
}

// " --bmap <rd><id>.bmap.dat ..." for each input, then `extra`, then the
// run id and both directories.
inline std::string work_file_args(const WorkInputs& inputs, const std::string& rd, const std::string& ld,
                                  const std::string& id, const std::string& extra = "") {
  std::string args;
  for (const std::string& o : inputs) args += " --" + o + " " + rd + id + "." + o + ".dat";
  return args + extra + " --id " + id + " --rdir " + rd + " --ldir " + ld;
}

// The settings of a run of `id` that reads `inputs` from rdir.
inline bool point_settings_at(common::RunSettings& s, const WorkInputs& inputs, const std::string& rdir,
                              const std::string& ldir, const std::string& id) {
  for (const std::string& o : inputs) {
    const std::string path = rdir + id + "." + o + ".dat";
    const bool set = o == "bmap"      ? common::set_text_field(s.bmap, path)
                     : o == "samples" ? common::set_text_field(s.samples, path)
                     : o == "sped"    ? common::set_text_field(s.sped, path)
                     : o == "perm"    ? common::set_text_field(s.perm, path)
                     : o == "sol"     ? common::set_text_field(s.sol, path)
                                      : false;
    if (!set) return false;
  }
  return common::set_text_field(s.id, id) && common::set_text_field(s.rdir, rdir) &&
         common::set_text_field(s.ldir, ldir);
}

// Rows start..end of the permutation table, `masks.size()` at a time: the
// masks of each row (build(row, masks)), the statistics of the batch
// (statistics(masks, stats)), then the exceedance counts against observed.
template <class Masks, class BuildMasks, class Statistics>
void count_permutation_block(int64_t start, int64_t end, std::vector<Masks>& masks, std::span<const double> observed,
                             association::ExceedanceCounts& counts, const BuildMasks& build,
                             const Statistics& statistics) {
  const std::size_t mu = observed.size();
  std::vector<double> permuted(mu * masks.size());
  for (int64_t k = start; k < end;) {
    const int64_t b = std::min<int64_t>(static_cast<int64_t>(masks.size()), end - k);
    for (int64_t i = 0; i < b; ++i) build(k + i, masks[static_cast<std::size_t>(i)]);
    const std::span<double> stats(permuted.data(), mu * static_cast<std::size_t>(b));
    statistics(std::span<const Masks>(masks.data(), static_cast<std::size_t>(b)), stats);
    for (int64_t i = 0; i < b; ++i) {
      (void)association::update_exceedance_counts(stats.subspan(static_cast<std::size_t>(i) * mu, mu), observed,
                                                  counts);
    }
    k += b;
  }
}

// Rank 0 of 8 after its planes, as the compute run goes on: the engine
// (make_engine()) and its observed pass and the rank's block of the table
// into split.kernel and split.permutations, the count file under `suffix`
// into split.count_file. False when the count file is not written.
template <class MakeEngine>
bool time_rank_counting(RankSplit& split, const common::RunSettings& s, const std::string& suffix,
                        const association::PermutationTable& table, std::size_t markers, const MakeEngine& make_engine) {
  const association::PermutationBlock block = association::permutation_block(table.rows, 8, 0);
  std::vector<double> observed(markers);
  association::ExceedanceCounts counts(markers);
  auto t0 = Clock::now();
  const association::MarkerStatistics engine = make_engine();
  engine.observed(observed, nullptr);
  association::count_permutation_rows(engine, table, block, observed, counts);
  split.kernel = seconds_since(t0);
  split.permutations = block.count();
  t0 = Clock::now();
  if (association::write_rank_counts(s, suffix, 0, 8, block.count(), counts) == 0) return false;
  split.count_file = seconds_since(t0);
  return true;
}

}  // namespace gwas::bench
