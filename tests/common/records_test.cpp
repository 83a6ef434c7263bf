/*
 * Pins the binary formats of marker, sample, seed and packed genotype files. Records are written,
 * their raw bytes compared with a hand-built expectation, and the file read back, partly through
 * paths held in RunSettings. Each format opens with little-endian 32-bit header values, which the
 * readers must check against the real file size. A change that fails the byte comparisons here
 * would also make existing files unreadable or misread.
 */
#include "common/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/test_support.h"

namespace gc = gwas::common;
using gwas::testing::read_bytes;
using gwas::testing::TempDir;
using gwas::testing::write_bytes;

namespace {

// Starting from a zeroed record keeps the unused bytes of each text field at zero, which the byte
// comparison depends on. Alleles are copied without a terminator, so a two-character allele fills
// its field completely.
gc::MarkerRecord marker(const char* name, int32_t pos, int16_t chr, const char* a1, const char* a2) {
  gc::MarkerRecord m{};
  std::memcpy(m.name, name, strnlen(name, sizeof m.name));
  m.position = pos;
  m.chromosome = chr;
  m.flag_a = 1;
  m.flag_b = 1;
  std::memcpy(m.allele1, a1, std::min<std::size_t>(2, std::strlen(a1)));
  std::memcpy(m.allele2, a2, std::min<std::size_t>(2, std::strlen(a2)));
  return m;
}

// Shifts give the same bytes on any host. Going through uint32_t makes negative values well
// defined: -1 becomes four 0xFF bytes.
std::vector<uint8_t> le32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Records, MarkerMapBytes) {
  TempDir dir;
  const std::vector<gc::MarkerRecord> recs = {marker("rs123", 0x01020304, 23, "A", "GT"),
                                              marker("abcdefghijk", -1, 0, "0", "0")};
  ASSERT_TRUE(gc::write_marker_records(dir.file("m.bmap.dat"), recs));
  // A stored marker takes 24 bytes: 12 for the name, 4 for the position, 2 for the chromosome, 1
  // for each flag and 2 for each allele. The position 0x01020304 therefore appears as 04 03 02 01.
  const std::vector<uint8_t> expected = cat({
      le32(2),
      {'r', 's', '1', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 23, 0, 1, 1, 'A', 0, 'G', 'T'},
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 1, '0', 0, '0', 0},
  });
  EXPECT_EQ(read_bytes(dir.file("m.bmap.dat")), expected);

  gc::RunSettings s{};
  ASSERT_TRUE(gc::set_text_field(s.bmap, dir.file("m.bmap.dat")));
  auto back = gc::read_marker_records(s);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_STREQ((*back)[0].name, "rs123");
  EXPECT_EQ((*back)[0].position, 0x01020304);
  EXPECT_EQ((*back)[0].chromosome, 23);
  // Compared by length because "GT" leaves no room for a terminator; a string comparison would
  // read past the field.
  EXPECT_EQ(std::memcmp((*back)[0].allele2, "GT", 2), 0);
  EXPECT_STREQ((*back)[1].name, "abcdefghijk");
  EXPECT_EQ((*back)[1].position, -1);

  // A name without room for its terminator is refused, not cut.
  gc::MarkerRecord full = recs[0];
  std::memcpy(full.name, "abcdefghijkl", 12);
  EXPECT_FALSE(gc::write_marker_records(dir.file("full.bmap.dat"), {full}));
}

TEST(Records, SampleRecordBytes) {
  TempDir dir;
  gc::SampleRecord a{};
  a.missing = 1;
  a.male = 1;
  a.is_case = 1;  // in memory only
  a.phenotype = 2.0;
  a.source = 7;     // in memory only
  a.stratum = 4;    // set by the strata reader, never stored
  gc::SampleRecord b{};
  b.phenotype = -9.0;
  ASSERT_TRUE(gc::write_sample_records(dir.file("s.samples.dat"), {a, b}));
  // A stored sample takes 32 bytes, with the phenotype as a little-endian double at offset 8: 2.0
  // ends in 0x40 and -9.0 in 0x22 0xC0. Bytes 24 to 27 hold -1 even though the first record's
  // stratum is 4.
  const std::vector<uint8_t> expected = cat({
      le32(2),
      {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
  });
  EXPECT_EQ(read_bytes(dir.file("s.samples.dat")), expected);

  auto back = gc::read_sample_records_file(dir.file("s.samples.dat"));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].missing, 1);
  EXPECT_EQ((*back)[0].male, 1);
  // The flag does not survive the file, so code that needs it after reading has to derive it
  // again, as set_case_flags does from phenotype and missing.
  EXPECT_EQ((*back)[0].is_case, 0);
  EXPECT_EQ((*back)[0].phenotype, 2.0);
  EXPECT_EQ((*back)[0].stratum, -1);
  // The source is the record's index in the file, 0 and then 1, not the 7 held before writing.
  EXPECT_EQ((*back)[0].source, 0);
  EXPECT_EQ((*back)[1].source, 1);
  EXPECT_EQ((*back)[1].phenotype, -9.0);
}

