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
struct MarkerStatistics {
  int32_t markers = 0;
  int batch = 1;  // rows handed to one `permuted` call at most
  std::function<void(std::span<double> observed, std::vector<AdjustRecord>* adjust)> observed;
  std::function<void(std::span<const int32_t* const> rows, std::span<double> statistics)> permuted;
};

// An engine over bit planes as MarkerStatistics: `build(row, masks)` makes
// the masks of one permutation row (nullptr: the samples as they are), and
// `statistics` forms the statistics of a batch of masks in one pass. The
// observed pass hands its statistics to `record` for rank 0's adjustment
// records.
template <class Masks>
MarkerStatistics plane_engine(int32_t markers, int batch, std::function<void(const int32_t* row, Masks& masks)> build,
                              std::function<void(std::span<const Masks>, std::span<double>)> statistics,
                              std::function<void(std::span<const double>, std::vector<AdjustRecord>&)> record) {
  auto masks = std::make_shared<std::vector<Masks>>(static_cast<std::size_t>(batch));
  MarkerStatistics engine;
  engine.markers = markers;
  engine.batch = batch;
  engine.observed = [=](std::span<double> observed, std::vector<AdjustRecord>* adjust) {
    build(nullptr, (*masks)[0]);
    statistics(std::span<const Masks>(masks->data(), 1), observed);
    if (adjust != nullptr) record(observed, *adjust);
  };
  engine.permuted = [=](std::span<const int32_t* const> rows, std::span<double> out) {
    for (std::size_t b = 0; b < rows.size(); ++b) build(rows[b], (*masks)[b]);
    statistics(std::span<const Masks>(masks->data(), rows.size()), out);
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
