#include "pairscan/pair_results.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/binary_io.h"
#include "common/distributions.h"
#include "common/files.h"
#include "common/option_values.h"
#include "common/random.h"
#include "common/text_io.h"
#include "pairscan/pair_numbering.h"
#include "pairscan/table_text.h"

namespace gwas::pairscan {

using common::Bytes;
using common::ByteReader;

namespace {

bool has_names(const RunSettings& s, bool need_ldir) {
  return s.id[0] != '\0' && s.rdir[0] != '\0' && (!need_ldir || s.ldir[0] != '\0');
}

void put_pair(Bytes& out, const PairResult& r) {
  common::put_f64(out, r.fdr_bh);
  common::put_f64(out, r.bonf);
  common::put_f64(out, r.holm);
  common::put_f64(out, r.p);
  common::put_i32(out, r.first);
  common::put_i32(out, r.second);
  common::put_f64(out, r.z);
  common::put_f64(out, r.coefficient);
}

bool get_pair(ByteReader& in, PairResult& r) {
  return in.read_f64(r.fdr_bh) && in.read_f64(r.bonf) && in.read_f64(r.holm) && in.read_f64(r.p) &&
         in.read_i32(r.first) && in.read_i32(r.second) && in.read_f64(r.z) && in.read_f64(r.coefficient);
}

}  // namespace

std::vector<RawPairResult> alloc_raw_pair_results(int64_t n) {
  if (n <= 0) return {};
  return std::vector<RawPairResult>(static_cast<std::size_t>(n));
}

std::vector<PairResult> alloc_pair_results(int64_t n) {
  if (n <= 0) return {};
  return std::vector<PairResult>(static_cast<std::size_t>(n));
}

// ".epi.raw.dat", one per rank of the scan:
//   0  int32  process count of the scan
//   4  int32  record count N
//   8  N x 24 records: int32 first, int32 second, f64 z, f64 coefficient
int write_raw_pair_file(int procs, int rank, const std::vector<RawPairResult>& records, const RunSettings& settings) {
  RawPairFileWriter w;
  if (!open_raw_pair_file(w, procs, rank, settings)) return 0;
  for (const RawPairResult& r : records) put_raw_pair(w, r.first, r.second, r.z, r.coefficient);
  return close_raw_pair_file(w);
}

namespace {

// A moderate buffer: large writes, and no page of it is new after the first
// pass.
constexpr std::size_t kRawWriteBuffer = std::size_t{1} << 20;

}  // namespace

RawPairFileWriter::~RawPairFileWriter() {
  if (fd >= 0) ::close(fd);
}

int open_raw_pair_file(RawPairFileWriter& w, int procs, int rank, const RunSettings& settings) {
  if (procs <= 0 || rank < 0 || !has_names(settings, true)) return 0;
  w.local = common::per_rank_name(settings.ldir, settings.id, rank, ".epi.raw.dat");
  w.shared = common::per_rank_name(settings.rdir, settings.id, rank, ".epi.raw.dat");
  w.fd = ::open(w.local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w.fd < 0) return 0;
  w.buffer.assign(kRawWriteBuffer, 0);
  common::store_u32(w.buffer.data(), static_cast<uint32_t>(procs));
  common::store_u32(w.buffer.data() + 4, 0);  // the count, filled in at the end
  w.used = 8;
  w.written = 0;
  w.count = 0;
  w.failed = false;
  return 1;
}

void flush_raw_pair_buffer(RawPairFileWriter& w) {
  if (!w.failed && w.used > 0) {
    if (!common::write_fully(w.fd, w.buffer.data(), w.used)) w.failed = true;
#if defined(__linux__)
    // Start the write-back now, so that making the file durable when it is
    // moved waits for little more than the last buffer.
    if (!w.failed) (void)::sync_file_range(w.fd, static_cast<off_t>(w.written), static_cast<off_t>(w.used),
                                           SYNC_FILE_RANGE_WRITE);
#endif
    w.written += w.used;
  }
  w.used = 0;
}

int close_raw_pair_file(RawPairFileWriter& w) {
  if (w.fd < 0) return 0;
  flush_raw_pair_buffer(w);
  uint8_t count[4];
  common::store_u32(count, static_cast<uint32_t>(w.count));
  bool ok = !w.failed && w.count <= INT32_MAX && ::pwrite(w.fd, count, 4, 4) == 4;
  if (::close(w.fd) != 0) ok = false;
  w.fd = -1;
  if (!ok) return 0;
  return common::transfer_file(w.local, w.shared) ? 1 : 0;
}

namespace {

// The process count at the head of a rank file: nullopt when the file does
// not open or the count does not read.
using CountProbe = std::function<std::optional<int64_t>(int rank)>;

// P from the first rank file among 0..9 with a readable count, believed
// only when it lies in 1..kMaxRankFiles and every other of those files
// carries it; 0 otherwise.
int agreed_process_count(const CountProbe& probe) {
  int64_t procs = 0;
  for (int r = 0; r <= 9; ++r) {
    const std::optional<int64_t> c = probe(r);
    if (!c) continue;
    if (procs == 0) {
      if (*c < 1 || *c > kMaxRankFiles) return 0;
      procs = *c;
    } else if (*c != procs) {
      return 0;
    }
  }
  return static_cast<int>(procs);
}

}  // namespace

// A rank file as mode 2 reads it: mapped whole while it is read where it
// can be (the pages come straight from the page cache, with no copy), else
// read piece by piece. Mode 1 publishes a raw file by renaming a finished
// one, so a mapped file is never shortened under the reader.
struct RawFileView {
  RawFileView() = default;
  RawFileView(const RawFileView&) = delete;
  RawFileView& operator=(const RawFileView&) = delete;
  ~RawFileView() {
    if (map != nullptr) ::munmap(map, size);
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint64_t size = 0;
  void* map = nullptr;
  uint8_t header[8] = {};
  int64_t count = 0;  // records, once checked against the size
};

RawPairFileSet::RawPairFileSet() = default;
RawPairFileSet::~RawPairFileSet() = default;

namespace {

bool open_raw_file_view(const std::string& path, RawFileView& v) {
  v.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (v.fd < 0 || ::fstat(v.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) return false;
  v.size = static_cast<uint64_t>(st.st_size);
  return ::pread(v.fd, v.header, 8, 0) == 8;
}

void map_raw_file(RawFileView& v) {
  void* m = ::mmap(nullptr, v.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, v.fd, 0);
  if (m == MAP_FAILED) return;
  v.map = m;
  (void)::madvise(m, v.size, MADV_SEQUENTIAL);
}

// A file kept open between readings is not kept mapped: its pages are
// the page cache's, not the step's.
void unmap_raw_file(RawFileView& v) {
  if (v.map != nullptr) ::munmap(v.map, v.size);
  v.map = nullptr;
}

// Records first..first+n-1 of the file (the caller checked that the file
// holds them), or nullptr when they do not read.
const uint8_t* raw_file_records(const RawFileView& v, uint64_t first, std::size_t n, std::vector<uint8_t>& buffer) {
  const uint64_t at = 8 + first * kRawPairResultBytes;
  const std::size_t want = n * kRawPairResultBytes;
  if (v.map != nullptr) return static_cast<const uint8_t*>(v.map) + at;
  buffer.resize(want);
  for (std::size_t got = 0; got < want;) {
    const ssize_t k = ::pread(v.fd, buffer.data() + got, want - got, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return nullptr;
    got += static_cast<std::size_t>(k);
  }
  return buffer.data();
}

constexpr std::size_t kChunk = 1024;  // records decoded at a time

void decode_raw_records(const uint8_t* chunk, std::size_t n, RawPairResult* records) {
  for (std::size_t k = 0; k < n; ++k) {
    const uint8_t* q = chunk + k * kRawPairResultBytes;
    RawPairResult& rec = records[k];
    rec.first = static_cast<int32_t>(common::load_u32(q));
    rec.second = static_cast<int32_t>(common::load_u32(q + 4));
    rec.z = common::load_f64(q + 8);
    rec.coefficient = common::load_f64(q + 16);
  }
}

}  // namespace

RankFilesRead read_raw_pair_files(int32_t marker_count, const RunSettings& settings, const RawRecordVisitor& visit,
                                  const std::function<void(int64_t)>& expect, RawPairFileSet* keep) {
  RankFilesRead out;
  if (!has_names(settings, false) || marker_count < 1) return out;
  auto name = [&](int r) { return common::per_rank_name(settings.rdir, settings.id, r, ".epi.raw.dat"); };
  bool stated = false;
  const int procs = agreed_process_count([&](int r) -> std::optional<int64_t> {
    common::FilePtr f(std::fopen(name(r).c_str(), "rb"));
    uint8_t head[4];
    if (!f || std::fread(head, 1, 4, f.get()) != 4) return std::nullopt;
    stated = true;
    return common::get_i32(head);
  });
  out.count_unknown = !stated;
  if (procs <= 0) return out;
  out.procs = procs;
  out.failed.assign(static_cast<std::size_t>(procs), 0);
  if (expect) {
    int64_t records = 0;
    for (int r = 0; r < procs; ++r) {
      const std::optional<uint64_t> size = common::file_size(name(r));
      if (size && *size >= 8) records += static_cast<int64_t>((*size - 8) / kRawPairResultBytes);
    }
    expect(records);
  }
  std::vector<uint8_t> bytes;  // only when a file cannot be mapped
  std::vector<RawPairResult> records(kChunk);
  for (int r = 0; r < procs; ++r) {
    auto fail = [&] { out.failed[static_cast<std::size_t>(r)] = 1; };
    auto view = std::make_unique<RawFileView>();
    if (!open_raw_file_view(name(r), *view)) {
      fail();
      continue;
    }
    const uint8_t* head = view->header;
    // A rank file that carries another count is not this run's: the count
    // is not agreed.
    if (common::get_i32(head) != procs) {
      out.procs = 0;
      return out;
    }
    const int32_t count = common::get_i32(head + 4);
    if (count < 0 || view->size != 8 + static_cast<uint64_t>(count) * kRawPairResultBytes) {
      fail();
      continue;
    }
    view->count = count;
    map_raw_file(*view);
    // Records lie in the rank's slice, in numbering order: a pair is never
    // taken from two ranks. The numbering orders pairs as (first, second)
    // do, so each record is compared with the one before it (the first
    // with the pair before the slice), and only the last with the slice's
    // end.
    const WorkSlice slice = pair_slice(marker_count, procs, r);
    PairIndex before = slice.first > 0 ? pair_from_number(slice.first - 1, marker_count) : PairIndex{0, 0};
    bool ok = true;
    for (int64_t done = 0; ok && done < count;) {
      const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(kChunk)));
      const uint8_t* chunk = raw_file_records(*view, static_cast<uint64_t>(done), n, bytes);
      if (chunk == nullptr) {
        ok = false;
        break;
      }
      decode_raw_records(chunk, n, records.data());
      bool bad = false;
      for (std::size_t k = 0; k < n; ++k) {
        const RawPairResult& rec = records[k];
        const bool after = (rec.first > before.first) | ((rec.first == before.first) & (rec.second > before.second));
        bad |= !after | (rec.first >= rec.second) | (rec.second >= marker_count);
        before = {rec.first, rec.second};
      }
      if (bad) {
        ok = false;
        break;
      }
      visit(records.data(), n);
      done += static_cast<int64_t>(n);
    }
    if (ok && count > 0 && pair_number(before.first, before.second, marker_count) > slice.last) ok = false;
    if (!ok) {
      fail();
      continue;
    }
    unmap_raw_file(*view);
    if (keep != nullptr) keep->files.push_back(std::move(view));
  }
  return out;
}

bool revisit_raw_pair_statistics(RawPairFileSet& files, const StatisticPieces& take) {
  std::vector<uint8_t> bytes;
  std::vector<double> z(kChunk);
  for (const auto& view : files.files) {
    map_raw_file(*view);
    for (int64_t done = 0; done < view->count;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<int64_t>(view->count - done, static_cast<int64_t>(kChunk)));
      const uint8_t* chunk = raw_file_records(*view, static_cast<uint64_t>(done), n, bytes);
      if (chunk == nullptr) return false;
      for (std::size_t k = 0; k < n; ++k) z[k] = common::load_f64(chunk + k * kRawPairResultBytes + 8);
      take(z.data(), n);
      done += static_cast<int64_t>(n);
    }
    unmap_raw_file(*view);
  }
  return true;
}

std::optional<RawPairFiles> read_all_raw_pair_files(int32_t marker_count, const RunSettings& settings) {
  RawPairFiles out;
  const RankFilesRead read = read_raw_pair_files(
      marker_count, settings,
      [&](const RawPairResult* records, std::size_t n) { out.records.insert(out.records.end(), records, records + n); });
  if (!read.complete()) return std::nullopt;
  out.procs = read.procs;
  return out;
}

namespace {

double chi_square_exact(double z) { return common::chi_square_p_value(z * z, 1.0); }

// Q(1/2, x/2) = erfc(sqrt(x/2)) in double precision, with the -9 rules of
// chi_square_p_value.
double chi_square_fast(double z) {
  const double x = z * z;
  if (!std::isfinite(x) || x < 0.0) return -9.0;
  if (x == 0.0) return 1.0;
  return std::erfc(std::sqrt(0.5 * x));
}

// chi_square_fast is -9 for z >= 0 exactly when z^2 is not finite.
bool chi_square_admits(double z) { return std::isfinite(z * z); }

double normal_tail(double z) { return 2.0 * common::normal_cdf(-z); }

// For z >= 0, infinity included, normal_cdf(-z) is a product of two terms
// in [0, 1]: never below 0, never NaN.
bool normal_tail_admits(double) { return true; }

}  // namespace

// z^2 stays finite far beyond 1e150.
PValueRule chi_square_rule() { return {chi_square_exact, chi_square_fast, chi_square_admits, 1e150}; }
PValueRule normal_tail_rule() {
  return {normal_tail, normal_tail, normal_tail_admits, std::numeric_limits<double>::infinity()};
}

int adjust_pair_pvalues(std::vector<PairResult>& records) {
  if (records.empty()) return 0;
  struct Entry {
    double p;
    std::size_t index;
  };
  std::vector<Entry> list;
  for (std::size_t k = 0; k < records.size(); ++k)
    if (records[k].p >= 0.0) list.push_back({records[k].p, k});
  if (list.empty()) return 0;
  std::sort(list.begin(), list.end(),
            [](const Entry& a, const Entry& b) { return common::compare_doubles(a.p, b.p) < 0; });
  const std::size_t m = list.size();
  const double md = static_cast<double>(m);
  std::vector<double> holm(m), fdr(m);
  holm[0] = std::min(1.0, md * list[0].p);
  for (std::size_t k = 1; k < m; ++k)
    holm[k] = std::max(holm[k - 1], std::min(1.0, static_cast<double>(m - k) * list[k].p));
  fdr[m - 1] = list[m - 1].p;
  for (std::size_t k = m - 1; k-- > 0;)
    fdr[k] = std::min(fdr[k + 1], std::min(1.0, md / static_cast<double>(k + 1) * list[k].p));
  for (std::size_t k = 0; k < m; ++k) {
    PairResult& r = records[list[k].index];
    r.bonf = std::min(1.0, md * list[k].p);
    r.holm = holm[k];
    r.fdr_bh = fdr[k];
  }
  return 1;
}

namespace {

// Neighbours in statistic order whose fast p-values lie closer than this
// (relative) may stand in another order by their exact values; farther
// apart, fast and exact agree on the order (the fast values are within
// 1e-13 of the exact ones). Below kTinyP relative errors say nothing.
constexpr double kLink = 1e-11;
constexpr double kTinyP = 1e-290;
// Exact p-values fall as the statistic grows, up to this relative error:
// a p-value bound taken at the edge of a range of statistics, widened by
// it, holds for every statistic inside the range.
constexpr double kSlack = 1e-9;
// Bounds and orders taken from fast p-values allow for their error against
// the exact ones (1e-13 relative above kFastFloor) with room to spare.
constexpr double kFastError = 1e-12;
constexpr double kFastFloor = 1e-280;
// Buckets of the statistics below the threshold: enough that the bounds of
// most buckets rule them out, few enough that their counts stay in the
// cache.
constexpr std::size_t kTailBuckets = 16384;
// Statistics a bucket holds, about, below that many: finer buckets leave
// fewer members for the candidate groups to pick out and split.
constexpr std::size_t kBucketStatistics = 128;
// Members of a finer run within a candidate group, about, and the most
// finer runs a run is split into.
constexpr std::size_t kFineMembers = 64;
constexpr std::size_t kMaxFineRuns = 4096;

// A run of consecutive statistics beyond the prefix, in descending order:
// its members hold the ranks first..last of the ascending p-values (up to
// neighbours whose p-values overlap), their statistics lie in [zlo, zhi]
// and their exact p-values in [plo, phi].
struct TailRun {
  std::size_t first = 0, last = 0;
  double zlo = 0.0, zhi = 0.0;
  double plo = 0.0, phi = 0.0;
  double low = 0.0;     // no member's term lies below it
  int64_t bucket = -1;  // -1: the members are in hand
  std::size_t at = 0;   // where its members lie once gathered
  bool resolve = false;
};

}  // namespace

void init_pair_statistics(PairStatistics& s, double threshold, const PValueRule& rule, int64_t expected) {
  s = PairStatistics{};
  s.rule = rule;
  s.threshold = threshold + 0.0;
  const std::size_t wanted = expected > 0 ? static_cast<std::size_t>(expected) / kBucketStatistics : 0;
  const std::size_t n = std::clamp<std::size_t>(wanted, 1, kTailBuckets);
  const double scale = static_cast<double>(n) / s.threshold;
  if (s.threshold > 0.0 && std::isfinite(s.threshold) && std::isfinite(scale)) {
    s.buckets = n;
    s.scale = scale;
  }
  s.tally.assign(s.buckets, StatisticTally{-std::numeric_limits<double>::infinity(), 0});
}

namespace {

// Sorts (p-value, statistic) pairs by p-value, every p-value > 0: the bits
// of a positive double order as its value does, so a radix sort on them
// serves (large groups are common where the Benjamini-Hochberg terms lie
// flat). Pairs with equal p-values may stand in any order.
void sort_by_p_value(std::vector<std::pair<double, double>>& q) {
  if (q.size() < 4096) {
    std::sort(q.begin(), q.end());
    return;
  }
  auto bits = [](double p) {
    uint64_t b;
    std::memcpy(&b, &p, sizeof b);
    return b;
  };
  constexpr int kDigit = 11;
  constexpr std::size_t kValues = std::size_t{1} << kDigit;
  std::vector<std::pair<double, double>> out(q.size());
  std::vector<std::size_t> count(kValues);
  for (int shift = 0; shift < 64; shift += kDigit) {
    std::fill(count.begin(), count.end(), 0);
    for (const auto& e : q) ++count[(bits(e.first) >> shift) & (kValues - 1)];
    if (count[(bits(q[0].first) >> shift) & (kValues - 1)] == q.size()) continue;  // one digit: nothing moves
    std::size_t at = 0;
    for (std::size_t& c : count) {
      const std::size_t n = c;
      c = at;
      at += n;
    }
    for (const auto& e : q) out[count[(bits(e.first) >> shift) & (kValues - 1)]++] = e;
    q.swap(out);
  }
}

// The least Benjamini-Hochberg term term(rank, p) of a group of statistics
// whose exact p-values hold the ranks first, first + 1, ... in ascending
// order. The fast p-values find it: sorted, they stand in blocks whose
// neighbours lie too far apart for the exact values to change places, so
// a block's ranks are those of its members' exact values; an exact term
// lies within kFastError of the fast one at its rank, and only the blocks
// whose fast terms come that close to the least are resolved exactly.
template <typename Term>
double least_group_term(const double* z, std::size_t n, std::size_t first, const PValueRule& rule, const Term& term) {
  std::vector<std::pair<double, double>> q(n);  // fast p-value, statistic
  bool relative = true;
  for (std::size_t l = 0; l < n; ++l) {
    q[l] = {rule.fast(z[l]), z[l]};
    relative = relative && q[l].first >= kFastFloor && std::isfinite(q[l].first);
  }
  double least = std::numeric_limits<double>::infinity();
  if (!relative) {  // near underflow: every exact value
    std::vector<double> p(n);
    for (std::size_t l = 0; l < n; ++l) p[l] = rule.exact(z[l]);
    std::sort(p.begin(), p.end());
    for (std::size_t l = 0; l < p.size(); ++l) least = std::min(least, term(first + l, p[l]));
    return least;
  }
  sort_by_p_value(q);
  std::vector<double> fast_term(q.size());
  double fast_least = std::numeric_limits<double>::infinity();
  for (std::size_t l = 0; l < q.size(); ++l) {
    fast_term[l] = term(first + l, q[l].first);
    fast_least = std::min(fast_least, fast_term[l]);
  }
  const double near = fast_least * (1.0 + 8.0 * kFastError);
  std::vector<double> p;
  for (std::size_t b0 = 0; b0 < q.size();) {
    std::size_t b1 = b0;  // the block is b0..b1
    bool candidate = fast_term[b0] <= near;
    while (b1 + 1 < q.size() && q[b1 + 1].first <= q[b1].first * (1.0 + 4.0 * kFastError)) {
      ++b1;
      candidate = candidate || fast_term[b1] <= near;
    }
    if (candidate) {
      p.clear();
      for (std::size_t l = b0; l <= b1; ++l) p.push_back(rule.exact(q[l].second));
      std::sort(p.begin(), p.end());
      for (std::size_t l = 0; l < p.size(); ++l) least = std::min(least, term(first + b0 + l, p[l]));
    }
    b0 = b1 + 1;
  }
  return least;
}


// Bounds of a run's exact p-values from the fast ones at the ends of its
// statistics, widened by the slack of their order and the fast values'
// error.
void bound_run(TailRun& r, const PValueRule& rule) {
  auto bound = [&](double z, double widen, double fallback) {
    const double p = rule.fast(z);
    return p >= kFastFloor && std::isfinite(p) ? p * widen : fallback;
  };
  r.plo = bound(r.zhi, 1.0 - kSlack - kFastError, 0.0);
  r.phi = bound(r.zlo, 1.0 + kSlack + kFastError, 2.0);
}

// The least term each run of [from, to) may hold (a member's rank lies
// between the first rank of the earliest run and the last rank of the
// latest run whose p-values it may overlap, none outside the range); the
// largest term of each run bounds the least term of all from above, in
// `upper`. m: the statistics in all.
void bound_run_terms(std::vector<TailRun>& runs, std::size_t from, std::size_t to, std::size_t m, double& upper) {
  const double md = static_cast<double>(m);
  for (std::size_t k = from; k < to; ++k) {
    std::size_t i = k, j = k;
    while (i > from && runs[i - 1].phi >= runs[k].plo) --i;
    while (j + 1 < to && runs[j + 1].plo <= runs[k].phi) ++j;
    const bool may_be_last = runs[j].last + 1 == m;
    const double h = std::min(1.0, md / static_cast<double>(runs[i].first + 1) * runs[k].phi);
    runs[k].low = may_be_last ? -std::numeric_limits<double>::infinity()
                              : std::min(1.0, md / static_cast<double>(runs[j].last + 1) * runs[k].plo);
    upper = std::min(upper, may_be_last ? std::max(h, runs[k].phi) : h);
  }
}

// Marks the runs of [from, to) that may hold the least term, below
// `upper` and below `last_term`, each with every run its p-values may
// overlap, so that consecutive marked runs hold exactly their ranks. A run
// whose terms are all exactly 1 gives 1 to `beyond` instead.
void mark_candidate_runs(std::vector<TailRun>& runs, std::size_t from, std::size_t to, double upper,
                         double last_term, double& beyond) {
  for (std::size_t k = from; k < to; ++k) {
    if (runs[k].low >= 1.0) {
      beyond = std::min(beyond, 1.0);
      continue;
    }
    if (runs[k].low > upper || runs[k].low >= last_term) continue;
    std::size_t i = k, j = k;
    double lo = runs[k].plo, hi = runs[k].phi;
    for (bool grew = true; grew;) {
      grew = false;
      if (i > from && runs[i - 1].phi >= lo) {
        --i;
        lo = std::min(lo, runs[i].plo);
        grew = true;
      }
      if (j + 1 < to && runs[j + 1].plo <= hi) {
        ++j;
        hi = std::max(hi, runs[j].phi);
        grew = true;
      }
    }
    for (std::size_t t = i; t <= j; ++t) runs[t].resolve = true;
  }
}

// Consecutive marked runs of [from, to): first and last run of each.
std::vector<std::pair<std::size_t, std::size_t>> resolved_groups(const std::vector<TailRun>& runs, std::size_t from,
                                                                 std::size_t to) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t k = from; k < to; ++k) {
    if (!runs[k].resolve) continue;
    if (k > from && runs[k - 1].resolve)
      groups.back().second = k;
    else
      groups.emplace_back(k, k);
  }
  return groups;
}

