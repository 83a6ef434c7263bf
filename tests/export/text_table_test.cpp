/*
 * Checks whole-line reading, two ways of splitting a line into fields, byte-wise comparison and
 * lowercasing. Counting treats a run of spaces as one gap, whereas positional extraction lets each
 * single space end a field, so the same line can have different field numbers under the two.
 */
#include "qc/text_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace gwas::qc;
using gwas::testing::TempDir;
using gwas::testing::write_text;

TEST(TextTable, ReadsWholeLinesKeepingTheirEnds) {
  TempDir dir;
  write_text(dir.file("t.txt"), "a b\nc\r\nd e f");
  auto lines = read_text_lines(dir.file("t.txt"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a b\n", "c\r\n", "d e f"}));

  write_text(dir.file("nl.txt"), "\n");
  lines = read_text_lines(dir.file("nl.txt"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"\n"});

  // A line beyond any fixed buffer stays one line.
  const std::string long_line = std::string(200000, 'x') + "\n";
  write_text(dir.file("long.txt"), long_line + "y\n");
  lines = read_text_lines(dir.file("long.txt"));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0], long_line);

  write_text(dir.file("empty.txt"), "");
  // An empty file gives no result, the same as a missing one, so callers cannot tell the two apart
  // by it.
  EXPECT_FALSE(read_text_lines(dir.file("empty.txt")));
  EXPECT_FALSE(read_text_lines(dir.file("absent.txt")));
  EXPECT_FALSE(read_text_lines(""));
}

TEST(TextTable, CountsNonEmptyFields) {
  struct Case {
    std::string line;
    // A line end inside the text separates fields as a space does, but a tab does not: "a\r\nb"
    // has two fields and "a\tb" one.
    int fields;
  } cases[] = {{"  a  b \n", 2}, {"\n", 0}, {"", 0}, {"a\tb", 1}, {"a\r\nb", 2}, {"x y z", 3}};
  for (const Case& c : cases) EXPECT_EQ(count_fields(c.line), c.fields) << '"' << c.line << '"';
}

TEST(TextTable, ExtractsPositionalFields) {
  // In "a  b\n" the fields are "a", "" and "b". Asking for number 3 fails but leaves "b", the last
  // field scanned, in the buffer; a line of no characters or k = -1 keeps "old".
  struct Case {
    std::string line;
    int k;
    bool found;
    std::string buffer;  // after the call, starting from "old"
  } cases[] = {
      {"a  b\n", 0, true, "a"}, {"a  b\n", 1, true, ""},  {"a  b\n", 2, true, "b"},
      {"a  b\n", 3, false, "b"}, {"\n", 0, true, ""},     {"", 0, false, "old"},
      {" a", 0, true, ""},       {"a \n", 1, true, ""},   {"a b", -1, false, "old"},
      {"a\tb c", 0, true, "a\tb"},
  };
  for (const Case& c : cases) {
    std::string buffer = "old";
    EXPECT_EQ(extract_field(c.line, buffer, c.k), c.found) << '"' << c.line << "\" k=" << c.k;
    EXPECT_EQ(buffer, c.buffer) << '"' << c.line << "\" k=" << c.k;
    // The one-scan split agrees with the field-by-field extraction.
    auto fields = split_positional_fields(c.line, 100);
    if (c.k >= 0) {
      ASSERT_EQ(c.k < static_cast<int>(fields.size()), c.found) << '"' << c.line << '"';
      if (c.found) {
        EXPECT_EQ(fields[static_cast<std::size_t>(c.k)], c.buffer);
      }
    }
  }
  // The second argument caps the number of fields, here 2 of 4.
  EXPECT_EQ(split_positional_fields("a b c d", 2).size(), 2u);
}

TEST(TextTable, OrdersUnsignedBytesAndLowersAsciiOnly) {
  // 0xE9 is negative as a signed char and would sort before "Z"; as an unsigned byte it comes
  // last.
  std::vector<std::string> texts{"z", "\xE9t", "ab", "a", "Z", "a"};
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return compare_strings(a, b) < 0;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"Z", "a", "a", "ab", "z", "\xE9t"}));
  EXPECT_EQ(compare_strings("a", "a"), 0);
  EXPECT_EQ(compare_strings("b", "a"), 1);

  std::vector<std::string> names{"RS12AB", "X-1_\xC9!"};
  EXPECT_EQ(lowercase_strings(names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"rs12ab", "x-1_\xC9!"}));
  std::vector<std::string> none;
  EXPECT_EQ(lowercase_strings(none), 0);
}

}  // namespace
