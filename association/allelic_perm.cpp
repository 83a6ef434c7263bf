#include "association/allelic_perm.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "association/allelic.h"
#include "association/allelic_program.h"
#include "association/run_protocol.h"
#include "common/binary_io.h"
#include "common/distributions.h"
#include "common/files.h"
#include "common/merge_log.h"
#include "common/random.h"
#include "common/records.h"
#include "common/sorting.h"

namespace gwas::association {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool close_file(FilePtr& f) {
  std::FILE* raw = f.release();
  const bool write_error = std::ferror(raw) != 0;
  return std::fclose(raw) == 0 && !write_error;
}

bool ids_present(const common::RunSettings& s) {
  return s.id[0] != '\0' && s.ldir[0] != '\0' && s.rdir[0] != '\0';
}

// Reads one rank's file; false when it cannot belong to a run of `procs`
// processes over `markers` markers.
bool read_abc_file(const std::string& path, int procs, int32_t markers, int64_t& permutations,
                   std::vector<int32_t>& pairs) {
  const uint64_t expected = 8 + 8 * static_cast<uint64_t>(markers);
  const auto size = common::file_size(path);
  if (!size || *size != expected) return false;
  common::Bytes bytes;
  if (!common::read_file_bytes(path, bytes) || bytes.size() != expected) return false;
  if (common::get_i32(bytes.data()) != procs) return false;
  permutations = common::get_i32(bytes.data() + 4);
  if (permutations < 0) return false;
  for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(markers); ++i) {
    const int32_t v = common::get_i32(bytes.data() + 8 + 4 * i);
    if (v < 0 || v > permutations) return false;
    pairs[i] = v;
  }
  return true;
}

// The permutations of rank r as the header of its file gives them, when
// the file is of a run of `procs` processes.
std::optional<int64_t> header_permutations(const common::RunSettings& settings, int r, int procs) {
  FilePtr f(std::fopen(common::per_rank_name(settings.rdir, settings.id, r, kAbcSuffix).c_str(), "rb"));
  uint8_t head[8];
  if (!f || std::fread(head, 1, sizeof head, f.get()) != sizeof head || common::get_i32(head) != procs) {
    return std::nullopt;
  }
  return common::get_i32(head + 4);
}

// The blocks split nperm evenly: ranks 0..P-2 run floor(nperm / P) each, the
// last rank that and the remainder (fewer than P more).
bool fits_block(int64_t permutations, int64_t block, int rank, int procs) {
  if (rank + 1 < procs) return permutations == block;
  return permutations >= block && permutations - block < procs;
}

// The ranks whose permutation count cannot be of the run. When most of ranks
// 0..P-2 agree on a count, that is the run's block and the ranks that do not
// fit it are named. Without such a majority (one voter, or a tie) nothing
// tells which side is right, so every rank that disagrees with another is
// named: naming only one side could name the good ranks, and their redo
// would never mend the run. Nothing for a run of one process, whose block
// nothing else records.
std::vector<uint8_t> misfit_ranks(const common::RunSettings& settings, int procs) {
  std::vector<std::optional<int64_t>> count(static_cast<std::size_t>(procs));
  std::map<int64_t, int> seen;
  for (int r = 0; r < procs; ++r) {
    count[static_cast<std::size_t>(r)] = header_permutations(settings, r, procs);
    if (r + 1 < procs && count[static_cast<std::size_t>(r)]) ++seen[*count[static_cast<std::size_t>(r)]];
  }
  std::vector<uint8_t> misfit(static_cast<std::size_t>(procs), 0);
  if (seen.empty()) return misfit;
  int64_t block = 0;
  int votes = 0;
  bool tie = false;
  for (const auto& [k, n] : seen) {
    if (n > votes) {
      block = k;
      votes = n;
      tie = false;
    } else if (n == votes) {
      tie = true;
    }
  }
  if (votes > 1 && !tie) {
    for (int r = 0; r < procs; ++r) {
      const auto& k = count[static_cast<std::size_t>(r)];
      misfit[static_cast<std::size_t>(r)] = k && !fits_block(*k, block, r, procs) ? 1 : 0;
    }
    return misfit;
  }
  // Two counts disagree when no run gives both to their ranks.
  const auto agree = [procs](int64_t a, int ra, int64_t b, int rb) {
    if (ra + 1 < procs && rb + 1 < procs) return a == b;
    return ra + 1 < procs ? fits_block(b, a, rb, procs) : fits_block(a, b, ra, procs);
  };
  for (int a = 0; a < procs; ++a) {
    for (int b = a + 1; b < procs; ++b) {
      const auto& ka = count[static_cast<std::size_t>(a)];
      const auto& kb = count[static_cast<std::size_t>(b)];
      if (ka && kb && !agree(*ka, a, *kb, b)) {
        misfit[static_cast<std::size_t>(a)] = 1;
        misfit[static_cast<std::size_t>(b)] = 1;
      }
    }
  }
  return misfit;
}

