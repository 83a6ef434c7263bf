/*
 * Exercises the file layer on real temporary directories: building output names, moving a local
 * result over a shared file, and staging a shared input as a local copy that is later released.
 * Directory listings after the calls show that no temporary or half-made file stays behind.
 * Several tests reach one file by different spellings, since a copy or move onto itself would
 * destroy the data.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "common/random.h"
#include "tests/support/test_support.h"

namespace gc = gwas::common;
using gwas::testing::list_dir;
using gwas::testing::read_text;
using gwas::testing::TempDir;
using gwas::testing::write_text;

namespace {
mode_t mode_of(const std::string& path) {
  // Zeroed first, so a failed stat does not return leftover stack bits as a mode.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(Files, Names) {
  EXPECT_EQ(gc::whole_run_name("sh/", "run1", ".bmap.dat"), "sh/run1.bmap.dat");
  // The rank goes before the suffix here, but after it in the next form, giving ".adj.dat_0".
  EXPECT_EQ(gc::per_rank_name("loc/", "run1", 12, ".assoc.csv"), "loc/run1_12.assoc.csv");
  EXPECT_EQ(gc::rank_after_suffix_name("loc/", "run1", ".adj.dat", 0), "loc/run1.adj.dat_0");
  // Directories are used unchanged.
  EXPECT_EQ(gc::whole_run_name("", "run1", ".x"), "run1.x");
  // No "/" is added, so a directory given without one becomes a prefix of the file name.
  EXPECT_EQ(gc::whole_run_name("shared", "run1", ".x"), "sharedrun1.x");
  EXPECT_EQ(gc::per_rank_name("", "r", -1, ".x"), "r_-1.x");
}

TEST(Files, TransferReplacesAReadOnlyFileAtomically) {
  TempDir dir;
  const std::string local = dir.make_dir("local");
  const std::string shared = dir.make_dir("shared");
  write_text(local + "a.dat", "new contents");
  write_text(shared + "a.dat", "old");
  // Mode 0444 stops an ordinary user from writing into the old file, so the move has to put a new
  // file in its place. The 0600 on the source shows that its mode is not carried over: the result
  // must be 0644.
  ASSERT_EQ(::chmod((shared + "a.dat").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((local + "a.dat").c_str(), 0600), 0);

  // The reference generator gets the same seed, so it predicts the shared stream and reveals how
  // many values the transfer used.
  gc::seed_random_generator(77u);
  std::mt19937 ref(77u);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(gc::transfer_file(local + "a.dat", shared + "a.dat"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(ms.count(), 50);
  // Dropping one reference value realigns the streams; zero or two draws inside the transfer would
  // make the next comparison fail.
  ref();  // the pause takes exactly one draw
  EXPECT_EQ(gc::next_random_u32(), ref());

  EXPECT_EQ(read_text(shared + "a.dat"), "new contents");
  EXPECT_EQ(mode_of(shared + "a.dat"), 0644u);
  // An empty local directory proves a move rather than a copy, and the single shared entry proves
  // the temporary is gone.
  EXPECT_TRUE(list_dir(local).empty());
  EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"a.dat"}));

  // A new name, and an empty file.
  write_text(local + "b.dat", "");
  ASSERT_TRUE(gc::transfer_file(local + "b.dat", shared + "b.dat"));
  EXPECT_EQ(read_text(shared + "b.dat"), "");
  EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"a.dat", "b.dat"}));

  // The piece of copy a process killed while moving b.dat left goes with
  // the rerun's move.
  write_text(shared + "b.dat.tmp", "cut sh");
  write_text(local + "b.dat", "whole");
  ASSERT_TRUE(gc::transfer_file(local + "b.dat", shared + "b.dat"));
  // "whole" is one character shorter than "cut sh", so writing over the leftover without
  // truncating it would give "wholeh".
  EXPECT_EQ(read_text(shared + "b.dat"), "whole");
  EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"a.dat", "b.dat"}));
}

TEST(Files, FailedTransfersLeaveTheSharedFileAlone) {
  TempDir dir;
  const std::string local = dir.make_dir("local");
  const std::string shared = dir.make_dir("shared");
  write_text(shared + "a.dat", "old");
  write_text(local + "a.dat", "new");

  // Seeded alike and compared after the refusals below, so a pause taken before a failure is
  // noticed would show up.
  gc::seed_random_generator(5u);
  std::mt19937 ref(5u);
  EXPECT_FALSE(gc::transfer_file(local + "absent", shared + "a.dat"));
  EXPECT_FALSE(gc::transfer_file("", shared + "a.dat"));
  EXPECT_FALSE(gc::transfer_file(local + "a.dat", ""));
  EXPECT_FALSE(gc::transfer_file(local + "a.dat", shared + "no/such/dir/a.dat"));
  // A file moved onto itself must not be deleted.
  EXPECT_FALSE(gc::transfer_file(shared + "a.dat", shared + "a.dat"));
  // The two paths differ as text but name one file, so comparing strings would not catch this.
  EXPECT_FALSE(gc::transfer_file(shared + "a.dat", shared + "./a.dat"));
  EXPECT_EQ(gc::next_random_u32(), ref());  // failures draw nothing

  EXPECT_EQ(read_text(shared + "a.dat"), "old");
  EXPECT_EQ(read_text(local + "a.dat"), "new");
  EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"a.dat"}));
  EXPECT_EQ(list_dir(local), (std::vector<std::string>{"a.dat"}));

  // A shared directory that refuses new files leaves no temporary behind.
  if (::geteuid() != 0) {
    // Root bypasses permission bits, hence the user check around this block. Write permission is
    // restored afterwards so that entries in the directory can be removed again.
    ASSERT_EQ(::chmod(shared.c_str(), 0555), 0);
    EXPECT_FALSE(gc::transfer_file(local + "a.dat", shared + "a.dat"));
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"a.dat"}));
    EXPECT_EQ(read_text(local + "a.dat"), "new");
  }
}

TEST(Files, StagingCopiesAndDeletes) {
  TempDir dir;
  write_text(dir.file("input.map"), "1 rs1 0 100\n");
  // The stale file has 21 characters and the new contents 12, so a copy that did not truncate
  // would leave a visible tail. Its 0400 mode also blocks an ordinary user from opening it for
  // writing.
  write_text(dir.file("staged"), "stale longer contents");
  ASSERT_EQ(::chmod(dir.file("staged").c_str(), 0400), 0);
  const auto staged = gc::stage_shared_file(dir.file("input.map"), dir.file("staged"));
  ASSERT_TRUE(staged.has_value());
  EXPECT_TRUE(staged->copied);
  EXPECT_EQ(staged->path, dir.file("staged"));
  EXPECT_EQ(read_text(dir.file("staged")), "1 rs1 0 100\n");
  EXPECT_EQ(mode_of(dir.file("staged")), 0644u);
  EXPECT_EQ(read_text(dir.file("input.map")), "1 rs1 0 100\n");
  // Release deletes the local file because copied is true; the shared input stays.
  EXPECT_TRUE(gc::release_staged_file(*staged));
  EXPECT_FALSE(gc::file_exists(dir.file("staged")));
  EXPECT_TRUE(gc::file_exists(dir.file("input.map")));
  EXPECT_FALSE(gc::stage_shared_file("", dir.file("x")));
  EXPECT_FALSE(gc::stage_shared_file(dir.file("input.map"), ""));
  EXPECT_FALSE(gc::stage_shared_file(dir.file("absent"), dir.file("x")));
  // A failed stage must not leave an empty destination that could pass for a staged file.
  EXPECT_FALSE(gc::file_exists(dir.file("x")));

  ASSERT_TRUE(gc::copy_file_over(dir.file("input.map"), dir.file("copy")));
  EXPECT_EQ(read_text(dir.file("copy")), "1 rs1 0 100\n");

  // Several buffers long, with bytes that would show a piece shifted or repeated.
  std::vector<uint8_t> big((std::size_t{5} << 20) + 3);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  gwas::testing::write_bytes(dir.file("big.ped"), big);
  const auto big_copy = gc::stage_shared_file(dir.file("big.ped"), dir.file("big_0.ped"));
  ASSERT_TRUE(big_copy.has_value());
  EXPECT_EQ(gwas::testing::read_bytes(dir.file("big_0.ped")), big);
  EXPECT_TRUE(gc::release_staged_file(*big_copy));

  EXPECT_TRUE(gc::file_exists(dir.file("copy")));
  EXPECT_TRUE(gc::delete_file(dir.file("copy")));
  EXPECT_FALSE(gc::file_exists(dir.file("copy")));
  // Deleting an absent file reports failure, so the result tells whether something was removed.
  EXPECT_FALSE(gc::delete_file(dir.file("copy")));
  EXPECT_FALSE(gc::delete_file(""));
}

// One directory written two ways, or reached through a link, is one file:
// it is read where it is and survives its release.
TEST(Files, StagingAFileOntoItselfReadsItInPlace) {
  TempDir dir;
  const std::string shared = dir.make_dir("R");
  write_text(shared + "run_0.assoc.csv", "3\n1\n0,0\n");
  ASSERT_EQ(::symlink(shared.c_str(), dir.file("link").c_str()), 0);
  // The relative spellings below resolve against the working directory, which belongs to the whole
  // process.
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  for (const std::string& local : {std::string("./R/run_0.assoc.csv"), std::string("R/../R/run_0.assoc.csv"),
                                  dir.file("link/run_0.assoc.csv"), shared + "run_0.assoc.csv"}) {
    EXPECT_TRUE(gc::same_file(shared + "run_0.assoc.csv", local)) << local;
    const auto staged = gc::stage_shared_file(shared + "run_0.assoc.csv", local);
    ASSERT_TRUE(staged.has_value()) << local;
    // With copied false, path leads to the shared file itself. Copying here would truncate the
    // source before it was read.
    EXPECT_FALSE(staged->copied) << local;
    EXPECT_EQ(read_text(staged->path), "3\n1\n0,0\n");
    // Succeeds without deleting, and later rounds of the loop depend on that, as they stage the
    // same file again.
    EXPECT_TRUE(gc::release_staged_file(*staged));
    EXPECT_EQ(read_text(shared + "run_0.assoc.csv"), "3\n1\n0,0\n") << local;
  }
  EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"run_0.assoc.csv"}));
  // Both names must lead to an existing file: equal text is not enough, as the two empty names
  // show.
  EXPECT_FALSE(gc::same_file(shared + "run_0.assoc.csv", shared + "absent"));
  EXPECT_FALSE(gc::same_file("", ""));
  // A move onto itself through another spelling deletes nothing either.
  EXPECT_FALSE(gc::transfer_file("./R/run_0.assoc.csv", dir.file("link/run_0.assoc.csv")));
  EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"run_0.assoc.csv"}));
  // Steps out of the temporary directory, so later tests do not start in one that may be gone.
  ASSERT_EQ(::chdir("/"), 0);
}

// A local and a shared prefix name one directory whatever the spelling; a
// name part after the last "/" must match as text.
TEST(Files, SameDirectoryHoweverSpelled) {
  TempDir dir;
  const std::string shared = dir.make_dir("R");
  const std::string other = dir.make_dir("L");
  ASSERT_EQ(::symlink(shared.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  struct Case {
    std::string ldir, rdir;
    bool same;
  };
  // Each prefix splits at its last "/": "R/x_" is directory "R/" plus name part "x_". So "R/a" and
  // "R/b" differ although they share a directory. An empty prefix means the current directory, and
  // an absent directory matches nothing, not even itself.
  const Case cases[] = {
      {shared, shared, true},
      {"./R/", shared, true},
      {"R/../R/", shared, true},
      {dir.file("link/"), shared, true},
      {"R/x_", dir.file("link/x_"), true},
      {"", "./", true},
      {other, shared, false},
      {"R/a", "R/b", false},
      {"R/", "R", false},  // "R" glues its names to the id in the current directory
      {dir.file("absent/"), dir.file("absent/"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(gc::same_directory(c.ldir, c.rdir), c.same) << c.ldir << " | " << c.rdir;
  ASSERT_EQ(::chdir("/"), 0);
}
