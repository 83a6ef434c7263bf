/*
 * Plugs the odds-ratio contrast into the shared pair-scan driver by filling a PairScanModel with
 * callbacks and handing it to run_pair_scan. The genotype reader fills the sample and marker data,
 * and setup turns the genotypes into bit planes that both scan callbacks share, so it has to
 * succeed before either of them runs. Permuting leaves those planes alone: only the case and
 * control masks are built anew, from the donor of each sample.
 */
#include "pairscan/ratio_program.h"

#include <memory>

#include "common/option_values.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/ratio.h"

namespace gwas::pairscan {

using common::OptionRole;
using common::ProgramOption;

namespace {

// Permutations handed to the kernel at once: the column planes of a pair
// are read once for all of them.
constexpr int kPermutationBatch = 8;

}  // namespace

// The letters are the keys of the switch in take_ratio_scan_option, and their case matters: 'p' is
// the genotype path, 'P' the permutation count.
std::vector<ProgramOption> ratio_scan_options() {
  return {
      {"bmap", 1, 'm', false},
      {"samples", 1, 's', false},
      {"sped", 1, 'p', false},
      {"id", 1, 'i', false},
      {"rdir", 1, 'r', false},
      {"ldir", 1, 'l', false},
      {"missed-rank", 1, 'n', false, OptionRole::MissedRank},
      {"missed-procs", 1, 'o', false, OptionRole::MissedProcs},
      {"nperm", 1, 'P', false},
      {"epi_alpha1", 1, 'e', false},
      {"mode", 1, 'M', false},
      {"sort-by", 1, 'S', false},
  };
}

bool take_ratio_scan_option(common::ProgramContext& ctx, PairScanOptions& options, int letter, const char* arg) {
  common::RunSettings& s = ctx.settings;
  switch (letter) {
    case 'p': return common::take_text_option(s.sped, arg);
    case 'P': {
      const std::optional<int32_t> v = common::parse_int_option(arg);
      if (!v) return false;
      s.nperm = *v <= 0 ? 10000 : *v;
      return true;
    }
    case 'e': {
      const std::optional<double> v = common::parse_real_option(arg);
      if (!v) return false;
      // The upper bound is inclusive: 0.95 is kept, while 0, 0.96 and a NaN, which fails both
      // comparisons, become 0.01 without refusing the option.
      s.epi_alpha1 = *v > 0.0 && *v <= 0.95 ? *v : 0.01;
      return true;
    }
    case 'M': {
      const std::optional<int32_t> v = common::parse_int_option(arg);
      if (!v) return false;
      options.mode = *v;
      return true;
    }
    // Letters of the linear scan's table that this program does not have.
    case 'x':
    case 'f': return true;
    default: return take_pair_scan_option(ctx, options, letter, arg);
  }
}

int run_pair_scan_ratio(common::ProgramContext& ctx, const PairScanOptions& options) {
  // The callbacks below hold these two by reference, so none of them may be called after this
  // function returns.
  auto scan = std::make_unique<RatioPairScan>();
  auto masks = std::make_unique<RatioMasks>();
  PairScanModel model;
  model.marker_major = true;
  model.read_genotypes = [](const common::RunSettings& s, PairScanData& data) {
    if (s.sped[0] == '\0') return false;
    auto g = common::read_sped_file(s);
    if (!g) return false;
    data.genotypes = std::move(*g);
    // The samples are read by now; a case is a phenotype of exactly 2.
    common::set_case_flags(data.samples);
    return true;
  };
  model.setup = [&scan](const common::RunSettings&, const PairScanData& data) {
    return setup_ratio_pair_scan(*scan, data.genotypes, static_cast<int>(data.markers.size()),
                                 static_cast<int>(data.samples.size())) != 0;
  };
  model.scan = [&scan, &masks](const common::RunSettings&, const PairScanData& data, int64_t first, int64_t last,
                               const PairSink& sink) {
    build_ratio_masks(*scan, data.samples, nullptr, *masks);
    scan_ratio_pairs(*scan, *masks, data.testable, first, last, sink);
  };
  // The exclusion and the case flag travel with the donor; genotypes stay.
  model.apply_permutation = [](PairScanData& data, const std::vector<int32_t>& perm) {
    // Needs an entry in perm for every sample; sample j then counts with the phenotype of donor
    // perm[j].
    for (std::size_t j = 0; j < data.samples.size(); ++j) data.samples[j].source = perm[j];
  };
  model.permuted_batch = [&scan](const common::RunSettings&, PairScanData& data,
                                 const std::vector<std::vector<int32_t>>& perms, const std::vector<PairResult>& kept,
                                 std::vector<double>& largest, std::vector<double>& kept_z) {
    // One pair of masks per permutation, built straight from perms, so the samples' own sources
    // stay as they are. The index b carries through to the results: with 3 permutations, the z of
    // kept pair 2 under permutation 1 lands in kept_z[2 * 3 + 1], which is entry 7.
    std::vector<RatioMasks> batch(perms.size());
    for (std::size_t b = 0; b < perms.size(); ++b) build_ratio_masks(*scan, data.samples, perms[b].data(), batch[b]);
    permute_ratio_pairs(*scan, batch, data.testable, kept, largest, kept_z);
  };
  model.batch = kPermutationBatch;
  model.progress = true;
  model.p_value = normal_tail_rule();
  // The scan passes the sink a coefficient of 0 for every pair, so there is none to report.
  model.has_coefficient = false;
  model.table_header = kRatioTableHeader;
  model.write_row = append_ratio_pair_csv_row;
  model.sped_input = true;
  return run_pair_scan(ctx, options.mode, model);
}

}  // namespace gwas::pairscan
