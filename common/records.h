#pragma once
// Work-file records shared between programs: the two-bit genotype code, the
// marker map ".bmap.dat", the sample records ".samples.dat", the seed file
// ".rseed.dat" and the packed genotype files ".iped.dat" / ".sped.dat".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/settings.h"

namespace gwas::common {

// Genotype code, (first, second) bits: (0,0) two copies of allele 1,
// (0,1) heterozygous, (1,1) two copies of allele 2, (1,0) missing.
// Packed, the value of the 2-bit field is first | second << 1.
inline constexpr uint8_t kPackedHom1 = 0;     // (0,0)
inline constexpr uint8_t kPackedMissing = 1;  // (1,0)
inline constexpr uint8_t kPackedHet = 2;      // (0,1)
inline constexpr uint8_t kPackedHom2 = 3;     // (1,1)

inline constexpr uint8_t pack_genotype_bits(uint8_t first, uint8_t second) {
  return static_cast<uint8_t>((first & 1u) | ((second & 1u) << 1));
}
// Allele-1 count of a packed value: 2, 1, 0, or -1 for missing.
inline constexpr int allele1_count(uint8_t packed) {
  return packed == kPackedHom1 ? 2 : packed == kPackedHet ? 1 : packed == kPackedHom2 ? 0 : -1;
}

// ".bmap.dat": int32 M, then M records of 24 bytes:
//   0  12 bytes  marker name, NUL-terminated (at most 11 characters), rest 0
//  12  int32     base-pair position
//  16  int16     chromosome code
//  18  uint8     1
//  19  uint8     1
//  20  2 bytes   allele-1 text (NUL-terminated when shorter than 2)
//  22  2 bytes   allele-2 text
struct MarkerRecord {
  char name[12];
  int32_t position;
  int16_t chromosome;
  uint8_t flag_a;  // always 1
  uint8_t flag_b;  // always 1
  char allele1[2];
  char allele2[2];
};
static_assert(sizeof(MarkerRecord) == 24);
inline constexpr std::size_t kMarkerRecordBytes = 24;

void encode_marker_record(Bytes& out, const MarkerRecord& rec);
MarkerRecord decode_marker_record(const uint8_t* p);
[[nodiscard]] bool write_marker_records(const std::string& path, const std::vector<MarkerRecord>& recs);
// Reads the file named by settings.bmap; an empty vector for M = 0. Every
// reader below refuses a file that is not exactly as long as its counts say.
std::optional<std::vector<MarkerRecord>> read_marker_records(const RunSettings& settings);
std::optional<std::vector<MarkerRecord>> read_marker_records_file(const std::string& path);

// ".samples.dat": int32 n, then n records of 32 bytes:
//   0  uint8    missing-phenotype flag (1: excluded from tests)
//   1  uint8    male flag
//   2  uint8    case flag, written 0
//   3  5 bytes  0
//   8  f64      phenotype
//  16  8 bytes  0 (in memory: index of the phenotype source)
//  24  int32    stratum, written -1
//  28  4 bytes  0
struct SampleRecord {
  uint8_t missing;
  uint8_t male;
  uint8_t is_case;
  uint8_t reserved[5];
  double phenotype;
  // Index of the record whose missing flag, case flag, phenotype and
  // stratum this sample uses: itself after reading, its donor while
  // permuting. Genotype and sex always stay with the sample.
  int64_t source;
  int32_t stratum;
  uint8_t reserved2[4];
};
static_assert(sizeof(SampleRecord) == 32);
inline constexpr std::size_t kSampleRecordBytes = 32;

void encode_sample_record(Bytes& out, const SampleRecord& rec);
SampleRecord decode_sample_record(const uint8_t* p, int64_t own_index);
[[nodiscard]] bool write_sample_records(const std::string& path, const std::vector<SampleRecord>& recs);
// Reads settings.samples; nullopt unless the count is positive and every
// record is present. Each record's source is its own index.
std::optional<std::vector<SampleRecord>> read_sample_records(const RunSettings& settings);
std::optional<std::vector<SampleRecord>> read_sample_records_file(const std::string& path);
// Case flag := phenotype == 2.0 exactly and not missing; 0 for no records.
int set_case_flags(std::vector<SampleRecord>& samples);

// ".rseed.dat": int32 count, then count uint32 seeds, seed r for rank r.
[[nodiscard]] bool write_random_seeds(const std::string& path, const std::vector<uint32_t>& seeds);
// Reads rdir + id + ".rseed.dat"; nullopt when absent, count < 1 or the
// seeds are not exactly count.
std::optional<std::vector<uint32_t>> read_random_seeds(const RunSettings& settings);
std::optional<std::vector<uint32_t>> read_random_seeds_file(const std::string& path);

// Packed genotype file (".iped.dat" rows are persons, ".sped.dat" rows are
// markers):
//   0  int32  R, rows
//   4  int32  K, genotypes per row
//   8  int32  B = ((2K + 31) >> 5) * 4, bytes per row
//  12  R * B  rows; genotype k of a row sits in little-endian 32-bit word
//             k / 16 at bits 2(k % 16) (first) and 2(k % 16) + 1 (second);
//             bits after the last genotype are 0.
struct PackedGenotypeMatrix {
  int32_t rows = 0;
  int32_t inner = 0;
  int32_t row_bytes = 0;
  std::vector<uint8_t> data;  // rows * row_bytes

  const uint8_t* row(int64_t r) const { return data.data() + r * static_cast<int64_t>(row_bytes); }
  uint8_t* row(int64_t r) { return data.data() + r * static_cast<int64_t>(row_bytes); }
};

inline constexpr int32_t packed_row_bytes(int32_t inner) {
  return static_cast<int32_t>(((2 * static_cast<int64_t>(inner) + 31) >> 5) * 4);
}
// Packed 2-bit value of genotype k in a row.
inline uint8_t get_packed_genotype(const uint8_t* row, int64_t k) {
  return static_cast<uint8_t>((row[k >> 2] >> (2 * (k & 3))) & 3u);
}
inline void set_packed_genotype(uint8_t* row, int64_t k, uint8_t packed) {
  const int shift = static_cast<int>(2 * (k & 3));
  row[k >> 2] = static_cast<uint8_t>((row[k >> 2] & ~(3u << shift)) | ((packed & 3u) << shift));
}
// A zeroed matrix of the given shape.
PackedGenotypeMatrix make_packed_matrix(int32_t rows, int32_t inner);

[[nodiscard]] bool write_packed_genotype_file(const std::string& path, const PackedGenotypeMatrix& m);
// Reads a packed file; its size must be exactly the header and R rows of B,
// and the padding bits after genotype K - 1 of every row 0.
std::optional<PackedGenotypeMatrix> read_packed_genotype_file(const std::string& path);
// Reads settings.sped.
std::optional<PackedGenotypeMatrix> read_sped_file(const RunSettings& settings);

}  // namespace gwas::common
