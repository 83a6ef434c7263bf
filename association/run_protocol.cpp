/*
 * Carries a permutation test from its work files to the published results table. In a compute run
 * each rank loads its block of the permutation table, forms the observed statistics, counts how
 * often permuted ones reach them and shares a small text file of counts; rank 0 also publishes the
 * adjustment records. The merge run finds out how many ranks there were, adds up their files,
 * turns the totals into empirical p-values and lets a callback write the table. One bad rank file
 * stops the merge with a log of failed ranks, and the run's files are deleted only after the table
 * is published.
 */
#include "association/run_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/merge_log.h"
#include "common/sorting.h"
#include "common/text_io.h"

namespace gwas::association {

namespace {

using common::FilePtr;


// A line end may be "\n" or "\r\n"; read_line removes both.
bool parse_int(std::string_view text, int64_t& value) {
  // from_chars stops at a carriage return, which would fail the ptr == last test below.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole text must be one number: empty text, trailing characters and values beyond int64_t
  // all fail.
  return ec == std::errc() && ptr == last && ptr != first;
}

// Splits at the first comma, so "5,2" gives 5 and 2, while "5,2,1" fails because "2,1" is not a
// whole number.
bool parse_count_pair(std::string_view text, int64_t& first, int64_t& second) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  return parse_int(text.substr(0, comma), first) && parse_int(text.substr(comma + 1), second);
}

// The names of a run's files are built from these three fields, so the count functions refuse to
// start when one is empty.
bool ids_present(const common::RunSettings& s) {
  return s.id[0] != '\0' && s.ldir[0] != '\0' && s.rdir[0] != '\0';
}

// Reads one rank count file into per-marker pairs; false when it does not
// belong to a run of `procs` processes over `markers` markers.
bool read_rank_count_file(const std::string& path, int procs, int32_t markers, int64_t& permutations,
                          std::vector<int32_t>& pairs) {
  // The layout is that of write_rank_counts: the process count, the permutation count, then one
  // "exceed,max_exceed" line per marker. On failure pairs may be partly overwritten, which does no
  // harm because add_rank_counts ignores it when ok is false.
  FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) return false;
  std::string line;
  int64_t file_procs = 0;
  if (!common::read_line(f.get(), line) || !parse_int(line, file_procs) || file_procs != procs) return false;
  // The upper limit lets the counts, which may not exceed this number, fit the int32_t pairs.
  if (!common::read_line(f.get(), line) || !parse_int(line, permutations) || permutations < 0 ||
      permutations > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  for (int32_t j = 0; j < markers; ++j) {
    int64_t exceed = 0, max_exceed = 0;
    if (!common::read_line(f.get(), line) || !parse_count_pair(line, exceed, max_exceed)) return false;
    // A count cannot be larger than the number of permutations it was taken over. add_rank_counts
    // relies on this bound to add without overflow.
    if (exceed < 0 || exceed > permutations || max_exceed < 0 || max_exceed > permutations) return false;
    pairs[2 * static_cast<std::size_t>(j)] = static_cast<int32_t>(exceed);
    pairs[2 * static_cast<std::size_t>(j) + 1] = static_cast<int32_t>(max_exceed);
  }
  while (common::read_line(f.get(), line)) {
    if (!line.empty() && line != "\r") return false;  // counts of more markers than the map has
  }
  return true;
}

}  // namespace

// Writes rows and columns as two 32-bit integers, then the donors row by row. A donor vector whose
// length is not rows * columns is refused, since the reader checks the file size against the
// header.
bool write_permutation_table(const std::string& path, const PermutationTable& table) {
  const int64_t n = static_cast<int64_t>(table.rows) * table.columns;
  if (table.rows < 0 || table.columns < 0 || static_cast<int64_t>(table.donors.size()) != n) return false;
  common::Bytes out;
  out.reserve(8 + 4 * static_cast<std::size_t>(n));
  common::put_i32(out, table.rows);
  common::put_i32(out, table.columns);
  for (int32_t d : table.donors) common::put_i32(out, d);
  return common::write_file_bytes(path, out);
}