// The process count the run's ".abc.dat" files agree on (0: none states one).
int abc_process_count(const common::RunSettings& settings) {
  return common::agreed_process_count(kAbcProbeRanks, [&settings](int r) -> std::optional<int64_t> {
    FilePtr f(std::fopen(common::per_rank_name(settings.rdir, settings.id, r, kAbcSuffix).c_str(), "rb"));
    uint8_t head[4];
    if (!f || std::fread(head, 1, sizeof head, f.get()) != sizeof head) return std::nullopt;
    return common::get_i32(head);
  });
}

double interval_quantile(double ci) { return common::inverse_normal_cdf(1.0 - (1.0 - ci) * 0.5); }

}  // namespace

int write_rank_counts_binary(const common::RunSettings& settings, int rank, int procs, int64_t permutations,
                             const ExceedanceCounts& counts) {
  const std::size_t m = counts.size();
  if (rank < 0 || procs <= 0 || m == 0 || counts.max_exceed_count.size() != m || !ids_present(settings) ||
      permutations < 0 || permutations > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  common::Bytes out;
  out.reserve(8 + 8 * m);
  common::put_i32(out, procs);
  common::put_i32(out, static_cast<int32_t>(permutations));
  for (std::size_t j = 0; j < m; ++j) {
    common::put_i32(out, counts.exceed_count[j]);
    common::put_i32(out, counts.max_exceed_count[j]);
  }
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, kAbcSuffix);
  FilePtr f(std::fopen(local.c_str(), "wb"));
  if (!f) return 0;
  const bool written = std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
  if (!close_file(f) || !written) {
    (void)common::delete_file(local);
    return 0;
  }
  return common::transfer_file(local, common::per_rank_name(settings.rdir, settings.id, rank, kAbcSuffix)) ? 1 : 0;
}

std::optional<BinaryMergedCounts> merge_rank_counts_binary(const common::RunSettings& settings, int32_t markers,
                                                          int max_procs) {
  if (markers <= 0 || max_procs <= 0 || settings.id[0] == '\0' || settings.ldir[0] == '\0') return std::nullopt;
  const int procs = abc_process_count(settings);
  if (procs <= 0 || procs > max_procs) return std::nullopt;

  BinaryMergedCounts merged = start_merged_counts(procs, markers);
  std::vector<int32_t> pairs(2 * static_cast<std::size_t>(markers));
  // A raised permutation count would shrink every empirical p-value.
  const std::vector<uint8_t> misfit = misfit_ranks(settings, procs);
  for (int r = 0; r < procs; ++r) {
    int64_t permutations = 0;
    bool ok = read_abc_file(common::per_rank_name(settings.rdir, settings.id, r, kAbcSuffix), procs, markers,
                            permutations, pairs) &&
              misfit[static_cast<std::size_t>(r)] == 0;
    add_rank_counts(merged, r, ok, permutations, pairs);
  }
  return merged;
}

int run_allelic_perm_compute(common::ProgramContext& ctx) {
  common::RunSettings& s = ctx.settings;
  if (common::same_directory(s.ldir, s.rdir)) return -1;
  auto markers = common::read_marker_records(s);
  if (!markers || markers->empty()) return -1;
  auto samples = common::read_sample_records(s);
  if (!samples || samples->empty()) return -1;
  auto genotypes = common::read_sped_file(s);
  if (!genotypes) return -1;
  const auto seeds = common::read_random_seeds(s);
  if (!seeds) return -1;
  const int64_t m = static_cast<int64_t>(markers->size());
  const int64_t n = static_cast<int64_t>(samples->size());
  // The engine reads one genotype per sample of ".samples.dat".
  if (genotypes->rows != m || genotypes->inner != n) return -1;
  // A rank without a seed could never be run, so no merge could complete.
  if (s.nperm < 0 || ctx.procs <= 0 || static_cast<std::size_t>(ctx.procs) > seeds->size()) return -1;

  common::set_case_flags(*samples);
  set_self_sources(*samples);
  const auto planes = build_allelic_planes(*genotypes, *samples, *markers, ctx.chromosomes);
  if (!planes) return -1;
  genotypes.reset();

  const std::size_t mu = static_cast<std::size_t>(m);
  const std::size_t nu = static_cast<std::size_t>(n);
  constexpr std::size_t kBatchBytes = std::size_t{32} << 20;
  const std::size_t batch = std::clamp<std::size_t>(kBatchBytes / (mu * sizeof(double)), 1, kAllelicBatch);
  std::vector<AllelicMasks> masks(batch);
  std::vector<double> observed(mu, 0.0);
  std::vector<double> permuted(mu * batch, 0.0);
  std::vector<int32_t> vectors(nu * batch);
  ExceedanceCounts counts(mu);
  std::vector<AdjustRecord> adjust;
  if (ctx.rank == 0) adjust = alloc_adjust_records(m);

  common::seed_random_generator((*seeds)[static_cast<std::size_t>(ctx.rank)]);
  build_allelic_masks(*planes, *samples, nullptr, masks[0]);
  allelic_statistics(*planes, std::span<const AllelicMasks>(masks.data(), 1), observed);
  if (ctx.rank == 0) {
    for (std::size_t j = 0; j < mu; ++j) {
      if (is_finite(observed[j])) adjust[j].statistic = observed[j];
    }
  }

  const PermutationBlock block = permutation_block(s.nperm, ctx.procs, ctx.rank);
  for (int64_t k = block.start; k < block.end;) {
    const std::size_t count = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(batch), block.end - k));
    for (std::size_t b = 0; b < count; ++b) {
      if (ctx.rank == 0) {
        std::printf("Permutation: %i\r", static_cast<int>(k + static_cast<int64_t>(b) + 1));
        std::fflush(stdout);
      }
      int32_t* v = vectors.data() + b * nu;
      (void)common::random_permutation(v, n);
      build_allelic_masks(*planes, *samples, v, masks[b]);
    }
    const std::span<double> stats(permuted.data(), mu * count);
    allelic_statistics(*planes, std::span<const AllelicMasks>(masks.data(), count), stats);
    for (std::size_t b = 0; b < count; ++b) {
      (void)update_exceedance_counts(stats.subspan(b * mu, mu), observed, counts);
    }
    k += static_cast<int64_t>(count);
  }
  if (write_rank_counts_binary(s, ctx.rank, ctx.procs, block.count(), counts) == 0) return -1;
  if (ctx.rank != 0) return 0;
  return publish_adjust_file(adjust, s, 0) == 1 ? 0 : -1;
}

