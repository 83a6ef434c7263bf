#include "common/records.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "common/files.h"
#include "common/text_io.h"

namespace gwas::common {

namespace {


// An open input with its size, so counts can be checked before allocating.
struct InputFile {
  FilePtr file;
  uint64_t size = 0;
};

std::optional<InputFile> open_input(const std::string& path) {
  if (path.empty()) return std::nullopt;
  InputFile in;
  in.file.reset(std::fopen(path.c_str(), "rb"));
  if (!in.file) return std::nullopt;
  struct stat st {};
  if (::fstat(fileno(in.file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  in.size = static_cast<uint64_t>(st.st_size);
  return in;
}

bool read_exact(std::FILE* f, void* dst, std::size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; }

bool read_i32_from(std::FILE* f, int32_t& v) {
  uint8_t b[4];
  if (!read_exact(f, b, 4)) return false;
  v = get_i32(b);
  return true;
}

// Reads `count` fixed-size records after a 4-byte count; nullopt unless the
// file holds exactly them.
std::optional<Bytes> read_record_block(InputFile& in, int64_t count, std::size_t record_bytes) {
  if (count < 0 || !holds_exactly(in.size, 4, static_cast<uint64_t>(count), record_bytes)) return std::nullopt;
  Bytes block(static_cast<std::size_t>(in.size - 4));
  if (!read_exact(in.file.get(), block.data(), block.size())) return std::nullopt;
  return block;
}

bool write_with_header(const std::string& path, const Bytes& head, const uint8_t* body, std::size_t body_size) {
  if (path.empty()) return false;
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  if (!head.empty() && std::fwrite(head.data(), 1, head.size(), f.get()) != head.size()) return false;
  if (body_size > 0 && std::fwrite(body, 1, body_size, f.get()) != body_size) return false;
  return std::fclose(f.release()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// ".bmap.dat"
//   0      int32   M, marker count
//   4+24i  12      marker name, NUL-terminated, rest 0
//  16+24i  int32   base-pair position
//  20+24i  int16   chromosome code
//  22+24i  uint8   1
//  23+24i  uint8   1
//  24+24i  2       allele-1 text, NUL-padded
//  26+24i  2       allele-2 text, NUL-padded
// ---------------------------------------------------------------------------

void encode_marker_record(Bytes& out, const MarkerRecord& rec) {
  put_fixed_text(out, rec.name, sizeof rec.name);
  put_i32(out, rec.position);
  put_i16(out, rec.chromosome);
  put_u8(out, rec.flag_a);
  put_u8(out, rec.flag_b);
  put_fixed_text(out, rec.allele1, sizeof rec.allele1);
  put_fixed_text(out, rec.allele2, sizeof rec.allele2);
}

MarkerRecord decode_marker_record(const uint8_t* p) {
  MarkerRecord rec{};
  std::memcpy(rec.name, p, sizeof rec.name);
  // Names are at most 11 characters; keep the field a terminated text even
  // for a damaged file.
  rec.name[sizeof rec.name - 1] = '\0';
  rec.position = get_i32(p + 12);
  rec.chromosome = get_i16(p + 16);
  rec.flag_a = get_u8(p + 18);
  rec.flag_b = get_u8(p + 19);
  std::memcpy(rec.allele1, p + 20, 2);
  std::memcpy(rec.allele2, p + 22, 2);
  return rec;
}

bool write_marker_records(const std::string& path, const std::vector<MarkerRecord>& recs) {
  // A name that fills all 12 bytes would be read back cut to 11.
  for (const auto& r : recs)
    if (strnlen(r.name, sizeof r.name) == sizeof r.name) return false;
  Bytes out;
  out.reserve(4 + recs.size() * kMarkerRecordBytes);
  put_i32(out, static_cast<int32_t>(recs.size()));
  for (const auto& r : recs) encode_marker_record(out, r);
  return write_file_bytes(path, out);
}

std::optional<std::vector<MarkerRecord>> read_marker_records_file(const std::string& path) {
  auto in = open_input(path);
  if (!in) return std::nullopt;
  int32_t m = 0;
  if (!read_i32_from(in->file.get(), m)) return std::nullopt;
  auto block = read_record_block(*in, m, kMarkerRecordBytes);
  if (!block) return std::nullopt;
  std::vector<MarkerRecord> recs(static_cast<std::size_t>(m));
  for (std::size_t i = 0; i < recs.size(); ++i) recs[i] = decode_marker_record(block->data() + i * kMarkerRecordBytes);
  return recs;
}

std::optional<std::vector<MarkerRecord>> read_marker_records(const RunSettings& settings) {
  return read_marker_records_file(settings.bmap);
}

// ---------------------------------------------------------------------------
// ".samples.dat"
//   0      int32   n, sample count (positive)
//   4+32i  uint8   missing-phenotype flag
//   5+32i  uint8   male flag
//   6+32i  uint8   case flag, written 0
//   7+32i  5       0
//  12+32i  f64     phenotype
//  20+32i  8       0
//  28+32i  int32   stratum, written -1
//  32+32i  4       0
// ---------------------------------------------------------------------------

void encode_sample_record(Bytes& out, const SampleRecord& rec) {
  static constexpr uint8_t zeros[8] = {};
  put_u8(out, rec.missing);
  put_u8(out, rec.male);
  put_u8(out, 0);
  put_bytes(out, zeros, 5);
  put_f64(out, rec.phenotype);
  put_bytes(out, zeros, 8);
  put_i32(out, -1);
  put_bytes(out, zeros, 4);
}

SampleRecord decode_sample_record(const uint8_t* p, int64_t own_index) {
  SampleRecord rec{};
  rec.missing = get_u8(p + 0);
  rec.male = get_u8(p + 1);
  rec.is_case = get_u8(p + 2);
  std::memcpy(rec.reserved, p + 3, sizeof rec.reserved);
  rec.phenotype = get_f64(p + 8);
  rec.source = own_index;
  rec.stratum = get_i32(p + 24);
  std::memcpy(rec.reserved2, p + 28, sizeof rec.reserved2);
  return rec;
}

bool write_sample_records(const std::string& path, const std::vector<SampleRecord>& recs) {
  Bytes out;
  out.reserve(4 + recs.size() * kSampleRecordBytes);
  put_i32(out, static_cast<int32_t>(recs.size()));
  for (const auto& r : recs) encode_sample_record(out, r);
  return write_file_bytes(path, out);
}

std::optional<std::vector<SampleRecord>> read_sample_records_file(const std::string& path) {
  auto in = open_input(path);
  if (!in) return std::nullopt;
  int32_t n = 0;
  if (!read_i32_from(in->file.get(), n) || n <= 0) return std::nullopt;
  auto block = read_record_block(*in, n, kSampleRecordBytes);
  if (!block) return std::nullopt;
  std::vector<SampleRecord> recs(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < recs.size(); ++i)
    recs[i] = decode_sample_record(block->data() + i * kSampleRecordBytes, static_cast<int64_t>(i));
  return recs;
}

std::optional<std::vector<SampleRecord>> read_sample_records(const RunSettings& settings) {
  return read_sample_records_file(settings.samples);
}

int set_case_flags(std::vector<SampleRecord>& samples) {
  if (samples.empty()) return 0;
  for (auto& s : samples) s.is_case = (s.phenotype == 2.0 && s.missing == 0) ? 1 : 0;
  return 1;
}

// ---------------------------------------------------------------------------
// ".rseed.dat"
//   0    int32   count (at least 1)
//   4+4r uint32  seed of rank r
// ---------------------------------------------------------------------------

bool write_random_seeds(const std::string& path, const std::vector<uint32_t>& seeds) {
  Bytes out;
  out.reserve(4 + 4 * seeds.size());
  put_i32(out, static_cast<int32_t>(seeds.size()));
  for (uint32_t s : seeds) put_u32(out, s);
  return write_file_bytes(path, out);
}

std::optional<std::vector<uint32_t>> read_random_seeds_file(const std::string& path) {
  auto in = open_input(path);
  if (!in) return std::nullopt;
  int32_t n = 0;
  if (!read_i32_from(in->file.get(), n) || n < 1) return std::nullopt;
  auto block = read_record_block(*in, n, 4);
  if (!block) return std::nullopt;
  std::vector<uint32_t> seeds(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < seeds.size(); ++i) seeds[i] = get_u32(block->data() + 4 * i);
  return seeds;
}

std::optional<std::vector<uint32_t>> read_random_seeds(const RunSettings& settings) {
  return read_random_seeds_file(whole_run_name(settings.rdir, settings.id, ".rseed.dat"));
}

// ---------------------------------------------------------------------------
// Packed genotype file (".iped.dat", ".sped.dat")
//   0   int32  R, rows
//   4   int32  K, genotypes per row
//   8   int32  B = ((2K + 31) >> 5) * 4, bytes per row
//  12   R * B  rows of little-endian 32-bit words, 16 genotypes a word
// ---------------------------------------------------------------------------

PackedGenotypeMatrix make_packed_matrix(int32_t rows, int32_t inner) {
  PackedGenotypeMatrix m;
  m.rows = rows > 0 ? rows : 0;
  m.inner = inner > 0 ? inner : 0;
  m.row_bytes = packed_row_bytes(m.inner);
  m.data.assign(static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.row_bytes), 0);
  return m;
}

bool write_packed_genotype_file(const std::string& path, const PackedGenotypeMatrix& m) {
  if (m.rows < 0 || m.inner < 0 || m.row_bytes != packed_row_bytes(m.inner)) return false;
  const uint64_t body = static_cast<uint64_t>(m.rows) * static_cast<uint64_t>(m.row_bytes);
  if (m.data.size() != body) return false;
  Bytes head;
  put_i32(head, m.rows);
  put_i32(head, m.inner);
  put_i32(head, m.row_bytes);
  return write_with_header(path, head, m.data.data(), m.data.size());
}

std::optional<PackedGenotypeMatrix> read_packed_genotype_file(const std::string& path) {
  auto in = open_input(path);
  if (!in) return std::nullopt;
  uint8_t head[12];
  if (!read_exact(in->file.get(), head, sizeof head)) return std::nullopt;
  PackedGenotypeMatrix m;
  m.rows = get_i32(head);
  m.inner = get_i32(head + 4);
  m.row_bytes = get_i32(head + 8);
  // A row width that does not match K would let genotype indices run past
  // their row.
  if (m.rows < 0 || m.inner < 0 || m.row_bytes != packed_row_bytes(m.inner)) return std::nullopt;
  if (!holds_exactly(in->size, sizeof head, static_cast<uint64_t>(m.rows), static_cast<uint64_t>(m.row_bytes))) {
    return std::nullopt;
  }
  m.data.resize(static_cast<std::size_t>(in->size - sizeof head));
  if (!read_exact(in->file.get(), m.data.data(), m.data.size())) return std::nullopt;
  // The bits after the last genotype are written 0: others mean the file
  // was written for more genotypes per row than its header says.
  const int64_t used_bits = 2 * static_cast<int64_t>(m.inner);
  const int64_t first_pad_byte = used_bits / 8;
  const auto partial_mask = static_cast<uint8_t>(0xFFu << (used_bits % 8));
  for (int64_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.row(r);
    if (used_bits % 8 != 0 && (row[first_pad_byte] & partial_mask) != 0) return std::nullopt;
    for (int64_t b = first_pad_byte + (used_bits % 8 != 0 ? 1 : 0); b < m.row_bytes; ++b)
      if (row[b] != 0) return std::nullopt;
  }
  return m;
}

std::optional<PackedGenotypeMatrix> read_sped_file(const RunSettings& settings) {
  return read_packed_genotype_file(settings.sped);
}

}  // namespace gwas::common