TEST(Records, CaseFlags) {
  std::vector<gc::SampleRecord> s(4);
  s[0].phenotype = 2.0;
  s[1].phenotype = 2.0;
  s[1].missing = 1;
  s[2].phenotype = 1.0;
  // The match with 2.0 is exact, without tolerance, so this sample is not a case.
  s[3].phenotype = 2.0000001;
  // A flag left from earlier must be cleared, so it is not enough to set the flag on cases.
  s[2].is_case = 1;
  EXPECT_EQ(gc::set_case_flags(s), 1);
  EXPECT_EQ(s[0].is_case, 1);
  EXPECT_EQ(s[1].is_case, 0);
  EXPECT_EQ(s[2].is_case, 0);
  EXPECT_EQ(s[3].is_case, 0);
  std::vector<gc::SampleRecord> none;
  EXPECT_EQ(gc::set_case_flags(none), 0);
}

TEST(Records, SeedFile) {
  TempDir dir;
  gc::RunSettings s{};
  // read_random_seeds gets no path of its own; rdir and id together must lead it to the
  // r1.rseed.dat written below.
  ASSERT_TRUE(gc::set_text_field(s.rdir, dir.path));
  ASSERT_TRUE(gc::set_text_field(s.id, "r1"));
  ASSERT_TRUE(gc::write_random_seeds(dir.file("r1.rseed.dat"), {1u, 0xDEADBEEFu}));
  EXPECT_EQ(read_bytes(dir.file("r1.rseed.dat")),
            (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}));
  auto seeds = gc::read_random_seeds(s);
  ASSERT_TRUE(seeds.has_value());
  EXPECT_EQ(*seeds, (std::vector<uint32_t>{1u, 0xDEADBEEFu}));
}