// The row limit is larger than any row number the header can hold, so the whole table is loaded.
std::optional<PermutationTable> read_permutation_table(const std::string& path) {
  return read_permutation_rows(path, 0, std::numeric_limits<int32_t>::max());
}

// Loads rows [first, first + count), cut to the table's end. The result's rows field still gives
// the whole file's row count, while donors holds only the requested part and first says where it
// starts. A range with nothing in it is not an error: it gives the header's sizes and no donors.
std::optional<PermutationTable> read_permutation_rows(const std::string& path, int64_t first, int64_t count) {
  if (path.empty() || first < 0 || count < 0) return std::nullopt;
  const auto size = common::file_size(path);
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!size || !f) return std::nullopt;
  uint8_t header[8];
  if (std::fread(header, 1, sizeof header, f.get()) != sizeof header) return std::nullopt;
  PermutationTable table;
  table.rows = common::get_i32(header);
  table.columns = common::get_i32(header + 4);
  if (table.rows <= 0 || table.columns <= 0) return std::nullopt;
  const uint64_t n = static_cast<uint64_t>(table.rows) * static_cast<uint64_t>(table.columns);
  // The size must fit the header before anything is allocated from it: 3 rows of 5 columns need 8
  // + 4 * 15 = 68 bytes. A damaged header thus cannot ask for a huge buffer.
  if (!common::holds_exactly(*size, sizeof header, n, 4)) return std::nullopt;
  const int64_t start = std::min<int64_t>(first, table.rows);
  const int64_t end = std::min<int64_t>(table.rows, start + count);
  table.first = static_cast<int32_t>(start);
  const uint64_t held = static_cast<uint64_t>(end - start) * static_cast<uint64_t>(table.columns);
  table.donors.resize(held);
  if (start > 0 && std::fseek(f.get(), static_cast<long>(sizeof header + 4 * static_cast<uint64_t>(start) *
                                                                           static_cast<uint64_t>(table.columns)),
                              SEEK_SET) != 0) {
    return std::nullopt;
  }
  if (std::fread(table.donors.data(), 4, held, f.get()) != held) return std::nullopt;
  // The file's bytes were read straight into the integers, so each is decoded in place, the same
  // way as the header.
  for (int32_t& d : table.donors) d = common::get_i32(reinterpret_cast<const uint8_t*>(&d));
  // Donors later serve as sample indices, so each loaded row must be a permutation of the columns.
  // Only the loaded rows are checked; other ranks check their own.
  if (!common::rows_are_permutations(table.donors.data(), static_cast<uint64_t>(end - start), table.columns)) {
    return std::nullopt;
  }
  return table;
}

// Gives each rank rows / procs rows and the last rank the remainder as well. With 10 rows and 4
// processes the blocks are [0,2), [2,4), [4,6) and [6,10). With fewer rows than processes the
// share is 0, so the last rank takes them all and the others count nothing.
PermutationBlock permutation_block(int64_t rows, int procs, int rank) {
  PermutationBlock b;
  if (rows <= 0 || procs <= 0 || rank < 0) return b;
  const int64_t per = rows / procs;
  b.start = rank * per;
  b.end = b.start + per;
  if (b.end > rows || rank == procs - 1) b.end = rows;
  return b;
}

// Points every sample at its own phenotype, the unpermuted state.
void set_self_sources(std::vector<common::SampleRecord>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].source = static_cast<int64_t>(i);
}

// Sample i takes its phenotype from sample row[i]: with row {2, 0, 1}, sample 0 uses that of
// sample 2. The row must hold at least one entry per sample.
void set_donor_sources(std::vector<common::SampleRecord>& samples, const int32_t* row) {
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].source = row[i];
}