int run_allelic_perm_merge(common::ProgramContext& ctx) {
  if (ctx.procs != 1) return -1;
  common::RunSettings& s = ctx.settings;
  const auto default_path = [&s](auto& field, const char* suffix) {
    return field[0] != '\0' || common::set_text_field(field, common::whole_run_name(s.rdir, s.id, suffix));
  };
  if (!default_path(s.bmap, ".bmap.dat") || !default_path(s.sped, ".sped.dat") ||
      !default_path(s.samples, ".samples.dat")) {
    return -1;
  }
  const auto markers = common::read_marker_records(s);
  if (!markers || markers->empty()) return -1;
  const int32_t m = static_cast<int32_t>(markers->size());
  // The process count comes from the rank files alone: the merge reads no
  // seed, and a seed file removed after the compute run must not fail it.
  auto merged = merge_rank_counts_binary(s, m, kMaxMergedProcs);
  const auto packed = common::read_sped_file(s);
  if (!packed) return -1;
  auto samples = common::read_sample_records(s);
  if (!common::set_text_field(s.adjust_path, common::whole_run_name(s.rdir, s.id, ".adj.dat"))) return -1;
  const auto adjust = read_adjust_file(s);
  // The rows are laid out by the file's person count and read by the
  // sample count: the two must agree.
  if (packed->rows != m || !samples || samples->empty() || packed->inner != static_cast<int32_t>(samples->size())) {
    return -1;
  }
  if (!merged) {
    // Every rank lost (as a killed mpirun leaves it): the log says so.
    if (abc_process_count(s) == 0) (void)common::write_unknown_ranks_log(s);
    return -1;
  }
  if (!adjust || adjust->size() != static_cast<std::size_t>(m)) flag_rank_failed(*merged, 0);
  if (!merged->complete) {
    (void)write_merge_log(s, merged->procs, merged->failed);
    return -1;
  }

  std::string local = common::whole_run_name(s.ldir, s.id, kAssocSuffix);
  FilePtr f(std::fopen(local.c_str(), "w"));
  if (!f) return -1;
  const double z = interval_quantile(s.ci);
  const int label = static_cast<int>(s.ci * 100.0);
  common::set_case_flags(*samples);
  set_self_sources(*samples);
  const auto counts = count_allelic_rows(*packed, *samples, *markers, ctx.chromosomes);
  if (!counts) return -1;
  std::fprintf(f.get(), "CHR,BP,SNP,F_A,F_U,OR,L%i,U%i,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n", label, label);
  const double denominator = static_cast<double>(merged->total) + 1.0;
  std::vector<double> emp1(static_cast<std::size_t>(m)), emp2(static_cast<std::size_t>(m));
  for (std::size_t j = 0; j < static_cast<std::size_t>(m); ++j) {
    emp1[j] = (static_cast<double>(merged->counts.exceed_count[j]) + 1.0) / denominator;
    emp2[j] = (static_cast<double>(merged->counts.max_exceed_count[j]) + 1.0) / denominator;
  }
  if (!write_allelic_rows(f.get(), *markers, *counts, emp1, emp2, z, *adjust, kAllelicMergeThreads)) {
    (void)close_file(f);
    return -1;
  }
  if (!close_file(f)) return -1;
  if (!common::sort_and_publish_csv(local, common::whole_run_name(s.rdir, s.id, kAssocSuffix), s.sort_by)) return -1;
  (void)delete_run_files(s, kAbcSuffix, merged->procs);
  return 0;
}

}  // namespace gwas::association
