#pragma once
// Little-endian byte helpers used by every binary work file. Records are
// always written field by field, never as a struct with its padding.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace gwas::common {

using Bytes = std::vector<uint8_t>;

void put_u8(Bytes& out, uint8_t v);
void put_i16(Bytes& out, int16_t v);
void put_i32(Bytes& out, int32_t v);
void put_u32(Bytes& out, uint32_t v);
void put_i64(Bytes& out, int64_t v);
void put_f64(Bytes& out, double v);
// Appends exactly width bytes: the text, then zeros (the text must fit).
void put_fixed_text(Bytes& out, const char* text, std::size_t width);
void put_bytes(Bytes& out, const void* data, std::size_t n);

uint8_t get_u8(const uint8_t* p);
int16_t get_i16(const uint8_t* p);
int32_t get_i32(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
int64_t get_i64(const uint8_t* p);
double get_f64(const uint8_t* p);

// The same encodings in place, for records packed into a reused buffer
// (one store or load each on a little-endian machine).
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_f64(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  store_u64(p, bits);
}
// The loads say it outright: in a vectorised loop the compiler may
// assemble the bytes one by one instead.
template <class T>
inline T load_little_endian(const uint8_t* p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  }
  return v;
}
inline uint32_t load_u32(const uint8_t* p) { return load_little_endian<uint32_t>(p); }
inline uint64_t load_u64(const uint8_t* p) { return load_little_endian<uint64_t>(p); }
inline double load_f64(const uint8_t* p) {
  const uint64_t bits = load_u64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Sequential reader over a byte range that refuses to read past the end.
struct ByteReader {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  std::size_t remaining() const { return size - pos; }
  [[nodiscard]] bool read_u8(uint8_t& v);
  [[nodiscard]] bool read_i16(int16_t& v);
  [[nodiscard]] bool read_i32(int32_t& v);
  [[nodiscard]] bool read_u32(uint32_t& v);
  [[nodiscard]] bool read_i64(int64_t& v);
  [[nodiscard]] bool read_f64(double& v);
  [[nodiscard]] bool read_bytes(void* dst, std::size_t n);
  [[nodiscard]] bool skip(std::size_t n);
};

// Whole-file helpers. read_file_bytes fails on a missing or unreadable file.
[[nodiscard]] bool read_file_bytes(const std::string& path, Bytes& out);
[[nodiscard]] bool write_file_bytes(const std::string& path, const Bytes& data);
[[nodiscard]] bool write_file_bytes(const std::string& path, const void* data, std::size_t n);
std::optional<uint64_t> file_size(const std::string& path);

// A work file is exactly as long as its header says: `head` bytes, then
// `count` records of `record_bytes`. A longer file is as wrong as a shorter
// one (inserted bytes would shift every later record).
bool holds_exactly(uint64_t size, uint64_t head, uint64_t count, uint64_t record_bytes);

// True when every row of `columns` entries is a permutation of 0..columns-1
// (a permutation table whose row repeats a donor would silently give one
// person's phenotype twice).
bool rows_are_permutations(const int32_t* entries, uint64_t rows, int32_t columns);

}  // namespace gwas::common