// Returns 1 once the file is in the shared directory and 0 on any failure. It is written in full
// locally first and then transferred.
int write_rank_counts(const common::RunSettings& settings, const std::string& suffix, int rank, int procs,
                      int64_t permutations_run, const ExceedanceCounts& counts) {
  if (rank < 0 || procs <= 0 || counts.size() == 0 || counts.max_exceed_count.size() != counts.size() ||
      !ids_present(settings)) {
    return 0;
  }
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, suffix);
  FilePtr f(std::fopen(local.c_str(), "w"));
  if (!f) return 0;
  // The process count comes first because discover_process_count reads it from the first line, and
  // read_rank_count_file rejects a file that names another count.
  std::fprintf(f.get(), "%i\n%i\n", procs, static_cast<int>(permutations_run));
  for (std::size_t j = 0; j < counts.size(); ++j) {
    std::fprintf(f.get(), "%i,%i\n", counts.exceed_count[j], counts.max_exceed_count[j]);
  }
  // The fprintf results are not looked at, so closing is where a failed write is noticed, before
  // the file is shared.
  if (!common::close_written_file(f)) {
    (void)common::delete_file(local);
    return 0;
  }
  return common::transfer_file(local, common::per_rank_name(settings.rdir, settings.id, rank, suffix)) ? 1 : 0;
}

// Returns nothing only for unusable arguments. A missing or malformed rank file does not end the
// loop: the rank is flagged and the rest are still read, so the log can name all failed ranks.
std::optional<MergedCounts> merge_rank_counts(const common::RunSettings& settings, const std::string& suffix,
                                              int procs, int32_t markers) {
  if (procs <= 0 || markers <= 0 || !ids_present(settings)) return std::nullopt;
  MergedCounts merged = start_merged_counts(procs, markers);
  // One buffer serves all ranks: a successful read overwrites every pair, and a failed one is not
  // added.
  std::vector<int32_t> pairs(2 * static_cast<std::size_t>(markers));
  for (int r = 0; r < procs; ++r) {
    const std::string remote = common::per_rank_name(settings.rdir, settings.id, r, suffix);
    const std::string local = common::per_rank_name(settings.ldir, settings.id, r, suffix);
    int64_t permutations = 0;
    bool ok = false;
    if (const auto staged = common::stage_shared_file(remote, local)) {
      ok = read_rank_count_file(staged->path, procs, markers, permutations, pairs);
      (void)common::release_staged_file(*staged);
    }
    add_rank_counts(merged, r, ok, permutations, pairs);
  }
  return merged;
}

// Starts with no rank failed and complete set to true; flag_rank_failed is what clears it.
MergedCounts start_merged_counts(int procs, int32_t markers) {
  MergedCounts merged;
  merged.procs = procs;
  merged.counts = ExceedanceCounts(static_cast<std::size_t>(markers));
  merged.failed.assign(static_cast<std::size_t>(procs), 0);
  merged.complete = true;
  return merged;
}

// Loads everything a compute run needs, or nothing. With procs > 0 only this rank's block of the
// permutation table is kept in memory; otherwise the whole table is.
std::optional<ComputeWorkFiles> read_compute_work_files(const common::RunSettings& s, int procs, int rank) {
  // A compute run writes its rank file locally before moving it: with one
  // directory its local file would be the shared one.
  if (common::same_directory(s.ldir, s.rdir)) return std::nullopt;
  auto markers = common::read_marker_records(s);
  if (!markers) return std::nullopt;
  auto samples = common::read_sample_records(s);
  if (!samples) return std::nullopt;
  std::optional<PermutationTable> table;
  if (procs > 0) {
    // The row count comes from the table itself: its header first.
    const auto whole = read_permutation_rows(s.perm, 0, 0);
    if (!whole) return std::nullopt;
    const PermutationBlock block = permutation_block(whole->rows, procs, rank);
    table = read_permutation_rows(s.perm, block.start, block.end - block.start);
  } else {
    table = read_permutation_table(s.perm);
  }
  if (!table) return std::nullopt;
  if (s.sped[0] == '\0') return std::nullopt;
  auto genotypes = common::read_sped_file(s);
  if (!genotypes) return std::nullopt;
  // The map, samples, table and genotypes must be one set: a map of
  // another length is another preparation's.
  const int64_t n = static_cast<int64_t>(samples->size());
  // The column count must equal the sample count because set_donor_sources reads one donor per
  // sample, and the genotype matrix must have one row per marker and one column per sample.
  if (markers->empty() || table->rows <= 0 || table->columns != n || genotypes->rows <= 0 || genotypes->inner != n ||
      genotypes->rows != static_cast<int64_t>(markers->size())) {
    return std::nullopt;
  }
  return ComputeWorkFiles{std::move(*markers), std::move(*samples), std::move(*table), std::move(*genotypes)};
}

