// cellclean on hand-written matrices: the rewritten "<path>.2" or a refusal
// that leaves no output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace gwas::testing;

TEST(Cellclean, PadsCutsAndMarksCells) {
  TempDir dir;
  std::string long_line;
  // The second of 70000 cells starts with '#'; just the first three cells of this 210000-character
  // line reach the output.
  for (int i = 0; i < 70000; ++i) long_line += i == 1 ? "#b " : "ab ";
  // The first line fixes three columns for the rest: shorter rows gain empty cells and longer ones
  // are cut. A single space ends a cell, so the leading space of " 7 8 9" makes an empty first
  // cell and 9 falls off, while a tab stays inside its cell. The 79-character cell in the last row
  // still passes; 80 characters are refused in the next test.
  const std::string input =
      "a b c\n"
      "1 #x 3\n"
      "1 2\n"
      "1 2 3 4 5\n"
      "\n"
      " 7 8 9\n"
      "1.#INF -1.#IND #\n"
      "a\tb\n" +
      long_line + "\n" + std::string(79, 'w') + " 2 3";
  write_text(dir.file("m.txt"), input);
  CommandResult run = run_serial("cellclean", dir.file("m.txt") + " ignored");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(read_text(dir.file("m.txt.2")),
            "a b c \n"
            "1 NA 3 \n"
            "1 2  \n"
            "1 2 3 \n"
            "   \n"
            " 7 8 \n"
            "NA NA NA \n"
            "a\tb   \n"
            "ab NA ab \n" +
                std::string(79, 'w') + " 2 3 \n");
}

TEST(Cellclean, RefusesWithoutOutput) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"blank_first", "   \na b\n"},
      {"empty_first", "\na b\n"},
      {"long_cell", "a b\nc " + std::string(80, 'w') + "\n"},
  };
  for (const Case& c : cases) {
    write_text(dir.file(c.name), c.text);
    EXPECT_EQ(run_serial("cellclean", dir.file(c.name)).exit_code, 255) << c.name;
    EXPECT_FALSE(file_exists(dir.file(c.name) + ".2")) << c.name;
  }
  EXPECT_EQ(run_serial("cellclean", "").exit_code, 255);
  EXPECT_EQ(run_serial("cellclean", dir.file("absent")).exit_code, 255);
  // The name's length makes up for the directory's, which puts the whole path near 254 characters
  // whatever temporary directory the test gets.
  const std::string deep = dir.file(std::string(254 - dir.path.size(), 'p'));
  write_text(deep, "a b\n");
  EXPECT_EQ(run_serial("cellclean", deep).exit_code, 255);
  EXPECT_FALSE(file_exists(deep + ".2"));
}

// A full disk while writing leaves the earlier output whole and no cut one.
TEST(Cellclean, FullDiskLeavesNoCutOutput) {
  TempDir dir;
  std::string matrix;
  for (int i = 0; i < 4000; ++i) matrix += "a b # d e f\n";  // about 48 KB out
  write_text(dir.file("m.txt"), matrix);
  write_text(dir.file("m.txt.2"), "earlier\n");
  // Ignoring SIGXFSZ turns a write past the limit into an error return instead of a killing
  // signal, and exec passes both the ignored signal and the limit on to the program.
  const CommandResult r =
      run_command("bash -c \"trap '' XFSZ; ulimit -f 16; exec " + program_path("cellclean") + " " + dir.file("m.txt") + "\"");
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_EQ(read_text(dir.file("m.txt.2")), "earlier\n");
  // The exact listing also shows that no partly written temporary file stays behind.
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"m.txt", "m.txt.2"}));
  ASSERT_EQ(run_serial("cellclean", dir.file("m.txt")).exit_code, 0);
  EXPECT_EQ(read_text(dir.file("m.txt.2")).substr(0, 24), "a b NA d e f \na b NA d e");
}

}  // namespace
