/*
 * Checks sorting CSV tables by a numeric column and publishing the result under a shared name.
 * Sorting writes a second file with the suffix .sort.csv, keeps the header first and moves rows as
 * unchanged bytes; publishing then puts the sorted file in the shared directory and clears the
 * local ones. A table can come from a file or from memory, and both ways must agree. Random tables
 * use fixed seeds, so failures repeat.
 */
#include "common/sorting.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/random.h"
#include "tests/support/test_support.h"

namespace gc = gwas::common;
using gwas::testing::file_exists;
using gwas::testing::list_dir;
using gwas::testing::read_text;
using gwas::testing::TempDir;
using gwas::testing::write_text;

TEST(Sorting, KeysNaAndMissingFields) {
  TempDir dir;
  // Column 3 among the non-empty fields; empty fields are not counted.
  write_text(dir.file("t.csv"),
             "A,B,P\n"
             "r1,x,0.5\n"
             "r2,x,NA\n"
             "r3,x\n"
             "r4,,x,-9\n"
             "r5,x,1\r\n"
             "r6,x,1e-3,more\n"
             "r7,x,abc\n"
             "r8,x,  0.25\n"
             // A stray CR separates fields like a comma.
             "r0,x\r0.75\n"
             "r9,x,2");
  ASSERT_TRUE(gc::sort_csv_by_column(dir.file("t.csv"), 3));
  // r5 and r2 share key 1.0; their order is open.
  const std::string sorted = read_text(dir.file("t.csv.sort.csv"));
  // Skipping its empty field makes -9 the third field of r4, so it comes first. r3 has no third
  // field and r7 holds no number, yet both are kept and sort between -9 and 0.001. In r0 the CR
  // ends the second field, which makes 0.75 the key.
  const std::string head = "A,B,P\nr4,,x,-9\nr3,x\nr7,x,abc\nr6,x,1e-3,more\nr8,x,  0.25\nr1,x,0.5\nr0,x\r0.75\n";
  EXPECT_EQ(sorted.substr(0, head.size()), head);
  // r9 has the largest key and no line feed, so it stays last and its missing line end is
  // preserved.
  const std::string tail = sorted.substr(head.size());
  EXPECT_TRUE(tail == "r2,x,NA\nr5,x,1\r\nr9,x,2" || tail == "r5,x,1\r\nr2,x,NA\nr9,x,2") << tail;
  // The input stays as it was.
  EXPECT_EQ(read_text(dir.file("t.csv")).substr(0, 6), "A,B,P\n");
}

TEST(Sorting, LongLinesSurviveWhole) {
  TempDir dir;
  const std::string header = "SNP," + std::string(2000, 'H') + ",P\n";
  // The long row comes first but has the larger key, so it must be moved in one piece; a fixed
  // line buffer shorter than the row would split it.
  const std::string big = "a," + std::string(5000, 'x') + ",0.9\n";
  write_text(dir.file("t.csv"), header + big + "b,y,0.1\n");
  ASSERT_TRUE(gc::sort_csv_by_column(dir.file("t.csv"), 3));
  EXPECT_EQ(read_text(dir.file("t.csv.sort.csv")), header + "b,y,0.1\n" + big);
}

