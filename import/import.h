#pragma once
// The genotype import: the MAP and PED readers that fill the store, the
// writers of the import files and the import's sequence of steps.
//
// Results are 1 on success and 0 on failure, as everywhere in the suite's
// readers and writers.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/chromosomes.h"
#include "common/publication.h"
#include "common/settings.h"
#include "import/store.h"

namespace gwas::imp {

using common::ChromosomeTable;
using common::RunSettings;

// Stored texts with a fixed room: longer ones are refused, never cut.
inline constexpr std::size_t kMaxMarkerName = 11;  // ".bmap.dat" name field
inline constexpr std::size_t kMaxAllele = 2;
inline constexpr std::size_t kMaxField = 79;

// ---- MAP reader ----------------------------------------------------------

// Copies settings.map to ldir + id + "_" + rank + ".map", points
// settings.map at the copy, reads it and deletes it.
[[nodiscard]] int stage_and_read_marker_map(MarkerStore& store, RunSettings& settings, const ChromosomeTable& table,
                                            int rank);
// One marker per line (chromosome, name, cM, bp; fields split at blanks,
// tabs and commas). 1 when at least one marker was stored.
[[nodiscard]] int read_marker_map(MarkerStore& store, RunSettings& settings, const ChromosomeTable& table);

// ---- PED reader ----------------------------------------------------------

[[nodiscard]] int stage_and_read_ped_file(IndividualList& list, MarkerStore& store, RunSettings& settings, int rank);
// Reads settings.ped into list and into the store's columns (one per map
// marker), learning each marker's two allele texts.
[[nodiscard]] int read_ped_file(IndividualList& list, MarkerStore& store, RunSettings& settings);
// Takes the next field of a line: skips blanks (space, tab, CR, VT, FF),
// then the run of other characters. False when the line has no more field.
bool read_ped_field(const char*& cursor, const char* end, std::string_view& field);

// ---- Writers -------------------------------------------------------------

// ".pm.dat" (text):
//   "%i\n"        N
//   "%2.16f\n"    per person in PED order: missing genotypes / markers
//                 considered, where Y markers are not considered for a
//                 person who is not male; 0 when nothing is considered.
[[nodiscard]] int write_person_missingness(const MarkerStore& store, const IndividualList& list,
                                           const RunSettings& settings, const ChromosomeTable& table,
                                           const std::string& path);
// The publish_* steps move their file at once, or, given a publication,
// record the move there (common/publication.h).
[[nodiscard]] int publish_person_missingness(const MarkerStore& store, const IndividualList& list,
                                             const RunSettings& settings, const ChromosomeTable& table, int rank,
                                             common::Publication* publication = nullptr);

// ".ff.dat":
//   0      int32    N
//   4      N bytes  male flags (1 male, else 0), PED order
//   4+N    N bytes  founder flags (1 when both parent ids are "0")
[[nodiscard]] int write_founder_flags(const IndividualList& list, const RunSettings& settings, const std::string& path);
[[nodiscard]] int publish_founder_flags(const IndividualList& list, const RunSettings& settings, int rank,
                                        common::Publication* publication = nullptr);

// ".bmap.dat" (records as in common/records.h), written to settings.bmap.
[[nodiscard]] int write_bmap_file(const MarkerStore& store, const ChromosomeTable& table, const RunSettings& settings);

// ".bped.dat":
//   0      int32          M
//   4      int32          N
//   8      M * N * 2      per marker in map order, per person in PED order:
//                         first bit byte, then second bit byte
[[nodiscard]] int write_bped_file(const RunSettings& settings, const MarkerStore& store, const std::string& path);
[[nodiscard]] int publish_bped_file(const RunSettings& settings, const MarkerStore& store, int rank,
                                    common::Publication* publication = nullptr);

// ".summary.txt": min, max and median of the per-marker missing counts / N
// and of the per-person missing counts / M (all markers), six lines
// "SNP_MIN_MISSINGNESS=%1.10f" ... "PERSON_MEDIAN_MISSINGNESS=%1.10f".
// Written to ldir + id + ".summary.txt" and moved to the shared directory.
[[nodiscard]] int write_missingness_summary(const RunSettings& settings, const MarkerStore& store,
                                            common::Publication* publication = nullptr);

// Ascending order of 32-bit counts (-1, 0, 1).
int compare_int32(int32_t a, int32_t b);
// Median of sorted counts; an even count gives the truncated integer mean
// of the two middle ones. 0 for no counts.
int32_t median_of_sorted(const int32_t* counts, std::size_t n);

// ---- The import ----------------------------------------------------------

// Chromosomes, map, PED, then ".pm.dat", ".ff.dat", ".bmap.dat",
// ".bped.dat" and ".summary.txt" in that order, stopping at the first
// failure; the summary's own result does not decide the outcome. The store
// and list are freed on every path. 1 on success.
[[nodiscard]] int import_study(RunSettings& settings, ChromosomeTable& table, int rank);

}  // namespace gwas::imp