// Sets the three paths in the settings to the run's files in the shared directory, replacing what
// was there, and then reads them. This is why the settings are not const.
std::optional<MergeWorkFiles> read_merge_work_files(common::RunSettings& s) {
  if (!common::set_text_field(s.bmap, common::whole_run_name(s.rdir, s.id, ".bmap.dat")) ||
      !common::set_text_field(s.sped, common::whole_run_name(s.rdir, s.id, ".sped.dat")) ||
      !common::set_text_field(s.samples, common::whole_run_name(s.rdir, s.id, ".samples.dat"))) {
    return std::nullopt;
  }
  auto markers = common::read_marker_records(s);
  auto genotypes = common::read_sped_file(s);
  auto samples = common::read_sample_records(s);
  if (!markers || !genotypes || !samples) return std::nullopt;
  const int64_t m = static_cast<int64_t>(markers->size());
  const int64_t n = static_cast<int64_t>(samples->size());
  // The callers index markers, genotype rows and samples with the same numbers, so the sizes must
  // agree and not be zero.
  if (m <= 0 || genotypes->rows != m || n <= 0 || genotypes->inner != n) return std::nullopt;
  return MergeWorkFiles{std::move(*markers), std::move(*genotypes), std::move(*samples)};
}

// The rank must lie in [0, procs), as failed has one entry per process.
void flag_rank_failed(MergedCounts& merged, int rank) {
  merged.failed[static_cast<std::size_t>(rank)] = 1;
  merged.complete = false;
}

void add_rank_counts(MergedCounts& merged, int rank, bool ok, int64_t permutations,
                     const std::vector<int32_t>& pairs) {
  // Each count is at most its rank's permutations, so keeping the total within int32_t also keeps
  // every summed count within it. A rank that would pass the limit counts as failed and adds
  // nothing.
  if (ok && merged.total + permutations > std::numeric_limits<int32_t>::max()) ok = false;
  if (!ok) {
    flag_rank_failed(merged, rank);
    return;
  }
  merged.total += permutations;
  for (std::size_t j = 0; j < merged.counts.size(); ++j) {
    merged.counts.exceed_count[j] += pairs[2 * j];
    merged.counts.max_exceed_count[j] += pairs[2 * j + 1];
  }
}

// Asks the shared rank files themselves, through the process count on their first line, so the
// merge needs no count from its caller.
int discover_process_count(const common::RunSettings& settings, const std::string& suffix) {
  return common::agreed_process_count(10, [&settings, &suffix](int r) {
    return common::first_line_count_claim(common::per_rank_name(settings.rdir, settings.id, r, suffix));
  });
}

int write_merge_log(const common::RunSettings& settings, int procs, std::span<const uint8_t> failed) {
  return common::write_failed_ranks_log(settings, procs, failed);
}

