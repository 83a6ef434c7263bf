/*
 * Moves a group of finished files to their shared names in two passes: slow copying that can fail
 * goes first, quick renames follow. The list of moves is the only state, and it is emptied once
 * the local files are deleted.
 */
#include "qc/publication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/files.h"
#include "common/random.h"

namespace gwas::qc {

namespace {

// The copy sits in the same directory as its target, so the later rename stays within one file
// system and replaces the target in one step.
std::string staged_name(const PendingMove& move) { return move.shared + ".part"; }

bool flush_to_disk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // The descriptor is closed even when fsync failed.
  return ::close(fd) == 0 && ok;
}

}  // namespace

void defer_transfer(Publication& publication, const std::string& local, const std::string& shared) {
  publication.moves.push_back({local, shared, common::next_random_u32()});
}

bool publish_all(Publication& publication) {
  std::size_t staged = 0;
  for (; staged < publication.moves.size(); ++staged) {
    const PendingMove& move = publication.moves[staged];
    if (!common::copy_file_over(move.local, staged_name(move)) || !flush_to_disk(staged_name(move))) break;
  }
  if (staged < publication.moves.size()) {
    // Includes the entry that failed, whose copy may be partial or not yet flushed.
    for (std::size_t i = 0; i <= staged && i < publication.moves.size(); ++i) {
      (void)common::delete_file(staged_name(publication.moves[i]));
    }
    return false;
  }
  bool ok = true;
  for (auto it = publication.moves.rbegin(); it != publication.moves.rend(); ++it) {
    // After one failed rename, the remaining turns only delete their staged copies.
    if (!ok || std::rename(staged_name(*it).c_str(), it->shared.c_str()) != 0) {
      ok = false;
      (void)common::delete_file(staged_name(*it));
      continue;
    }
    common::transfer_pause(it->draw);
  }
  if (!ok) return false;
  for (const PendingMove& move : publication.moves) (void)common::delete_file(move.local);
  publication.moves.clear();
  return true;
}

void abandon_publication(Publication& publication, const std::string& also) {
  for (const PendingMove& move : publication.moves) (void)common::delete_file(move.local);
  publication.moves.clear();
  if (!also.empty()) (void)common::delete_file(also);
}

}  // namespace gwas::qc
