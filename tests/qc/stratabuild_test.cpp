// stratabuild on small covariate files: the strata lines, permutations
// that keep every person's donor in its stratum, and the refusals that
// leave no strata behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace gwas::testing;

constexpr int kRefused = 255;

void write_ptd(const std::string& path, const std::vector<uint8_t>& flags) {
  std::vector<uint8_t> bytes;
  const auto n = static_cast<uint32_t>(flags.size());
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(n >> (8 * b)));
  for (uint8_t f : flags) bytes.push_back(f);
  write_bytes(path, bytes);
}

// The run as genoqc mode 2 leaves it for stratabuild: the persons' flags
// and the set's keystone ".samples.dat", whose content stratabuild leaves to
// the tests.
void write_prepared(const TempDir& shared, const std::vector<uint8_t>& flags) {
  write_ptd(shared.file("s1.ptd.dat"), flags);
  write_text(shared.file("s1.samples.dat"), "x");
}

std::vector<int32_t> read_ints(const std::string& path) {
  const std::vector<uint8_t> b = read_bytes(path);
  std::vector<int32_t> v(b.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<int32_t>(static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
                                static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24);
  }
  return v;
}

std::string args(const TempDir& local, const TempDir& shared, const std::string& covar, const std::string& extra) {
  return "--id s1 --covar " + covar + " --ldir " + local.path + " --rdir " + shared.path + " " + extra;
}

// Person 4 is excluded and alone holds "Alien", which still takes level 0;
// person 3 lacks the value
// ("-9") and person 5 has no field at the column.
const std::vector<uint8_t> kFlags = {0, 0, 0, 0, 1, 0, 0, 0};
const char* const kRows[] = {"f1 p1 30 Male\n", "f2 p2 41 female\n", "f3 p3 22 MALE\n", "f4 p4 50 -9\n",
                             "f5 p5 60 Alien\n", "f6 p6 33\n",       "f7 p7 35 FeMale\n", "f8 p8 29 female\n"};

std::string covariate_text(bool header) {
  std::string text = header ? "FID IID Age Sex\n" : "";
  for (const char* r : kRows) text += r;
  return text;
}

TEST(Stratabuild, StrataAndPermutationsWithinThem) {
  // Levels alien (0, no kept member), female (1), male (2); kept indices
  // 0..6 with "-9" at 3 and the empty value at 4. Three members make a
  // row differ from its inverse.
  const std::vector<std::vector<int32_t>> members = {{1, 5, 6}, {0, 2}};
  const std::string with_missing = "f1 1 2\nf2 1 1\nf3 1 2\nf4 1 -9\nf6 1 0\nf7 1 1\nf8 1 1\n";
  const std::string without_missing = "f1 1 2\nf2 1 1\nf3 1 2\nf6 1 0\nf7 1 1\nf8 1 1\n";
  struct Case {
    const char* name;
    bool header;
    std::string extra;
    std::string sol;
  } cases[] = {
      {"name_include_missing", true, "--covar-name Sex --include-missing --nperm 40", with_missing},
      {"number_leave_out", false, "--covar-number 2 -p 40", without_missing},
  };
  for (const Case& c : cases) {
    TempDir local, shared;
    write_prepared(shared, kFlags);
    write_text(local.file("covar.txt"), covariate_text(c.header));
    CommandResult run = run_serial("stratabuild", args(local, shared, local.file("covar.txt"), c.extra));
    ASSERT_EQ(run.exit_code, 0) << c.name << run.output;
    EXPECT_EQ(read_text(shared.file("s1.sol.dat")), c.sol) << c.name;
    EXPECT_EQ(list_dir(local.path), std::vector<std::string>{"covar.txt"}) << c.name;

    const std::string seed_text = read_text(shared.file("s1.rseed.txt"));
    ASSERT_FALSE(seed_text.empty()) << c.name;
    EXPECT_EQ(seed_text.back(), '\n');

    // Every row is a permutation of the kept persons in which each donor
    // shares its receiver's stratum; persons without a stratum of kept
    // members keep their own place.
    const std::vector<int32_t> table = read_ints(shared.file("s1.perm.dat"));
    ASSERT_EQ(table.size(), 2u + 40u * 7u) << c.name;
    EXPECT_EQ(table[0], 40);
    EXPECT_EQ(table[1], 7);
    std::vector<int> stratum = {-1, -1, -1, -1, -1, -1, -1};
    for (std::size_t l = 0; l < members.size(); ++l)
      for (int32_t i : members[l]) stratum[static_cast<std::size_t>(i)] = static_cast<int>(l);
    int moved_rows = 0;
    for (int k = 0; k < 40; ++k) {
      const std::vector<int32_t> row(table.begin() + 2 + 7 * k, table.begin() + 9 + 7 * k);
      std::vector<int32_t> sorted = row;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6})) << c.name << " row " << k;
      bool moved = false;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const int32_t donor = row[i];
        ASSERT_TRUE(donor >= 0 && donor < 7) << c.name << " row " << k;
        if (stratum[i] < 0) {
          EXPECT_EQ(donor, static_cast<int32_t>(i)) << c.name << " row " << k;
        } else {
          EXPECT_EQ(stratum[static_cast<std::size_t>(donor)], stratum[i]) << c.name << " row " << k << " person " << i;
        }
        moved = moved || donor != static_cast<int32_t>(i);
      }
      moved_rows += moved;
    }
    // Forty rows of strata of three and two are not all the identity.
    EXPECT_GT(moved_rows, 0) << c.name;
  }
}