// The results of the deletions are ignored: a file that is already gone is no failure. The return
// value is 0 only when the process count, id or shared directory cannot name the files.
int delete_run_files(const common::RunSettings& settings, const std::string& suffix, int procs) {
  if (procs <= 0 || settings.id[0] == '\0' || settings.rdir[0] == '\0') return 0;
  for (int r = 0; r < procs; ++r) {
    (void)common::delete_file(common::per_rank_name(settings.rdir, settings.id, r, suffix));
  }
  for (const char* sfx : {".bmap.dat", ".perm.dat", ".ptd.dat", ".sped.dat", ".rseed.dat", ".samples.dat", ".adj.dat"}) {
    (void)common::delete_file(common::whole_run_name(settings.rdir, settings.id, sfx));
  }
  // Its "Failed Ranks=" no longer holds beside the table.
  (void)common::delete_file(common::whole_run_name(settings.rdir, settings.id, ".mlog.txt"));
  return 1;
}

// Wraps a function that gives one marker's statistic into an engine. The samples are held by
// reference and must outlive it. No prepare or tile is set, so count_permutation_rows takes its
// untiled path.
MarkerStatistics per_sample_statistics(std::vector<common::SampleRecord>& samples, int32_t markers,
                                       std::function<double(int32_t marker, AdjustRecord* adjust)> statistic) {
  MarkerStatistics engine;
  engine.markers = markers;
  engine.batch = 1;
  // This uses the sample sources as they stand, and permuted leaves the last row's donors in them.
  // The observed pass must therefore run before any permuted one, as run_compute_protocol does, or
  // the sources must be reset.
  engine.observed = [statistic](std::span<double> observed, std::vector<AdjustRecord>* adjust) {
    for (std::size_t j = 0; j < observed.size(); ++j) {
      observed[j] = statistic(static_cast<int32_t>(j), adjust != nullptr ? &(*adjust)[j] : nullptr);
    }
  };
  engine.permuted = [&samples, markers, statistic](std::span<const int32_t* const> rows, std::span<double> statistics) {
    for (std::size_t b = 0; b < rows.size(); ++b) {
      set_donor_sources(samples, rows[b]);
      for (int32_t j = 0; j < markers; ++j) {
        // Statistics lie row after row, all markers of one permutation together, which is how
        // count_block cuts them apart.
        statistics[b * static_cast<std::size_t>(markers) + static_cast<std::size_t>(j)] = statistic(j, nullptr);
      }
    }
  };
  return engine;
}

namespace {

// One batch of rows at a time through `permuted`, every marker at once.
void count_block(const MarkerStatistics& engine, const PermutationTable& table, const PermutationBlock& block,
                 int batch, std::span<const double> observed, ExceedanceCounts& counts) {
  const std::size_t mu = observed.size();
  // Sized for a full batch; a shorter last batch uses only the front. A block of 20 rows with a
  // batch of 8 runs as 8, 8 and 4.
  std::vector<double> permuted(mu * static_cast<std::size_t>(batch), 0.0);
  std::vector<const int32_t*> rows(static_cast<std::size_t>(batch));
  for (int64_t k = block.start; k < block.end && k < table.rows;) {
    const int64_t n = std::min<int64_t>({batch, block.end - k, table.rows - k});
    for (int64_t b = 0; b < n; ++b) rows[static_cast<std::size_t>(b)] = table.row(k + b);
    const std::span<double> stats(permuted.data(), mu * static_cast<std::size_t>(n));
    engine.permuted(std::span<const int32_t* const>(rows.data(), static_cast<std::size_t>(n)), stats);
    for (int64_t b = 0; b < n; ++b) {
      (void)update_exceedance_counts(stats.subspan(static_cast<std::size_t>(b) * mu, mu), observed, counts);
    }
    k += n;
  }
}

// A batch of rows prepared once, then tile by tile: each tile's statistics
// are counted while they are in cache, each row's largest carried across.
void count_tiled_block(const MarkerStatistics& engine, const PermutationTable& table, const PermutationBlock& block,
                       std::span<const double> observed, ExceedanceCounts& counts) {
  const int32_t m = engine.markers;
  const std::size_t batch = static_cast<std::size_t>(std::max(1, engine.batch));
  const int32_t width = std::min(engine.tile_markers, m);
  std::vector<double> permuted(batch * static_cast<std::size_t>(width));
  std::vector<double> largest(batch);
  std::vector<const int32_t*> rows(batch);
  for (int64_t k = block.start; k < block.end && k < table.rows;) {
    const std::size_t n = static_cast<std::size_t>(std::min<int64_t>({static_cast<int64_t>(batch), block.end - k, table.rows - k}));
    for (std::size_t b = 0; b < n; ++b) rows[b] = table.row(k + static_cast<int64_t>(b));
    engine.prepare(std::span<const int32_t* const>(rows.data(), n));
    // The next batch holds other permutations, so maxima left from the previous one must not carry
    // over.
    std::fill(largest.begin(), largest.end(), 0.0);
    for (int32_t first = 0; first < m; first += width) {
      const int32_t end = std::min(m, first + width);
      // The last tile may be narrower, and its statistics are then packed at width w, not at the
      // full tile width.
      const std::size_t w = static_cast<std::size_t>(end - first);
      const std::span<double> stats(permuted.data(), n * w);
      engine.tile(first, end, stats);
      add_tile_exceedances(stats, w, static_cast<std::size_t>(first), observed, counts,
                           std::span<double>(largest.data(), n));
    }
    // A row's largest statistic is known only after its last tile, so these counts have to wait
    // until the tile loop ends.
    add_largest_exceedances(std::span<double>(largest.data(), n), observed, counts);
    k += static_cast<int64_t>(n);
  }
}

}  // namespace

