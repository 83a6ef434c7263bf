/*
 * Checks the line reader on one file holding a CRLF line, a 100000-character line, an empty line
 * and an unterminated last line, and checks the layout of the ctime text.
 */
#include "common/text_io.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/test_support.h"

namespace gc = gwas::common;

TEST(TextIo, ReadsWholeLinesOfAnyLength) {
  gwas::testing::TempDir dir;
  const std::string long_line(100000, 'q');
  gwas::testing::write_text(dir.file("t"), "a\r\n" + long_line + "\n\nlast");
  for (bool keep : {false, true}) {
    std::FILE* f = std::fopen(dir.file("t").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string line;
    ASSERT_TRUE(gc::read_line(f, line, keep));
    EXPECT_EQ(line, keep ? "a\r\n" : "a");
    ASSERT_TRUE(gc::read_line(f, line, keep));
    EXPECT_EQ(line, keep ? long_line + "\n" : long_line);
    ASSERT_TRUE(gc::read_line(f, line, keep));
    // An empty line still returns true; without its end, the return value alone tells it from end
    // of file.
    EXPECT_EQ(line, keep ? "\n" : "");
    ASSERT_TRUE(gc::read_line(f, line, keep));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(gc::read_line(f, line, keep));
    // The failed read also clears the string, so "last" does not linger.
    EXPECT_EQ(line, "");
    std::fclose(f);
  }
}

TEST(TextIo, CtimeText) {
  const std::string t = gc::current_ctime_text();
  ASSERT_EQ(t.size(), 25u) << t;  // "Thu Dec 31 09:34:20 2026\n"
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(t[3], ' ');
  EXPECT_EQ(t[13], ':');
}
