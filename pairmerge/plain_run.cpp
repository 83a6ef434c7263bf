// The plain pair merge: per-rank "_epi.dat" and "_bepi.dat" files of the
// shared directory become ".epi.dat", ".bepi.csv", ".d.dat" and ".mlog.txt".

#include <charconv>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "common/binary_io.h"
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

// "_epi.dat", text, one per rank r = 0..N-1, written by the scan's producer:
//   line 1   N, the process count (decimal)
//   then     one pair per line: "s1,s2,x,z" (pairjoinlinear) or "s1,s2,z"
//            (pairjoinlogit, pairjoinratio); s1 and s2 are 0-based marker
//            indices of the run's ".bmap.dat", read with atoi, the reals
//            with atof. Fields end at ',', CR, LF or the line end; fields
//            beyond those named are ignored.
constexpr const char* kPairSuffix = "_epi.dat";
// "_bepi.dat", text, one per rank, no header: one marker summary per line,
//   "snp,n_sig,n_tot,stat,partner": marker index, significant pairs, tested
//   pairs, the marker's best statistic in this rank and the partner index of
//   that statistic. Split at commas only (pairjoinratio: at CR and LF too);
//   a missing statistic reads -1.0, a missing partner -1.
constexpr const char* kBestSuffix = "_bepi.dat";

// The marker count M: the map's records (pairjoinlinear, pairjoinlogit) or
// only its first int32 (pairjoinratio), which must still fit the file.
int32_t read_map_count(const RunSettings& s, const PairMergeTraits& t) {
  if (!t.map_count_only) {
    const auto markers = common::read_marker_records(s);
    return markers ? static_cast<int32_t>(markers->size()) : 0;
  }
  const auto size = common::file_size(s.bmap);
  FilePtr f = common::open_file(s.bmap, "rb");
  if (!size || !f) return 0;
  uint8_t head[4];
  if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return 0;
  const int32_t m = common::get_i32(head);
  // A count the file cannot hold would size the per-marker arrays from noise.
  if (m <= 0 || (*size - sizeof head) / common::kMarkerRecordBytes < static_cast<uint64_t>(m)) return 0;
  return m;
}

// A copied rank file belongs to the run only when its first line gives N.
bool first_line_is(const std::string& path, int procs) {
  int count = 0;
  return read_first_line_count(path, count) && count == procs;
}

struct RankState {
  std::vector<uint8_t> pair_failed;
  std::vector<uint8_t> best_failed;
  std::vector<uint8_t> pair_copied;
  std::vector<uint8_t> best_copied;
};

// Step 4: every pair line of every rank, numbered from 0, into ".epi.csv";
// false when a rank's copy cannot be read (that rank then fails).
bool write_pair_text(const std::string& csv_path, const std::vector<std::string>& locals, RankState& st,
                     int64_t& interactions) {
  interactions = 0;
  FilePtr out = common::open_file(csv_path, "wb");
  if (!out) return false;
  std::string line;
  std::string buf;
  constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  buf.reserve(kFlushBytes + 4096);
  char number[24];
  bool ok = true;
  auto flush = [&]() {
    if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), out.get()) != buf.size()) ok = false;
    buf.clear();
  };
  for (std::size_t r = 0; r < locals.size() && ok; ++r) {
    FilePtr in = common::open_file(locals[r], "rb");
    if (!in) {
      st.pair_failed[r] = 1;
      ok = false;
      break;
    }
    (void)common::read_line(in.get(), line, true);  // the process count
    while (common::read_line(in.get(), line, true)) {
      if (interactions == INT32_MAX) return false;  // K would not fit its int32
      const auto res = std::to_chars(number, number + sizeof number - 1, interactions);
      *res.ptr = ',';
      buf.append(number, static_cast<std::size_t>(res.ptr - number) + 1);
      buf += line;
      // A rank file without a final line end must not run on into the next
      // rank's first pair line.
      if (line.back() != '\n') buf += '\n';
      ++interactions;
      if (buf.size() >= kFlushBytes) flush();
    }
    if (std::ferror(in.get())) {
      st.pair_failed[r] = 1;
      ok = false;
    }
  }
  flush();
  return common::close_written_file(out) && ok;
}

