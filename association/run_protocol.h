#pragma once
// The run protocol of the single-marker programs: a compute run on P
// processes shares the permutations out in blocks and leaves one rank count
// file per process (and, from rank 0, ".adj.dat"); a merge run on one
// process sums them, writes the results table, publishes it sorted and
// deletes the run's work files. Processes meet only through files.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "association/adjust.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::association {

// ".perm.dat", little-endian:
//   0  int32          R, permutations (rows)
//   4  int32          C, samples (columns)
//   8  R * C * int32  row k, entry j: index of the sample whose phenotype
//                     sample j takes in permutation k
struct PermutationTable {
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t first = 0;            // first row held: a rank may hold only its block
  std::vector<int32_t> donors;  // held rows * columns

  const int32_t* row(int64_t k) const { return donors.data() + (k - first) * static_cast<int64_t>(columns); }
};

[[nodiscard]] bool write_permutation_table(const std::string& path, const PermutationTable& table);
// Refuses a short file, R * C = 0, negative counts, and any donor outside
// 0..C-1 (the engines index the samples by donor).
std::optional<PermutationTable> read_permutation_table(const std::string& path);
// The same checks, holding only rows [first, first + count) (clipped to the
// table); rows stays the table's row count.
std::optional<PermutationTable> read_permutation_rows(const std::string& path, int64_t first, int64_t count);

// The contiguous block of permutations of one rank: floor(R / P) each, the
// last rank also taking the remainder.
struct PermutationBlock {
  int64_t start = 0;
  int64_t end = 0;
  int64_t count() const { return end > start ? end - start : start - end; }
};
PermutationBlock permutation_block(int64_t rows, int procs, int rank);

// Phenotype sources: every sample its own, or sample j the donor row[j].
void set_self_sources(std::vector<common::SampleRecord>& samples);
void set_donor_sources(std::vector<common::SampleRecord>& samples, const int32_t* row);

// Rank count file <dir><id>_<rank><suffix>, text:
//   "%i\n"     process count P of the compute run
//   "%i\n"     permutations this rank ran
//   "%i,%i\n"  exceed_count, max_exceed_count, one line per marker
[[nodiscard]] int write_rank_counts(const common::RunSettings& settings, const std::string& suffix, int rank,
                                    int procs, int64_t permutations_run, const ExceedanceCounts& counts);

struct MergedCounts {
  int procs = 0;
  int64_t total = 0;  // permutations run over all ranks
  ExceedanceCounts counts;
  std::vector<uint8_t> failed;  // one flag per rank
  bool complete = false;
};
// Copies each rank's file from rdir into ldir, adds it up and deletes the
// copy. A rank whose file is missing, or that disagrees with the run (another
// process count, a marker count other than M, a count beyond its
// permutations, text that is not a count) is flagged failed: adding part of
// a rank would make the empirical p-values silently wrong.
std::optional<MergedCounts> merge_rank_counts(const common::RunSettings& settings, const std::string& suffix,
                                              int procs, int32_t markers);
// The work files a merge run reads from the shared directory: the marker
// map, the marker-by-marker genotypes and the samples, with bmap, sped and
// samples pointed at them. Empty unless every file reads and the genotype
// file holds one row per marker and one genotype per sample.
struct MergeWorkFiles {
  std::vector<common::MarkerRecord> markers;
  common::PackedGenotypeMatrix genotypes;
  std::vector<common::SampleRecord> samples;
};
std::optional<MergeWorkFiles> read_merge_work_files(common::RunSettings& settings);

// An empty sum over procs ranks of markers markers, nothing failed yet.
MergedCounts start_merged_counts(int procs, int32_t markers);

// The inputs of a compute run: the marker map, the samples, the permutation
// table and the marker-by-marker genotypes named in the settings. Empty
// unless all read and the table and the genotype file both hold exactly the
// samples of ".samples.dat" (the engines index samples by donor), with at
// least one marker, one permutation and one genotype row.
struct ComputeWorkFiles {
  std::vector<common::MarkerRecord> markers;
  std::vector<common::SampleRecord> samples;
  PermutationTable table;
  common::PackedGenotypeMatrix genotypes;
};
// With procs > 0 the table holds only the block of `rank` of a run of
// procs processes. Refused when the marker, sample, table and genotype
// counts disagree, and when ldir and rdir name one directory.
std::optional<ComputeWorkFiles> read_compute_work_files(const common::RunSettings& settings, int procs = 0,
                                                        int rank = 0);

// Marks a rank lost. Rank 0 is also lost when ".adj.dat" is missing or
// belongs to another map: its rerun writes both files again.
void flag_rank_failed(MergedCounts& merged, int rank);

// Adds one rank's (exceed, max-exceed) pairs and permutation count, or flags
// the rank failed when it was not read (ok false) or would overflow the
// int32 total.
void add_rank_counts(MergedCounts& merged, int rank, bool ok, int64_t permutations,
                     const std::vector<int32_t>& pairs);

// common::agreed_process_count over the first lines of
// <rdir><id>_<r><suffix>, probing ranks 0..9.
int discover_process_count(const common::RunSettings& settings, const std::string& suffix);

// <dir><id>.mlog.txt: "Dated=<ctime>", "Numprocs=%i\n", "Failed Ranks="
// then "%i " per failed rank and "\n"; written locally and moved to rdir.
[[nodiscard]] int write_merge_log(const common::RunSettings& settings, int procs, std::span<const uint8_t> failed);

// After a published table: removes the rank count files of ranks 0..P-1,
// the run's seven work files and a ".mlog.txt" left by an earlier failed
// merge from rdir; failed deletions are ignored.
int delete_run_files(const common::RunSettings& settings, const std::string& suffix, int procs);

