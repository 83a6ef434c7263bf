#pragma once
// The outputs that quality-control mode 1 leaves in the shared directory
// (".fbped.dat" parts, ".std.dat", ".ptd.dat", ".flog.txt", ".dims.txt",
// ".fslog.txt") and their readers in mode 2. Every writer writes under
// ldir, then moves the file to rdir with transfer_file; 1 only when both
// succeed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/settings.h"

namespace gwas::qc {

using common::MarkerRecord;
using common::RunSettings;

// ".fbped.dat", part p, named <dir><id>_<p>.fbped.dat:
//   0  int64    S = kept markers * kept persons * 2
//   8  S bytes  per kept marker of the part, the kept persons' (first,
//               second) bytes in person order
// A block that keeps no marker (or holds none) is an empty part: S = 0 and
// no rows. Returns 0 when an input is absent, n <= 0, part < 0, id, ldir or
// rdir is empty, or no person is kept.
[[nodiscard]] int write_filtered_genotype_part(const uint8_t* rows, int32_t block_markers, int32_t n,
                                               const uint8_t* snp_flags, const uint8_t* person_flags, int32_t part,
                                               const RunSettings& settings);

// ".std.dat" (markers) and ".ptd.dat" (persons):
//   0  int32        count
//   4  count bytes  1 excluded, 0 kept
[[nodiscard]] int write_flag_file(const uint8_t* flags, int32_t count, const RunSettings& settings, const char* suffix);
// Reads <rdir><id><suffix> in place; count := the count read (0 when the
// file is not exactly count flags long). Nothing unless the count is
// positive and the flags are all there.
std::optional<std::vector<uint8_t>> read_flag_file(const RunSettings& settings, const char* suffix, int32_t& count);

// Marker results of all M markers, gathered in marker order.
struct MarkerResults {
  const uint8_t* snp_flags = nullptr;
  const uint8_t* codes = nullptr;
  const double* values = nullptr;
  int32_t count = 0;
};

// ".flog.txt": "%i %i %2.6f\n" (index, 1, missing fraction) per person
// excluded but not on the exclusion list, then "%s %i %1.16f\n" (name,
// code, value) per excluded marker. The marker map must cover M markers.
[[nodiscard]] int write_filter_log(const MarkerResults& markers, const std::vector<MarkerRecord>& records,
                                   const uint8_t* person_flags, const double* missing_fraction, int32_t n,
                                   const std::optional<std::vector<int32_t>>& exclusion_flags,
                                   const RunSettings& settings);

// ".dims.txt": "%i %i %i\n" with parts, kept markers, kept persons.
[[nodiscard]] int write_dims_file(int32_t parts, int32_t kept_markers, int32_t kept_persons,
                                  const RunSettings& settings);
// Reads <rdir><id>.dims.txt: fields split by single blanks (a missing
// field takes the last one present). 1 when all three are positive.
[[nodiscard]] int read_dims_file(int32_t& parts, int32_t& snps, int32_t& persons, const RunSettings& settings);

// ".fslog.txt": "Dated=" and key=value lines of the run's settings.
int write_settings_log(const RunSettings& settings);

// Writes a finished local file's bytes under ldir + name and moves it to
// rdir + name.
[[nodiscard]] bool publish_bytes(const RunSettings& settings, const std::string& name, const std::string& data);

}  // namespace gwas::qc