// A genotype takes two bits and rows are padded to whole 32-bit words. Sixteen genotypes fill one
// word of 4 bytes, and the seventeenth opens a second, giving 8.
TEST(Records, PackedLayout) {
  EXPECT_EQ(gc::packed_row_bytes(0), 0);
  EXPECT_EQ(gc::packed_row_bytes(1), 4);
  EXPECT_EQ(gc::packed_row_bytes(16), 4);
  EXPECT_EQ(gc::packed_row_bytes(17), 8);
  EXPECT_EQ(gc::packed_row_bytes(32), 8);
  EXPECT_EQ(gc::packed_row_bytes(33), 12);

  // The packed value is first | second << 1.
  EXPECT_EQ(gc::pack_genotype_bits(0, 0), gc::kPackedHom1);
  EXPECT_EQ(gc::pack_genotype_bits(1, 0), gc::kPackedMissing);
  EXPECT_EQ(gc::pack_genotype_bits(0, 1), gc::kPackedHet);
  EXPECT_EQ(gc::pack_genotype_bits(1, 1), gc::kPackedHom2);
  EXPECT_EQ(gc::allele1_count(gc::kPackedHom1), 2);
  EXPECT_EQ(gc::allele1_count(gc::kPackedHet), 1);
  EXPECT_EQ(gc::allele1_count(gc::kPackedHom2), 0);
  // Missing gives -1 rather than a count, so callers must test for it before summing.
  EXPECT_EQ(gc::allele1_count(gc::kPackedMissing), -1);

  TempDir dir;
  gc::PackedGenotypeMatrix m = gc::make_packed_matrix(2, 17);
  ASSERT_EQ(m.row_bytes, 8);
  ASSERT_EQ(m.data.size(), 16u);
  gc::set_packed_genotype(m.row(0), 0, gc::kPackedHom2);      // word 0 bits 0,1
  gc::set_packed_genotype(m.row(0), 15, gc::kPackedMissing);  // word 0 bit 30
  gc::set_packed_genotype(m.row(0), 16, gc::kPackedHet);      // word 1 bit 1
  gc::set_packed_genotype(m.row(1), 5, gc::kPackedHet);       // word 0 bit 11
  // Setting must clear both old bits first. Merely OR-ing 1 over the earlier 2 would leave 3, and
  // the byte below would be 0x0C instead of 0x04.
  gc::set_packed_genotype(m.row(1), 5, gc::kPackedMissing);   // replaced: bit 10
  ASSERT_TRUE(gc::write_packed_genotype_file(dir.file("p.sped.dat"), m));
  // Genotype i sits at bit 2 * (i % 16) of word i / 16. In row 0, value 3 at index 0 gives 0x03,
  // value 1 at index 15 sets bit 30 and gives 0x40 in the fourth byte, and value 2 at index 16
  // gives 0x02 in the second word.
  const std::vector<uint8_t> expected = cat({
      le32(2), le32(17), le32(8),
      {0x03, 0x00, 0x00, 0x40, 0x02, 0x00, 0x00, 0x00},
      {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  });
  EXPECT_EQ(read_bytes(dir.file("p.sped.dat")), expected);

  gc::RunSettings s{};
  ASSERT_TRUE(gc::set_text_field(s.sped, dir.file("p.sped.dat")));
  auto back = gc::read_sped_file(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rows, 2);
  EXPECT_EQ(back->inner, 17);
  EXPECT_EQ(back->row_bytes, 8);
  EXPECT_EQ(back->data, m.data);
  EXPECT_EQ(gc::get_packed_genotype(back->row(0), 16), gc::kPackedHet);
  EXPECT_EQ(gc::get_packed_genotype(back->row(0), 15), gc::kPackedMissing);
  EXPECT_EQ(gc::get_packed_genotype(back->row(1), 5), gc::kPackedMissing);
  // An untouched genotype reads as kPackedHom1, because that code is zero. A new matrix is
  // therefore not filled with missing values.
  EXPECT_EQ(gc::get_packed_genotype(back->row(1), 4), gc::kPackedHom1);

  const gc::PackedGenotypeMatrix k16 = gc::make_packed_matrix(1, 16);
  EXPECT_EQ(k16.row_bytes, 4);
}

// Every reader refuses a file that cannot hold what its header promises,
// before allocating for it.
TEST(Records, ShortOrDamagedFilesAreRefused) {
  TempDir dir;
  // These sizes match one stored marker and one stored sample, so the cases below differ from
  // valid files only in what their names say.
  const std::vector<uint8_t> marker_bytes(24, 0);
  const std::vector<uint8_t> sample_bytes(32, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case bmaps[] = {
      {"empty", {}},
      {"short count", {1, 0}},
      {"count 2, one record", cat({le32(2), marker_bytes})},
      {"negative count", cat({le32(-1), marker_bytes})},
      {"huge count", cat({le32(0x7FFFFFFF), marker_bytes})},
  };
  for (const auto& c : bmaps) {
    write_bytes(dir.file("m"), c.bytes);
    EXPECT_FALSE(gc::read_marker_records_file(dir.file("m")).has_value()) << c.what;
  }
  // A count of 0 is refused for samples and for seeds, whereas a marker map may be empty.
  const Case samples[] = {
      {"empty", {}},
      {"count 3, two records", cat({le32(3), sample_bytes, sample_bytes})},
      {"count 0", le32(0)},
      {"negative count", cat({le32(-2), sample_bytes})},
      {"huge count", cat({le32(0x40000000), sample_bytes})},
  };
  for (const auto& c : samples) {
    write_bytes(dir.file("s"), c.bytes);
    EXPECT_FALSE(gc::read_sample_records_file(dir.file("s")).has_value()) << c.what;
  }
  const Case seeds[] = {
      {"empty", {}},
      {"count 0", le32(0)},
      {"count 3, two seeds", cat({le32(3), le32(1), le32(2)})},
      {"huge count", cat({le32(0x7FFFFFFF), le32(1)})},
  };
  for (const auto& c : seeds) {
    write_bytes(dir.file("r"), c.bytes);
    EXPECT_FALSE(gc::read_random_seeds_file(dir.file("r")).has_value()) << c.what;
  }
  // The row size in the header must agree with K: 17 genotypes need 8 bytes, so 4 is refused. The
  // huge case has a matching row size, so its only fault is the total, about 2^60 bytes, which
  // does not fit 32-bit arithmetic.
  const Case packed[] = {
      {"short header", cat({le32(1), le32(16)})},
      {"short rows", cat({le32(2), le32(16), le32(4), le32(0)})},
      {"row bytes not matching K", cat({le32(1), le32(17), le32(4), le32(0)})},
      {"negative rows", cat({le32(-1), le32(16), le32(4), le32(0)})},
      {"huge rows", cat({le32(0x7FFFFFFF), le32(0x7FFFFFF0), le32(0x7FFFFFF0 / 4), le32(0)})},
  };
  for (const auto& c : packed) {
    write_bytes(dir.file("p"), c.bytes);
    EXPECT_FALSE(gc::read_packed_genotype_file(dir.file("p")).has_value()) << c.what;
  }
  EXPECT_FALSE(gc::read_marker_records_file(dir.file("absent")).has_value());
  EXPECT_FALSE(gc::read_marker_records_file("").has_value());
  // Zeroed settings hold empty paths, and the readers must report that as a failure.
  gc::RunSettings empty{};
  EXPECT_FALSE(gc::read_sample_records(empty).has_value());
  EXPECT_FALSE(gc::read_sped_file(empty).has_value());
}

TEST(Records, EmptyMarkerMapIsAnEmptyArray) {
  TempDir dir;
  write_bytes(dir.file("m"), le32(0));
  auto recs = gc::read_marker_records_file(dir.file("m"));
  // The optional holds a value although the array is empty, which lets callers tell an empty map
  // from a refused file.
  ASSERT_TRUE(recs.has_value());
  EXPECT_TRUE(recs->empty());
}