// Step 5: ".epi.csv" into <ldir>_<id>.epi.dat; true when every line became
// a record.
bool write_pair_records(const std::string& csv_path, const std::string& dat_path, int64_t interactions,
                        const PairMergeTraits& t) {
  FilePtr in = common::open_file(csv_path, "rb");
  FilePtr out = common::open_file(dat_path, "wb");
  if (!in || !out) return false;
  uint8_t head[4];
  common::Bytes h;
  common::put_i32(h, static_cast<int32_t>(interactions));
  std::copy(h.begin(), h.end(), head);
  bool ok = std::fwrite(head, 1, sizeof head, out.get()) == sizeof head;
  std::vector<uint8_t> block;
  constexpr std::size_t kBlockRecords = 8192;
  block.reserve(kBlockRecords * kMergedPairRecordBytes);
  std::string line;
  FieldStarts fields;
  int64_t written = 0;
  auto flush = [&]() {
    if (!block.empty() && std::fwrite(block.data(), 1, block.size(), out.get()) != block.size()) ok = false;
    block.clear();
  };
  while (ok && written < interactions && common::read_line(in.get(), line, true)) {
    split_at(line, true, fields);
    MergedPairRecord rec;
    // Field 0 is the running number.
    rec.first = field_int(line, fields, 1, 0);
    rec.second = field_int(line, fields, 2, 0);
    if (t.epi_fields == 4) {
      rec.x = field_real(line, fields, 3, 0.0);
      rec.z = field_real(line, fields, 4, 0.0);
    } else {
      rec.z = field_real(line, fields, 3, 0.0);
    }
    const std::size_t at = block.size();
    block.resize(at + kMergedPairRecordBytes);
    encode_merged_pair_record(block.data() + at, rec);
    ++written;
    if (block.size() >= kBlockRecords * kMergedPairRecordBytes) flush();
  }
  flush();
  return common::close_written_file(out) && ok && written == interactions;
}

struct BestPartners {
  std::vector<int32_t> n_sig, n_tot, partner;
  std::vector<double> best;
};

// Step 8 for one rank's copy; false when it does not open or names a marker
// outside the map (a file of another run: none of its lines is added).
bool add_best_partners(const std::string& path, int32_t m, const PairMergeTraits& t, BestPartners& acc) {
  FilePtr in = common::open_file(path, "rb");
  if (!in) return false;
  std::string line;
  FieldStarts fields;
  // Checked first, so a refused file leaves the sums as they were.
  while (common::read_line(in.get(), line, true)) {
    split_at(line, t.bepi_line_end_splits, fields);
    const int snp = field_int(line, fields, 0, 0);
    if (snp < 0 || snp >= m) return false;
  }
  if (std::ferror(in.get())) return false;
  std::rewind(in.get());
  while (common::read_line(in.get(), line, true)) {
    split_at(line, t.bepi_line_end_splits, fields);
    const auto snp = static_cast<std::size_t>(field_int(line, fields, 0, 0));
    // Unsigned sums: a corrupt count wraps instead of being undefined.
    acc.n_sig[snp] = static_cast<int32_t>(static_cast<uint32_t>(acc.n_sig[snp]) +
                                          static_cast<uint32_t>(field_int(line, fields, 1, 0)));
    acc.n_tot[snp] = static_cast<int32_t>(static_cast<uint32_t>(acc.n_tot[snp]) +
                                          static_cast<uint32_t>(field_int(line, fields, 2, 0)));
    const double stat = field_real(line, fields, 3, -1.0);
    // Strictly greater: a tie keeps the earlier rank and line, a statistic of
    // 0 or less is never best, and NaN compares false.
    if (stat > acc.best[snp]) {
      acc.best[snp] = stat;
      acc.partner[snp] = field_int(line, fields, 4, -1);
    }
  }
  return std::ferror(in.get()) == 0;
}

