#pragma once
// A step whose files must reach the shared directory together or not at
// all (genoqc mode 2, stratabuild): each finished local file is recorded,
// and the random number of its move is drawn when it is recorded, so every
// later draw keeps the place it has when files are moved one by one. The
// moves happen at the end, when every file of the step is written.

#include <cstdint>
#include <string>
#include <vector>

namespace gwas::qc {

struct PendingMove {
  std::string local;
  std::string shared;
  uint32_t draw = 0;  // the number its pause takes
};

struct Publication {
  std::vector<PendingMove> moves;
};

// Records a finished local file for the move to `shared` and draws the
// number of its pause now.
void defer_transfer(Publication& publication, const std::string& local, const std::string& shared);

// Publishes every recorded file: first each is copied (durably) beside its
// shared name, then the copies are renamed over the shared names, the last
// recorded first (so the first file, which later steps of the same command
// read, is replaced last), each followed by the pause of its draw; the local
// files are then deleted. When a copy fails no shared file has been
// replaced: the copies beside are removed and the result is false. The
// local files stay on failure for abandon_publication.
[[nodiscard]] bool publish_all(Publication& publication);

// Deletes the recorded local files (and `also`, when given): a failed step
// leaves neither a shared file nor a local one behind.
void abandon_publication(Publication& publication, const std::string& also = "");

}  // namespace gwas::qc
