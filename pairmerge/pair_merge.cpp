/*
 * Turns merged pair records into their 40-byte form on disk and back, writes the best-statistic
 * file, and starts the three merge programs. The byte helpers serve the encoder, which the
 * pair-file writer calls once per record; the reader undoes this block by block through the
 * decoder. On the program side, merge_pair_results fills a program definition whose callbacks
 * first collect the options and then choose the plain or the permuted run. Writer and reader share
 * one fixed set of offsets, so a change to one needs the same change in the other.
 */
#include "pairmerge/pair_merge.h"

#include <algorithm>
#include <cstring>

#include "common/binary_io.h"
#include "common/files.h"
#include "common/text_io.h"

namespace gwas::pairmerge {

namespace {

// Shifts fix the byte order whatever the host's is: 0x01020304 is stored as 04 03 02 01. Negative
// int32 values come in cast to unsigned, so -1 becomes four FF bytes.
void store_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The bits are copied, not converted, so NaN and infinities pass through too. The low word goes
// first: 1.0 is stored as six zero bytes, then F0 3F.
void store_f64(uint8_t* p, double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  store_u32(p, static_cast<uint32_t>(bits));
  store_u32(p + 4, static_cast<uint32_t>(bits >> 32));
}

}  // namespace

// Encoded in place: the merges write millions of records and allocate
// nothing per record.
void encode_merged_pair_record(uint8_t* out, const MergedPairRecord& rec) {
  store_u32(out, static_cast<uint32_t>(rec.first));
  store_u32(out + 4, static_cast<uint32_t>(rec.second));
  store_f64(out + 8, rec.z);
  store_f64(out + 16, rec.x);
  store_u32(out + 24, static_cast<uint32_t>(rec.valid_perm_count));
  store_u32(out + 28, static_cast<uint32_t>(rec.exceed_count));
  store_u32(out + 32, static_cast<uint32_t>(rec.max_exceed_count));
  // A constant, not rec.reserved, because sort_by_emp1 keeps a sort position in that field. The
  // store is still needed: the caller's buffer is not initialised, and stale bytes would reach the
  // file.
  store_u32(out + 36, 0);
}

MergedPairRecord decode_merged_pair_record(const uint8_t* p) {
  MergedPairRecord r;
  r.first = common::get_i32(p);
  r.second = common::get_i32(p + 4);
  r.z = common::get_f64(p + 8);
  r.x = common::get_f64(p + 16);
  r.valid_perm_count = common::get_i32(p + 24);
  r.exceed_count = common::get_i32(p + 28);
  r.max_exceed_count = common::get_i32(p + 32);
  r.reserved = 0;
  return r;
}

// An empty list still gives a file, holding only K = 0, which read_merged_pair_file answers with
// nullopt.
bool write_merged_pair_file(const std::string& path, const std::vector<MergedPairRecord>& records) {
  if (records.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  common::FilePtr f = common::open_file(path, "wb");
  if (!f) return false;
  common::Bytes head;
  common::put_i32(head, static_cast<int32_t>(records.size()));
  bool ok = std::fwrite(head.data(), 1, head.size(), f.get()) == head.size();
  uint8_t buf[kMergedPairRecordBytes];
  for (const MergedPairRecord& r : records) {
    if (!ok) break;
    encode_merged_pair_record(buf, r);
    ok = std::fwrite(buf, 1, sizeof buf, f.get()) == sizeof buf;
  }
  // The close stands first so that it runs even after a failed write; the other way round, &&
  // would skip it.
  return common::close_written_file(f) && ok;
}

std::optional<std::vector<MergedPairRecord>> read_merged_pair_file(const std::string& path) {
  const auto size = common::file_size(path);
  common::FilePtr f = common::open_file(path, "rb");
  if (!size || !f) return std::nullopt;
  uint8_t head[4];
  // This read must come before the size check below: it proves that the file has at least 4 bytes,
  // so the unsigned subtraction there cannot wrap. With 84 bytes, (84 - 4) / 40 = 2 records fit: K
  // = 3 is refused, while K = 1 is accepted and the rest ignored.
  if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return std::nullopt;
  const int32_t k = common::get_i32(head);
  // The count must fit the file before anything is allocated for it.
  if (k <= 0 || (*size - sizeof head) / kMergedPairRecordBytes < static_cast<uint64_t>(k)) return std::nullopt;
  std::vector<MergedPairRecord> records(static_cast<std::size_t>(k));
  // Decoded a block at a time: the file is never held twice in memory.
  constexpr std::size_t kBlock = 4096;
  std::vector<uint8_t> buf(kBlock * kMergedPairRecordBytes);
  // The last block may be short: 10000 records are read as 4096, 4096 and 1808.
  for (std::size_t done = 0; done < records.size();) {
    const std::size_t n = std::min(kBlock, records.size() - done);
    if (std::fread(buf.data(), kMergedPairRecordBytes, n, f.get()) != n) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
      records[done + i] = decode_merged_pair_record(buf.data() + i * kMergedPairRecordBytes);
    done += n;
  }
  return records;
}

std::vector<int32_t> alloc_filled_ints(int64_t n, int32_t value) {
  if (n <= 0) return {};
  return std::vector<int32_t>(static_cast<std::size_t>(n), value);
}

// ".d.dat": int32 M, then M float64, the best statistic of each marker
// (0.0 for a marker without a positive one).
int write_best_statistic_file(const double* best, int32_t count, const RunSettings* settings) {
  // The null test on settings has to precede the looks into its fields. A count of zero is
  // reported as 0, just like a failed write.
  if (count <= 0 || best == nullptr || settings == nullptr || settings->id[0] == '\0' || settings->ldir[0] == '\0' ||
      settings->rdir[0] == '\0') {
    return 0;
  }
  const std::string local = common::whole_run_name(settings->ldir, settings->id, ".d.dat");
  common::Bytes out;
  // The cast makes the product a size_t; 300000000 markers need about 2.4e9 bytes, more than an
  // int32 holds.
  out.reserve(4 + 8 * static_cast<std::size_t>(count));
  common::put_i32(out, count);
  for (int32_t i = 0; i < count; ++i) common::put_f64(out, best[i]);
  common::FilePtr f = common::open_file(local, "wb");
  if (!f) return 0;
  const bool written = std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
  // Closing comes before the test of written, so the file is closed either way, and a short one
  // returns here before the transfer.
  if (!common::close_written_file(f) || !written) return 0;
  return common::transfer_file(local, common::whole_run_name(settings->rdir, settings->id, ".d.dat")) ? 1 : 0;
}

namespace {

struct MergeOptions {
  bool permuted = false;
};

std::vector<common::ProgramOption> pair_merge_options() {
  return {
      {"id", 1, 'i', true},
      {"bmap", 1, 'm', true},
      {"rdir", 1, 'r', true},
      {"ldir", 1, 'l', true},
      {"permuted", 2, 'p', false},
  };
}

// A letter listed in pair_merge_options but given no case here would be accepted and its argument
// dropped.
bool take_pair_merge_option(common::ProgramContext& ctx, MergeOptions& options, int letter, const char* arg) {
  common::RunSettings& s = ctx.settings;
  switch (letter) {
    case 'i':
      return common::take_text_option(s.id, arg);
    case 'm':
      return common::take_text_option(s.bmap, arg);
    case 'r':
      return common::take_text_option(s.rdir, arg);
    case 'l':
      return common::take_text_option(s.ldir, arg);
    case 'p':
      // The argument of -p or --permuted=... is not read: it is a switch.
      options.permuted = true;
      return true;
    default:
      return true;
  }
}

const char* program_name(PairMergeKind kind) {
  switch (kind) {
    case PairMergeKind::Linear:
      return "pairjoinlinear";
    case PairMergeKind::Logistic:
      return "pairjoinlogit";
    case PairMergeKind::Ratio:
      break;
  }
  // Ratio leaves the switch to end here, so every path returns a name.
  return "pairjoinratio";
}

}  // namespace

int merge_pair_results(int argc, char** argv, PairMergeKind kind) {
  // Both callbacks hold a reference to this local, so it has to live until run_program returns.
  MergeOptions options;
  common::ProgramDef def;
  def.name = program_name(kind);
  def.mpi = common::MpiUse::None;
  def.clear = common::kClearNone;
  def.options = pair_merge_options();
  def.on_option = [&options](common::ProgramContext& ctx, int letter, const char* arg) {
    return take_pair_merge_option(ctx, options, letter, arg);
  };
  // Matches the four entries marked true in pair_merge_options; keep the two in step.
  def.required_count = [](const common::ProgramContext&) { return 4; };
  // The switch is read when the run starts, not when the callback is built, at which point
  // permuted is still false.
  def.run = [&options, kind](common::ProgramContext& ctx) {
    return options.permuted ? run_permuted_pair_merge(ctx.settings, kind) : run_plain_pair_merge(ctx.settings, kind);
  };
  return common::run_program(argc, argv, def);
}

int merge_pair_results_linear(int argc, char** argv) { return merge_pair_results(argc, argv, PairMergeKind::Linear); }
int merge_pair_results_logistic(int argc, char** argv) {
  return merge_pair_results(argc, argv, PairMergeKind::Logistic);
}
int merge_pair_results_ratio(int argc, char** argv) { return merge_pair_results(argc, argv, PairMergeKind::Ratio); }

}  // namespace gwas::pairmerge