// ".bepi.csv": header, then one row per marker i = 0..M-1:
//   pairjoinlinear, pairjoinlogit:
//     "SNP_INDEX,N_SIG,N_TOT,BEST_CHISQ,BEST_SNP_INDEX,P"
//     "%i,%i,%i,%f," i, n_sig, n_tot, best^2; "%i," partner or "Na,";
//     "%f\n" chi-square p of best^2 (1 df) when best > 0, else "Na\n"
//   pairjoinratio: "SNP,N_SIG,N_TOT,BEST_CHISQ,BEST_SNP", rows as above up to
//     the partner, which ends the row ("%i\n" or "Na\n")
bool write_best_partner_table(const std::string& path, const BestPartners& acc, const PairMergeTraits& t) {
  FilePtr f = common::open_file(path, "wb");
  if (!f) return false;
  std::fputs(t.bepi_has_p ? "SNP_INDEX,N_SIG,N_TOT,BEST_CHISQ,BEST_SNP_INDEX,P\n" : "SNP,N_SIG,N_TOT,BEST_CHISQ,BEST_SNP\n",
             f.get());
  const char* end = t.bepi_has_p ? "," : "\n";
  for (std::size_t i = 0; i < acc.best.size(); ++i) {
    const double b = acc.best[i];
    std::fprintf(f.get(), "%i,%i,%i,%f,", static_cast<int>(i), acc.n_sig[i], acc.n_tot[i], b * b);
    if (acc.partner[i] == -1)
      std::fprintf(f.get(), "Na%s", end);
    else
      std::fprintf(f.get(), "%i%s", acc.partner[i], end);
    if (!t.bepi_has_p) continue;
    if (b > 0.0)
      std::fprintf(f.get(), "%f\n", common::chi_square_p_value(b * b, 1.0));
    else
      std::fputs("Na\n", f.get());
  }
  return common::close_written_file(f);
}

// ".mlog.txt" of the pair merges:
//   "Dated=%s"        ctime text, its line feed included
//   "Interactions=%i\n"
//   "Numprocs=%i\n"
//   "Failed Ranks="   then "%i " per failed rank, ascending, and "\n";
//                     only when a rank failed
bool write_pair_merge_log(const RunSettings& s, int64_t interactions, int procs, const RankState& st) {
  const std::string local = common::whole_run_name(s.ldir, s.id, ".mlog.txt");
  FilePtr f = common::open_file(local, "wb");
  if (!f) return false;
  std::fprintf(f.get(), "Dated=%s", common::current_ctime_text().c_str());
  std::fprintf(f.get(), "Interactions=%i\n", static_cast<int>(interactions));
  std::fprintf(f.get(), "Numprocs=%i\n", procs);
  bool any = false;
  for (int r = 0; r < procs; ++r) {
    if (st.pair_failed[static_cast<std::size_t>(r)] == 0 && st.best_failed[static_cast<std::size_t>(r)] == 0) continue;
    if (!any) std::fputs("Failed Ranks=", f.get());
    any = true;
    std::fprintf(f.get(), "%i ", r);
  }
  if (any) std::fputs("\n", f.get());
  if (!common::close_written_file(f)) return false;
  return common::transfer_file(local, common::whole_run_name(s.rdir, s.id, ".mlog.txt"));
}

bool any_set(const std::vector<uint8_t>& flags) {
  for (uint8_t f : flags)
    if (f != 0) return true;
  return false;
}

}  // namespace