TEST(Sorting, NanKeysKeepTheOrderingConsistent) {
  // compare_doubles would not do for sorting: it gives 0 for NaN against a number, so NaN would
  // equal both 1.0 and 2.0 while those two differ.
  gc::SortRow nan_row{"", std::nan("")}, one{"", 1.0}, two{"", 2.0};
  EXPECT_EQ(gc::compare_row_keys(one, two), -1);
  EXPECT_EQ(gc::compare_row_keys(two, one), 1);
  EXPECT_EQ(gc::compare_row_keys(one, one), 0);
  EXPECT_EQ(gc::compare_row_keys(nan_row, nan_row), 0);
  // Swapping the arguments must flip the sign, or the sort would have no consistent order to
  // follow.
  EXPECT_EQ(gc::compare_row_keys(nan_row, one), -gc::compare_row_keys(one, nan_row));

  TempDir dir;
  std::string table = "K\n";
  gc::seed_random_generator(3u);
  for (int i = 0; i < 400; ++i) {
    const uint32_t u = gc::next_random_u32();
    table += (u % 3 == 0) ? "nan\n" : std::to_string(u % 1000) + "\n";
  }
  write_text(dir.file("n.csv"), table);
  ASSERT_TRUE(gc::sort_csv_by_column(dir.file("n.csv"), 1));
  const std::string sorted = read_text(dir.file("n.csv.sort.csv"));
  // An equal size is a cheap sign that no row was lost or doubled.
  ASSERT_EQ(sorted.size(), table.size());
  // Keys run from 0 to 999, so -1 lies below the first of them.
  double last = -1.0;
  bool in_nan = false;
  // Skips the two header bytes, "K" and the line feed.
  std::size_t pos = 2;
  while (pos < sorted.size()) {
    const std::size_t end = sorted.find('\n', pos);
    const std::string v = sorted.substr(pos, end - pos);
    if (v == "nan") {
      // Once a nan row is seen no number may follow, so all nan rows have to stand at the end.
      in_nan = true;
    } else {
      EXPECT_FALSE(in_nan) << "number after nan";
      EXPECT_GE(std::stod(v), last);
      last = std::stod(v);
    }
    pos = end + 1;
  }
}

TEST(Sorting, PublishesUnderTheSharedName) {
  TempDir dir;
  const std::string local_dir = dir.make_dir("local");
  const std::string shared_dir = dir.make_dir("shared");
  std::string local = local_dir + "r.assoc.csv";
  // Sorting by EMP1 swaps the two rows, while sorting by EMP2 would leave them as they are, so a
  // wrongly chosen column shows.
  write_text(local, "CHR,SNP,EMP1,EMP2\r\n1,a,0.3,0.1\r\n1,b,0.2,0.9\r\n");
  ASSERT_TRUE(gc::sort_and_publish_csv(local, shared_dir + "r.assoc.csv", "EMP1"));
  // The path is passed by reference and ends up naming the sorted file, even though publishing has
  // already removed that file.
  EXPECT_EQ(local, local_dir + "r.assoc.csv.sort.csv");
  EXPECT_EQ(read_text(shared_dir + "r.assoc.csv"), "CHR,SNP,EMP1,EMP2\r\n1,b,0.2,0.9\r\n1,a,0.3,0.1\r\n");
  EXPECT_TRUE(list_dir(local_dir).empty());
  EXPECT_EQ(list_dir(shared_dir), (std::vector<std::string>{"r.assoc.csv"}));

  // A table with a header only is published as it is.
  std::string header_only = local_dir + "h.csv";
  write_text(header_only, "SNP,EMP1\n");
  ASSERT_TRUE(gc::sort_and_publish_csv(header_only, shared_dir + "h.csv", "EMP1"));
  EXPECT_EQ(read_text(shared_dir + "h.csv"), "SNP,EMP1\n");
  EXPECT_TRUE(list_dir(local_dir).empty());
}

