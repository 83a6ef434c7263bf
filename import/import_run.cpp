#include <string>
#include <vector>

#include "common/files.h"
#include "common/publication.h"
#include "import/import.h"

namespace gwas::imp {

namespace {

// Every name the import builds must fit a 256-byte name field, and the
// per-rank id (id + "_" + rank) must fit the 80-byte id field; such names
// are refused before anything is read rather than cut.
bool import_names_fit(const RunSettings& settings, int rank) {
  const std::string id = settings.id;
  if ((id + "_" + std::to_string(rank)).size() > sizeof(settings.id) - 1) return false;
  const std::string names[] = {
      common::per_rank_name(settings.ldir, id, rank, ".map"),
      common::per_rank_name(settings.ldir, id, rank, ".ped"),
      common::per_rank_name(settings.ldir, id, rank, ".bped.dat"),
      common::rank_after_suffix_name(settings.ldir, id, ".bmap.dat", rank),
      common::whole_run_name(settings.ldir, id, ".summary.txt"),
      common::whole_run_name(settings.rdir, id, ".summary.txt"),
      common::whole_run_name(settings.rdir, id, ".bped.dat"),
  };
  for (const std::string& name : names) {
    if (name.size() > 255) return false;
  }
  return true;
}

// The five files reach the shared directory as one set, after all are
// written: a failed import leaves the shared directory as it was, and one
// killed while it publishes leaves no ".bped.dat", the set's keystone
// (common/publication.h), which every reader of the import's files reads.
int publish_steps(MarkerStore& store, IndividualList& list, RunSettings& settings, const ChromosomeTable& table,
                  int rank, common::Publication& out) {
  const std::string rdir = settings.rdir, id = settings.id;
  out.keystone = common::whole_run_name(rdir, id, ".bped.dat");
  if (!publish_person_missingness(store, list, settings, table, rank, &out)) return 0;
  if (!publish_founder_flags(list, settings, rank, &out)) return 0;
  const std::string bmap = common::rank_after_suffix_name(settings.ldir, id, ".bmap.dat", rank);
  if (!common::set_text_field(settings.bmap, bmap)) return 0;
  if (!write_bmap_file(store, table, settings)) return 0;
  common::defer_transfer(out, bmap, common::whole_run_name(rdir, id, ".bmap.dat"));
  if (!publish_bped_file(settings, store, rank, &out)) return 0;
  // The summary is for the user: a failure to write it does not fail the
  // import.
  (void)write_missingness_summary(settings, store, &out);
  return common::publish_all(out) ? 1 : 0;
}

int run_steps(MarkerStore& store, IndividualList& list, RunSettings& settings, ChromosomeTable& table, int rank) {
  (void)common::init_human_chromosomes(table);
  if (!import_names_fit(settings, rank)) return 0;
  // Its local files would be under the names the shared set is read by.
  if (common::same_directory(settings.ldir, settings.rdir)) return 0;
  if (!stage_and_read_marker_map(store, settings, table, rank)) return 0;
  if (!stage_and_read_ped_file(list, store, settings, rank)) return 0;
  common::Publication out;
  if (!publish_steps(store, list, settings, table, rank, out)) {
    // Local files may be cut short: every one goes, recorded or not.
    const std::string id = settings.id;
    for (const std::string& local :
         {common::per_rank_name(settings.ldir, id, rank, ".pm.dat"),
          common::per_rank_name(settings.ldir, id, rank, ".ff.dat"),
          common::rank_after_suffix_name(settings.ldir, id, ".bmap.dat", rank),
          common::per_rank_name(settings.ldir, id, rank, ".bped.dat"),
          common::whole_run_name(settings.ldir, id, ".summary.txt")}) {
      (void)common::delete_file(local);
    }
    return 0;
  }
  return 1;
}

}  // namespace

int import_study(RunSettings& settings, ChromosomeTable& table, int rank) {
  MarkerStore store;
  IndividualList list;
  const int ok = run_steps(store, list, settings, table, rank);
  free_marker_store(store);
  free_individual_list(list);
  return ok;
}

}  // namespace gwas::imp