// Splits a run whose members are in hand into finer runs of equal width in
// statistic, in descending order, appended to `fine` with their members
// appended to `split` (counted into place, not sorted). A finer run's
// statistics are its members' own least and largest.
void split_run(const TailRun& r, const double* z, std::vector<TailRun>& fine, std::vector<double>& split) {
  const std::size_t n = r.last - r.first + 1;
  double zlo = z[0], zhi = z[0];
  for (std::size_t l = 1; l < n; ++l) {
    zlo = std::min(zlo, z[l]);
    zhi = std::max(zhi, z[l]);
  }
  // About kFineMembers members a finer run.
  std::size_t parts = 1;
  while (parts < kMaxFineRuns && parts * kFineMembers < n) parts *= 2;
  const double per = static_cast<double>(parts) / (zhi - zlo);
  if (parts == 1 || !(zhi > zlo) || !std::isfinite(per)) {
    TailRun one = r;
    one.bucket = -1;
    one.resolve = false;
    one.at = split.size();
    split.insert(split.end(), z, z + n);
    fine.push_back(one);
    return;
  }
  // (z - zlo) * per rises with z, so a finer run's statistics lie above
  // those of the next.
  auto part = [&](double v) { return std::min(parts - 1, static_cast<std::size_t>((v - zlo) * per)); };
  struct Tally {
    std::size_t count = 0;
    double zlo = std::numeric_limits<double>::infinity();
    double zhi = -std::numeric_limits<double>::infinity();
  };
  std::vector<Tally> tally(parts);
  for (std::size_t l = 0; l < n; ++l) {
    Tally& t = tally[part(z[l])];
    ++t.count;
    t.zlo = std::min(t.zlo, z[l]);
    t.zhi = std::max(t.zhi, z[l]);
  }
  const std::size_t base = split.size();
  split.resize(base + n);
  std::vector<std::size_t> at(parts);
  std::size_t rank = r.first;
  for (std::size_t k = parts; k-- > 0;) {
    const Tally& t = tally[k];
    at[k] = base + (rank - r.first);
    if (t.count == 0) continue;
    TailRun f;
    f.first = rank;
    f.last = rank + t.count - 1;
    f.zlo = t.zlo;
    f.zhi = t.zhi;
    f.at = at[k];
    fine.push_back(f);
    rank += t.count;
  }
  for (std::size_t l = 0; l < n; ++l) split[at[part(z[l])]++] = z[l];
}

}  // namespace

