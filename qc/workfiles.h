#pragma once
// Mode 2 of genoqc: assembles what mode 1 left in the shared directory into
// the individual list and the genotype store, and writes the work files of
// the tests (filtered ".bmap.dat", ".iped.dat" / ".sped.dat",
// ".samples.dat", ".rseed.dat", ".perm.dat", ".rseed.txt").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/settings.h"
#include "import/store.h"
#include "common/publication.h"

namespace gwas::qc {

using common::MarkerRecord;
using common::Publication;
using common::RunSettings;
using common::abandon_publication;
using common::defer_transfer;
using common::publish_all;
using imp::IndividualList;
using imp::MarkerStore;

// The kept records (snp flag 0) of the import's map, unchanged and in map
// order, as <ldir><id>.bmap.dat moved to <rdir><id>.bmap.dat. The flags must
// cover the records one to one. With a publication, every publish_* step
// below records its move there instead of making it (publication.h).
[[nodiscard]] int write_filtered_marker_map(const std::vector<MarkerRecord>& records,
                                            const std::vector<uint8_t>& snp_flags, const RunSettings& settings,
                                            Publication* publication = nullptr);

// One record per kept person in person order, carrying sex, phenotype and
// the missing flag. Fails for a non-empty list or when nobody is kept.
[[nodiscard]] int build_individual_list(IndividualList& list, int32_t n, const double* phenotypes,
                                        const uint8_t* person_flags, const uint8_t* missing_flags,
                                        const uint8_t* male_flags);

// m columns of n zero bytes in each of the two arrays.
[[nodiscard]] int alloc_genotype_columns(MarkerStore& store, int32_t m, int32_t n);

// Loads every ".fbped.dat" part named by ".dims.txt" into M columns of N
// kept persons (part order, rows in file order). 1 when exactly M rows were
// loaded; a part whose rows are not whole rows of N persons is refused, and
// parts holding fewer bytes than M rows are refused before the store is
// allocated.
[[nodiscard]] int load_filtered_parts(const RunSettings& settings, MarkerStore& store);

// Moves the genotypes from the columns into per-individual arrays of M
// entries and frees the columns.
[[nodiscard]] int transpose_to_individuals(MarkerStore& store, IndividualList& list);

// Packed files: write_* writes the path of settings.iped / settings.sped;
// publish_* names the local file <ldir><id>_<rank><sfx>_<rank>, writes it
// and moves it to <rdir><id><sfx>.
[[nodiscard]] int write_individual_major_file(const RunSettings& settings, const IndividualList& list);
[[nodiscard]] int publish_individual_major_file(RunSettings& settings, const IndividualList& list, int rank,
                                                Publication* publication = nullptr);
[[nodiscard]] int write_snp_major_file(const MarkerStore& store, const RunSettings& settings);
[[nodiscard]] int publish_snp_major_file(RunSettings& settings, const MarkerStore& store, int rank,
                                         Publication* publication = nullptr);

// ".samples.dat" records of the list (case flag 0, source 0, stratum -1).
[[nodiscard]] int write_sample_file(const RunSettings& settings, const IndividualList& list);
[[nodiscard]] int publish_sample_file(RunSettings& settings, const IndividualList& list, int rank,
                                      Publication* publication = nullptr);

// ".rseed.dat": count seeds, each random_below(now in seconds).
[[nodiscard]] int write_seed_file(const RunSettings& settings, int32_t count);
[[nodiscard]] int publish_seed_file(RunSettings& settings, int32_t count, int rank,
                                    Publication* publication = nullptr);

// ".perm.dat":
//   0  int32          R, permutations (rows)
//   4  int32          n, samples (columns), the count of ".samples.dat"
//   8  R * n * int32  row k: entry j is the index of the sample whose
//                     phenotype sample j takes in permutation k
// Each row is random_permutation of n. R and n must be positive.
[[nodiscard]] int write_permutation_file(const RunSettings& settings, int32_t rows, int32_t columns);
[[nodiscard]] int publish_permutation_file(RunSettings& settings, int32_t rows, int32_t columns, int rank,
                                           Publication* publication = nullptr);
// Reads a permutation table: exactly R rows of n entries, each row a
// permutation of 0..n-1.
struct PermutationTable {
  int32_t rows = 0;
  int32_t columns = 0;
  std::vector<int32_t> entries;  // rows * columns
};
std::optional<PermutationTable> read_permutation_file(const std::string& path);

// ".rseed.txt": the master seed, "%u\n", written locally and moved.
[[nodiscard]] int write_seed_text(const RunSettings& settings, uint32_t seed);

// Uniform integer in [0, n) from one draw of the shared generator.
int32_t random_below(int32_t n);

// Deletes the parts, ".dims.txt", ".std.dat" and ".flog.txt" of the run in
// the shared directory (".ptd.dat" and ".fslog.txt" stay), and the ".part"
// copies a mode 2 killed while it published left there. 0 only when the
// run id or the local directory is empty; nothing is deleted when
// ".dims.txt" cannot be read.
int remove_intermediate_files(const RunSettings& settings);

}  // namespace gwas::qc
