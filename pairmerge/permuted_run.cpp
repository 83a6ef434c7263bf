// The permuted pair merge: the plain run's ".bepi.csv" and ".epi.dat" with
// the per-rank permutation counts ".rbepi.dat" and ".repi.dat" become the
// published tables ".fbepi.csv" and ".fepi.csv".

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/distributions.h"
#include "common/files.h"
#include "common/random.h"
#include "common/records.h"
#include "common/text_io.h"
#include "pairmerge/merge_steps.h"
#include "pairmerge/pair_merge.h"

namespace gwas::pairmerge {

namespace {

using common::FilePtr;
using common::MarkerRecord;

// ".rbepi.dat", text, one per rank, written by the scan's producer:
//   line 1      the process count (decimal)
//   line 2      the permutations this rank ran
//   line 3 + k  the permutation count of marker k (k = 0..M-1 at most)
// Every line is read with atoi; a count must lie in 0..line 2.
constexpr const char* kMarkerPermSuffix = ".rbepi.dat";
// ".repi.dat": line 1 (process count) is not read here, line 2 (the
// permutations of the rank) bounds valid_perm_count; then
// "first,second,exceed_count,max_exceed_count,valid_perm_count" with both
// exceedance counts in 0..valid_perm_count.
constexpr const char* kPairPermSuffix = ".repi.dat";

// Longest field of a ".bepi.csv" line the final table takes.
constexpr std::size_t kMaxBestField = 79;

std::string marker_name(const MarkerRecord& m) { return std::string(m.name, strnlen(m.name, sizeof m.name)); }

struct MarkerPerms {
  std::vector<int64_t> count;  // per marker
  int64_t total = 0;
};

// Step 4 for one rank's copy. False when the file is not this run's: its
// first line gives another process count, it holds more counts than the
// map has markers, or a count no run gives (negative, above the rank's
// permutations, "nan", too large to be read); nothing of it is added then.
bool add_marker_perms(const std::string& path, int procs, MarkerPerms& perms) {
  FilePtr in = common::open_file(path, "rb");
  if (!in) return true;  // a rank that does not open adds nothing
  std::string line;
  if (!common::read_line(in.get(), line)) return true;
  if (std::atoi(line.c_str()) != procs) return false;
  if (!common::read_line(in.get(), line)) return true;
  const std::optional<int32_t> permutations = c_count(line.c_str());
  if (!permutations || *permutations < 0) return false;
  const std::size_t m = perms.count.size();
  std::vector<int32_t> counts;
  counts.reserve(std::min<std::size_t>(m, 1u << 20));
  while (common::read_line(in.get(), line)) {
    if (counts.size() == m) {
      if (line.empty()) continue;  // a blank line after the last count
      return false;
    }
    const std::optional<int32_t> count = c_count(line.c_str());
    if (!count || *count < 0 || *count > *permutations) return false;
    counts.push_back(*count);
  }
  perms.total += *permutations;
  for (std::size_t k = 0; k < counts.size(); ++k) perms.count[k] += counts[k];
  return true;
}

// The fields of a ".bepi.csv" data line that the final table takes.
struct BestLine {
  int marker = -1;
  int partner = -1;
  std::string_view n_sig, n_tot, best_chisq, partner_text, p;
};

// False when a field is longer than kMaxBestField.
bool parse_best_line(const std::string& line, FieldStarts& fields, BestLine& out) {
  split_at(line, true, fields);
  for (std::size_t k = 0; k < fields.count(); ++k)
    if (field_length(line, fields, k, true) > kMaxBestField) return false;
  auto text = [&](std::size_t k) {
    return k < fields.count() ? std::string_view(line).substr(fields.starts[k], field_length(line, fields, k, true))
                              : std::string_view(line.c_str() + line.size(), 0);
  };
  out = BestLine{};
  out.marker = field_int(line, fields, 0, -1);
  out.n_sig = text(1);
  out.n_tot = text(2);
  out.best_chisq = text(3);
  out.partner = field_int(line, fields, 4, -1);
  out.partner_text = text(4);
  out.p = text(5);
  return true;
}

bool is_empty_line(const std::string& line) { return line.empty() || line == "\n" || line == "\r\n"; }

// Step 5b-h. ".fbepi.csv", one row per non-empty data line of ".bepi.csv":
//   pairjoinlinear, pairjoinlogit:
//     "CHR,SNP,N_SIG,N_TOT,BEST_CHISQ,BEST_CHR,BEST_SNP,P,BP_PERM_RATIO"
//     "%i,%s,%s,%s,%s,%i,%s,%s,%f\n"
//   pairjoinratio: the first line of ".bepi.csv" with its last character
//     made a comma, then "P,BP_PERM_RATIO"; rows
//     "%s,%s,%s,%s,%s,%10.16f,%5.16f\n" (no chromosome columns)
// BP_PERM_RATIO = (count + 1) / (total permutations + 1) of the marker.
// True when the table was made.
bool write_final_best_table(const std::string& in_path, const std::string& out_path,
                            const std::vector<MarkerRecord>& markers, const MarkerPerms& perms,
                            const PairMergeTraits& t) {
  FilePtr in = common::open_file(in_path, "rb");
  if (!in) return false;
  FilePtr out = common::open_file(out_path, "wb");
  if (!out) return false;
  const auto m = static_cast<int>(markers.size());
  std::string line;
  if (t.chromosome_columns) {
    (void)common::read_line(in.get(), line, true);
    std::fputs("CHR,SNP,N_SIG,N_TOT,BEST_CHISQ,BEST_CHR,BEST_SNP,P,BP_PERM_RATIO\n", out.get());
  } else if (common::read_line(in.get(), line, true) && !line.empty()) {
    line.back() = ',';
    std::fprintf(out.get(), "%sP,BP_PERM_RATIO\n", line.c_str());
  }
  FieldStarts fields;
  BestLine b;
  bool ok = true;
  while (common::read_line(in.get(), line, true)) {
    if (is_empty_line(line)) continue;
    if (!parse_best_line(line, fields, b)) {
      ok = false;
      break;
    }
    int chr = 0;
    int best_chr = 0;
    std::string name, best_name;
    double ratio = 0.0;
    double p = 0.0;
    if (b.marker >= 0 && b.marker < m) {
      const MarkerRecord& mk = markers[static_cast<std::size_t>(b.marker)];
      name = marker_name(mk);
      chr = mk.chromosome;
      ratio = (static_cast<double>(perms.count[static_cast<std::size_t>(b.marker)]) + 1.0) /
              (static_cast<double>(perms.total) + 1.0);
    }
    if (b.partner >= 0 && b.partner < m) {
      const MarkerRecord& pk = markers[static_cast<std::size_t>(b.partner)];
      if (t.chromosome_columns) {
        if (b.p == "Na") {
          ratio = 0.0;
        } else {
          best_name = marker_name(pk);
          best_chr = pk.chromosome;
        }
      } else if (b.partner_text == "Na") {
        ratio = 0.0;
      } else {
        best_name = marker_name(pk);
        // The field ends at a separator, where atof stops.
        p = 2.0 * common::normal_cdf(-std::sqrt(std::atof(b.best_chisq.data())));
      }
    }
    auto len = [](std::string_view v) { return static_cast<int>(v.size()); };
    if (t.chromosome_columns) {
      std::fprintf(out.get(), "%i,%s,%.*s,%.*s,%.*s,%i,%s,%.*s,%f\n", chr, name.c_str(), len(b.n_sig), b.n_sig.data(),
                   len(b.n_tot), b.n_tot.data(), len(b.best_chisq), b.best_chisq.data(), best_chr, best_name.c_str(),
                   len(b.p), b.p.data(), ratio);
    } else {
      std::fprintf(out.get(), "%s,%.*s,%.*s,%.*s,%s,%10.16f,%5.16f\n", name.c_str(), len(b.n_sig), b.n_sig.data(),
                   len(b.n_tot), b.n_tot.data(), len(b.best_chisq), b.best_chisq.data(), best_name.c_str(), p,
                   ratio);
    }
  }
  if (std::ferror(in.get())) ok = false;
  const bool closed = common::close_written_file(out);
  if (!ok || !closed) {
    // A refused line makes no table: nothing half-made is left to publish.
    (void)common::delete_file(out_path);
    return false;
  }
  return true;
}

bool pair_less(const MergedPairRecord& a, const MergedPairRecord& b) {
  const int32_t ka[2] = {a.first, a.second};
  const int32_t kb[2] = {b.first, b.second};
  return common::compare_int_pairs(ka, kb) < 0;
}

int64_t find_pair(const std::vector<MergedPairRecord>& recs, int32_t first, int32_t second) {
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(recs.size()) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const MergedPairRecord& r = recs[static_cast<std::size_t>(mid)];
    if (r.first < first || (r.first == first && r.second < second))
      lo = mid + 1;
    else if (r.first > first || (r.first == first && r.second > second))
      hi = mid - 1;
    else
      return mid;
  }
  return -1;
}

bool add_checked(int32_t& to, int v) {
  const int64_t sum = static_cast<int64_t>(to) + v;
  if (sum > std::numeric_limits<int32_t>::max() || sum < std::numeric_limits<int32_t>::min()) return false;
  to = static_cast<int32_t>(sum);
  return true;
}

enum class PairSums { added, overflow, impossible };

// Step 8 for one rank's copy. `impossible` when a line holds counts no run
// gives (negative, "nan", exceedances above the valid permutations or those
// above the rank's permutations, numbers too large to be read), wherever
// its pair is; `overflow` when a sum would leave its int32.
PairSums add_pair_perms(const std::string& path, std::vector<MergedPairRecord>& recs) {
  FilePtr in = common::open_file(path, "rb");
  if (!in) return PairSums::added;
  std::string line;
  FieldStarts fields;
  int n = 0;
  int32_t permutations = 0;
  // The scans write their lines in pair order: the record after the last
  // one found is tried before a bisection over the whole array.
  std::size_t next = 0;
  while (common::read_line(in.get(), line, true)) {
    if (++n <= 2) {
      if (n == 2) {
        const std::optional<int32_t> k = c_count(line.c_str());
        if (!k || *k < 0) return PairSums::impossible;
        permutations = *k;
      }
      continue;
    }
    split_at(line, true, fields);
    const std::optional<int32_t> exceed = field_count(line, fields, 2);
    const std::optional<int32_t> max_exceed = field_count(line, fields, 3);
    const std::optional<int32_t> valid = field_count(line, fields, 4);
    if (!exceed || !max_exceed || !valid || *valid < 0 || *valid > permutations || *exceed < 0 ||
        *exceed > *valid || *max_exceed < 0 || *max_exceed > *valid) {
      return PairSums::impossible;
    }
    const int32_t first = field_int(line, fields, 0, 0);
    const int32_t second = field_int(line, fields, 1, 0);
    int64_t at = -1;
    if (next < recs.size() && recs[next].first == first && recs[next].second == second) {
      at = static_cast<int64_t>(next);
    } else {
      at = find_pair(recs, first, second);
    }
    if (at < 0) continue;
    next = static_cast<std::size_t>(at) + 1;
    MergedPairRecord& r = recs[static_cast<std::size_t>(at)];
    if (!add_checked(r.exceed_count, *exceed) || !add_checked(r.max_exceed_count, *max_exceed) ||
        !add_checked(r.valid_perm_count, *valid)) {
      return PairSums::overflow;
    }
  }
  return std::ferror(in.get()) == 0 ? PairSums::added : PairSums::overflow;
}

// (count + 1) / (valid_perm_count + 1), the +1 taken before the quotient.
double emp_of(int32_t count, int32_t valid) {
  return static_cast<double>(int64_t{count} + 1) / static_cast<double>(int64_t{valid} + 1);
}

double pair_p_value(double z, const PairMergeTraits& t) {
  return t.normal_tail ? 2.0 * common::normal_cdf(-std::sqrt(z * z)) : common::chi_square_p_value(z * z, 1.0);
}

// Appends v as printf's "%<w>.16f" does (w <= 18, which a finite value's
// 16 decimals always exceed); to_chars gives the same correctly rounded
// digits much faster.
void append_fixed16(std::string& out, double v, int width) {
  char buf[400];
  if (!std::isfinite(v)) {
    const int n = std::snprintf(buf, sizeof buf, "%*.16f", width, v);
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 16);
  if (res.ec == std::errc()) {
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
  } else {
    std::vector<char> big(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.16f", v)) + 1);
    const int n = std::snprintf(big.data(), big.size(), "%.16f", v);
    out.append(big.data(), static_cast<std::size_t>(n));
  }
}

void append_name(std::string& out, const MarkerRecord& m) { out.append(m.name, strnlen(m.name, sizeof m.name)); }

// ".fepi.csv", merge layout: "SNP1,SNP2,CHISQ,P,EMP1,EMP2", then per record
// "%s,%s,%10.16f,%1.16f,%1.16f,%1.16f\n": names, z*z, P, and
// EMP = (count + 1) / (valid_perm_count + 1).
bool write_final_pair_table(const std::string& path, const std::vector<MergedPairRecord>& recs,
                            const std::vector<MarkerRecord>& markers, const PairMergeTraits& t) {
  FilePtr f = common::open_file(path, "wb");
  if (!f) return false;
  std::string buf = "SNP1,SNP2,CHISQ,P,EMP1,EMP2\n";
  constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  buf.reserve(kFlushBytes + 4096);
  bool ok = true;
  for (const MergedPairRecord& r : recs) {
    append_name(buf, markers[static_cast<std::size_t>(r.first)]);
    buf += ',';
    append_name(buf, markers[static_cast<std::size_t>(r.second)]);
    buf += ',';
    append_fixed16(buf, r.z * r.z, 10);
    buf += ',';
    append_fixed16(buf, pair_p_value(r.z, t), 1);
    buf += ',';
    append_fixed16(buf, emp_of(r.exceed_count, r.valid_perm_count), 1);
    buf += ',';
    append_fixed16(buf, emp_of(r.max_exceed_count, r.valid_perm_count), 1);
    buf += '\n';
    if (buf.size() >= kFlushBytes) {
      ok = ok && std::fwrite(buf.data(), 1, buf.size(), f.get()) == buf.size();
      buf.clear();
    }
  }
  ok = ok && std::fwrite(buf.data(), 1, buf.size(), f.get()) == buf.size();
  return common::close_written_file(f) && ok;
}

// Rows in ascending EMP1 (NaN last), equal values in pair order, so the
// table does not depend on the sort. The records arrive in pair order; the
// key is held in x and the pair-order position in `reserved`, which no later
// step of the permuted run reads.
void sort_by_emp1(std::vector<MergedPairRecord>& recs) {
  for (std::size_t i = 0; i < recs.size(); ++i) {
    MergedPairRecord& r = recs[i];
    r.x = emp_of(r.exceed_count, r.valid_perm_count);
    if (std::isnan(r.x)) r.x = std::numeric_limits<double>::infinity();
    r.reserved = static_cast<int32_t>(i);
  }
  std::sort(recs.begin(), recs.end(), [](const MergedPairRecord& a, const MergedPairRecord& b) {
    return a.x < b.x || (a.x == b.x && a.reserved < b.reserved);
  });
}

}  // namespace

int run_permuted_pair_merge(RunSettings& s, PairMergeKind kind) {
  const PairMergeTraits t = traits_of(kind);
  auto markers = common::read_marker_records(s);
  if (!markers || markers->empty()) return -1;
  const auto m = static_cast<int32_t>(markers->size());
  MarkerPerms perms;
  perms.count.assign(markers->size(), 0);

  const int procs = discover_rank_count(s, kMarkerPermSuffix);
  if (procs <= 0) return -1;

  bool table_made = false;
  int marker_copies = 0;
  for (int r = 0; r < procs; ++r) {
    const std::string local = common::per_rank_name(s.ldir, s.id, r, kMarkerPermSuffix);
    if (!stage_rank_file(common::per_rank_name(s.rdir, s.id, r, kMarkerPermSuffix), local)) continue;
    ++marker_copies;
    const bool fits = add_marker_perms(local, procs, perms);
    (void)common::delete_file(local);
    // A count file of another run or map would make every ratio wrong.
    if (!fits) return -1;
  }
  // Some ranks but not all: the lost ranks' permutations would be missing
  // from every ratio. Nothing is written or deleted; the run is repeated
  // once their files are back.
  if (marker_copies > 0 && marker_copies < procs) return -1;
  const bool any_marker_copy = marker_copies > 0;
  if (!any_marker_copy && !t.keep_going_without_tables) return -1;

  const std::string best_shared = common::whole_run_name(s.rdir, s.id, ".bepi.csv");
  const std::string best_local = common::whole_run_name(s.ldir, s.id, ".bepi.csv");
  const std::string final_best = common::whole_run_name(s.ldir, s.id, ".fbepi.csv");
  if (any_marker_copy) {
    if (stage_rank_file(best_shared, best_local)) {
      table_made = write_final_best_table(best_local, final_best, *markers, perms, t);
      (void)common::delete_file(best_local);
    } else if (!t.keep_going_without_tables) {
      return -1;
    }
  }

  // Pair records: a missing or short ".epi.dat" means none. Records naming
  // markers outside the map are refused: their rows could not be named.
  auto records = read_merged_pair_file(common::whole_run_name(s.rdir, s.id, ".epi.dat"));
  const bool have_pairs = records.has_value();
  bool pairs_fit = true;
  if (have_pairs) {
    for (const MergedPairRecord& r : *records) {
      if (r.first < 0 || r.first >= m || r.second < 0 || r.second >= m) {
        pairs_fit = false;
        break;
      }
    }
  }
  bool pair_table_written = false;
  bool pair_counts_impossible = false;
  const std::string final_pairs = common::whole_run_name(s.ldir, s.id, ".fepi.csv");
  if (have_pairs && pairs_fit) {
    // Rank files hold pair blocks in order, so the records mostly are sorted.
    if (!std::is_sorted(records->begin(), records->end(), pair_less))
      std::sort(records->begin(), records->end(), pair_less);
    int pair_copies = 0;
    bool sums_fit = true;
    for (int r = 0; r < procs && !pair_counts_impossible; ++r) {
      const std::string local = common::per_rank_name(s.ldir, s.id, r, kPairPermSuffix);
      if (!stage_rank_file(common::per_rank_name(s.rdir, s.id, r, kPairPermSuffix), local)) continue;
      ++pair_copies;
      // Read on after an overflow: a later rank may still hold counts no
      // run gives, which refuse more than the pair table.
      const PairSums added = add_pair_perms(local, *records);
      if (added != PairSums::added) sums_fit = false;
      if (added == PairSums::impossible) pair_counts_impossible = true;
      (void)common::delete_file(local);
    }
    // The table is written in its published order at once: sorting its text
    // by the EMP1 column would hold every row in memory. Without every
    // rank's counts there is no pair table, as without any.
    if (pair_copies == procs && sums_fit) {
      sort_by_emp1(*records);
      pair_table_written = write_final_pair_table(final_pairs, *records, *markers, t);
    }
  }

  // Counts no run gives belong to no run: as a foreign ".rbepi.dat", they
  // refuse the merge with nothing published.
  if (pair_counts_impossible) {
    if (table_made) (void)common::delete_file(final_best);
    return -1;
  }
  if (!table_made) return -1;
  const bool best_moved = common::transfer_file(final_best, common::whole_run_name(s.rdir, s.id, ".fbepi.csv"));

  bool pairs_published = false;
  if (pair_table_written) {
    // Already in EMP1 order: the sorted table is the written one.
    const std::string sorted = final_pairs + ".sort.csv";
    if (std::rename(final_pairs.c_str(), sorted.c_str()) == 0) {
      pairs_published = common::transfer_file(sorted, common::whole_run_name(s.rdir, s.id, ".fepi.csv"));
    }
  }

  if (!best_moved || (have_pairs && !pairs_published)) return -1;
  (void)common::delete_file(best_shared);
  for (int r = 0; r < procs; ++r) {
    (void)common::delete_file(common::per_rank_name(s.rdir, s.id, r, kMarkerPermSuffix));
    if (have_pairs) (void)common::delete_file(common::per_rank_name(s.rdir, s.id, r, kPairPermSuffix));
  }
  return 0;
}

}  // namespace gwas::pairmerge