// Picks how many markers fit 256 KB at three planes of 8-byte words each, rounded down to a
// multiple of 128. With 16 words a marker takes 384 bytes, 682 fit and the result is 640. The
// result is at least 128 unless the map itself has fewer markers.
int32_t plane_tile_markers(int32_t words, int32_t markers) {
  constexpr int64_t kTileBytes = 256 << 10;
  const int64_t per_marker = 3 * static_cast<int64_t>(std::max(words, 1)) * 8;
  const int64_t fit = std::max<int64_t>(1, kTileBytes / per_marker / 128) * 128;
  return static_cast<int32_t>(std::min<int64_t>(fit, std::max(markers, 1)));
}

// Adds the block's exceedances to counts, which the caller must have sized and started. Mismatched
// sizes or an engine without a usable function leave counts unchanged.
void count_permutation_rows(const MarkerStatistics& engine, const PermutationTable& table,
                            const PermutationBlock& block, std::span<const double> observed,
                            ExceedanceCounts& counts) {
  if (engine.markers <= 0 || observed.size() != static_cast<std::size_t>(engine.markers) ||
      counts.size() != observed.size()) {
    return;
  }
  // Tiling needs all three parts of the engine; without one of them the batch goes through
  // permuted.
  if (engine.prepare && engine.tile && engine.tile_markers > 0) {
    count_tiled_block(engine, table, block, observed, counts);
    return;
  }
  if (!engine.permuted) return;
  // The permuted statistics of a batch are held at once: fewer rows per
  // batch on maps so large that they would take more than 32 MB.
  constexpr std::size_t kBatchBytes = std::size_t{32} << 20;
  // With 100,000 markers a row takes 800,000 bytes, so at most 41 rows go together even if the
  // engine offers 128. The lower limit of 1 keeps the largest maps moving.
  const int batch = static_cast<int>(std::clamp<std::size_t>(kBatchBytes / (observed.size() * sizeof(double)), 1,
                                                             static_cast<std::size_t>(std::max(1, engine.batch))));
  count_block(engine, table, block, batch, observed, counts);
}

