/*
 * Writes, moves and deletes the small text log of failed ranks. Both public writers go through
 * write_log, which builds the file under the local directory and gives it to transfer_file; the
 * result is 1 only when that move succeeded, and 0 otherwise. Removal looks at the shared copy
 * alone.
 */
#include "common/merge_log.h"

#include <cstdio>
#include <string>

#include "common/files.h"
#include "common/text_io.h"

namespace gwas::common {

namespace {

// procs 0: the count is unknown.
int write_log(const RunSettings& settings, int procs, std::span<const uint8_t> failed) {
  if (settings.id[0] == '\0' || settings.ldir[0] == '\0' || settings.rdir[0] == '\0') return 0;
  const std::string local = whole_run_name(settings.ldir, settings.id, ".mlog.txt");
  FilePtr f(std::fopen(local.c_str(), "w"));
  if (!f) return 0;
  std::fprintf(f.get(), "Dated=%s", current_ctime_text().c_str());
  if (procs == 0) {
    std::fputs("Numprocs=unknown\nFailed Ranks=all\n", f.get());
  } else {
    std::fprintf(f.get(), "Numprocs=%i\n", procs);
    std::fputs("Failed Ranks=", f.get());
    // With procs 4 and flags 0, 1, 0, 1 the line reads "Failed Ranks=1 3 ".
    for (int r = 0; r < procs; ++r)
      if (failed[static_cast<std::size_t>(r)] != 0) std::fprintf(f.get(), "%i ", r);
    std::fputs("\n", f.get());
  }
  if (!close_written_file(f)) return 0;
  return transfer_file(local, whole_run_name(settings.rdir, settings.id, ".mlog.txt")) ? 1 : 0;
}

}  // namespace

int write_failed_ranks_log(const RunSettings& settings, int procs, std::span<const uint8_t> failed) {
  // A count of 0 must stop here, since write_log takes it as unknown; the size test keeps
  // failed[r] in range.
  if (procs <= 0 || failed.size() < static_cast<std::size_t>(procs)) return 0;
  return write_log(settings, procs, failed);
}

int write_unknown_ranks_log(const RunSettings& settings) { return write_log(settings, 0, {}); }

void remove_failed_ranks_log(const RunSettings& settings) {
  if (settings.id[0] == '\0' || settings.rdir[0] == '\0') return;
  const std::string path = whole_run_name(settings.rdir, settings.id, ".mlog.txt");
  if (file_exists(path)) (void)delete_file(path);
}

}  // namespace gwas::common