int adjust_kept_pairs(PairStatistics& st, const StatisticSource& again, std::vector<PairResult>& kept) {
  const PValueRule& rule = st.rule;
  std::vector<double>& top = st.top;
  const std::size_t m = top.size() + static_cast<std::size_t>(st.counted);
  if (m == 0 || st.refused) return 0;
  // The statistics below the threshold again, each with its bucket.
  auto each_below = [&](const auto& take) {
    return again([&](const double* z, std::size_t n) {
      for (std::size_t l = 0; l < n; ++l) {
        const double v = z[l] + 0.0;
        if (v >= 0.0 && v < st.threshold) take(v, statistic_bucket(st, v));
      }
    });
  };
  const double md = static_cast<double>(m);
  const double inf = std::numeric_limits<double>::infinity();
  auto linked = [&](double za, double zb) {  // neighbours in one cluster
    const double a = rule.fast(za);
    const double b = rule.fast(zb);
    if (a < kTinyP || b < kTinyP) return true;
    return std::fabs(b - a) <= kLink * std::max(a, b);
  };
  // Divisor of Benjamini-Hochberg at sorted position l; the last keeps its
  // p-value unclamped.
  auto bh = [&](std::size_t l, double p) {
    return l + 1 == m ? p : std::min(1.0, md / static_cast<double>(l + 1) * p);
  };

  // The statistics at or above the threshold, descending; the others are
  // only counted per bucket. Descending statistics are ascending p-values
  // up to neighbours whose p-values nearly agree ("clusters"): the prefix
  // holding every kept pair is closed at a cluster's end.
  std::sort(top.begin(), top.end(), std::greater<>());
  std::size_t e = top.size();
  std::size_t unpulled = st.buckets;  // buckets [0, unpulled) are not in `top`
  // Extending the prefix pulls whole buckets into `top`, twice as many each
  // time, so that a long cluster costs few passes. Before the first pull
  // the next statistic is the largest below the threshold: most prefixes
  // end there without a pass.
  auto largest_below = [&] {
    for (std::size_t k = st.buckets; k-- > 0;)
      if (st.tally[k].count > 0) return st.tally[k].zhi;
    return -1.0;
  };
  std::size_t width = 1;
  while (e > 0 && e < m) {
    if (e == top.size()) {
      if (unpulled == st.buckets && !linked(top[e - 1], largest_below())) break;
      if (unpulled == 0) return 0;  // the statistics came back fewer
      const std::size_t from = top.size();
      const std::size_t low = unpulled > width ? unpulled - width : 0;
      if (!each_below([&](double z, std::size_t k) {
            if (k >= low && k < unpulled) top.push_back(z);
          }))
        return 0;
      unpulled = low;
      width *= 2;
      std::sort(top.begin() + static_cast<std::ptrdiff_t>(from), top.end(), std::greater<>());
      if (e == top.size()) continue;
    }
    if (!linked(top[e - 1], top[e])) break;
    ++e;
  }
  // Exact p-values of the prefix, in statistic order and sorted.
  std::vector<double> top_p(e);
  for (std::size_t l = 0; l < e; ++l) top_p[l] = rule.exact(top[l]);
  // Descending statistics give ascending p-values but where near-equal
  // ones change places.
  std::vector<double> prefix = top_p;
  const bool in_order = std::is_sorted(prefix.begin(), prefix.end());
  if (!in_order) std::sort(prefix.begin(), prefix.end());

  // Least Benjamini-Hochberg term beyond the prefix. The statistics there
  // form runs (what was pulled past the prefix, then each bucket); a run is
  // resolved, its members' exact p-values sorted, only when its bounds
  // leave it a candidate for the least term.
  double beyond = inf;
  if (e > 0 && e < m) {
    std::vector<TailRun> runs;
    std::size_t rank = e;
    if (top.size() > e) {
      TailRun r;
      r.first = rank;
      r.last = rank + (top.size() - e) - 1;
      r.zhi = top[e];
      r.zlo = top.back();
      runs.push_back(r);
      rank = r.last + 1;
    }
    for (std::size_t k = unpulled; k-- > 0;) {
      const StatisticTally& t = st.tally[k];
      if (t.count == 0) continue;
      TailRun r;
      r.first = rank;
      r.last = rank + t.count - 1;
      r.bucket = static_cast<int64_t>(k);
      // Bucket k starts at k / scale, less the rounding of z * scale. Its
      // runs stay apart from the bucket beneath, whose largest statistic
      // lies below that edge, unless it lies within the slack of it.
      r.zlo = k == 0 ? 0.0 : static_cast<double>(k) / st.scale * (1.0 - 1e-15);
      r.zhi = t.zhi;
      runs.push_back(r);
      rank = r.last + 1;
    }
    if (rank != m) return 0;
    for (TailRun& r : runs) bound_run(r, rule);
    // Beyond the prefix only a term below the prefix's last one changes a
    // kept pair's FDR_BH: a run that cannot hold one is not resolved.
    const double last_term = bh(e - 1, prefix[e - 1]);
    double upper = inf;
    bound_run_terms(runs, 0, runs.size(), m, upper);
    mark_candidate_runs(runs, 0, runs.size(), upper, last_term, beyond);
    const auto groups = resolved_groups(runs, 0, runs.size());
    // Members of the runs to resolve, picked out in one pass without a
    // branch on a statistic's bucket, then each run's moved to a place of
    // its own (its count is known).
    std::size_t total = 0;
    for (TailRun& r : runs)
      if (r.resolve) {
        r.at = total;
        total += r.last - r.first + 1;
      }
    std::vector<double> members(total);
    struct Place {
      std::size_t at, end;
    };
    std::vector<Place> places(st.buckets, Place{0, 0});
    std::vector<uint8_t> wanted(st.buckets, 0);
    bool any_bucket = false;
    for (const TailRun& r : runs) {
      if (!r.resolve) continue;
      if (r.bucket < 0) {
        std::copy(top.begin() + static_cast<std::ptrdiff_t>(e), top.end(),
                  members.begin() + static_cast<std::ptrdiff_t>(r.at));
      } else {
        places[static_cast<std::size_t>(r.bucket)] = {r.at, r.at + (r.last - r.first + 1)};
        wanted[static_cast<std::size_t>(r.bucket)] = 1;
        any_bucket = true;
      }
    }
    if (any_bucket) {
      // One more than the members: a statistic beyond their count lands in
      // the last place and is noticed.
      std::vector<double> picked(total + 1);
      std::size_t n = 0;
      bool over = false;
      // Locals, so that the loop keeps them in registers.
      if (!again([&, out = picked.data(), want = wanted.data()](const double* z, std::size_t count) {
            std::size_t at = n;
            bool extra = false;
            const double threshold = st.threshold;
            const double scale = st.scale;
            const std::size_t last = st.buckets - 1;
            for (std::size_t l = 0; l < count; ++l) {
              const double v = z[l] + 0.0;
              if (!(v >= 0.0 && v < threshold)) continue;
              // statistic_bucket's
              const std::size_t w = want[last == 0 ? 0 : std::min(last, static_cast<std::size_t>(v * scale))];
              out[at] = v;
              extra |= (w != 0) & (at == total);
              at += w & static_cast<std::size_t>(at < total);
            }
            n = at;
            over = over || extra;
          }))
        return 0;
      if (over) return 0;  // more than were counted
      for (std::size_t l = 0; l < n; ++l) {
        Place& q = places[statistic_bucket(st, picked[l])];
        if (q.at == q.end) return 0;  // more than were counted
        members[q.at++] = picked[l];
      }
      for (const TailRun& r : runs) {
        const std::size_t count = r.last - r.first + 1;
        if (r.resolve && r.bucket >= 0 && places[static_cast<std::size_t>(r.bucket)].at != r.at + count) return 0;
      }
    }
    // Within a group the members are split into finer runs by statistic
    // and bounded again: where the terms lie flat, whole groups are
    // candidates by their buckets' bounds, but few of their finer runs. A
    // group's finer runs hold exactly its ranks, so they are marked within
    // the group, against the bound on the least term taken over all.
    std::vector<TailRun> fine;
    std::vector<double> split;  // members of the finer runs, run by run
    std::vector<std::pair<std::size_t, std::size_t>> fine_groups;  // finer runs of each group
    for (const auto& [a, b] : groups) {
      const std::size_t from = fine.size();
      for (std::size_t k = a; k <= b; ++k) split_run(runs[k], members.data() + runs[k].at, fine, split);
      for (std::size_t k = from; k < fine.size(); ++k) bound_run(fine[k], rule);
      bound_run_terms(fine, from, fine.size(), m, upper);
      fine_groups.emplace_back(from, fine.size());
    }
    for (const auto& [from, to] : fine_groups) {
      mark_candidate_runs(fine, from, to, upper, last_term, beyond);
      for (const auto& [c, d] : resolved_groups(fine, from, to)) {
        const std::size_t n = fine[d].at + (fine[d].last - fine[d].first + 1) - fine[c].at;
        beyond = std::min(beyond, least_group_term(split.data() + fine[c].at, n, fine[c].first, rule, bh));
      }
    }
  }

  // Holm upwards and Benjamini-Hochberg downwards over the prefix, as the
  // adjustment over all records forms them.
  std::vector<double> holm(e), fdr(e);
  for (std::size_t k = 0; k < e; ++k)
    holm[k] = k == 0 ? std::min(1.0, md * prefix[0])
                     : std::max(holm[k - 1], std::min(1.0, static_cast<double>(m - k) * prefix[k]));
  double next = beyond;
  for (std::size_t k = e; k-- > 0;) {
    fdr[k] = k + 1 == m ? prefix[k] : std::min(next, bh(k, prefix[k]));
    next = fdr[k];
  }
  // The kept pairs in descending statistic order meet the prefix in one
  // walk; a kept statistic is in the prefix, whose exact p-values are in
  // hand.
  std::vector<std::pair<double, std::size_t>> by_z;  // statistic, kept pair
  by_z.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const double z = kept[k].z + 0.0;
    if (z >= 0.0) by_z.emplace_back(z, k);
  }
  std::sort(by_z.begin(), by_z.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t l = 0;
  for (const auto& [z, k] : by_z) {
    PairResult& r = kept[k];
    while (l < e && top[l] > z) ++l;
    const bool in_prefix = l < e && top[l] == z;
    r.p = in_prefix ? top_p[l] : rule.exact(z);
    if (r.p < 0.0) continue;
    // Equal p-values get equal adjusted values, so any of their positions
    // serves.
    std::size_t at = l;
    if (!in_prefix || !in_order) {
      at = static_cast<std::size_t>(std::lower_bound(prefix.begin(), prefix.end(), r.p) - prefix.begin());
      if (at >= e || prefix[at] != r.p) return 0;
    }
    r.bonf = std::min(1.0, md * r.p);
    r.holm = holm[at];
    r.fdr_bh = fdr[at];
  }
  return 1;
}

