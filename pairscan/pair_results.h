#pragma once
// Records of tested pairs and the work files through which the modes of a
// pair scan meet: raw per-rank results ".epi.raw.dat", kept pairs with
// adjusted p-values ".adj.dat", per-rank permutation counts ".repi.dat",
// rows of the results table ".fepi.csv", and the deletion of a run's files.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/records.h"
#include "common/settings.h"

namespace gwas::pairscan {

using common::MarkerRecord;
using common::RunSettings;

// 24 bytes on disk and in memory.
struct RawPairResult {
  int32_t first = -1;   // index of the first (smaller) marker
  int32_t second = -1;  // index of the second marker
  double z = 0.0;       // interaction statistic
  double coefficient = 0.0;
};
static_assert(sizeof(RawPairResult) == 24);
inline constexpr std::size_t kRawPairResultBytes = 24;

// 56 bytes on disk and in memory.
struct PairResult {
  double fdr_bh = 1.0;
  double bonf = 1.0;
  double holm = 1.0;
  double p = -1.0;  // -1: none
  int32_t first = -1;
  int32_t second = -1;
  double z = -1.0;
  double coefficient = -1.0;
};
static_assert(sizeof(PairResult) == 56);
inline constexpr std::size_t kPairResultBytes = 56;

// Per-pair permutation counts, parallel to a sorted PairResult array.
struct PairPermCounts {
  std::vector<int32_t> exceed_count;
  std::vector<int32_t> max_exceed_count;
  std::vector<int32_t> valid_perm_count;
};

std::vector<RawPairResult> alloc_raw_pair_results(int64_t n);
std::vector<PairResult> alloc_pair_results(int64_t n);

// Writes <ldir><id>_<rank>.epi.raw.dat (also with no record, so that a
// rank that found nothing is told from a lost one) and moves it to rdir.
[[nodiscard]] int write_raw_pair_file(int procs, int rank, const std::vector<RawPairResult>& records,
                                      const RunSettings& settings);

// The same file written while the scan runs: records go through a buffer
// of fixed size into the local file, so a rank never holds its slice's
// records, and the count is filled in when the file is closed.
struct RawPairFileWriter {
  RawPairFileWriter() = default;
  RawPairFileWriter(const RawPairFileWriter&) = delete;
  RawPairFileWriter& operator=(const RawPairFileWriter&) = delete;
  ~RawPairFileWriter();
  int fd = -1;
  std::string local, shared;
  std::vector<uint8_t> buffer;
  std::size_t used = 0;   // bytes of the buffer not yet written
  uint64_t written = 0;   // bytes in the file
  int64_t count = 0;
  bool failed = false;
};
[[nodiscard]] int open_raw_pair_file(RawPairFileWriter& w, int procs, int rank, const RunSettings& settings);
void flush_raw_pair_buffer(RawPairFileWriter& w);
inline void put_raw_pair(RawPairFileWriter& w, int32_t first, int32_t second, double z, double coefficient) {
  if (w.buffer.size() - w.used < kRawPairResultBytes) flush_raw_pair_buffer(w);
  uint8_t* p = w.buffer.data() + w.used;
  common::store_u32(p, static_cast<uint32_t>(first));
  common::store_u32(p + 4, static_cast<uint32_t>(second));
  common::store_f64(p + 8, z);
  common::store_f64(p + 16, coefficient);
  w.used += kRawPairResultBytes;
  ++w.count;
}
// Writes the rest and the count, closes the file and moves it to rdir; 1
// on success. A failed write leaves the local file.
[[nodiscard]] int close_raw_pair_file(RawPairFileWriter& w);

// Largest process count a collecting step believes.
inline constexpr int kMaxRankFiles = 65536;

// What a collecting step found in the rank files of ranks 0..P-1.
struct RankFilesRead {
  int procs = 0;                // P; 0 when no count was believed
  std::vector<uint8_t> failed;  // per rank: missing or damaged
  bool count_unknown = false;   // no rank file states a process count
  bool complete() const { return procs > 0 && std::find(failed.begin(), failed.end(), 1) == failed.end(); }
};

// Records of one rank file, handed over in pieces in rank order.
using RawRecordVisitor = std::function<void(const RawPairResult* records, std::size_t count)>;
// Streams the raw files of ranks 0..P-1 from rdir. P is the count of the
// first file among ranks 0..9; it is believed only when it lies in
// 1..kMaxRankFiles and every rank file found carries it (else procs stays
// 0; count_unknown when none of those files states a count). A rank fails when its file is missing, short or over-long for its
// record count, or holds a record outside its slice of the pair numbering
// or out of numbering order; the visitor sees each piece only once it
// passed (a file found bad past it still fails its rank).
// `expect`, when given, hears first how many records the files hold in all.
// `keep`, when given, holds the files that passed open afterwards, so that
// their records can be visited again without reading the files anew.
struct RawFileView;
struct RawPairFileSet {
  RawPairFileSet();
  RawPairFileSet(const RawPairFileSet&) = delete;
  RawPairFileSet& operator=(const RawPairFileSet&) = delete;
  ~RawPairFileSet();
  std::vector<std::unique_ptr<RawFileView>> files;
};
RankFilesRead read_raw_pair_files(int32_t marker_count, const RunSettings& settings, const RawRecordVisitor& visit,
                                  const std::function<void(int64_t)>& expect = {}, RawPairFileSet* keep = nullptr);
struct RawPairFiles {
  std::vector<RawPairResult> records;  // every rank's records, rank order
  int procs = 0;                       // process count of the scan
};
// All records at once; nullopt unless every rank's file was read.
std::optional<RawPairFiles> read_all_raw_pair_files(int32_t marker_count, const RunSettings& settings);

// The asymptotic p-value of a statistic z >= 0 (-9 when it cannot be
// computed): `exact` gives the published value; `fast` agrees with it to
// 1e-13 relative and is below 0 exactly when `exact` is; `admits` (z >= 0)
// says without forming a p-value whether `fast` is at least 0.
struct PValueRule {
  double (*exact)(double z);
  double (*fast)(double z);
  bool (*admits)(double z);
  // Every z in [0, admits_below) is admitted: the call is made only above.
  double admits_below;
};
// P = chi_square_p_value(z^2, 1) (linear and logistic scans).
PValueRule chi_square_rule();
// P = 2 normal_cdf(-z) (odds-ratio scan).
PValueRule normal_tail_rule();

// Bonferroni, Holm and Benjamini-Hochberg values over the records with
// P >= 0; 0 when there is none.
[[nodiscard]] int adjust_pair_pvalues(std::vector<PairResult>& records);

// The statistics of every record whose p-value is at least 0, gathered one
// at a time as the rank files are read, for the kept pairs' adjustment:
// those at or above `threshold` in `top`, the others only tallied per
// bucket of equal width below the threshold, so that the adjustment forms
// exact p-values only where the tallies leave a doubt.
struct StatisticTally {
  double zhi;  // largest statistic of the bucket (its least lies above the bucket's edge)
  uint32_t count;
};
struct PairStatistics {
  PValueRule rule{};
  double threshold = 0.0;
  // Bucket of z: floor(z * scale), the last one also what rounds up.
  std::size_t buckets = 1;
  double scale = 0.0;
  std::vector<double> top;  // z >= threshold
  std::vector<StatisticTally> tally;  // the others
  int64_t counted = 0;      // statistics in the tallies
  bool refused = false;     // a statistic that is not >= 0 was given
};
// `expected`: about how many statistics will come (it sizes the buckets).
void init_pair_statistics(PairStatistics& s, double threshold, const PValueRule& rule, int64_t expected);
inline std::size_t statistic_bucket(const PairStatistics& s, double z) {
  return s.buckets == 1 ? 0 : std::min(s.buckets - 1, static_cast<std::size_t>(z * s.scale));
}
inline void add_pair_statistic(PairStatistics& s, double z) {
  z += 0.0;  // -0 is 0
  if (z >= s.threshold) {
    s.top.push_back(z);
  } else if (z >= 0.0) {
    StatisticTally& t = s.tally[statistic_bucket(s, z)];
    ++t.count;
    t.zhi = std::max(t.zhi, z);
    ++s.counted;
  } else {
    s.refused = true;
  }
}
// Hands every statistic below the threshold given to add_pair_statistic
// over again, in pieces, in any order; others may come too and are passed
// over unless they lie in [0, threshold). False when they cannot be had
// again. The statistics below the threshold are not kept: the few the
// adjustment needs are picked out of them again.
using StatisticPieces = std::function<void(const double* z, std::size_t n)>;
using StatisticSource = std::function<bool(const StatisticPieces&)>;
// The statistic of every record of the kept files again, in file order.
[[nodiscard]] bool revisit_raw_pair_statistics(RawPairFileSet& files, const StatisticPieces& take);

// The values of adjust_pair_pvalues over all records, for the kept pairs
// only: `kept` carries first, second, z and coefficient, and every kept
// pair whose p-value is at least 0 has its statistic among those gathered,
// at or above the threshold; P, BONF, HOLM and FDR_BH are set exactly as
// adjust_pair_pvalues over all records sets them. Exact p-values are formed
// only for the kept pairs and the few records whose order or value could
// decide a kept pair's; `again` hands over the statistics below the
// threshold when they are needed. 0 when no statistic was gathered, one was
// refused, a kept pair's statistic lies below the threshold, or the
// statistics do not come back as they were counted.
[[nodiscard]] int adjust_kept_pairs(PairStatistics& statistics, const StatisticSource& again,
                                    std::vector<PairResult>& kept);
// The same over the statistics `all`, the threshold being the least kept
// statistic.
[[nodiscard]] int adjust_kept_pair_pvalues(const std::vector<double>& all, std::vector<PairResult>& kept,
                                           const PValueRule& rule);

// Writes the flagged records to <ldir><id>.adj.dat_<rank> and publishes
// <rdir><id>.adj.dat.
[[nodiscard]] int write_adj_file(const std::vector<PairResult>& records, const std::vector<uint8_t>& kept,
                                 const RunSettings& settings, int rank);
// Reads <rdir><id>.adj.dat, sorted by (first, second); nothing unless the
// file is exactly its count of records, each a pair first < second.
std::optional<std::vector<PairResult>> read_adj_file(const RunSettings& settings);

int compare_pair_results(const PairResult& a, const PairResult& b);
void sort_pair_results(std::vector<PairResult>& records);
// Index of (first, second) in a sorted array, or -1.
int64_t find_pair_result(const PairResult* records, int64_t n, int32_t first, int32_t second);

// Writes <ldir><id>_<rank>.repi.dat and moves it to rdir.
[[nodiscard]] int write_repi_file(const RunSettings& settings, int procs, int64_t start, int64_t end,
                                  const std::vector<PairResult>& records, const PairPermCounts& counts, int rank);
// Adds the counts of the ".repi.dat" files of ranks 0..P-1 into `counts`
// (sized and zeroed here); sorts `records`. P is believed as
// read_raw_pair_files believes it. A rank fails when its file is missing,
// its permutation count does not read, or its lines do not name every kept
// pair once with counts 0 <= exceed_count, max_exceed_count <=
// valid_perm_count <= the rank's permutations (a line naming a pair that is
// not kept is skipped, its counts still checked). Succeeds only when every rank was added.
[[nodiscard]] int merge_repi_files(const RunSettings& settings, std::vector<PairResult>& records,
                                   PairPermCounts& counts, RankFilesRead& ranks);

// kind 2: the raw files of ranks 0..procs-1; kinds 3 and 5: the count
// files and the run's work files. Results of the deletions are not examined.
void delete_work_files(const RunSettings& settings, int kind, int procs, bool sped);

inline constexpr const char* kLinearTableHeader =
    "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,B_INT,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n";
// Receives each valid pair of a scan, in pair numbering order.
using PairSink = std::function<void(int32_t first, int32_t second, double z, double coefficient)>;

// A row of the linear and logistic scans' table (coefficient, z^2, P,
// EMP1, EMP2, BONF, HOLM, FDR_BH), appended to `out` or written to `file`.
void append_pair_csv_row(std::string& out, const MarkerRecord& marker1, const MarkerRecord& marker2,
                         const PairResult& record, double emp1, double emp2);
void write_pair_csv_row(std::FILE* file, const MarkerRecord& marker1, const MarkerRecord& marker2,
                        const PairResult& record, double emp1, double emp2);

inline constexpr const char* kRatioTableHeader =
    "CHR_SNP1,CHR_SNP2,BP_SNP1,BP_SNP2,SNP1,SNP2,CHISQ,P,EMP1,EMP2,BONF,HOLM,FDR_BH\n";
// The row of write_pair_csv_row without the coefficient column.
void append_ratio_pair_csv_row(std::string& out, const MarkerRecord& marker1, const MarkerRecord& marker2,
                               const PairResult& record, double emp1, double emp2);
void write_ratio_pair_csv_row(std::FILE* file, const MarkerRecord& marker1, const MarkerRecord& marker2,
                              const PairResult& record, double emp1, double emp2);

}  // namespace gwas::pairscan