TEST(Stratabuild, LevelsInByteOrderAndDefaultRows) {
  TempDir local, shared;
  write_prepared(shared, {0, 0, 0, 0});
  write_text(local.file("c.txt"), "i1 x b\ni2 x a\ni3 x 10\ni4 x 9\n");
  ASSERT_EQ(run_serial("stratabuild", args(local, shared, local.file("c.txt"), "--covar-number 1 --nperm 0")).exit_code,
            0);
  EXPECT_EQ(read_text(shared.file("s1.sol.dat")), "i1 1 3\ni2 1 2\ni3 1 0\ni4 1 1\n");
  const std::vector<int32_t> table = read_ints(shared.file("s1.perm.dat"));
  ASSERT_EQ(table.size(), 2u + 10000u * 4u);
  EXPECT_EQ(table[0], 10000);
  // Every level has one member, so every row is the identity.
  for (std::size_t i = 2; i < table.size(); ++i) EXPECT_EQ(table[i], static_cast<int32_t>((i - 2) % 4)) << i;
}

std::string numbered_levels(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    text.append("p").append(number).append(" x v").append(number).append("\n");
  }
  return text;
}

TEST(Stratabuild, Refusals) {
  struct Case {
    const char* name;
    int persons;
    std::string covar;
    std::string extra;
    int exit_code;
  } cases[] = {
      {"header_case", 3, "F I Sex\na x m\nb x f\nc x m\n", "--covar-name sex", kRefused},
      {"header_match", 3, "F I Sex\na x m\nb x f\nc x m\n", "--covar-name Sex", 0},
      {"fewer_lines", 3, "a x m\nb x f\n", "--covar-number 1", kRefused},
      // Lines after the n-th belong to nobody and are not read.
      {"more_lines", 3, "a x m\nb x f\nc x m\nd x f\n", "--covar-number 1", 0},
      {"trailing_blank_line", 3, "a x m\nb x f\nc x m\n\n", "--covar-number 1", 0},
      {"long_id", 3, std::string(20, 'i') + " x m\nb x f\nc x m\n", "--covar-number 1", kRefused},
      {"id_at_limit", 3, std::string(19, 'i') + " x m\nb x f\nc x m\n", "--covar-number 1", 0},
      {"long_value", 3, "a x " + std::string(80, 'v') + "\nb x f\nc x m\n", "--covar-number 1", kRefused},
      {"one_level", 3, "a x m\nb x M\nc x -9\n", "--covar-number 1", kRefused},
      {"99_levels", 99, numbered_levels(99), "--covar-number 1", 0},
      {"100_levels", 100, numbered_levels(100), "--covar-number 1", kRefused},
      {"negative_nperm_is_default", 3, "a x m\nb x f\nc x m\n", "--covar-number 1 --nperm -5", 0},
      {"nperm_beyond_int32", 3, "a x m\nb x f\nc x m\n", "--covar-number 1 --nperm 99999999999", kRefused},
      {"negative_number_with_name", 3, "F I Sex\na x m\nb x f\nc x m\n", "--covar-name Sex --covar-number -1",
       kRefused},
      {"name_and_number", 3, "F I Sex\na x m\nb x f\nc x m\n", "--covar-name Sex --covar-number 1", kRefused},
      {"no_column", 3, "a x m\nb x f\nc x m\n", "", kRefused},
      {"long_covar_name", 3, "a x m\nb x f\nc x m\n", "--covar-name " + std::string(83, 'n'), kRefused},
  };
  for (const Case& c : cases) {
    TempDir local, shared;
    write_prepared(shared, std::vector<uint8_t>(static_cast<std::size_t>(c.persons), 0));
    write_text(local.file("c.txt"), c.covar);
    EXPECT_EQ(run_serial("stratabuild", args(local, shared, local.file("c.txt"), c.extra)).exit_code, c.exit_code)
        << c.name;
    EXPECT_EQ(file_exists(shared.file("s1.sol.dat")), c.exit_code == 0) << c.name;
    EXPECT_FALSE(file_exists(local.file("s1.phe"))) << c.name;
  }
  // A run genoqc mode 2 has not prepared (after mode 1 only, or a mode 2
  // killed before its keystone): a later mode 2 would replace the table.
  {
    TempDir local, shared;
    write_text(local.file("c.txt"), "a x m\nb x f\n");
    write_ptd(shared.file("s1.ptd.dat"), {0, 0});
    write_text(shared.file("s1.perm.dat"), "unstratified");
    EXPECT_EQ(run_serial("stratabuild", args(local, shared, local.file("c.txt"), "--covar-number 1")).exit_code,
              kRefused);
    EXPECT_EQ(list_dir(shared.path), (std::vector<std::string>{"s1.perm.dat", "s1.ptd.dat"}));
    EXPECT_TRUE(read_text(shared.file("s1.perm.dat")) == "unstratified");
  }
  TempDir local, shared;
  write_text(local.file("c.txt"), "a x m\nb x f\n");
  write_text(shared.file("s1.samples.dat"), "x");
  EXPECT_EQ(run_serial("stratabuild", args(local, shared, local.file("c.txt"), "--covar-number 1")).exit_code, kRefused);
  write_prepared(shared, {1, 1});
  EXPECT_EQ(run_serial("stratabuild", args(local, shared, local.file("c.txt"), "--covar-number 1")).exit_code, kRefused);
  EXPECT_FALSE(file_exists(shared.file("s1.perm.dat")));
}