int adjust_kept_pair_pvalues(const std::vector<double>& all, std::vector<PairResult>& kept, const PValueRule& rule) {
  double least_kept = std::numeric_limits<double>::infinity();
  for (const PairResult& r : kept) {
    const double z = r.z + 0.0;
    if (z >= 0.0 && rule.fast(z) >= 0.0) least_kept = std::min(least_kept, z);
  }
  PairStatistics s;
  init_pair_statistics(s, least_kept, rule, static_cast<int64_t>(all.size()));
  for (const double z : all) add_pair_statistic(s, z);
  return adjust_kept_pairs(
      s,
      [&all](const StatisticPieces& take) {
        take(all.data(), all.size());
        return true;
      },
      kept);
}

// ".adj.dat" of the pair scans:
//   0  int32  K, kept pairs
//   4  K x 56 records: f64 FDR_BH, f64 BONF, f64 HOLM, f64 P, int32 first,
//      int32 second, f64 z, f64 coefficient (pair order)
int write_adj_file(const std::vector<PairResult>& records, const std::vector<uint8_t>& kept,
                   const RunSettings& settings, int rank) {
  if (records.empty() || kept.size() != records.size() || rank < 0 || !has_names(settings, true)) return 0;
  const auto flagged = std::count_if(kept.begin(), kept.end(), [](uint8_t f) { return f != 0; });
  if (flagged == 0 || flagged > INT32_MAX) return 0;
  Bytes out;
  out.reserve(4 + static_cast<std::size_t>(flagged) * kPairResultBytes);
  common::put_i32(out, static_cast<int32_t>(flagged));
  for (std::size_t k = 0; k < records.size(); ++k)
    if (kept[k]) put_pair(out, records[k]);
  const std::string local = common::rank_after_suffix_name(settings.ldir, settings.id, ".adj.dat", rank);
  if (!common::write_file_bytes(local, out)) {
    (void)common::delete_file(local);
    return 0;
  }
  return common::transfer_file(local, common::whole_run_name(settings.rdir, settings.id, ".adj.dat")) ? 1 : 0;
}

