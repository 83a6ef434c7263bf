#include "pairscan/pair_results.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/random.h"
#include "common/text_io.h"

namespace gwas::pairscan {

using common::Bytes;
using common::ByteReader;

namespace {

bool has_names(const RunSettings& s, bool need_ldir) {
  return s.id[0] != '\0' && s.rdir[0] != '\0' && (!need_ldir || s.ldir[0] != '\0');
}

void put_raw(Bytes& out, const RawPairResult& r) {
  common::put_i32(out, r.first);
  common::put_i32(out, r.second);
  common::put_f64(out, r.z);
  common::put_f64(out, r.coefficient);
}

bool get_raw(ByteReader& in, RawPairResult& r) {
  return in.read_i32(r.first) && in.read_i32(r.second) && in.read_f64(r.z) && in.read_f64(r.coefficient);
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
  if (records.empty() || records.size() > static_cast<std::size_t>(INT32_MAX) || rank < 0 ||
      !has_names(settings, true))
    return 0;
  Bytes out;
  out.reserve(8 + records.size() * kRawPairResultBytes);
  common::put_i32(out, procs);
  common::put_i32(out, static_cast<int32_t>(records.size()));
  for (const RawPairResult& r : records) put_raw(out, r);
  const std::string local = common::per_rank_name(settings.ldir, settings.id, rank, ".epi.raw.dat");
  if (!common::write_file_bytes(local, out)) return 0;
  return common::transfer_file(local, common::per_rank_name(settings.rdir, settings.id, rank, ".epi.raw.dat")) ? 1
                                                                                                               : 0;
}

std::optional<RawPairFiles> read_raw_pair_files(int32_t marker_count, const RunSettings& settings) {
  if (!has_names(settings, false) || marker_count < 1) return std::nullopt;
  auto name = [&](int r) { return common::per_rank_name(settings.rdir, settings.id, r, ".epi.raw.dat"); };
  int procs = -1;
  for (int r = 0; r <= 9; ++r) {
    Bytes head;
    if (!common::read_file_bytes(name(r), head)) continue;
    ByteReader in{head.data(), head.size()};
    int32_t p = -1;
    if (!in.read_i32(p)) p = -1;
    procs = p;
    break;
  }
  if (procs < 0) return std::nullopt;
  const int64_t pairs = static_cast<int64_t>(marker_count) * (marker_count - 1) / 2;
  RawPairFiles out;
  out.procs = procs;
  for (int r = 0; r < procs; ++r) {
    Bytes data;
    if (!common::read_file_bytes(name(r), data)) continue;
    ByteReader in{data.data(), data.size()};
    int32_t p = 0;
    int32_t count = 0;
    if (!in.read_i32(p) || !in.read_i32(count)) continue;
    // A rank file of a scan with another process count is not this run's.
    if (p != procs) return std::nullopt;
    if (count <= 0 || static_cast<uint64_t>(count) * kRawPairResultBytes > in.remaining()) continue;
    if (static_cast<int64_t>(out.records.size()) + count > pairs) return std::nullopt;
    for (int32_t k = 0; k < count; ++k) {
      RawPairResult rec;
      if (!get_raw(in, rec)) return std::nullopt;
      if (rec.first < 0 || rec.first >= rec.second || rec.second >= marker_count) return std::nullopt;
      out.records.push_back(rec);
    }
  }
  if (out.records.empty()) return std::nullopt;
  return out;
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

int read_first_line_int(const std::string& path, bool& opened) {
  opened = false;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  opened = true;
  std::string line;
  const int v = common::read_line(f, line) ? std::atoi(line.c_str()) : 0;
  std::fclose(f);
  return v;
}

}  // namespace

int merge_repi_files(const RunSettings& settings, std::vector<PairResult>& records, PairPermCounts& counts,
                     int& procs) {
  if (records.empty() || !has_names(settings, true)) return 0;
  auto shared = [&](int r) { return common::per_rank_name(settings.rdir, settings.id, r, ".repi.dat"); };
  auto local = [&](int r) { return common::per_rank_name(settings.ldir, settings.id, r, ".repi.dat"); };
  int p = 0;
  for (int r = 0; r <= 9 && p <= 0; ++r) {
    bool opened = false;
    p = read_first_line_int(shared(r), opened);
  }
  procs = p;
  if (p <= 0) return 0;
  std::vector<uint8_t> copied(static_cast<std::size_t>(p), 0);
  bool any_copy = false;
  for (int r = 0; r < p; ++r)
    if (common::file_exists(shared(r)) && common::copy_file_over(shared(r), local(r))) {
      copied[static_cast<std::size_t>(r)] = 1;
      any_copy = true;
    }
  if (!any_copy) return 0;
  sort_pair_results(records);
  const std::size_t k = records.size();
  std::vector<int64_t> sums[3];
  for (auto& s : sums) s.assign(k, 0);
  bool matched = false;
  bool foreign = false;
  for (int r = 0; r < p; ++r) {
    if (!copied[static_cast<std::size_t>(r)]) continue;
    std::FILE* f = std::fopen(local(r).c_str(), "r");
    if (f != nullptr) {
      std::string line;
      int n = 0;
      while (common::read_line(f, line)) {
        ++n;
        if (n == 1) {
          // A count file of a run with another process count is not this run's.
          if (std::atoi(line.c_str()) != p) foreign = true;
          continue;
        }
        if (n == 2) continue;
        const std::vector<std::string> fields = split_fields(line);
        auto field = [&](std::size_t i) { return i < fields.size() ? std::atoi(fields[i].c_str()) : 0; };
        const int64_t at = find_pair_result(records.data(), static_cast<int64_t>(k), field(0), field(1));
        if (at < 0) continue;
        for (int c = 0; c < 3; ++c) sums[c][static_cast<std::size_t>(at)] += field(static_cast<std::size_t>(c) + 2);
        matched = true;
      }
      std::fclose(f);
    }
    (void)common::delete_file(local(r));
  }
  if (foreign) return 0;
  counts.exceed_count.assign(k, 0);
  counts.max_exceed_count.assign(k, 0);
  counts.valid_perm_count.assign(k, 0);
  std::vector<int32_t>* dst[3] = {&counts.exceed_count, &counts.max_exceed_count, &counts.valid_perm_count};
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < k; ++i) {
      const int64_t v = sums[c][i];
      if (v > INT32_MAX || v < INT32_MIN) return 0;
      (*dst[c])[i] = static_cast<int32_t>(v);
    }
  return matched ? 1 : 0;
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

void write_pair_csv_row(std::FILE* file, const MarkerRecord& marker1, const MarkerRecord& marker2,
                        const PairResult& record, double emp1, double emp2) {
  if (file == nullptr) return;
  // Names come from a file: never read past their 12 bytes.
  const std::string name1(marker1.name, strnlen(marker1.name, sizeof marker1.name));
  const std::string name2(marker2.name, strnlen(marker2.name, sizeof marker2.name));
  std::fprintf(file, "%i,%i,%i,%i,%s,%s,%10.16f,%10.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f,%1.16f\n",
               static_cast<int>(marker1.chromosome), static_cast<int>(marker2.chromosome), marker1.position,
               marker2.position, name1.c_str(), name2.c_str(), record.coefficient, record.z * record.z, record.p,
               emp1, emp2, record.bonf, record.holm, record.fdr_bh);
}

}  // namespace gwas::pairscan