// A person without a line is refused only when quality control kept it.
TEST(Stratabuild, PersonsWithoutALineMustBeExcluded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> flags;
    const char* covar;
    int exit_code;
    const char* sol;
  } cases[] = {
      {"last person excluded", {0, 0, 0, 1}, "a x m\nb x f\nc x m\n", 0, "a 1 1\nb 1 0\nc 1 1\n"},
      {"last two excluded, header", {0, 0, 1, 1}, "F I Sex\na x m\nb x f\n", 0, "a 1 1\nb 1 0\n"},
      {"kept person without a line", {0, 1, 0, 0}, "a x m\nb x f\nc x m\n", kRefused, nullptr},
  };
  for (const Case& c : cases) {
    TempDir local, shared;
    write_prepared(shared, c.flags);
    write_text(local.file("c.txt"), c.covar);
    const std::string column = std::string(c.covar).rfind("F I", 0) == 0 ? "--covar-name Sex" : "--covar-number 1";
    EXPECT_EQ(run_serial("stratabuild", args(local, shared, local.file("c.txt"), column)).exit_code, c.exit_code)
        << c.name;
    if (c.sol != nullptr) {
      EXPECT_EQ(read_text(shared.file("s1.sol.dat")), c.sol) << c.name;
    } else {
      EXPECT_FALSE(file_exists(shared.file("s1.sol.dat"))) << c.name;
    }
  }
}

// A run that cannot write its table publishes neither file and leaves no
// local one: the strata never stand beside another run's table.
TEST(Stratabuild, FailedTableLeavesNoStrata) {
  struct Case {
    const char* name;
    const char* shell;  // run before the program
    bool block_table;
  } cases[] = {
      {"table not writable", "", true},
      {"disk full", "trap '' XFSZ; ulimit -f 8; ", false},
  };
  for (const Case& c : cases) {
    TempDir local, shared;
    write_prepared(shared, {0, 0, 0, 0});
    write_text(local.file("c.txt"), "a x m\nb x f\nc x m\nd x f\n");
    write_text(shared.file("s1.perm.dat"), "earlier table");
    if (c.block_table) {
      ASSERT_EQ(run_command("mkdir " + local.file("s1.perm.dat")).exit_code, 0);
    }
    const auto r = run_command(std::string("bash -c \"") + c.shell + "exec " + program_path("stratabuild") + " " +
                               args(local, shared, local.file("c.txt"), "--covar-number 1 --nperm 2000") + "\"");
    EXPECT_EQ(r.exit_code, kRefused) << c.name << "\n" << r.output;
    EXPECT_FALSE(file_exists(shared.file("s1.sol.dat"))) << c.name;
    EXPECT_EQ(read_text(shared.file("s1.perm.dat")), "earlier table") << c.name;
    EXPECT_FALSE(file_exists(shared.file("s1.rseed.txt"))) << c.name;
    EXPECT_FALSE(file_exists(local.file("s1.sol.dat"))) << c.name;
    if (!c.block_table) {
      EXPECT_FALSE(file_exists(local.file("s1.perm.dat"))) << c.name;
    }
  }
}

}  // namespace