std::optional<std::vector<PairResult>> read_adj_file(const RunSettings& settings) {
  if (!has_names(settings, false)) return std::nullopt;
  Bytes data;
  if (!common::read_file_bytes(common::whole_run_name(settings.rdir, settings.id, ".adj.dat"), data))
    return std::nullopt;
  ByteReader in{data.data(), data.size()};
  int32_t count = 0;
  if (!in.read_i32(count) || count < 0 ||
      !common::holds_exactly(in.remaining(), 0, static_cast<uint64_t>(count), kPairResultBytes))
    return std::nullopt;
  std::vector<PairResult> records(static_cast<std::size_t>(count));
  for (PairResult& r : records)
    if (!get_pair(in, r) || r.first < 0 || r.second <= r.first) return std::nullopt;
  sort_pair_results(records);
  return records;
}

int compare_pair_results(const PairResult& a, const PairResult& b) {
  const int32_t ka[2] = {a.first, a.second};
  const int32_t kb[2] = {b.first, b.second};
  return common::compare_int_pairs(ka, kb);
}

void sort_pair_results(std::vector<PairResult>& records) {
  std::sort(records.begin(), records.end(),
            [](const PairResult& a, const PairResult& b) { return compare_pair_results(a, b) < 0; });
}

int64_t find_pair_result(const PairResult* records, int64_t n, int32_t first, int32_t second) {
  if (records == nullptr || n <= 0) return -1;
  int64_t lo = 0;
  int64_t hi = n - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const PairResult& r = records[mid];
    if (r.first == first && r.second == second) return mid;
    if (r.first < first || (r.first == first && r.second < second))
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// ".repi.dat", text, one per rank of the permutation run:
//   line 1  "%i"  process count
//   line 2  "%i"  permutations run by the rank
//   then    "%i,%i,%i,%i,%i" per kept pair in pair order: first, second,
//           exceed_count, max_exceed_count, valid_perm_count
int write_repi_file(const RunSettings& settings, int procs, int64_t start, int64_t end,
                    const std::vector<PairResult>& records, const PairPermCounts& counts, int rank) {
  const std::size_t k = records.size();
  if (procs <= 0 || k == 0 || counts.exceed_count.size() != k || counts.max_exceed_count.size() != k ||
      counts.valid_perm_count.size() != k || rank < 0 || !has_names(settings, true))
    return 0;
  std::string text;
  char line[128];
  std::snprintf(line, sizeof line, "%i\n", procs);
  text += line;
  std::snprintf(line, sizeof line, "%i\n", static_cast<int>(end > start ? end - start : start - end));
  text += line;
  for (std::size_t i = 0; i < k; ++i) {
    std::snprintf(line, sizeof line, "%i,%i,%i,%i,%i\n", records[i].first, records[i].second,
                  counts.exceed_count[i], counts.max_exceed_count[i], counts.valid_perm_count[i]);
    text += line;
  }
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".repi.dat");
  if (!common::write_file_bytes(local, text.data(), text.size())) return 0;
  return common::transfer_file(local, common::per_rank_name(settings.rdir, settings.id, rank, ".repi.dat")) ? 1 : 0;
}

