/*
 * Runs a pair scan in five modes that are linked by files. Mode 1 scans one slice of the pairs per
 * rank, and mode 2 collects those raw files and writes the adjusted pairs that pass the threshold.
 * Mode 3 makes a table of them directly; modes 4 and 5 count permutations per rank and then merge
 * the counts into the table. The statistic itself sits behind the callbacks of PairScanModel,
 * which run_pair_scan_linear fills before run_pair_scan checks the mode and dispatches. The
 * collecting and table modes delete work files only after their own output has been written.
 */
#include "pairscan/driver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/chromosomes.h"
#include "common/distributions.h"
#include "common/files.h"
#include "common/merge_log.h"
#include "common/option_values.h"
#include "common/random.h"
#include "common/sorting.h"
#include "pairscan/linear_scan.h"
#include "pairscan/pair_numbering.h"

namespace gwas::pairscan {

using common::OptionRole;
using common::ProgramOption;

// The letter of an entry is what take_pair_scan_option switches on. The two missed-rank entries
// carry a role and have no case there, so they reach its default branch, which accepts them.
std::vector<ProgramOption> pair_scan_options() {
  return {
      {"bmap", 1, 'm', false},
      {"samples", 1, 's', false},
      {"iped", 1, 'p', false},
      {"id", 1, 'i', false},
      {"rdir", 1, 'r', false},
      {"ldir", 1, 'l', false},
      {"sex-effect", 2, 'x', false},
      {"missed-rank", 1, 'n', false, OptionRole::MissedRank},
      {"missed-procs", 1, 'o', false, OptionRole::MissedProcs},
      {"nperm", 1, 'P', false},
      {"epi_alpha1", 1, 'e', false},
      {"epi_alpha2", 1, 'f', false},
      {"mode", 1, 'M', false},
      {"sort-by", 1, 'S', false},
  };
}

bool take_pair_scan_option(ProgramContext& ctx, PairScanOptions& options, int letter, const char* arg) {
  RunSettings& s = ctx.settings;
  // A level outside (0, 1] falls back to 0.01, and so does NaN, since it fails both comparisons.
  // 0.05 stays as given; 0 and 1.5 become 0.01.
  auto level = [](double v) { return v > 0.0 && v <= 1.0 ? v : 0.01; };
  switch (letter) {
    case 'm': return common::take_text_option(s.bmap, arg);
    case 's': return common::take_text_option(s.samples, arg);
    case 'p': return common::take_text_option(s.iped, arg);
    case 'i': return common::take_text_option(s.id, arg);
    case 'r': return common::take_text_option(s.rdir, arg);
    case 'l': return common::take_text_option(s.ldir, arg);
    // The argument is not looked at: giving the option at all turns the sex effect on.
    case 'x': s.sex_effect = 1; return true;
    case 'P': {
      const auto v = common::parse_int_option(arg);
      // A negative count has no permutation slice: the run is refused.
      if (!v || *v < 0) return false;
      // Zero asks for the default of 10000 permutations.
      s.nperm = *v == 0 ? 10000 : *v;
      return true;
    }
    case 'e':
    case 'f': {
      const auto v = common::parse_real_option(arg);
      if (!v) return false;
      (letter == 'e' ? s.epi_alpha1 : s.epi_alpha2) = level(*v);
      return true;
    }
    case 'M': {
      const auto v = common::parse_int_option(arg);
      if (!v) return false;
      // Stored as given; run_pair_scan refuses a mode outside 1..5.
      options.mode = *v;
      return true;
    }
    case 'S':
      if (arg == nullptr) return false;
      // An empty key is accepted and leaves the current sort setting alone, while a null argument
      // is refused.
      if (arg[0] == '\0') return true;
      return common::take_text_option(s.sort_by, arg);
    default: return true;
  }
}

namespace {

// Inputs of modes 1 and 4: marker map, samples and genotypes, whose counts
// must agree.
bool read_scan_inputs(const ProgramContext& ctx, const PairScanModel& model, PairScanData& data) {
  // Markers and samples are read before the genotypes because the genotype callback receives
  // `data` with both already filled in.
  auto markers = common::read_marker_records(ctx.settings);
  if (!markers) return false;
  data.markers = std::move(*markers);
  auto samples = common::read_sample_records(ctx.settings);
  if (!samples) return false;
  data.samples = std::move(*samples);
  if (!model.read_genotypes(ctx.settings, data)) return false;
  const auto marker_count = static_cast<int64_t>(data.markers.size());
  const auto sample_count = static_cast<int64_t>(data.samples.size());
  // The matrix is stored by sample or by marker, as the model says. With 100 samples and 5000
  // markers, a sample-major file must have 100 rows of 5000, a marker-major one 5000 rows of 100.
  const int64_t rows = model.marker_major ? marker_count : sample_count;
  const int64_t inner = model.marker_major ? sample_count : marker_count;
  if (data.genotypes.rows != rows || data.genotypes.inner != inner) return false;
  // Each sample starts as its own phenotype donor. Mode 4 overwrites this index to permute, so the
  // unpermuted scan relies on the identity set here.
  for (std::size_t s = 0; s < data.samples.size(); ++s) data.samples[s].source = static_cast<int64_t>(s);
  data.testable.assign(data.markers.size(), 0);
  for (std::size_t m = 0; m < data.markers.size(); ++m) {
    const int code = data.markers[m].chromosome;
    // Markers on X or on a haploid chromosome stay in the map, so indices do not shift, but are
    // flagged as not testable for the scan.
    data.testable[m] = !(common::chromosome_is_x(ctx.chromosomes, code) ||
                         common::chromosome_is_haploid(ctx.chromosomes, code));
  }
  return true;
}

// Kept pairs of ".adj.dat", refused when they name markers outside the map.
std::optional<std::vector<PairResult>> read_kept_pairs(const RunSettings& settings, std::size_t markers) {
  auto kept = read_adj_file(settings);
  if (!kept) return std::nullopt;
  // The indices are later used unchecked to look up markers for the table rows, so one bad pair
  // rejects the whole list. An empty list passes here and is refused by the callers.
  for (const PairResult& r : *kept)
    if (r.first < 0 || r.second < 0 || static_cast<std::size_t>(r.first) >= markers ||
        static_cast<std::size_t>(r.second) >= markers)
      return std::nullopt;
  return kept;
}

// Inputs and rank are checked before the slice is computed, and setup comes before the output file
// is opened, so a refused setup leaves no raw file behind.
int run_mode_scan(ProgramContext& ctx, const PairScanModel& model) {
  PairScanData data;
  if (!read_scan_inputs(ctx, model, data)) return -1;
  const auto m = static_cast<int64_t>(data.markers.size());
  if (ctx.rank < 0 || m < 1 || ctx.procs < 1) return -1;
  const WorkSlice slice = pair_slice(m, ctx.procs, ctx.rank);
  if (!model.setup(ctx.settings, data)) return -1;
  // Written with no record too: mode 2 tells a rank that found nothing
  // from a lost one.
  RawPairFileWriter out;
  if (!open_raw_pair_file(out, ctx.procs, ctx.rank, ctx.settings)) return -1;
  // The slice is inclusive at both ends. The sink writes each reported pair straight to the file,
  // so the results are not gathered in memory.
  model.scan(ctx.settings, data, slice.first, slice.last,
             [&out](int32_t i, int32_t j, double z, double coef) { put_raw_pair(out, i, j, z, coef); });
  // The result of closing decides the outcome, so a scan whose file could not be completed does
  // not report success.
  return close_raw_pair_file(out) ? 0 : -1;
}

// A failed collection names the missing or damaged ranks in ".mlog.txt";
// nothing of the run is deleted. When no rank file is left to state the
// process count, the log says so.
int fail_with_log(const RunSettings& s, const RankFilesRead& ranks) {
  // The results of writing the log are ignored, because the run fails either way.
  if (ranks.procs > 0) (void)common::write_failed_ranks_log(s, ranks.procs, ranks.failed);
  else if (ranks.count_unknown) (void)common::write_unknown_ranks_log(s);
  return -1;
}

int run_mode_select(ProgramContext& ctx, const PairScanModel& model) {
  RunSettings& s = ctx.settings;
  auto markers = common::read_marker_records(s);
  if (!markers || markers->empty()) return -1;
  // The level is two-sided: 0.05 gives the absolute normal quantile at 0.025, about 1.96.
  const double zcrit = std::fabs(common::inverse_normal_cdf(s.epi_alpha1 * 0.5));
  // From here on the setting holds a critical z value and no longer a level; write_adj_file
  // receives it in this form.
  s.epi_alpha1 = zcrit;
  // One pass over the raw files: the statistic of every record that enters
  // the adjustment, and whole records only for the pairs kept. The files
  // stay mapped until the adjustment has picked out the few statistics
  // below the threshold that it needs.
  const PValueRule rule = model.p_value;
  // Negative values and NaN fail the first test. The cheap comparison with admits_below settles
  // values under that bound, and the rule's own function is called only for the rest.
  auto admitted = [&rule](double z) { return z >= 0.0 && (z < rule.admits_below || rule.admits(z)); };
  PairStatistics statistics;
  // Gives the statistics a valid empty state first. The record-count callback below sets them up
  // again once the number of records is known.
  init_pair_statistics(statistics, zcrit, rule, 0);
  std::vector<PairResult> kept;
  int64_t total = 0;
  const bool coefficient = model.has_coefficient;
  auto files = std::make_unique<RawPairFileSet>();
  const RankFilesRead ranks = read_raw_pair_files(
      static_cast<int32_t>(markers->size()), s,
      [&](const RawPairResult* records, std::size_t n) {
        total += static_cast<int64_t>(n);
        for (std::size_t k = 0; k < n; ++k) {
          const RawPairResult& r = records[k];
          // Added before the threshold test, because the adjustment ranks a kept pair among all
          // admitted statistics and not just among the kept ones.
          if (admitted(r.z)) add_pair_statistic(statistics, r.z);
          // Written as a negation so that NaN is dropped too.
          if (!(r.z >= zcrit)) continue;
          PairResult p;
          p.first = r.first;
          p.second = r.second;
          p.z = r.z;
          if (coefficient) p.coefficient = r.coefficient;
          kept.push_back(p);
        }
      },
      [&](int64_t records) { init_pair_statistics(statistics, zcrit, rule, records); }, files.get());
  // One missing or damaged rank stops the run, since an adjustment over part of the tests would
  // give wrong values.
  if (!ranks.complete()) return fail_with_log(s, ranks);
  // Rank files come in rank order and each in numbering order, so the kept
  // pairs are in pair order already.
  if (total == 0 || kept.empty()) return -1;
  // Every statistic a rule does not admit lies far above any threshold, so
  // the records' statistics can come back as they are.
  if (!(zcrit < rule.admits_below)) return -1;
  // The callback goes back to the mapped raw files for the statistics asked for, so `files` has to
  // live until this call returns.
  const bool adjusted = adjust_kept_pairs(
      statistics, [&](const StatisticPieces& take) { return revisit_raw_pair_statistics(*files, take); }, kept);
  // The mappings are released before the raw files they refer to are deleted further down.
  files.reset();
  statistics = {};
  if (!adjusted) return -1;
  if (!write_adj_file(kept, std::vector<uint8_t>(kept.size(), 1), s, ctx.rank)) return -1;
  // Reached only on success, so a failure log left by an earlier attempt no longer applies.
  common::remove_failed_ranks_log(s);
  delete_work_files(s, 2, ranks.procs, false);
  return 0;
}

// The whole table's text: the header, then a row per pair (with
// permutation counts, only the pairs that had a valid permutation).
std::string table_text(const PairScanModel& model, const std::vector<MarkerRecord>& markers,
                       const std::vector<PairResult>& pairs, const PairPermCounts* counts) {
  // Without permutation counts all pairs get a row and both empirical values stay at 1.0. With
  // counts, entry k of each count array must belong to pairs[k].
  std::string text = model.table_header;
  // Most rows of the scans' layouts hold under 200 characters.
  text.reserve(text.size() + 200 * pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const PairResult& r = pairs[k];
    double emp1 = 1.0;
    double emp2 = 1.0;
    if (counts) {
      const int32_t n = counts->valid_perm_count[k];
      if (n <= 0) continue;
      // One is added above and below, so the estimate cannot be zero: 4 exceedances in 99 valid
      // permutations give 5 / 100 = 0.05.
      emp1 = (counts->exceed_count[k] + 1.0) / (n + 1.0);
      emp2 = (counts->max_exceed_count[k] + 1.0) / (n + 1.0);
    }
    model.write_row(text, markers[static_cast<std::size_t>(r.first)], markers[static_cast<std::size_t>(r.second)], r,
                    emp1, emp2);
  }
  return text;
}

// Builds the table from the adjusted pairs alone, without permutation counts. An empty list fails,
// so no table with just a header is published.
int run_mode_report(ProgramContext& ctx, const PairScanModel& model) {
  const RunSettings& s = ctx.settings;
  auto markers = common::read_marker_records(s);
  if (!markers || markers->empty()) return -1;
  auto kept = read_kept_pairs(s, markers->size());
  if (!kept || kept->empty()) return -1;
  std::string local = common::rank_after_suffix_name(s.ldir, s.id, ".fepi.csv", ctx.rank);
  if (!common::publish_sorted_csv(table_text(model, *markers, *kept, nullptr), local,
                                  common::whole_run_name(s.rdir, s.id, ".fepi.csv"), s.sort_by))
    return -1;
  // No rank files are collected in this mode, so the process count passed is a fixed 1.
  delete_work_files(s, 3, 1, model.sped_input);
  return 0;
}

int run_mode_permute(ProgramContext& ctx, const PairScanModel& model) {
  RunSettings& s = ctx.settings;
  PairScanData data;
  if (!read_scan_inputs(ctx, model, data)) return -1;
  auto seeds = common::read_random_seeds(s);
  // Each rank takes the seed at its own index, so the file needs at least as many seeds as there
  // are processes: 4 processes need 4 seeds.
  if (!seeds || static_cast<int64_t>(seeds->size()) < ctx.procs || ctx.rank < 0 ||
      static_cast<std::size_t>(ctx.rank) >= seeds->size())
    return -1;
  auto kept_read = read_kept_pairs(s, data.markers.size());
  if (!kept_read || kept_read->empty()) return -1;
  std::vector<PairResult> kept = std::move(*kept_read);
  const std::size_t k_count = kept.size();
  const auto s_count = static_cast<int64_t>(data.samples.size());
  std::vector<int32_t> perm(static_cast<std::size_t>(s_count), 0);
  PairPermCounts counts;
  counts.exceed_count.assign(k_count, 0);
  counts.max_exceed_count.assign(k_count, 0);
  counts.valid_perm_count.assign(k_count, 0);
  // Ranks divide the permutations and not the pairs. Each rank covers all pairs for its share,
  // since the largest statistic of a permutation is needed whole.
  const WorkSlice slice = permutation_slice(s.nperm, ctx.procs, ctx.rank);
  if (!model.setup(s, data)) return -1;
  // Seeded after setup and just before the first draw, so nothing drawn earlier can shift this
  // rank's permutations.
  common::seed_random_generator((*seeds)[static_cast<std::size_t>(ctx.rank)]);
  const double floor_z = s.perm_floor;
  // A permutation's counts: the largest valid statistic over all pairs,
  // then every kept pair's statistic.
  auto count_permutation = [&](double largest, auto&& kept_statistic) {
    for (std::size_t k = 0; k < k_count; ++k) {
      const double z = kept_statistic(k);
      // A statistic under the floor, or NaN, does not count as a valid permutation for this pair,
      // which also lowers its denominator in the table.
      if (!(z >= floor_z)) continue;
      counts.valid_perm_count[k] += 1;
      if (z > kept[k].z) counts.exceed_count[k] += 1;
      // Counted only when the pair's own statistic is valid, so both exceedance counts share one
      // denominator. For a kept z of 3.0, a permuted z of 2.5 and a largest of 4.1 raise this
      // count alone.
      if (largest > kept[k].z) counts.max_exceed_count[k] += 1;
    }
  };
  auto announce = [&](int64_t q) {
    if (!model.progress || ctx.rank != 0) return;
    std::printf("Permutation: %i\r", static_cast<int>(q + 1));
    std::fflush(stdout);
  };
  if (model.permuted_batch) {
    // At least one, so the loop advances even when the model states no batch size.
    const int64_t width = std::max(1, model.batch);
    std::vector<std::vector<int32_t>> perms;
    std::vector<double> largest, kept_z;
    for (int64_t q0 = slice.first; q0 <= slice.last; q0 += width) {
      // The last batch may be shorter: permutations 0 to 9 with width 4 run as 4, 4 and 2.
      const int64_t n = std::min(width, slice.last - q0 + 1);
      perms.resize(static_cast<std::size_t>(n));
      for (int64_t b = 0; b < n; ++b) {
        announce(q0 + b);
        auto& p = perms[static_cast<std::size_t>(b)];
        p.assign(static_cast<std::size_t>(s_count), 0);
        // Permutations are drawn one after another in the order of their numbers, each from a
        // zeroed vector, so the batch width does not change what a given number receives.
        if (!common::random_permutation(p.data(), s_count)) return -1;
      }
      model.permuted_batch(s, data, perms, kept, largest, kept_z);
      // The sizes are checked before the results are indexed, as the callback fills these vectors
      // itself.
      if (largest.size() != static_cast<std::size_t>(n) || kept_z.size() != k_count * static_cast<std::size_t>(n))
        return -1;
      for (int64_t b = 0; b < n; ++b)
        count_permutation(largest[static_cast<std::size_t>(b)], [&](std::size_t k) {
          // The batch results lie pair by pair: with 4 permutations in the batch, pair 2 under
          // permutation 1 is at 2 * 4 + 1 = 9.
          return kept_z[k * static_cast<std::size_t>(n) + static_cast<std::size_t>(b)];
        });
    }
  } else {
    std::vector<double> kept_z(k_count);
    for (int64_t q = slice.first; q <= slice.last; ++q) {
      announce(q);
      // The starting value lies below any statistic expected from a scan. Likewise, a kept pair
      // the scan does not report keeps the -9.0 filled in next.
      double largest = -1000.0;
      std::fill(kept_z.begin(), kept_z.end(), -9.0);
      if (!common::random_permutation(perm.data(), s_count)) return -1;
      model.apply_permutation(data, perm);
      std::size_t cursor = 0;  // the sink sees pairs in numbering order
      // The full pair range is scanned although only kept pairs are counted, because `largest`
      // must cover all of them.
      model.scan(s, data, 0, pair_count(static_cast<int64_t>(data.markers.size())) - 1,
                 [&](int32_t i, int32_t j, double z, double) {
                   if (z > largest) largest = z;
                   // Both sequences ascend, so one forward cursor replaces a search per pair. With
                   // (0,3) and (1,2) kept, an incoming (0,4) moves the cursor past (0,3) and
                   // leaves it at (1,2). This relies on the kept pairs being in numbering order,
                   // as mode 2 leaves them.
                   while (cursor < k_count &&
                          (kept[cursor].first < i || (kept[cursor].first == i && kept[cursor].second < j)))
                     ++cursor;
                   if (cursor < k_count && kept[cursor].first == i && kept[cursor].second == j) kept_z[cursor] = z;
                 });
      count_permutation(largest, [&](std::size_t k) { return kept_z[k]; });
    }
  }
  // The last permutation is inclusive in the slice, while the writer is given one past it.
  return write_repi_file(s, ctx.procs, slice.first, slice.last + 1, kept, counts, ctx.rank) ? 0 : -1;
}

int run_mode_merge(ProgramContext& ctx, const PairScanModel& model) {
  const RunSettings& s = ctx.settings;
  auto markers = common::read_marker_records(s);
  if (!markers || markers->empty()) return -1;
  auto kept = read_kept_pairs(s, markers->size());
  if (!kept || kept->empty()) return -1;
  PairPermCounts counts;
  RankFilesRead ranks;
  // The kept pairs are passed in so that the merged counts line up with them by index, as
  // table_text requires.
  if (!merge_repi_files(s, *kept, counts, ranks)) return fail_with_log(s, ranks);
  // The process count comes from the rank files, not from this run, so that the clean-up covers
  // the ranks that wrote them.
  const int procs = ranks.procs;
  std::string local = common::whole_run_name(s.ldir, s.id, ".fepi.csv");
  if (!common::publish_sorted_csv(table_text(model, *markers, *kept, &counts), local,
                                  common::whole_run_name(s.rdir, s.id, ".fepi.csv"), s.sort_by))
    return -1;
  common::remove_failed_ranks_log(s);
  delete_work_files(s, 5, procs, model.sped_input);
  return 0;
}

}  // namespace

int run_pair_scan(ProgramContext& ctx, int mode, const PairScanModel& model) {
  if (mode < 1 || mode > 5) return -1;
  // A closing mode works on the output of all ranks, so it must run as a single process.
  if (closing_mode(mode) && ctx.procs != 1) return -1;
  // Modes 1 and 4 write each rank file locally before moving it: with one
  // directory the local file would be the shared one, left behind by a
  // refused move. The collecting modes read the rank files where they lie.
  if ((mode == 1 || mode == 4) && common::same_directory(ctx.settings.ldir, ctx.settings.rdir)) return -1;
  switch (mode) {
    case 1: return run_mode_scan(ctx, model);
    case 2: return run_mode_select(ctx, model);
    case 3: return run_mode_report(ctx, model);
    case 4: return run_mode_permute(ctx, model);
    // Only mode 5 gets here, because the range check above has already refused any other number.
    default: return run_mode_merge(ctx, model);
  }
}

bool read_iped_genotypes(const RunSettings& s, PairScanData& data) {
  // An empty path is refused before any file is opened.
  if (s.iped[0] == '\0') return false;
  auto g = common::read_packed_genotype_file(s.iped);
  if (!g) return false;
  data.genotypes = std::move(*g);
  return true;
}

int run_pair_scan_linear(ProgramContext& ctx, const PairScanOptions& options) {
  // The callbacks below capture this pointer by reference. It stays alive because run_pair_scan
  // uses them only until it returns, while this function is still active.
  auto scan = std::make_unique<LinearPairScan>();
  PairScanModel model;
  model.read_genotypes = read_iped_genotypes;
  model.setup = [&scan](const RunSettings& s, const PairScanData& data) {
    return setup_linear_pair_scan(*scan, s, data.samples, data.genotypes, static_cast<int>(data.markers.size())) != 0;
  };
  model.scan = [&scan](const RunSettings& s, const PairScanData& data, int64_t first, int64_t last,
                       const PairSink& sink) {
    scan_linear_pairs(*scan, s, data.samples, data.genotypes, data.testable, first, last, sink);
  };
  // Only the phenotype travels with a donor: the receiver keeps its own
  // genotypes, sex and exclusion.
  model.apply_permutation = [](PairScanData& data, const std::vector<int32_t>& perm) {
    // perm[j] is the donor of sample j: with {2, 0, 1}, sample 0 takes the phenotype of sample 2.
    // The source is replaced and not composed with the previous one, so permutations do not build
    // on each other.
    for (std::size_t j = 0; j < data.samples.size(); ++j) data.samples[j].source = perm[j];
  };
  model.table_header = kLinearTableHeader;
  model.write_row = append_pair_csv_row;
  model.sped_input = false;
  return run_pair_scan(ctx, options.mode, model);
}

}  // namespace gwas::pairscan
