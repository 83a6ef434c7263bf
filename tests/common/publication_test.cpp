#include "common/publication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/random.h"
#include "tests/support/test_support.h"

namespace gc = gwas::common;
using gwas::testing::file_exists;
using gwas::testing::list_dir;
using gwas::testing::read_text;
using gwas::testing::TempDir;
using gwas::testing::write_text;

namespace {

// A set of three files, "k" its keystone, over an older set in shared/.
struct SetOnDisk {
  TempDir dir;
  std::string local = dir.make_dir("local");
  std::string shared = dir.make_dir("shared");
  SetOnDisk() {
    for (const char* name : {"a", "k", "b"}) write_text(shared + name, std::string("old ") + name);
  }
  gc::Publication record() {
    gc::Publication p;
    p.keystone = shared + "k";
    for (const char* name : {"a", "k", "b"}) {
      write_text(local + name, std::string("new ") + name);
      gc::defer_transfer(p, local + name, shared + name);
    }
    return p;
  }
};

}  // namespace

TEST(Publication, ReplacesTheWholeSetAndLeavesNothingBeside) {
  SetOnDisk d;
  write_text(d.shared + "b.part.tmp", "a copy cut short");  // left by a killed publication
  gc::seed_random_generator(3u);
  auto p = d.record();
  ASSERT_TRUE(gc::publish_all(p));
  for (const char* name : {"a", "k", "b"}) EXPECT_EQ(read_text(d.shared + name), std::string("new ") + name);
  EXPECT_EQ(list_dir(d.shared), (std::vector<std::string>{"a", "b", "k"}));
  EXPECT_TRUE(list_dir(d.local).empty());
}

// A publication stopped among its renames (here by a directory in the way
// of "a", as a kill would stop it) leaves a set without its keystone, never
// old files beside new ones under one; the next publication completes it.
TEST(Publication, AStoppedPublicationLeavesNoKeystone) {
  SetOnDisk d;
  ASSERT_EQ(::unlink((d.shared + "a").c_str()), 0);
  (void)d.dir.make_dir("shared/a/in-the-way");
  auto p = d.record();
  EXPECT_FALSE(gc::publish_all(p));
  EXPECT_FALSE(file_exists(d.shared + "k"));
  EXPECT_EQ(read_text(d.shared + "b"), "new b");  // renamed before the stop

  ASSERT_EQ(::rmdir((d.shared + "a/in-the-way").c_str()), 0);
  ASSERT_EQ(::rmdir((d.shared + "a").c_str()), 0);
  gc::abandon_publication(p);
  auto again = d.record();
  ASSERT_TRUE(gc::publish_all(again));
  for (const char* name : {"a", "k", "b"}) EXPECT_EQ(read_text(d.shared + name), std::string("new ") + name);
  EXPECT_EQ(list_dir(d.shared), (std::vector<std::string>{"a", "b", "k"}));
}

// A file that cannot be copied beside its shared name stops the
// publication before anything of the old set is touched.
TEST(Publication, AFailedCopyLeavesTheOldSet) {
  SetOnDisk d;
  auto p = d.record();
  ASSERT_EQ(::unlink((d.local + "b").c_str()), 0);
  EXPECT_FALSE(gc::publish_all(p));
  for (const char* name : {"a", "k", "b"}) EXPECT_EQ(read_text(d.shared + name), std::string("old ") + name);
  EXPECT_EQ(list_dir(d.shared), (std::vector<std::string>{"a", "b", "k"}));
  // So does a keystone that is not one of the set's files.
  auto stray = d.record();
  stray.keystone = d.shared + "other";
  EXPECT_FALSE(gc::publish_all(stray));
  EXPECT_EQ(list_dir(d.shared), (std::vector<std::string>{"a", "b", "k"}));
}