namespace {

// Fields of a line end at ',', CR, LF or the end of the text.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : line) {
    if (c == '\r' || c == '\n') break;
    if (c == ',') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  fields.push_back(cur);
  return fields;
}

}  // namespace

int merge_repi_files(const RunSettings& settings, std::vector<PairResult>& records, PairPermCounts& counts,
                     RankFilesRead& ranks) {
  ranks = RankFilesRead{};
  if (records.empty() || !has_names(settings, true)) return 0;
  auto shared = [&](int r) { return common::per_rank_name(settings.rdir, settings.id, r, ".repi.dat"); };
  auto local = [&](int r) { return common::per_rank_name(settings.ldir, settings.id, r, ".repi.dat"); };
  auto first_line = [](const std::string& path) -> std::optional<int64_t> {
    common::FilePtr f(std::fopen(path.c_str(), "r"));
    std::string line;
    if (!f || !common::read_line(f.get(), line)) return std::nullopt;
    const std::optional<int32_t> v = common::parse_int_option(line.c_str());
    if (!v) return std::nullopt;
    return *v;
  };
  bool stated = false;
  const int p = agreed_process_count([&](int r) {
    const std::optional<int64_t> c = first_line(shared(r));
    stated = stated || c.has_value();
    return c;
  });
  ranks.count_unknown = !stated;
  if (p <= 0) return 0;
  ranks.procs = p;
  ranks.failed.assign(static_cast<std::size_t>(p), 0);
  sort_pair_results(records);
  const std::size_t k = records.size();
  std::vector<int64_t> sums[3];
  for (auto& s : sums) s.assign(k, 0);
  std::vector<int64_t> rank_sums[3];
  std::vector<uint8_t> seen(k, 0);
  for (int r = 0; r < p; ++r) {
    auto& failed = ranks.failed[static_cast<std::size_t>(r)];
    // A copy is this run's own, so it is removed whatever its content; with
    // one directory by two names the rank file is read where it lies.
    const auto staged = common::file_exists(shared(r)) ? common::stage_shared_file(shared(r), local(r)) : std::nullopt;
    if (!staged) {
      failed = 1;
      continue;
    }
    bool ok = true;
    bool foreign = false;
    {
      common::FilePtr f(std::fopen(staged->path.c_str(), "r"));
      for (auto& s : rank_sums) s.assign(k, 0);
      std::fill(seen.begin(), seen.end(), 0);
      std::string line;
      int n = 0;
      int32_t permutations = 0;  // line 2: the rank's permutations
      std::size_t matched = 0;
      while (ok && f && common::read_line(f.get(), line)) {
        ++n;
        const std::vector<std::string> fields = split_fields(line);
        if (n <= 2) {
          const std::optional<int32_t> v = common::parse_int_option(fields[0].c_str());
          if (!v || fields.size() != 1 || *v < 0) ok = false;
          if (n == 1 && v && *v != p) foreign = true;
          if (n == 2 && v) permutations = *v;
          continue;
        }
        int32_t f5[5];
        if (fields.size() != 5) {
          ok = false;
          break;
        }
        for (int c = 0; c < 5 && ok; ++c) {
          const std::optional<int32_t> v = common::parse_int_option(fields[static_cast<std::size_t>(c)].c_str());
          if (!v || (c >= 2 && *v < 0)) ok = false;
          else f5[c] = *v;
        }
        // No run counts a pair in more permutations than the rank ran, nor
        // an exceedance outside the permutations that counted: such a file
        // would give EMP1 or EMP2 outside 0..1.
        if (ok && (f5[4] > permutations || f5[2] > f5[4] || f5[3] > f5[4])) ok = false;
        if (!ok) break;
        const int64_t at = find_pair_result(records.data(), static_cast<int64_t>(k), f5[0], f5[1]);
        if (at < 0) continue;
        const auto i = static_cast<std::size_t>(at);
        if (seen[i]) {
          ok = false;
          break;
        }
        seen[i] = 1;
        ++matched;
        for (int c = 0; c < 3; ++c) rank_sums[c][i] = f5[c + 2];
      }
      if (!f || n < 2 || matched != k) ok = false;
    }
    (void)common::release_staged_file(*staged);
    if (foreign) {
      ranks.procs = 0;
      return 0;
    }
    if (!ok) {
      failed = 1;
      continue;
    }
    for (int c = 0; c < 3; ++c)
      for (std::size_t i = 0; i < k; ++i) sums[c][i] += rank_sums[c][i];
  }
  if (!ranks.complete()) return 0;
  counts.exceed_count.assign(k, 0);
  counts.max_exceed_count.assign(k, 0);
  counts.valid_perm_count.assign(k, 0);
  std::vector<int32_t>* dst[3] = {&counts.exceed_count, &counts.max_exceed_count, &counts.valid_perm_count};
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < k; ++i) {
      const int64_t v = sums[c][i];
      if (v > INT32_MAX) return 0;
      (*dst[c])[i] = static_cast<int32_t>(v);
    }
  return 1;
}