int run_plain_pair_merge(RunSettings& s, PairMergeKind kind) {
  const PairMergeTraits t = traits_of(kind);
  const int procs = discover_rank_count(s, kPairSuffix);
  if (procs <= 0) return -1;
  const int32_t m = read_map_count(s, t);
  if (m <= 0) return -1;
  const auto n = static_cast<std::size_t>(procs);
  RankState st;
  st.pair_failed.assign(n, 0);
  st.best_failed.assign(n, 0);
  st.pair_copied.assign(n, 0);
  st.best_copied.assign(n, 0);

  std::vector<std::string> pair_local(n), best_local(n);
  bool any_pair_copied = false;
  for (int r = 0; r < procs; ++r) {
    const auto ru = static_cast<std::size_t>(r);
    pair_local[ru] = common::per_rank_name(s.ldir, s.id, r, kPairSuffix);
    best_local[ru] = common::per_rank_name(s.ldir, s.id, r, kBestSuffix);
    if (!stage_rank_file(common::per_rank_name(s.rdir, s.id, r, kPairSuffix), pair_local[ru])) {
      st.pair_failed[ru] = 1;
      continue;
    }
    st.pair_copied[ru] = 1;
    any_pair_copied = true;
    // A leftover of a run on another process count is no part of this one.
    if (!first_line_is(pair_local[ru], procs)) st.pair_failed[ru] = 1;
  }

  int64_t interactions = 0;
  bool pair_file_moved = false;
  bool best_moved = false;
  if (!any_set(st.pair_failed)) {
    const std::string csv = common::whole_run_name(s.ldir, s.id, ".epi.csv");
    const std::string dat = std::string(s.ldir) + "_" + s.id + ".epi.dat";
    const bool text_ok = write_pair_text(csv, pair_local, st, interactions);
    const bool good = text_ok && write_pair_records(csv, dat, interactions, t);
    (void)common::delete_file(csv);
    if (good) pair_file_moved = common::transfer_file(dat, common::whole_run_name(s.rdir, s.id, ".epi.dat"));
    if (!text_ok) interactions = 0;
  }

  if (pair_file_moved) {
    for (int r = 0; r < procs; ++r) {
      const auto ru = static_cast<std::size_t>(r);
      if (stage_rank_file(common::per_rank_name(s.rdir, s.id, r, kBestSuffix), best_local[ru]))
        st.best_copied[ru] = 1;
      else
        st.best_failed[ru] = 1;
    }
    if (!any_set(st.best_failed)) {
      const auto mu = static_cast<std::size_t>(m);
      BestPartners acc;
      acc.n_sig = alloc_filled_ints(m, 0);
      acc.n_tot = alloc_filled_ints(m, 0);
      acc.partner = alloc_filled_ints(m, -1);
      acc.best = common::alloc_filled_doubles(m, 0.0);
      if (acc.n_sig.size() == mu && acc.n_tot.size() == mu && acc.partner.size() == mu && acc.best.size() == mu) {
        for (std::size_t r = 0; r < n; ++r) {
          if (!add_best_partners(best_local[r], m, t, acc)) st.best_failed[r] = 1;
        }
        if (!any_set(st.best_failed)) {
          const std::string table = common::whole_run_name(s.ldir, s.id, ".bepi.csv");
          if (write_best_partner_table(table, acc, t) &&
              common::transfer_file(table, common::whole_run_name(s.rdir, s.id, ".bepi.csv"))) {
            best_moved = write_best_statistic_file(acc.best.data(), m, &s) == 1;
          }
        }
      }
    }
  }

  const bool log_moved = any_pair_copied && write_pair_merge_log(s, interactions, procs, st);

  // Only copies this run made are removed: a shared file is never a copy.
  for (std::size_t r = 0; r < n; ++r) {
    if (st.pair_copied[r]) (void)common::delete_file(pair_local[r]);
    if (st.best_copied[r]) (void)common::delete_file(best_local[r]);
  }
  if (!(pair_file_moved && best_moved && log_moved)) return -1;
  for (int r = 0; r < procs; ++r) {
    (void)common::delete_file(common::per_rank_name(s.rdir, s.id, r, kPairSuffix));
    (void)common::delete_file(common::per_rank_name(s.rdir, s.id, r, kBestSuffix));
  }
  return 0;
}

}  // namespace gwas::pairmerge