TEST(Sorting, MissingColumnPublishesNothing) {
  TempDir dir;
  const std::string local_dir = dir.make_dir("local");
  const std::string shared_dir = dir.make_dir("shared");
  // The column name must match exactly: another case, a mere prefix or a trailing blank is
  // refused.
  const char* columns[] = {"emp1", "EMP", "EMP1 ", "X"};
  for (const char* column : columns) {
    // The path is set anew each round because the call can change its argument.
    std::string local = local_dir + "r.csv";
    write_text(local, "SNP,EMP1\na,0.5\n");
    EXPECT_FALSE(gc::sort_and_publish_csv(local, shared_dir + "r.csv", column)) << column;
    EXPECT_EQ(local, local_dir + "r.csv");
    EXPECT_EQ(list_dir(local_dir), (std::vector<std::string>{"r.csv"})) << column;
    EXPECT_TRUE(list_dir(shared_dir).empty()) << column;
  }
  std::string local = local_dir + "r.csv";
  // The table from the last round is still on disk, so only the empty shared name or the empty
  // column can cause these refusals.
  EXPECT_FALSE(gc::sort_and_publish_csv(local, "", "EMP1"));
  EXPECT_FALSE(gc::sort_and_publish_csv(local, shared_dir + "r.csv", ""));
  std::string absent = local_dir + "absent.csv";
  EXPECT_FALSE(gc::sort_and_publish_csv(absent, shared_dir + "r.csv", "EMP1"));
  std::string empty = local_dir + "empty.csv";
  write_text(empty, "");
  // A file without even a header is refused, unlike one holding a header only.
  EXPECT_FALSE(gc::sort_and_publish_csv(empty, shared_dir + "r.csv", "EMP1"));
  EXPECT_TRUE(list_dir(shared_dir).empty());
}

// A table held in memory is published with the bytes, the row order (ties
// included) and the leftovers that the way through its file gives.
TEST(Sorting, TableInMemoryPublishesAsItsFileWould) {
  std::string ties = "A,EMP1,P\n";
  gc::seed_random_generator(5u);
  for (int i = 0; i < 300; ++i) {
    const uint32_t u = gc::next_random_u32();
    ties += 'r';
    ties += std::to_string(i);
    // About a quarter of the rows have key 0.5 and the rest 1.0, giving two long runs of ties. The
    // row numbers make any difference in tie order visible.
    ties += u % 4 == 0 ? ",0.5," : ",1.0000000000000000,";
    ties += std::to_string(u);
    ties += '\n';
  }
  const std::string tables[] = {
      ties,
      "K,EMP1\nb,0.2\r\na,x\r0.1\nc,NA\nd,nan\ne",  // CR inside and at the end of rows, no final LF
      "K,EMP1\n",
      "K,EMP1\n\n\n",
      "K,,EMP1\r\nz,,3\r\ny,,2\r\n",
  };
  for (const std::string& table : tables) {
    // No table has a column Q, and only the first has P, so refusals are compared as well as
    // successes.
    for (const char* column : {"EMP1", "P", "Q"}) {
      // New directories for each pair of table and column keep leftovers of one round out of the
      // next listing.
      TempDir dir;
      const std::string by_file_l = dir.make_dir("fl"), by_file_s = dir.make_dir("fs");
      const std::string in_memory_l = dir.make_dir("ml"), in_memory_s = dir.make_dir("ms");
      std::string file_local = by_file_l + "t.csv_0";
      write_text(file_local, table);
      const bool by_file = gc::sort_and_publish_csv(file_local, by_file_s + "t.csv", column);
      std::string memory_local = in_memory_l + "t.csv_0";
      // An unsorted table that a refused run left is the repeat's to replace.
      write_text(memory_local, "stale");
      const bool in_memory = gc::publish_sorted_csv(table, memory_local, in_memory_s + "t.csv", column);
      ASSERT_EQ(in_memory, by_file) << column << " on " << table;
      // The directories differ by design, so only the part after them is compared.
      EXPECT_EQ(memory_local.substr(in_memory_l.size()), file_local.substr(by_file_l.size()));
      for (const auto& [a, b] : {std::pair{by_file_l, in_memory_l}, std::pair{by_file_s, in_memory_s}}) {
        // The listings must match before the contents are read, since the names come from the
        // first directory only.
        ASSERT_EQ(list_dir(b), list_dir(a)) << column << " on " << table;
        for (const std::string& name : list_dir(a)) EXPECT_EQ(read_text(b + name), read_text(a + name)) << name;
      }
    }
  }
}