void delete_work_files(const RunSettings& settings, int kind, int procs, bool sped) {
  if (settings.id[0] == '\0' || settings.rdir[0] == '\0') return;
  const std::string rdir = settings.rdir;
  const std::string id = settings.id;
  if (kind == 2) {
    for (int r = 0; r < procs; ++r) (void)common::delete_file(common::per_rank_name(rdir, id, r, ".epi.raw.dat"));
    return;
  }
  if (kind != 3 && kind != 5) return;
  for (int r = 0; r < procs; ++r) (void)common::delete_file(common::per_rank_name(rdir, id, r, ".repi.dat"));
  for (const char* sfx : {".epi.dat", sped ? ".sped.dat" : ".iped.dat", ".bmap.dat", ".perm.dat", ".rseed.dat",
                          ".samples.dat", ".adj.dat", ".ptd.dat"})
    (void)common::delete_file(common::whole_run_name(rdir, id, sfx));
}

namespace {

// The columns both scan layouts share, up to the marker names:
// "%i,%i,%i,%i,%s,%s,".
char* put_pair_columns(char* at, const MarkerRecord& marker1, const MarkerRecord& marker2) {
  for (const int32_t v : {static_cast<int32_t>(marker1.chromosome), static_cast<int32_t>(marker2.chromosome),
                          marker1.position, marker2.position}) {
    at = put_int(at, v);
    *at++ = ',';
  }
  // Names come from a file: never read past their 12 bytes.
  for (const MarkerRecord* m : {&marker1, &marker2}) {
    const std::size_t n = strnlen(m->name, sizeof m->name);
    std::memcpy(at, m->name, n);
    at += n;
    *at++ = ',';
  }
  return at;
}

// Room for a row: the integer and name columns and eight numbers.
constexpr std::size_t kRowRoom = 4 * 12 + 2 * 13 + 8 * (kMaxFixedText + 1) + 1;

// `count` numbers of a row, the first `wide` as "%10.16f" and the rest as
// "%1.16f", separated by commas; the row's line end.
void append_row(std::string& out, char* row, char* at, const double* values, int count, int wide) {
  for (int k = 0; k < count; ++k) {
    if (k > 0) *at++ = ',';
    at = put_fixed(at, values[k], k < wide ? 10 : 1, 16);
  }
  *at++ = '\n';
  out.append(row, static_cast<std::size_t>(at - row));
}

void write_text(std::FILE* file, const std::string& text) {
  if (file != nullptr) (void)std::fwrite(text.data(), 1, text.size(), file);
}

}  // namespace