// What a program's test engine gives the compute run. Both passes see the
// samples with the phenotype sources they need; `permuted` receives a batch
// of permutation rows at once and fills every statistics[b * markers + j].
//
// A tiled engine also has `prepare` and `tile`: `prepare` takes a batch of
// rows once (it builds their masks), then `tile` fills statistics[b * (end -
// first) + j - first] for the markers [first, end) of a tile under every
// row b of the batch. The compute run goes tile by tile, tile_markers
// markers at a time, so that a tile's genotypes stay in cache while every
// row of the batch meets them, and counts each tile as it comes.
struct MarkerStatistics {
  int32_t markers = 0;
  int batch = 1;  // rows handed to one `permuted` or `prepare` call at most
  std::function<void(std::span<double> observed, std::vector<AdjustRecord>* adjust)> observed;
  std::function<void(std::span<const int32_t* const> rows, std::span<double> statistics)> permuted;
  std::function<void(std::span<const int32_t* const> rows)> prepare;
  std::function<void(int32_t first, int32_t end, std::span<double> statistics)> tile;
  int32_t tile_markers = 0;
};

// Rows of a batch of a tiled plane engine: enough that reading a tile's
// planes once per batch costs little beside counting them.
inline constexpr int kPlaneTileBatch = 256;
// Markers of a tile: a multiple of 128 whose three planes of `words` words
// take about 256 KB, half of a core's L2.
int32_t plane_tile_markers(int32_t words, int32_t markers);

// An engine over bit planes as MarkerStatistics: `build(row, masks)` makes
// the masks of one permutation row (nullptr: the samples as they are),
// `plan` (optional) prepares what the batch's mask sets share, once, and
// `statistics` forms the statistics of markers [first, end) under a batch
// of mask sets. The observed pass hands its statistics to `record` for rank
// 0's adjustment records.
template <class Masks>
MarkerStatistics plane_engine(
    int32_t markers, int batch, int32_t tile_markers, std::function<void(const int32_t* row, Masks& masks)> build,
    std::function<void(std::span<const Masks>, int32_t first, int32_t end, std::span<double>)> statistics,
    std::function<void(std::span<const double>, std::vector<AdjustRecord>&)> record,
    std::function<void(std::span<const Masks>)> plan = {}) {
  struct Batch {
    std::vector<Masks> masks;
    std::size_t used = 0;
  };
  auto state = std::make_shared<Batch>();
  state->masks.resize(static_cast<std::size_t>(batch));
  auto prepare = [=](std::span<const int32_t* const> rows) {
    for (std::size_t b = 0; b < rows.size(); ++b) build(rows[b], state->masks[b]);
    state->used = rows.size();
    if (plan) plan(std::span<const Masks>(state->masks.data(), state->used));
  };
  auto tile = [=](int32_t first, int32_t end, std::span<double> out) {
    statistics(std::span<const Masks>(state->masks.data(), state->used), first, end, out);
  };
  MarkerStatistics engine;
  engine.markers = markers;
  engine.batch = batch;
  engine.tile_markers = tile_markers;
  engine.prepare = prepare;
  engine.tile = tile;
  engine.observed = [=](std::span<double> observed, std::vector<AdjustRecord>* adjust) {
    const int32_t* self[1] = {nullptr};
    prepare(self);
    tile(0, markers, observed);
    if (adjust != nullptr) record(observed, *adjust);
  };
  engine.permuted = [=](std::span<const int32_t* const> rows, std::span<double> out) {
    prepare(rows);
    tile(0, markers, out);
  };
  return engine;
}

// The adjustment records of the engines whose statistic is a chi-square of
// 1 df: every finite observed statistic.
void record_finite_statistics(std::span<const double> observed, std::vector<AdjustRecord>& adjust);

// A per-sample engine as MarkerStatistics: one permutation at a time, its
// donors applied to the samples' phenotype sources before `statistic` is
// asked for every marker (with the marker's AdjustRecord in rank 0's
// observed pass, else none).
MarkerStatistics per_sample_statistics(std::vector<common::SampleRecord>& samples, int32_t markers,
                                       std::function<double(int32_t marker, AdjustRecord* adjust)> statistic);

// Step 7 of a compute run: the permuted statistics of the rows of `block`
// counted against the observed ones, tile by tile for a tiled engine.
void count_permutation_rows(const MarkerStatistics& engine, const PermutationTable& table,
                            const PermutationBlock& block, std::span<const double> observed,
                            ExceedanceCounts& counts);

// Compute-run steps after the inputs are read and checked: observed pass,
// the rank's block of permutations, the rank count file, and on rank 0
// (after `before_adjust`, when given) ".adj.dat". True when all succeeded.
[[nodiscard]] bool run_compute_protocol(common::RunSettings& settings, const std::string& suffix, int rank,
                                        int procs, const PermutationTable& table, const MarkerStatistics& engine,
                                        const std::function<bool()>& before_adjust = {});

// Writes the header and one row per marker; emp1/emp2 are indexed by marker.
using TableWriter = std::function<bool(std::FILE* table, std::span<const double> emp1, std::span<const double> emp2,
                                       std::span<const AdjustRecord> adjust)>;

// Merge-run steps after the program read and checked its inputs (M
// markers): process count, ".adj.dat", the rank counts (".mlog.txt" on a
// failed rank), the table <ldir><id><suffix> and its sorted publication,
// then the deletion of the run's files. True when the table was published.
[[nodiscard]] bool run_merge_protocol(common::RunSettings& settings, const std::string& suffix, int32_t markers,
                                      const TableWriter& write_table);

}  // namespace gwas::association
