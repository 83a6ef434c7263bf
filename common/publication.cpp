/*
 * Collects finished local files and publishes them as one set. defer_transfer fills the list;
 * publish_all then copies and flushes everything, unlinks the old keystone, renames the copies and
 * deletes the local files. After a false result the list is still filled, so abandon_publication
 * can delete the local files.
 */
#include "common/publication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "common/random.h"

namespace gwas::common {

namespace {

std::string staged_name(const std::string& shared) { return shared + ".part"; }

bool flush_to_disk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // The descriptor is closed even when fsync failed, and either failure makes the result false.
  return ::close(fd) == 0 && ok;
}

}  // namespace

void defer_transfer(Publication& publication, const std::string& local, const std::string& shared) {
  publication.moves.push_back({local, shared, next_random_u32()});
}

void remove_publication_leftovers(const std::string& shared) {
  (void)delete_file(staged_name(shared));
  (void)delete_file(staged_name(shared) + ".tmp");
}

bool publish_all(Publication& publication) {
  std::vector<PendingMove>& moves = publication.moves;
  std::size_t staged = 0;
  // After a break, staged is the index of the move that failed; it equals moves.size() only when
  // every copy was made and flushed.
  for (; staged < moves.size(); ++staged) {
    const std::string part = staged_name(moves[staged].shared);
    if (!copy_file_over(moves[staged].local, part) || !flush_to_disk(part)) break;
  }
  // Renames go last recorded first, the keystone last.
  std::vector<const PendingMove*> order;
  const PendingMove* keystone = nullptr;
  // Moves recorded as A, K, B with K the keystone are renamed in the order B, A, K.
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (it->shared == publication.keystone) keystone = &*it;
    else order.push_back(&*it);
  }
  if (keystone != nullptr) order.push_back(keystone);
  // The old keystone goes first: from here on, until the new one is in
  // place, the set shows itself incomplete. A keystone the set does not
  // hold would never come back, so such a publication is refused.
  bool ready = staged == moves.size();
  if (ready && !publication.keystone.empty()) {
    // ENOENT is accepted because a first publication has no old keystone to remove.
    ready = keystone != nullptr && (::unlink(publication.keystone.c_str()) == 0 || errno == ENOENT);
  }
  if (!ready) {
    // The bound includes index staged, as the failed copy may have left a partial file too.
    for (std::size_t i = 0; i <= staged && i < moves.size(); ++i) remove_publication_leftovers(moves[i].shared);
    return false;
  }
  bool ok = true;
  for (const PendingMove* move : order) {
    // After one failed rename the later moves only lose their copies, so the keystone, last in
    // order, is not put in place.
    if (!ok || std::rename(staged_name(move->shared).c_str(), move->shared.c_str()) != 0) {
      ok = false;
      remove_publication_leftovers(move->shared);
      continue;
    }
    transfer_pause(move->draw);
  }
  if (!ok) return false;
  for (const PendingMove& move : moves) (void)delete_file(move.local);
  // With the list empty, a later abandon_publication has no recorded file left to delete.
  moves.clear();
  return true;
}

void abandon_publication(Publication& publication, const std::string& also) {
  for (const PendingMove& move : publication.moves) (void)delete_file(move.local);
  publication.moves.clear();
  if (!also.empty()) (void)delete_file(also);
}

}  // namespace gwas::common
