/*
 * Converts numbers to little-endian bytes and back on a machine of any byte order, and moves whole
 * files between disk and a byte vector. The put functions append to the caller's vector; the get
 * functions do no length check, so ByteReader tests the remaining length before calling them and
 * advancing. Two further checks compare a file's length with its counts and look for repeats in
 * table rows.
 */
#include "common/binary_io.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "common/text_io.h"

namespace gwas::common {

namespace {

// Shifting an unsigned value emits its lowest byte first: 0x0102 as uint16_t appends 02 01. Signed
// callers cast first, so an int16_t of -2 goes out as FE FF.
template <typename U>
void put_le(Bytes& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename U>
U get_le(const uint8_t* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | (static_cast<U>(p[i]) << (8 * i)));
  return v;
}


}  // namespace

void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }
void put_i16(Bytes& out, int16_t v) { put_le<uint16_t>(out, static_cast<uint16_t>(v)); }
void put_i32(Bytes& out, int32_t v) { put_le<uint32_t>(out, static_cast<uint32_t>(v)); }
void put_u32(Bytes& out, uint32_t v) { put_le<uint32_t>(out, v); }
void put_i64(Bytes& out, int64_t v) { put_le<uint64_t>(out, static_cast<uint64_t>(v)); }
void put_f64(Bytes& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_le<uint64_t>(out, bits);
}

void put_fixed_text(Bytes& out, const char* text, std::size_t width) {
  // strnlen stops at width, so width - n cannot wrap, and a text that fills the field gets no
  // closing zero. "rs1" at width 5 gives 3 characters and 2 zeros; a null text gives zeros only.
  std::size_t n = text != nullptr ? strnlen(text, width) : 0;
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + n);
  out.insert(out.end(), width - n, 0);
}

void put_bytes(Bytes& out, const void* data, std::size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

uint8_t get_u8(const uint8_t* p) { return p[0]; }
int16_t get_i16(const uint8_t* p) { return static_cast<int16_t>(get_le<uint16_t>(p)); }
int32_t get_i32(const uint8_t* p) { return static_cast<int32_t>(get_le<uint32_t>(p)); }
uint32_t get_u32(const uint8_t* p) { return get_le<uint32_t>(p); }
int64_t get_i64(const uint8_t* p) { return static_cast<int64_t>(get_le<uint64_t>(p)); }
double get_f64(const uint8_t* p) {
  uint64_t bits = get_le<uint64_t>(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Each reader tests the length before it touches v or pos, so a refused read changes neither. This
// also keeps pos from passing size, where the unsigned subtraction in remaining() would wrap.
bool ByteReader::read_u8(uint8_t& v) {
  if (remaining() < 1) return false;
  v = get_u8(data + pos);
  pos += 1;
  return true;
}
bool ByteReader::read_i16(int16_t& v) {
  if (remaining() < 2) return false;
  v = get_i16(data + pos);
  pos += 2;
  return true;
}
bool ByteReader::read_i32(int32_t& v) {
  if (remaining() < 4) return false;
  v = get_i32(data + pos);
  pos += 4;
  return true;
}
bool ByteReader::read_u32(uint32_t& v) {
  if (remaining() < 4) return false;
  v = get_u32(data + pos);
  pos += 4;
  return true;
}
bool ByteReader::read_i64(int64_t& v) {
  if (remaining() < 8) return false;
  v = get_i64(data + pos);
  pos += 8;
  return true;
}
bool ByteReader::read_f64(double& v) {
  if (remaining() < 8) return false;
  v = get_f64(data + pos);
  pos += 8;
  return true;
}
bool ByteReader::read_bytes(void* dst, std::size_t n) {
  if (remaining() < n) return false;
  if (n > 0) std::memcpy(dst, data + pos, n);
  pos += n;
  return true;
}
bool ByteReader::skip(std::size_t n) {
  if (remaining() < n) return false;
  pos += n;
  return true;
}

bool read_file_bytes(const std::string& path, Bytes& out) {
  out.clear();
  if (path.empty()) return false;
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  struct stat st {};
  if (::fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.resize(static_cast<std::size_t>(st.st_size));
  // A file that shrank after fstat gives a short read and fails; an empty regular file succeeds
  // with out empty.
  if (!out.empty() && std::fread(out.data(), 1, out.size(), f.get()) != out.size()) {
    out.clear();
    return false;
  }
  // A file that grew while it was read is read whole all the same.
  uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  if (std::ferror(f.get())) {
    out.clear();
    return false;
  }
  return true;
}

bool write_file_bytes(const std::string& path, const void* data, std::size_t n) {
  if (path.empty()) return false;
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  if (n > 0 && std::fwrite(data, 1, n, f.get()) != n) return false;
  // fclose flushes the last buffered bytes, so a full disk may show only here. release() keeps the
  // handle from being closed twice.
  return std::fclose(f.release()) == 0;
}

bool write_file_bytes(const std::string& path, const Bytes& data) {
  return write_file_bytes(path, data.data(), data.size());
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool holds_exactly(uint64_t size, uint64_t head, uint64_t count, uint64_t record_bytes) {
  if (size < head) return false;
  if (record_bytes == 0) return size == head;
  // Dividing the body avoids count * record_bytes, which could wrap for a corrupt count. Size 116,
  // head 16 and 4-byte records leave 100 bytes, so only count 25 passes.
  const uint64_t body = size - head;
  return body % record_bytes == 0 && body / record_bytes == count;
}

bool rows_are_permutations(const int32_t* entries, uint64_t rows, int32_t columns) {
  if (columns < 0) return false;
  // Stamping with k + 1 spares clearing seen between rows. With 3 columns, row 0 {2,0,1} stamps
  // every donor 1; row 1 {1,1,0} stamps donor 1 with 2, meets that 2 again and fails.
  std::vector<uint64_t> seen(static_cast<std::size_t>(columns), 0);
  for (uint64_t k = 0; k < rows; ++k) {
    const int32_t* row = entries + k * static_cast<uint64_t>(columns);
    for (int32_t j = 0; j < columns; ++j) {
      const int32_t v = row[j];
      // seen[v] holds the last row (1-based) that used donor v.
      if (v < 0 || v >= columns || seen[static_cast<std::size_t>(v)] == k + 1) return false;
      seen[static_cast<std::size_t>(v)] = k + 1;
    }
  }
  return true;
}

}  // namespace gwas::common