// "%i,%i,%i,%i,%s,%s,%10.16f,%10.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f\n"
void append_pair_csv_row(std::string& out, const MarkerRecord& marker1, const MarkerRecord& marker2,
                         const PairResult& record, double emp1, double emp2) {
  char row[kRowRoom];
  const double values[8] = {record.coefficient, record.z * record.z, record.p, emp1, emp2,
                            record.bonf,        record.holm,         record.fdr_bh};
  append_row(out, row, put_pair_columns(row, marker1, marker2), values, 8, 2);
}

// "%i,%i,%i,%i,%s,%s,%10.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f\n"
void append_ratio_pair_csv_row(std::string& out, const MarkerRecord& marker1, const MarkerRecord& marker2,
                               const PairResult& record, double emp1, double emp2) {
  char row[kRowRoom];
  const double values[7] = {record.z * record.z, record.p, emp1, emp2, record.bonf, record.holm, record.fdr_bh};
  append_row(out, row, put_pair_columns(row, marker1, marker2), values, 7, 1);
}

void write_pair_csv_row(std::FILE* file, const MarkerRecord& marker1, const MarkerRecord& marker2,
                        const PairResult& record, double emp1, double emp2) {
  std::string text;
  append_pair_csv_row(text, marker1, marker2, record, emp1, emp2);
  write_text(file, text);
}

void write_ratio_pair_csv_row(std::FILE* file, const MarkerRecord& marker1, const MarkerRecord& marker2,
                              const PairResult& record, double emp1, double emp2) {
  std::string text;
  append_ratio_pair_csv_row(text, marker1, marker2, record, emp1, emp2);
  write_text(file, text);
}

}  // namespace gwas::pairscan