bool run_compute_protocol(common::RunSettings& settings, const std::string& suffix, int rank, int procs,
                          const PermutationTable& table, const MarkerStatistics& engine,
                          const std::function<bool()>& before_adjust) {
  const int32_t m = engine.markers;
  if (m <= 0 || rank < 0 || procs <= 0 || table.rows <= 0 || !engine.observed || !engine.permuted) return false;
  const std::size_t mu = static_cast<std::size_t>(m);
  std::vector<double> observed(mu, 0.0);
  ExceedanceCounts counts(mu);
  std::vector<AdjustRecord> adjust;
  // Only rank 0 keeps adjustment records, since they come from the observed statistics, which do
  // not depend on the rank's block.
  if (rank == 0) adjust = alloc_adjust_records(m);
  engine.observed(observed, rank == 0 ? &adjust : nullptr);

  const PermutationBlock block = permutation_block(table.rows, procs, rank);
  count_permutation_rows(engine, table, block, observed, counts);
  if (write_rank_counts(settings, suffix, rank, procs, block.count(), counts) == 0) return false;
  if (rank != 0) return true;
  // The rank's counts are already shared here. If this hook fails, the adjustment file is not
  // published by this run.
  if (before_adjust && !before_adjust()) return false;
  return publish_adjust_file(adjust, settings, 0) == 1;
}

// A statistic that is not finite leaves its record as it was. The records must be at least as many
// as the statistics.
void record_finite_statistics(std::span<const double> observed, std::vector<AdjustRecord>& adjust) {
  for (std::size_t j = 0; j < observed.size(); ++j) {
    if (is_finite(observed[j])) adjust[j].statistic = observed[j];
  }
}

// Publishes the table only when every rank's counts and the adjustment file are usable. The order
// matters: counts are checked before the table is written, and the run's files go last.
bool run_merge_protocol(common::RunSettings& settings, const std::string& suffix, int32_t markers,
                        const TableWriter& write_table) {
  if (markers <= 0 || !write_table) return false;
  const int procs = discover_process_count(settings, suffix);
  if (procs <= 0) {
    // Every rank lost (as a killed mpirun leaves it): the log says so.
    if (procs == 0) (void)common::write_unknown_ranks_log(settings);
    return false;
  }
  if (!common::set_text_field(settings.adjust_path, common::whole_run_name(settings.rdir, settings.id, ".adj.dat"))) {
    return false;
  }
  const auto adjust = read_adjust_file(settings);
  auto merged = merge_rank_counts(settings, suffix, procs, markers);
  if (!merged) return false;
  // Rank 0 writes the adjustment file, so a missing one, or one of another length, is logged as
  // that rank's failure. The check follows the count merge so that one log covers both.
  if (!adjust || adjust->size() != static_cast<std::size_t>(markers)) flag_rank_failed(*merged, 0);
  if (!merged->complete) {
    (void)write_merge_log(settings, procs, merged->failed);
    return false;
  }
  const std::size_t mu = static_cast<std::size_t>(markers);
  std::vector<double> emp1(mu), emp2(mu);
  // The observed data count as one more permutation, above and below the line: 4 exceedances in 99
  // permutations give 5 / 100 = 0.05. A p-value is therefore never 0.
  const double denominator = static_cast<double>(merged->total) + 1.0;
  for (std::size_t j = 0; j < mu; ++j) {
    emp1[j] = (static_cast<double>(merged->counts.exceed_count[j]) + 1.0) / denominator;
    emp2[j] = (static_cast<double>(merged->counts.max_exceed_count[j]) + 1.0) / denominator;
  }
  std::string local = common::whole_run_name(settings.ldir, settings.id, suffix);
  FilePtr f(std::fopen(local.c_str(), "w"));
  if (!f) return false;
  const bool written = write_table(f.get(), emp1, emp2, *adjust);
  // A refused or half-written table stays nowhere; a whole one that cannot
  // be sorted or published stays local.
  if (!common::close_written_file(f) || !written) {
    (void)common::delete_file(local);
    return false;
  }
  if (!common::sort_and_publish_csv(local, common::whole_run_name(settings.rdir, settings.id, suffix),
                                    settings.sort_by)) {
    return false;
  }
  (void)delete_run_files(settings, suffix, procs);
  return true;
}

}  // namespace gwas::association
