/*
 * Pins the byte layout and bounds rules of the binary helpers against literal bytes. The put
 * functions append to one buffer, which the get functions then read back at offsets fixed by the
 * order of the puts. A cursor reader is run to its end, and small files go to disk and back.
 */
#include "common/binary_io.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/test_support.h"

namespace gc = gwas::common;

TEST(BinaryIo, WritesLittleEndianFieldsByteForByte) {
  gc::Bytes out;
  gc::put_u8(out, 0xAB);
  gc::put_i16(out, -2);
  gc::put_i32(out, 0x01020304);
  gc::put_u32(out, 0xFFFFFFFEu);
  gc::put_i64(out, -3);
  gc::put_f64(out, 1.0);
  gc::put_fixed_text(out, "ab", 4);
  const gc::Bytes expected = {0xAB, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF,
                              0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // i64 -3
                              0,    0,    0,    0,    0,    0,    0xF0, 0x3F,  // f64 1.0
                              'a',  'b',  0,    0};
  EXPECT_EQ(out, expected);

  // Offsets are running sums of the widths 1, 2, 4, 4 and 8, so reordering the puts above moves
  // them all.
  EXPECT_EQ(gc::get_u8(out.data()), 0xAB);
  EXPECT_EQ(gc::get_i16(out.data() + 1), -2);
  EXPECT_EQ(gc::get_i32(out.data() + 3), 0x01020304);
  EXPECT_EQ(gc::get_u32(out.data() + 7), 0xFFFFFFFEu);
  EXPECT_EQ(gc::get_i64(out.data() + 11), -3);
  EXPECT_EQ(gc::get_f64(out.data() + 19), 1.0);
}

TEST(BinaryIo, ReaderRefusesToReadPastTheEnd) {
  const gc::Bytes data = {1, 0, 0, 0, 2, 0};
  gc::ByteReader r{data.data(), data.size(), 0};
  int32_t v = 0;
  ASSERT_TRUE(r.read_i32(v));
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(r.read_i32(v));  // two bytes left
  // A refused read leaves the cursor at 4 of 6 bytes. That is why the i16 below still reads 2
  // after the i32, f64 and skip(3) have failed.
  EXPECT_EQ(r.pos, 4u);
  double d;
  EXPECT_FALSE(r.read_f64(d));
  EXPECT_FALSE(r.skip(3));
  int16_t s = 0;
  EXPECT_TRUE(r.read_i16(s));
  EXPECT_EQ(s, 2);
  uint8_t b;
  EXPECT_FALSE(r.read_u8(b));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(BinaryIo, WholeFileHelpers) {
  gwas::testing::TempDir dir;
  const gc::Bytes data = {9, 8, 7};
  ASSERT_TRUE(gc::write_file_bytes(dir.file("f"), data));
  gc::Bytes back;
  ASSERT_TRUE(gc::read_file_bytes(dir.file("f"), back));
  EXPECT_EQ(back, data);
  EXPECT_EQ(gc::file_size(dir.file("f")), 3u);
  EXPECT_FALSE(gc::read_file_bytes(dir.file("absent"), back));
  EXPECT_FALSE(gc::file_size(dir.file("absent")).has_value());
  EXPECT_FALSE(gc::write_file_bytes(dir.file("no/such/dir"), data));
}
