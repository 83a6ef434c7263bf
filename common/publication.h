#pragma once
// A set of files that must reach the shared directory together (the
// import's files, genoqc mode 2's work files, stratabuild's strata and
// table): each finished local file is recorded, and the random number of
// its move is drawn when it is recorded, so every later draw keeps the
// place it has when files are moved one by one. The moves happen at the
// end, when every file of the set is written.
//
// One file of the set, its keystone, stands for the whole set: it is
// removed before any file of the set is replaced and put in place last.
// Every reader of the set reads the keystone, so a process killed while it
// publishes leaves a set without it, which no reader takes for a study,
// and never old files beside new ones under a keystone.

#include <cstdint>
#include <string>
#include <vector>

namespace gwas::common {

struct PendingMove {
  std::string local;
  std::string shared;
  uint32_t draw = 0;  // the number its pause takes
};

struct Publication {
  std::vector<PendingMove> moves;
  std::string keystone;  // shared name of the set's keystone; empty: none
};

// Records a finished local file for the move to `shared` and draws the
// number of its pause now.
void defer_transfer(Publication& publication, const std::string& local, const std::string& shared);

// Publishes every recorded file: first each is copied (durably) to
// <shared>.part beside its shared name; then the old keystone is removed,
// the copies are renamed over the shared names, the last recorded first,
// the keystone last, each followed by the pause of its draw; the local
// files are then deleted. When a copy fails no shared file has been
// touched: the copies beside are removed and the result is false. The
// local files stay on failure for abandon_publication.
[[nodiscard]] bool publish_all(Publication& publication);

// Deletes the recorded local files (and `also`, when given): a failed step
// leaves neither a shared file nor a local one behind.
void abandon_publication(Publication& publication, const std::string& also = "");

// Removes what a publication killed on its way can leave beside a shared
// name: the copy <shared>.part and that copy's own <shared>.part.tmp.
void remove_publication_leftovers(const std::string& shared);

}  // namespace gwas::common
